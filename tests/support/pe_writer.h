// Message modules written byte by byte, for fixtures that no message
// compiler would make: a PE32+ image whose one section holds the resource
// tree and the message tables (type 11, name 1) given.
#ifndef TESTS_PE_WRITER_H
#define TESTS_PE_WRITER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fixture {

// A message table's bytes: blocks, each a range of ids and the offset of
// its entries in the table, then whatever bytes the caller puts after.
struct TableBytes {
	std::vector<uint8_t> bytes;

	// A table of n blocks, their headers zero; the entries go after.
	explicit TableBytes(uint32_t blocks);
	// Sets block b's header.
	void block(uint32_t b, uint32_t low, uint32_t high, uint32_t offset);
	// Appends an entry of text (UTF-16LE when wide, else as given) with
	// its NUL, padded to 4 bytes; returns its offset.
	uint32_t entry(const std::string &text, bool wide);
	// Appends count empty entries of 4 bytes (length 4, 8-bit, no text).
	void empty_entries(size_t count);
	uint32_t size() const { return static_cast<uint32_t>(bytes.size()); }
};

// A module of the tables given, one per language, in that order.
struct LanguageTable {
	uint32_t language;
	std::vector<uint8_t> bytes;
};
std::vector<uint8_t> message_module(const std::vector<LanguageTable> &tables);

// A message table of the texts given by id: a block for each run of
// consecutive ids, each text UTF-16LE (from UTF-8) ended by a line end,
// its line ends written CRLF, as message compilers other than windmc
// write them.
std::vector<uint8_t> message_table(const std::map<uint32_t, std::string> &texts);

// A resource of a module: its type and name each a number, or a name
// when the name is given (stored in capitals, as resource compilers store
// them), its language and its bytes.
struct ResourceData {
	uint32_t type = 0;
	std::string type_name;
	uint32_t name = 1;
	std::string name_name;
	uint32_t language = 0x409;
	std::vector<uint8_t> bytes;
};

// A PE32+ module (PE32 with pe32) whose one section holds the resource
// tree of the resources given, named entries before numbered ones at
// each level as the platform's tools sort them.
std::vector<uint8_t> resource_module(const std::vector<ResourceData> &resources, bool pe32 = false);

} // namespace fixture

#endif
