// The message formatter: FormatMessageA's expansion of one message text
// over an argument array.  Portable: no I/O, no state.
#ifndef PLATFORM_FORMATS_MESSAGES_MESSAGE_H
#define PLATFORM_FORMATS_MESSAGES_MESSAGE_H

#include <cstddef>
#include <string>
#include <string_view>

#include "win32.h"

namespace platform {

// Expands text into out, which must come to fewer than limit characters.
// args is FormatMessageA's array: %n inserts element n - 1 as a string
// unless a printf format follows; with ignore_inserts the inserts are
// copied as they stand and args may be null.  Returns 0, or the error
// that ends the formatting: ERROR_INSUFFICIENT_BUFFER, or
// ERROR_INVALID_PARAMETER for an insert's format that is never closed and
// for inserts without args.  On 0, out holds the whole text.
DWORD expand_message(std::string_view text, const DWORD_PTR *args, bool ignore_inserts,
                     size_t limit, std::string &out);

} // namespace platform

#endif
