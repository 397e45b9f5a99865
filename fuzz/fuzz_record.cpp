// recwalk's record text on arbitrary records.
//
// Input: the length the read returned (u32; more than there are bytes
// means all of them), then the record's bytes.  The buffer is exactly as
// long as those bytes, so a sanitizer sees any step past them.
#include <cstdlib>
#include <cstring>

#include "harness.h"
#include "record.h"

namespace {

// Whether a 16-bit string read from s ends before end.
bool ends_as_16_bit(const char *s, const char *end)
{
	for (; end - s >= 2; s += 2)
		if (s[0] == 0 && s[1] == 0) return true;
	return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_stdout();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	uint32_t returned = in.u32();
	const size_t n = in.left();
	char *buf = static_cast<char *>(std::malloc(n ? n : 1));
	if (n) std::memcpy(buf, in.rest(), n);
	DWORD bytesread = returned < n ? returned : static_cast<DWORD>(n);

	DWORD reclen = recordlength(buf, bytesread);
	if (reclen) {
		FUZZ_CHECK(reclen <= bytesread && buf[reclen - 1] == '\0');
		const char *instrings[256];
		char placeholders[256][5];
		const char *unset[256];
		char timestr[100];
		makeplaceholders(placeholders, unset);
		std::memcpy(instrings, unset, sizeof instrings);
		splitstrings(buf, reclen, instrings, unset);
		// A message may read any slot as an 8-bit or a 16-bit string.
		const char *table_end = reinterpret_cast<const char *>(&placeholders) + sizeof placeholders;
		for (int i = 0; i < 256; i++) {
			const char *s = instrings[i];
			bool in_record = s >= buf && s < buf + reclen;
			FUZZ_CHECK(in_record || s == unset[i]);
			FUZZ_CHECK(ends_as_16_bit(s, in_record ? buf + reclen : table_end));
		}
		printhead(buf, timestr, 1); // as on a terminal: every byte looked at
		printstrings(buf, reclen, 1);
	}
	std::free(buf);
	return 0;
}
