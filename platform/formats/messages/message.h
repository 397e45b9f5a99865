// The message formatter: FormatMessageA's expansion of one message text
// over an argument array.  Portable: no I/O, no state.
#ifndef PLATFORM_FORMATS_MESSAGES_MESSAGE_H
#define PLATFORM_FORMATS_MESSAGES_MESSAGE_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// A message text made once into its pieces, for the same text formatted
// with the inserts of one record after another (Inserts::strings): runs
// of its bytes and the inserts between them, with nothing left to read
// of the text.  Only the plain texts are made so (nearly all of them):
// one whose inserts have a width or a precision, or a format never
// closed, is expand_message's.
class MessagePieces {
public:
	// false where the text is not one of the plain ones.
	bool make(std::string_view text);
	// As expand_message(text, args, Inserts::strings, limit, out) gives it.
	DWORD expand(const DWORD_PTR *args, size_t limit, std::string &out) const;
	size_t cost() const { return bytes_.capacity() + pieces_.capacity() * sizeof(Piece); }

private:
	struct Piece {
		uint32_t at = 0, size = 0; // of bytes_
		int insert = -1;           // its args' element; -1: the bytes
	};
	std::string bytes_;
	std::vector<Piece> pieces_;
};

} // namespace platform

#endif
