// The escaping of texts for terminals and for line-oriented outputs.
#include "formats/common/terminal.h"

#include <cstdint>
#include <cstring>

namespace platform {

namespace {

const char hex[] = "0123456789abcdef";

// Whether cp is a character that a terminal shows as nothing while it
// reorders or joins what is around it, so that a text can look like
// another: the zero-width characters and marks, the line and paragraph
// separators and the bidirectional embeddings, overrides and isolates.
bool invisible(unsigned long cp)
{
	return (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) ||
	       (cp >= 0x2066 && cp <= 0x2069) || cp == 0xfeff;
}

// The length of the character at p (left bytes there) that goes out as
// it is; 0 when it is to be escaped, as the code point in *hidden for an
// invisible character, or else (*hidden 0) its first byte.
size_t plain_length(const unsigned char *p, size_t left, unsigned mode, unsigned long *hidden)
{
	*hidden = 0;
	const unsigned char c = p[0];
	if (c == '\t') return mode & single_field ? 0 : 1;
	if (c == '\n') return mode & single_line ? 0 : 1;
	if (c == '\r') return !(mode & single_line) && (!(mode & (shown_utf8 | shown_ansi)) || (left > 1 && p[1] == '\n'));
	if (!(mode & (shown_utf8 | shown_ansi))) return 1;
	if (c < 0x20 || c == 0x7f) return 0;
	if (c < 0x80 || !(mode & shown_utf8)) return 1;
	size_t n;
	unsigned long cp;
	if (c >= 0xc2 && c <= 0xdf) {
		n = 2;
		cp = c & 0x1f;
	} else if (c >= 0xe0 && c <= 0xef) {
		n = 3;
		cp = c & 0x0f;
	} else if (c >= 0xf0 && c <= 0xf4) {
		n = 4;
		cp = c & 0x07;
	} else {
		return 0;
	}
	if (left < n) return 0;
	for (size_t i = 1; i < n; i++) {
		if ((p[i] & 0xc0) != 0x80) return 0;
		cp = cp << 6 | (p[i] & 0x3f);
	}
	// Overlong forms, UTF-16 surrogates, past U+10FFFF, the C1 controls.
	if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || (cp >= 0xd800 && cp <= 0xdfff) ||
	    cp > 0x10ffff || cp < 0xa0)
		return 0;
	if (invisible(cp)) {
		*hidden = cp;
		return 0;
	}
	return n;
}

} // namespace

size_t plain_run(const char *s, size_t len, unsigned mode)
{
	if (!(mode & (shown_utf8 | shown_ansi))) {
		// Only line breaks (and tabs) to look for: eight bytes at a time
		// while none is below 0x0E (a byte below n shows in the word less
		// n in each byte), then byte by byte.
		const bool lines = mode & single_line, tabs = mode & single_field;
		size_t i = 0;
		for (; len - i >= 8; i += 8) {
			uint64_t w;
			std::memcpy(&w, s + i, 8);
			if ((w - 0x0e0e0e0e0e0e0e0eULL) & ~w & 0x8080808080808080ULL) break;
		}
		for (; i < len; i++) {
			const unsigned char c = static_cast<unsigned char>(s[i]);
			if (c <= '\r' && ((lines && (c == '\n' || c == '\r')) || (tabs && c == '\t'))) return i;
		}
		return len;
	}
	const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
	size_t i = 0;
	unsigned long hidden;
	for (size_t n; i < len; i += n)
		if ((n = plain_length(p + i, len - i, mode, &hidden)) == 0) break;
	return i;
}

size_t escape_one(const char *s, size_t len, unsigned mode, char out[6], size_t *used)
{
	const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
	unsigned long hidden;
	plain_length(p, len, mode, &hidden);
	out[0] = '\\';
	if (hidden) {
		// Every invisible character lies below U+10000, in 3 bytes.
		out[1] = 'u';
		out[2] = hex[(hidden >> 12) & 0xf];
		out[3] = hex[(hidden >> 8) & 0xf];
		out[4] = hex[(hidden >> 4) & 0xf];
		out[5] = hex[hidden & 0xf];
		*used = 3;
		return 6;
	}
	out[1] = 'x';
	out[2] = hex[p[0] >> 4];
	out[3] = hex[p[0] & 0xf];
	*used = 1;
	return 4;
}

void append_shown(std::string &out, std::string_view s, unsigned mode)
{
	if (mode == 0) {
		out.append(s);
		return;
	}
	char escaped[6];
	for (size_t i = 0, used; i < s.size(); i += used) {
		size_t n = plain_run(s.data() + i, s.size() - i, mode);
		out.append(s.data() + i, n);
		i += n;
		if (i == s.size()) break;
		out.append(escaped, escape_one(s.data() + i, s.size() - i, mode, escaped, &used));
	}
}

} // namespace platform
