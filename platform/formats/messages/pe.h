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

// A resource's type or name as the platform's FindResource takes one: a
// number, or a name, matched with ASCII letters taken without regard to
// case (the platform keeps names in capitals and folds what it is asked).
struct ResourceKey {
	uint32_t id = 0;
	std::string_view name; // empty: the number
	static ResourceKey number(uint32_t n) { return {n, {}}; }
	static ResourceKey named(std::string_view s) { return {0, s}; }
};

// One language's data of a resource, where it lies in the file, cut
// short where its section's data in the file ends.
struct Resource {
	uint32_t language;
	Bytes data;
};

// Every language's entry of resource type/name, in the resource
// directory's order (two entries for one language both), or nothing when
// the bytes are no PE image.  None when there is no such resource; an
// entry that names a subdirectory or lies outside the tree is passed
// over, and one whose data lies outside the file has empty data.
std::optional<std::vector<Resource>> read_resources(Bytes file, const ResourceKey &type,
                                                    const ResourceKey &name);

// Every resource of type, each name's entries in the directory's order:
// its name (a number, or a name in UTF-8 with ASCII letters in capitals,
// as it is matched), its language and data, as read_resources gives them.
struct NamedResource {
	uint32_t id = 0;
	std::string name; // empty: the number
	Resource resource;
};
std::optional<std::vector<NamedResource>> read_resource_type(Bytes file, const ResourceKey &type);

// Whether the image has resources of type, whether or not any can be
// read; false when the bytes are no PE image.
bool has_resource_type(Bytes file, const ResourceKey &type);

// The entry in language, or for 0: the neutral one, else en-US, else the
// first; entries with no data passed over.  Null when there is none.
const Resource *pick_resource(const std::vector<Resource> &resources, uint32_t language);

// A module read a part at a time: for looking into many modules for one
// resource, reading their headers and resource trees and no more.
class ModuleParts {
public:
	virtual ~ModuleParts() = default;
	virtual uint64_t size() const = 0;
	// The n bytes at offset at into out; how many were read, fewer where
	// the file ends or cannot be read.
	virtual size_t read(uint64_t at, uint8_t *out, size_t n) const = 0;
};

// Where one language's data of a resource lies in the file.
struct ResourcePlace {
	uint32_t language;
	uint64_t offset;
	uint32_t size; // cut short where its section's data in the file ends
};

// As read_resources, from the parts of the module that hold its headers
// and the tree's entries on the way to the resource: at most
// max_parts_read reads of part_size bytes, whatever the tree claims.
// Nothing when the bytes are no PE image, or the tree needs more reads.
constexpr size_t part_size = 4096, max_parts_read = 64;
std::optional<std::vector<ResourcePlace>> find_resources(const ModuleParts &module,
                                                         const ResourceKey &type,
                                                         const ResourceKey &name);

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
