// UTF-16LE and UTF-8, and the case-blind comparison of Windows names.
#include "formats/common/text.h"

#include <algorithm>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace platform {

std::string folded(std::string_view name)
{
	std::string out(name);
	for (char &c : out)
		if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
	return out;
}

std::string valid_utf8(std::string_view s)
{
	const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data());
	const size_t n = s.size();
	std::string out;
	out.reserve(n);
	for (size_t i = 0; i < n;) {
		const unsigned char c = p[i];
		if (c < 0x80) {
			out += static_cast<char>(c);
			i++;
			continue;
		}
		const size_t len = utf8_sequence(p + i, n - i);
		if (len) {
			out.append(s.data() + i, len);
			i += len;
		} else {
			out += "\xEF\xBF\xBD";
			i++;
		}
	}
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

namespace {

// Code point c (at most U+10FFFF) in UTF-8 at w; returns the end.
char *put_utf8(char *w, uint32_t c)
{
	if (c < 0x80) {
		*w++ = static_cast<char>(c);
	} else if (c < 0x800) {
		*w++ = static_cast<char>(0xC0 | c >> 6);
		*w++ = static_cast<char>(0x80 | (c & 0x3F));
	} else if (c < 0x10000) {
		*w++ = static_cast<char>(0xE0 | c >> 12);
		*w++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
		*w++ = static_cast<char>(0x80 | (c & 0x3F));
	} else {
		*w++ = static_cast<char>(0xF0 | c >> 18);
		*w++ = static_cast<char>(0x80 | (c >> 12 & 0x3F));
		*w++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
		*w++ = static_cast<char>(0x80 | (c & 0x3F));
	}
	return w;
}

// What a NUL unit is: the text's end, a NUL byte, or U+FFFD.
enum NulIs { nul_ends, nul_byte, nul_replaced };

template <NulIs nul>
char *put_units(char *w, const uint8_t *p, size_t n, size_t &used)
{
	size_t i = 0;
#ifdef __SSE2__
	// Nearly all text is ASCII: eight units at a time while it is, up to
	// the first that is not (or is NUL, where a NUL is not a NUL byte).
	const __m128i zero = _mm_setzero_si128(), high = _mm_set1_epi16(int16_t(0xFF80));
	for (; i + 8 <= n; i += 8, w += 8) {
		__m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2 * i));
		__m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(v, high), zero);
		if (nul != nul_byte) ascii = _mm_andnot_si128(_mm_cmpeq_epi16(v, zero), ascii);
		if (_mm_movemask_epi8(ascii) != 0xFFFF) break;
		_mm_storel_epi64(reinterpret_cast<__m128i *>(w), _mm_packus_epi16(v, v));
	}
#endif
	for (; i < n; i++) {
		uint32_t c = p[2 * i] | p[2 * i + 1] << 8;
		if (c < 0x80) {
			if (c == 0 && nul == nul_ends) break;
			if (c == 0 && nul == nul_replaced) {
				w = put_utf8(w, 0xFFFD);
				continue;
			}
			*w++ = static_cast<char>(c);
			continue;
		}
		if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
			uint32_t d = p[2 * i + 2] | p[2 * i + 3] << 8;
			if (d >= 0xDC00 && d <= 0xDFFF) {
				c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
				i++;
			} else {
				c = 0xFFFD;
			}
		} else if (c >= 0xD800 && c <= 0xDFFF) {
			c = 0xFFFD;
		}
		w = put_utf8(w, c);
	}
	used = i;
	return w;
}

// Through a buffer on the stack, a block at a time: growing the string
// to the longest form first would fill it with zeros only to overwrite
// them.  A block that others follow does not end on a high surrogate, so
// that a pair is never cut in two.
template <NulIs nul>
size_t append_units(std::string &out, const uint8_t *p, size_t n)
{
	constexpr size_t block = 256;
	char buf[3 * block];
	size_t done = 0;
	while (done < n) {
		size_t take = std::min(n - done, block), used;
		if (done + take < n) {
			const uint8_t *last = p + 2 * (done + take - 1);
			if ((last[1] & 0xFC) == 0xD8) take--;
		}
		char *w = put_units<nul>(buf, p + 2 * done, take, used);
		out.append(buf, w);
		done += used;
		if (used < take) break; // a NUL
	}
	return done;
}

} // namespace

char *put_utf16(char *w, const uint8_t *p, size_t n, size_t &used)
{
	return put_units<nul_ends>(w, p, n, used);
}

size_t append_utf16(std::string &out, const uint8_t *p, size_t n)
{
	return append_units<nul_ends>(out, p, n);
}

void append_utf16_counted(std::string &out, const uint8_t *p, size_t n)
{
	append_units<nul_byte>(out, p, n);
}

char *put_utf16_counted(char *w, const uint8_t *p, size_t n)
{
	size_t used;
	return put_units<nul_replaced>(w, p, n, used);
}

std::string utf16_to_utf8(const uint8_t *units, size_t n)
{
	std::string out;
	append_utf16(out, units, n);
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
			i++;
			continue;
		}
		i += len;
		if (c >= 0x10000) {
			c -= 0x10000;
			out += static_cast<char16_t>(0xD800 + (c >> 10));
			out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
		} else {
			out += static_cast<char16_t>(c);
		}
	}
	return out;
}

} // namespace platform
