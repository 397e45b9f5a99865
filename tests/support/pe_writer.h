// Message modules written byte by byte, for fixtures that no message
// compiler would make: a PE32+ image whose one section holds the resource
// tree and the message tables (type 11, name 1) given.
#ifndef TESTS_PE_WRITER_H
#define TESTS_PE_WRITER_H

#include <cstdint>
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

} // namespace fixture

#endif
