// Text conversions between the on-disk forms (UTF-16LE) and the ANSI
// form the layer hands back (UTF-8).  Portable: no I/O, no state.
#ifndef PLATFORM_FORMATS_COMMON_TEXT_H
#define PLATFORM_FORMATS_COMMON_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Appends n UTF-16LE code units (not bytes) as UTF-8, up to the first
// NUL unit; unpaired surrogates become U+FFFD.  Returns the units used,
// the NUL not counted.
size_t append_utf16(std::string &out, const uint8_t *units, size_t n);

// The same written at w, which has room for 3 * n bytes (no unit takes
// more); returns the end of what it wrote, and the units used in used.
char *put_utf16(char *w, const uint8_t *units, size_t n, size_t &used);

// UTF-16LE code units (n of them, not bytes) as UTF-8.  Unpaired
// surrogates become U+FFFD.  Stops at the first NUL unit.
std::string utf16_to_utf8(const uint8_t *units, size_t n);

// The texts of a record's document are counted, not ended by a NUL: a
// NUL inside one is data a forged record may hide text behind.  These
// take every one of the n units, a NUL among them as a NUL byte (for a
// writer that escapes it, as JSON's \u0000), or at w (room for 3 * n
// bytes) as U+FFFD (for texts that cannot carry it); unpaired
// surrogates become U+FFFD.
void append_utf16_counted(std::string &out, const uint8_t *units, size_t n);
char *put_utf16_counted(char *w, const uint8_t *units, size_t n);

// n less the NUL units that end the text: a string value is often
// stored with its terminating NUL (or several), which is no part of it.
inline size_t without_final_nuls(const uint8_t *units, size_t n)
{
	while (n && units[2 * n - 2] == 0 && units[2 * n - 1] == 0) n--;
	return n;
}

// UTF-8 as UTF-16LE units (for writers and for comparisons).
std::u16string utf8_to_utf16(std::string_view s);

// s with each byte that is no part of a valid UTF-8 sequence (shortest
// form, no surrogate, at most U+10FFFF) as U+FFFD, as the JSON writer
// writes it: a host's name that is not UTF-8 made fit for a UTF-8 output.
std::string valid_utf8(std::string_view s);

// The length of the valid UTF-8 sequence of more than one byte at p (of
// left bytes): its shortest form, no surrogate, at most U+10FFFF; 0 when
// the bytes there are none.
inline size_t utf8_sequence(const unsigned char *p, size_t left)
{
	const unsigned char c = p[0];
	const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
	bool ok = len && c <= 0xF4 && len <= left;
	for (size_t k = 1; ok && k < len; k++) ok = (p[k] & 0xC0) == 0x80;
	if (ok && len == 3) ok = !(c == 0xE0 && p[1] < 0xA0) && !(c == 0xED && p[1] >= 0xA0);
	if (ok && len == 4) ok = !(c == 0xF0 && p[1] < 0x90) && !(c == 0xF4 && p[1] >= 0x90);
	return ok ? len : 0;
}

// The value of a hex digit, -1 for any other character.
inline int hex_digit(char c)
{
	if (c >= '0' && c <= '9') return c - '0';
	if (c >= 'a' && c <= 'f') return c - 'a' + 10;
	if (c >= 'A' && c <= 'F') return c - 'A' + 10;
	return -1;
}

bool iequals(std::string_view a, std::string_view b);

// The name with its ASCII capitals made small: the form by which names
// that differ only in case are looked up and ordered.
std::string folded(std::string_view name);

} // namespace platform

#endif
