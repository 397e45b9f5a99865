// UTF-16LE and UTF-8, and the case-blind comparison of Windows names.
#include "formats/text.h"

namespace platform {

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through as they
// are. Two names fold to the same string exactly when iequals accepts them.
std::string folded(std::string_view name)
{
	std::string out(name);
	for (char &c : out)
		if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
	return out;
}

bool iequals(std::string_view a, std::string_view b)
{
	if (a.size() != b.size()) return false;
	for (size_t i = 0; i < a.size(); i++) {
		unsigned char x = a[i], y = b[i];
		if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
		if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
		if (x != y) return false;
	}
	return true;
}

// n counts 16-bit units, so 2 * n bytes must be readable. Conversion ends at the first NUL unit or
// after n units.
std::string utf16_to_utf8(const uint8_t *units, size_t n)
{
	std::string out;
	out.reserve(n);
	for (size_t i = 0; i < n; i++) {
		uint32_t c = units[2 * i] | units[2 * i + 1] << 8;
		if (c == 0) break;
		if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
			uint32_t d = units[2 * i + 2] | units[2 * i + 3] << 8;
			if (d >= 0xDC00 && d <= 0xDFFF) {
				// The units D83D DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
				c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
				i++;
			} else {
				// Only the high surrogate is replaced: i stays put, so the unit after it is
				// decoded in its own right.
				c = 0xFFFD;
			}
		} else if (c >= 0xD800 && c <= 0xDFFF) {
			c = 0xFFFD;
		}
		if (c < 0x80) {
			out += static_cast<char>(c);
		} else if (c < 0x800) {
			out += static_cast<char>(0xC0 | c >> 6);
			out += static_cast<char>(0x80 | (c & 0x3F));
		} else if (c < 0x10000) {
			out += static_cast<char>(0xE0 | c >> 12);
			out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
			out += static_cast<char>(0x80 | (c & 0x3F));
		} else {
			out += static_cast<char>(0xF0 | c >> 18);
			out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
			out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
			out += static_cast<char>(0x80 | (c & 0x3F));
		}
	}
	return out;
}

std::u16string utf8_to_utf16(std::string_view s)
{
	std::u16string out;
	for (size_t i = 0; i < s.size();) {
		unsigned char b = s[i];
		uint32_t c;
		size_t len;
		if (b < 0x80) {
			c = b;
			len = 1;
		} else if ((b & 0xE0) == 0xC0) {
			c = b & 0x1F;
			len = 2;
		} else if ((b & 0xF0) == 0xE0) {
			c = b & 0x0F;
			len = 3;
		} else if ((b & 0xF8) == 0xF0) {
			c = b & 0x07;
			len = 4;
		} else {
			out += u'\uFFFD';
			i++;
			continue;
		}
		// A sequence cut off by the end of the input becomes one U+FFFD and ends the conversion.
		if (i + len > s.size()) {
			out += u'\uFFFD';
			break;
		}
		bool ok = true;
		for (size_t k = 1; k < len; k++) {
			unsigned char t = s[i + k];
			if ((t & 0xC0) != 0x80) ok = false;
			c = c << 6 | (t & 0x3F);
		}
		if (!ok) {
			out += u'\uFFFD';
			// Steps past the lead byte alone, so a good character right behind it survives: C3 41
			// gives U+FFFD, then 'A'.
			i++;
			continue;
		}
		i += len;
		if (c >= 0x10000) {
			c -= 0x10000;
			// The reverse of the pairing in utf16_to_utf8: 0x1F600 less 0x10000 is 0xF600, which
			// splits into D83D and DE00.
			out += static_cast<char16_t>(0xD800 + (c >> 10));
			out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
		} else {
			out += static_cast<char16_t>(c);
		}
	}
	return out;
}

} // namespace platform
