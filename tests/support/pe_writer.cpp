/*
 * Builds message tables and PE images in memory as byte vectors. TableBytes or message_table makes
 * a table's bytes, and message_module wraps such tables in an image, while resource_module does
 * the same for resources of other types and names. Both module functions lay out the resource tree
 * first, with offsets counted from the tree's own start, then write the headers and append the
 * tree at file offset 0x200. Just the data entries hold RVAs, so they add 0x1000, where the
 * section is mapped. Fields go through put, which leaves whatever is not set at zero.
 */
#include "pe_writer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "formats/common/text.h"

namespace fixture {

namespace {

// Stores the low bytes of v, least significant first, and grows the buffer with zeros when the
// field runs past its end. put(out, 0, 2, 0x5A4D) stores 4D 5A, the letters MZ. Bits above the
// width are dropped, so callers keep values in range.
void put(std::vector<uint8_t> &out, size_t at, int width, uint64_t v)
{
	if (out.size() < at + width) out.resize(at + width);
	for (int i = 0; i < width; i++) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The resource directory at `at` with one id entry: id, then target.
void directory(std::vector<uint8_t> &out, size_t at, uint32_t id, uint32_t target)
{
	// The 12 bytes before this stay zero. Header and single entry take 16 + 8 = 24 bytes, the
	// spacing message_module relies on.
	put(out, at + 12, 2, 0); // named entries
	put(out, at + 14, 2, 1); // id entries
	put(out, at + 16, 4, id);
	put(out, at + 20, 4, target);
}

} // namespace

// A count of 4 bytes, then 12 for each block: with two blocks the first entry appended lands at
// offset 28.
TableBytes::TableBytes(uint32_t blocks) : bytes(4 + 12 * size_t(blocks), 0)
{
	put(bytes, 0, 4, blocks);
}

// The range includes both low and high. b must be below the count given to the constructor, as a
// larger one would write into the entries.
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
	// The length covers the 4-byte header, the text and its NUL, rounded up to 4: "Hi" takes 4 + 3
	// = 7, so 8, and when wide 4 + 6 = 10, so 12.
	size_t length = (4 + body.size() + 3) & ~size_t(3);
	uint32_t at = size();
	put(bytes, at, 2, length);
	put(bytes, at + 2, 2, wide ? 1 : 0);
	// The two puts have grown the buffer to exactly at + 4, so appending puts the text right
	// behind the header.
	bytes.insert(bytes.end(), body.begin(), body.end());
	bytes.resize(at + length, 0);
	return at;
}

void TableBytes::empty_entries(size_t count)
{
	size_t at = bytes.size();
	bytes.resize(at + 4 * count, 0);
	// The low byte of the length is enough, since the resize has zeroed its high byte and the
	// flags.
	for (size_t i = 0; i < count; i++) bytes[at + 4 * i] = 4;
}

std::vector<uint8_t> message_module(const std::vector<LanguageTable> &tables)
{
	// Headers in the first 0x200 bytes, the section's data after them at
	// RVA 0x1000.
	const size_t pe = 0x40, optional = pe + 24, optional_size = 240, sections = optional + optional_size;
	// The one section header ends at 64 + 24 + 240 + 40 = 368, so all headers fit below 0x200.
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
	// The 16 directories of 8 bytes start at 112 and end at 240, which is optional_size.
	put(out, optional + 108, 4, 16); // data directories

	// The tree: type 11 -> name 1 -> one entry per language -> data.
	std::vector<uint8_t> tree;
	const size_t type_dir = 0, name_dir = 24, languages_dir = 48;
	// The high bit marks the target as another directory; without it the target is a data entry.
	directory(tree, type_dir, 11, 0x80000000u | name_dir);
	directory(tree, name_dir, 1, 0x80000000u | languages_dir);
	put(tree, languages_dir + 12, 2, 0);
	put(tree, languages_dir + 14, 2, tables.size());
	// With two tables the data entries start at 48 + 16 + 16 = 80 and the data at 80 + 32 = 112.
	size_t data_entries = languages_dir + 16 + 8 * tables.size();
	size_t data = data_entries + 16 * tables.size();
	for (size_t i = 0; i < tables.size(); i++) {
		put(tree, languages_dir + 16 + 8 * i, 4, tables[i].language);
		put(tree, languages_dir + 20 + 8 * i, 4, data_entries + 16 * i);
		// Each table starts on a multiple of 4: after 30 bytes at 112 the next one goes to 144,
		// not 142.
		data = (data + 3) & ~size_t(3);
		put(tree, data_entries + 16 * i, 4, rva + data);
		put(tree, data_entries + 16 * i + 4, 4, tables[i].bytes.size());
		// On the first pass this also makes room for all the data entries, so the later puts fall
		// inside the tree.
		tree.resize(data);
		tree.insert(tree.end(), tables[i].bytes.begin(), tables[i].bytes.end());
		data = tree.size();
	}
	// Directory 2, counted from 0, is the resource table.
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

std::vector<uint8_t> message_table(const std::map<uint32_t, std::string> &texts)
{
	std::vector<std::pair<uint32_t, uint32_t>> runs; // first and last id
	// The map gives the ids in rising order, so comparing with the last run is enough: 1, 2, 3, 7
	// become 1-3 and 7-7.
	for (auto &t : texts) {
		if (!runs.empty() && uint64_t(runs.back().second) + 1 == t.first)
			runs.back().second = t.first;
		else
			runs.push_back({t.first, t.first});
	}
	TableBytes table(static_cast<uint32_t>(runs.size()));
	auto it = texts.begin();
	for (size_t b = 0; b < runs.size(); b++) {
		// Set just before the run's entries are appended, while the table's size is still the
		// offset of the first of them.
		table.block(static_cast<uint32_t>(b), runs[b].first, runs[b].second, table.size());
		// The counter has 64 bits because a 32-bit one would wrap to 0 after 0xFFFFFFFF and the
		// loop would not end. The iterator keeps step, as the runs cover exactly the map's ids.
		for (uint64_t id = runs[b].first; id <= runs[b].second; id++, ++it) {
			std::string crlf;
			for (char c : it->second + "\n") {
				if (c == '\n') crlf += '\r';
				crlf += c;
			}
			std::u16string units = platform::utf8_to_utf16(crlf);
			std::vector<uint8_t> body;
			for (char16_t u : units) {
				body.push_back(static_cast<uint8_t>(u));
				body.push_back(static_cast<uint8_t>(u >> 8));
			}
			body.resize(body.size() + 2, 0);
			size_t length = (4 + body.size() + 3) & ~size_t(3);
			// The length field has 16 bits; being a multiple of 4, the longest entry accepted is
			// 0xFFFC.
			if (length > 0xFFFF) throw std::runtime_error("message " + std::to_string(id) + " too long");
			size_t at = table.bytes.size();
			table.bytes.resize(at + length, 0);
			put(table.bytes, at, 2, length);
			put(table.bytes, at + 2, 2, 1);
			std::copy(body.begin(), body.end(), table.bytes.begin() + at + 4);
		}
	}
	return table.bytes;
}

namespace {

// A level of the tree: its entries by number or by name, each a leaf's
// data or a directory below.
struct Level {
	struct Entry {
		uint32_t id;
		std::string name; // "" by number
		size_t below;     // index of the level below, or of the resource
	};
	std::vector<Entry> entries;
};

std::string capitals(std::string s)
{
	for (char &c : s)
		if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
	return s;
}

} // namespace

std::vector<uint8_t> resource_module(const std::vector<ResourceData> &resources, bool pe32)
{
	// The tree: types, then each type's names, then each name's languages.
	std::vector<Level> levels(1);
	// Finds the entry in the level or adds one with a new empty level, and returns the index of
	// the level below. Indexes are used because growing the vector moves the levels. A new level
	// always comes after its parent.
	auto child = [&](size_t level, uint32_t id, const std::string &name) {
		for (Level::Entry &e : levels[level].entries)
			if (e.id == id && e.name == name) return e.below;
		levels.emplace_back();
		levels[level].entries.push_back({id, name, levels.size() - 1});
		return levels.size() - 1;
	};
	std::vector<std::vector<size_t>> leaf_of(1); // languages' levels: their resources
	for (size_t r = 0; r < resources.size(); r++) {
		const ResourceData &d = resources[r];
		size_t type = child(0, d.type, capitals(d.type_name));
		size_t name = child(type, d.name, capitals(d.name_name));
		levels[name].entries.push_back({d.language, "", r});
	}
	// Which levels hold leaves: the third level down.
	std::vector<int> depth(levels.size(), 0);
	// Parents come before children, so a level's depth is settled when it is reached. At depth 2
	// the entries index resources, not levels, and must not be followed.
	for (size_t l = 0; l < levels.size(); l++)
		if (depth[l] < 2)
			for (Level::Entry &e : levels[l].entries) depth[e.below] = depth[l] + 1;
	for (Level &l : levels)
		std::stable_sort(l.entries.begin(), l.entries.end(), [](const Level::Entry &a, const Level::Entry &b) {
			// Sorting moves entries within a level, never the levels, so the indexes in below stay
			// right.
			if (a.name.empty() != b.name.empty()) return !a.name.empty();
			return a.name.empty() ? a.id < b.id : a.name < b.name;
		});

	const uint32_t rva = 0x1000;
	std::vector<uint8_t> tree;
	std::vector<size_t> level_at(levels.size());
	size_t at = 0;
	for (size_t l = 0; l < levels.size(); l++) {
		level_at[l] = at;
		// A single resource gives three levels of 24 bytes, at 0, 24 and 48, and the names start
		// at 72.
		at += 16 + 8 * levels[l].entries.size();
	}
	// The names, then the data entries, then the data.
	std::vector<size_t> name_at;
	tree.resize(at, 0);
	for (Level &l : levels)
		for (Level::Entry &e : l.entries)
			if (!e.name.empty()) {
				size_t n = tree.size();
				// A name is its 16-bit length in characters, then one UTF-16 unit for each byte,
				// with no NUL.
				put(tree, n, 2, e.name.size());
				for (size_t i = 0; i < e.name.size(); i++) put(tree, n + 2 + 2 * i, 2, uint8_t(e.name[i]));
				name_at.push_back(n);
				tree.resize((tree.size() + 3) & ~size_t(3), 0);
			}
	tree.resize((tree.size() + 15) & ~size_t(15), 0);
	const size_t data_entries = tree.size();
	tree.resize(data_entries + 16 * resources.size(), 0);
	for (size_t r = 0; r < resources.size(); r++) {
		tree.resize((tree.size() + 7) & ~size_t(7), 0);
		put(tree, data_entries + 16 * r, 4, rva + tree.size());
		put(tree, data_entries + 16 * r + 4, 4, resources[r].bytes.size());
		tree.insert(tree.end(), resources[r].bytes.begin(), resources[r].bytes.end());
	}
	// The names are taken up in the order they were written, so this loop and the one that wrote
	// them must walk levels and entries alike.
	size_t next_name = 0;
	for (size_t l = 0; l < levels.size(); l++) {
		size_t named = 0, ids = 0;
		for (Level::Entry &e : levels[l].entries) (e.name.empty() ? ids : named)++;
		put(tree, level_at[l] + 12, 2, named);
		put(tree, level_at[l] + 14, 2, ids);
		for (size_t i = 0; i < levels[l].entries.size(); i++) {
			const Level::Entry &e = levels[l].entries[i];
			const size_t entry = level_at[l] + 16 + 8 * i;
			// The high bit goes with the name's offset alone, as | binds tighter than the
			// conditional.
			put(tree, entry, 4, e.name.empty() ? e.id : 0x80000000u | name_at[next_name++]);
			if (depth[l] == 2)
				put(tree, entry + 4, 4, data_entries + 16 * e.below);
			else
				put(tree, entry + 4, 4, 0x80000000u | level_at[e.below]);
		}
	}

	const size_t pe = 0x40, optional = pe + 24, optional_size = pe32 ? 224 : 240;
	const size_t sections = optional + optional_size, raw = 0x200;
	std::vector<uint8_t> out(raw, 0);
	put(out, 0, 2, 0x5A4D);
	put(out, 0x3C, 4, pe);
	put(out, pe, 4, 0x00004550);
	put(out, pe + 4, 2, pe32 ? 0x14C : 0x8664);
	put(out, pe + 6, 2, 1);
	put(out, pe + 20, 2, optional_size);
	put(out, pe + 22, 2, pe32 ? 0x2102 : 0x2022);
	put(out, optional, 2, pe32 ? 0x10B : 0x20B);
	const size_t directories = optional + (pe32 ? 96 : 112);
	put(out, directories - 4, 4, 16);
	put(out, directories + 2 * 8, 4, rva);
	put(out, directories + 2 * 8 + 4, 4, tree.size());
	std::memcpy(out.data() + sections, ".rsrc", 5);
	put(out, sections + 8, 4, tree.size());
	put(out, sections + 12, 4, rva);
	// The raw size is rounded up to 512 while the virtual size stays exact: 700 bytes give 1024
	// and 700. The tree is therefore padded only after its size has been written.
	put(out, sections + 16, 4, (tree.size() + 511) & ~size_t(511));
	put(out, sections + 20, 4, raw);
	put(out, sections + 36, 4, 0x40000040);
	tree.resize((tree.size() + 511) & ~size_t(511), 0);
	out.insert(out.end(), tree.begin(), tree.end());
	return out;
}

} // namespace fixture
