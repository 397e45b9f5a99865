// The EWF segment file's header and section descriptors.
#include "formats/disk/ewf.h"

#include <cstring>

namespace platform {

bool ewf_signature(Bytes header)
{
	return header.has(0, 8) && std::memcmp(header.data(), "EVF\x09\x0d\x0a\xff\x00", 8) == 0;
}

std::optional<EwfSection> ewf_section(Bytes d)
{
	EwfSection s;
	if (!d.has(0, ewf_descriptor_size) || !d.u64(16, s.next)) return std::nullopt;
	// The type is NUL-padded to 16 bytes, and may fill them.
	const char *t = reinterpret_cast<const char *>(d.data());
	s.type.assign(t, strnlen(t, 16));
	return s;
}

std::string ewf_segment_extension(unsigned n, bool upper)
{
	std::string ext(3, '0');
	if (n == 0) return "";
	if (n <= 99) {
		ext[0] = 'E';
		ext[1] = char('0' + n / 10);
		ext[2] = char('0' + n % 10);
	} else {
		unsigned k = n - 100;
		if (k >= 22 * 26 * 26) return ""; // past ZZZ
		ext[0] = char('E' + k / (26 * 26));
		ext[1] = char('A' + k / 26 % 26);
		ext[2] = char('A' + k % 26);
	}
	if (!upper)
		for (char &c : ext)
			if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
	return ext;
}

} // namespace platform
