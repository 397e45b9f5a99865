// What a text from a log, a module or an installation may show of itself
// where people read it: on a terminal, nothing that drives the terminal
// or makes the text pass for another, and in a line-oriented output no
// line break of its own.  The rules of every program's every line, so
// that recwalk, evtcat and their errors show a hostile text alike.
// Portable: no I/O, no state; callable from plain procedural code.
#ifndef PLATFORM_FORMATS_COMMON_TERMINAL_H
#define PLATFORM_FORMATS_COMMON_TERMINAL_H

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Where a text goes, as bits.  At most one of the first two: the output
// is a terminal whose texts are UTF-8, or a terminal in another ANSI code
// page (each byte above 0x7F a character of its own).  The others hold
// wherever the text goes.
enum : unsigned {
	shown_utf8 = 1,     // every C0 control but tab, line feed and a CR before
	                    // one, DEL, the C1 controls of UTF-8, bytes of no
	                    // valid UTF-8, and the invisible characters that
	                    // reorder or join the text (U+200B to U+200F, U+2028
	                    // to U+202E, U+2066 to U+2069, U+FEFF) are escaped
	shown_ansi = 2,     // the C0 controls (as above) and DEL are escaped
	single_line = 4,    // line feeds and carriage returns too: a field of a
	                    // line that a text must not break
	single_field = 8,   // tabs too: a field of tab-separated columns
};

// The length of the run at the start of s (len bytes) that goes out as
// it stands under mode; len when the whole of it does.
size_t plain_run(const char *s, size_t len, unsigned mode);

// The character at s that plain_run stopped at, escaped into out: an
// invisible character as \u and four hex digits, anything else one byte
// as \x and two.  Returns the length written (4 or 6); *used gets the
// bytes of s it stands for.
size_t escape_one(const char *s, size_t len, unsigned mode, char out[6], size_t *used);

// s as it goes out under mode, appended to out.
void append_shown(std::string &out, std::string_view s, unsigned mode);

} // namespace platform

#endif
