// The 8-bit texts of message tables: the ANSI code page their language
// implies, and their conversion to the UTF-8 the layer hands back.
// Portable: no I/O, no state kept between calls.
#ifndef PLATFORM_FORMATS_MESSAGES_CODEPAGE_H
#define PLATFORM_FORMATS_MESSAGES_CODEPAGE_H

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// The ANSI code page of a language id (primary language in the low 10
// bits, sub-language in the 6 above): 874, 932, 936, 949, 950 or
// 1250..1258.  The neutral language, any language without a code page of
// its own, and a value wider than 16 bits give 1252.
unsigned ansi_code_page(uint32_t language);

// 8-bit text in a code page of ansi_code_page() as UTF-8, every byte of
// it (a NUL too).  A byte the code page leaves undefined, a lead and
// trail byte pair it leaves undefined, and a lead byte with no trail byte
// after it each become one U+FFFD; a lead byte followed by a byte that
// cannot trail it becomes U+FFFD and the next byte is read on its own.
// Pure ASCII comes back as given without touching a converter.  Where
// the host has no converter for the code page, every byte above 0x7F
// becomes U+FFFD.  The result is at most 3 bytes for each byte of text.
std::string ansi_to_utf8(std::string_view text, unsigned code_page);

} // namespace platform

#endif
