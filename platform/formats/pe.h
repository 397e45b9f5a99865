// The PE file and its message tables, each language's decoded at once.
// Portable: bytes in, values out.
#ifndef PLATFORM_FORMATS_PE_H
#define PLATFORM_FORMATS_PE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/bytes.h"

namespace platform {

// One language of a module's message table: every text is UTF-8 with its
// line ends (LF, CRLF or a lone CR) made "\n".
struct MessageTable {
	struct Entry {
		uint32_t id;
		size_t offset, length; // in texts
	};
	uint32_t language = 0;
	std::vector<Entry> entries; // sorted by id, one per id
	std::string texts;

	// The text of message id, or nothing.
	std::optional<std::string_view> find(uint32_t id) const;
};

// The message tables (type 11, name 1) in each language, in the resource
// directory's order, or nothing when the bytes are no PE image.  A module
// without them has none.
std::optional<std::vector<MessageTable>> read_message_tables(Bytes file);

// Whether the PE image has resources of type 11, message tables, whether
// or not any can be read; false when the bytes are no PE image.
bool has_message_table_resource(Bytes file);

// The table in language, or for 0: the neutral one, else en-US, else the
// first.  Null when there is none of those.
const MessageTable *pick_table(const std::vector<MessageTable> &tables, uint32_t language);

} // namespace platform

#endif
