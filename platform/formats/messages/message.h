// The message formatter: FormatMessageA's expansion of one message text
// over an argument array.  Portable: no I/O, no state.
#ifndef PLATFORM_FORMATS_MESSAGES_MESSAGE_H
#define PLATFORM_FORMATS_MESSAGES_MESSAGE_H

#include <cstddef>
#include <string>
#include <string_view>

#include "win32.h"

namespace platform {

// How a message's inserts are made.
enum class Inserts {
	// Copied as they stand, as FORMAT_MESSAGE_IGNORE_INSERTS copies them
	// on the platform: of the escapes only %n, %r and %t (a line break, a
	// carriage return, a tab) and %0 (the end) are taken, and every other
	// "%" stays with the character after it, "%%" and the inserts with
	// their formats among them, so that the text can be expanded again.
	ignored,
	// FormatMessageA's over an argument array of narrow strings (the
	// caller's, as recwalk passes a record's): %n is element n - 1 as a
	// string, or as printf takes it where a format follows, but a string
	// insert is always the narrow string passed.  The platform reads one
	// of "!S!", "!ls!" or "!ws!" as UTF-16, so the narrow string as
	// characters it is not, on past its end into whatever follows.
	narrow,
	// Every insert the narrow string passed, whatever its printf letter
	// ("!d!", "!x!", "!c!" or one not known): its flags and width as for
	// a string, its precision too for "s" and "S"; a width or precision
	// from an insert ("*") is none.
	strings,
};

// Expands text into out, which must come to fewer than limit characters.
// args is FormatMessageA's array, read as inserts says, and may be null
// when the inserts are ignored.  Returns 0, or the error that ends the
// formatting: ERROR_INSUFFICIENT_BUFFER, or ERROR_INVALID_PARAMETER for
// an insert's format that is never closed and for inserts without args.
// On 0, out holds the whole text.
DWORD expand_message(std::string_view text, const DWORD_PTR *args, Inserts inserts, size_t limit,
                     std::string &out);

} // namespace platform

#endif
