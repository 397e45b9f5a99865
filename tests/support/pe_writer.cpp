#include "pe_writer.h"

#include <cstring>

namespace fixture {

namespace {

void put(std::vector<uint8_t> &out, size_t at, int width, uint64_t v)
{
	if (out.size() < at + width) out.resize(at + width);
	for (int i = 0; i < width; i++) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The resource directory at `at` with one id entry: id, then target.
void directory(std::vector<uint8_t> &out, size_t at, uint32_t id, uint32_t target)
{
	put(out, at + 12, 2, 0); // named entries
	put(out, at + 14, 2, 1); // id entries
	put(out, at + 16, 4, id);
	put(out, at + 20, 4, target);
}

} // namespace

TableBytes::TableBytes(uint32_t blocks) : bytes(4 + 12 * size_t(blocks), 0)
{
	put(bytes, 0, 4, blocks);
}

void TableBytes::block(uint32_t b, uint32_t low, uint32_t high, uint32_t offset)
{
	put(bytes, 4 + 12 * size_t(b), 4, low);
	put(bytes, 8 + 12 * size_t(b), 4, high);
	put(bytes, 12 + 12 * size_t(b), 4, offset);
}

uint32_t TableBytes::entry(const std::string &text, bool wide)
{
	std::vector<uint8_t> body;
	for (unsigned char c : text) {
		// The tests' wide texts are ASCII: one unit a byte.
		body.push_back(c);
		if (wide) body.push_back(0);
	}
	body.resize(body.size() + (wide ? 2 : 1), 0);
	size_t length = (4 + body.size() + 3) & ~size_t(3);
	uint32_t at = size();
	put(bytes, at, 2, length);
	put(bytes, at + 2, 2, wide ? 1 : 0);
	bytes.insert(bytes.end(), body.begin(), body.end());
	bytes.resize(at + length, 0);
	return at;
}

void TableBytes::empty_entries(size_t count)
{
	size_t at = bytes.size();
	bytes.resize(at + 4 * count, 0);
	for (size_t i = 0; i < count; i++) bytes[at + 4 * i] = 4;
}

std::vector<uint8_t> message_module(const std::vector<LanguageTable> &tables)
{
	// Headers in the first 0x200 bytes, the section's data after them at
	// RVA 0x1000.
	const size_t pe = 0x40, optional = pe + 24, optional_size = 240, sections = optional + optional_size;
	const size_t raw = 0x200;
	const uint32_t rva = 0x1000;
	std::vector<uint8_t> out(raw, 0);
	put(out, 0, 2, 0x5A4D);
	put(out, 0x3C, 4, pe);
	put(out, pe, 4, 0x00004550);
	put(out, pe + 4, 2, 0x8664);
	put(out, pe + 6, 2, 1); // sections
	put(out, pe + 20, 2, optional_size);
	put(out, pe + 22, 2, 0x2022); // executable, large addresses, a DLL
	put(out, optional, 2, 0x20B);
	put(out, optional + 108, 4, 16); // data directories

	// The tree: type 11 -> name 1 -> one entry per language -> data.
	std::vector<uint8_t> tree;
	const size_t type_dir = 0, name_dir = 24, languages_dir = 48;
	directory(tree, type_dir, 11, 0x80000000u | name_dir);
	directory(tree, name_dir, 1, 0x80000000u | languages_dir);
	put(tree, languages_dir + 12, 2, 0);
	put(tree, languages_dir + 14, 2, tables.size());
	size_t data_entries = languages_dir + 16 + 8 * tables.size();
	size_t data = data_entries + 16 * tables.size();
	for (size_t i = 0; i < tables.size(); i++) {
		put(tree, languages_dir + 16 + 8 * i, 4, tables[i].language);
		put(tree, languages_dir + 20 + 8 * i, 4, data_entries + 16 * i);
		data = (data + 3) & ~size_t(3);
		put(tree, data_entries + 16 * i, 4, rva + data);
		put(tree, data_entries + 16 * i + 4, 4, tables[i].bytes.size());
		tree.resize(data);
		tree.insert(tree.end(), tables[i].bytes.begin(), tables[i].bytes.end());
		data = tree.size();
	}
	put(out, optional + 112 + 2 * 8, 4, rva);
	put(out, optional + 112 + 2 * 8 + 4, 4, tree.size());

	std::memcpy(out.data() + sections, ".rsrc", 5);
	put(out, sections + 8, 4, tree.size()); // virtual size
	put(out, sections + 12, 4, rva);
	put(out, sections + 16, 4, tree.size()); // raw size
	put(out, sections + 20, 4, raw);
	put(out, sections + 36, 4, 0x40000040); // initialised data, readable
	out.insert(out.end(), tree.begin(), tree.end());
	return out;
}

} // namespace fixture
