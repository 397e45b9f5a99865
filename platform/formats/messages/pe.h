// The PE file and its message tables.
// Portable: bytes in, values out.
#ifndef PLATFORM_FORMATS_MESSAGES_PE_H
#define PLATFORM_FORMATS_MESSAGES_PE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formats/common/bytes.h"

namespace platform {

// One language of a module's message table, read where it lies: where
// each id's entry lies is indexed once, and a text is decoded (UTF-8, its
// line ends LF, CRLF or a lone CR made "\n") when first asked for, then
// kept while the texts kept stay within a quarter of the table's bytes.
// So beside the bytes it reads, a table costs a small part of them,
// whatever ids its blocks claim.
class MessageTable {
public:
	// The table's bytes, kept by the caller while this table lives.
	MessageTable(uint32_t language, Bytes table);

	uint32_t language() const { return language_; }
	// The text of message id, or nothing; good until the next call.
	std::optional<std::string_view> find(uint32_t id) const;
	// The bytes this table holds now beside the table's own: its index
	// and the texts kept.
	size_t cost() const;

private:
	// Ids low..last, answered by one block's entries from its entry
	// number first on; where every 16th entry of the block lies is in
	// marks_, from mark on.
	struct Piece {
		uint32_t low, last, first, mark;
	};

	uint32_t language_;
	Bytes bytes_;
	std::vector<Piece> pieces_; // by low, none overlapping
	std::vector<uint32_t> marks_;
	mutable std::unordered_map<uint32_t, std::string> texts_;
	mutable size_t texts_cost_ = 0;
};

// The message tables (type 11, name 1) in each language, in the resource
// directory's order, or nothing when the bytes are no PE image.  A module
// without them has none.  The tables read file, which the caller keeps
// while they live.
std::optional<std::vector<MessageTable>> read_message_tables(Bytes file);

// Whether the PE image has resources of type 11, message tables, whether
// or not any can be read; false when the bytes are no PE image.
bool has_message_table_resource(Bytes file);

// The table in language, or for 0: the neutral one, else en-US, else the
// first.  Null when there is none of those.
const MessageTable *pick_table(const std::vector<MessageTable> &tables, uint32_t language);

} // namespace platform

#endif
