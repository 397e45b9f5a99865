// The PE reader: headers, sections, the resource tree down to the message
// tables, their index and their decoding.  Every offset a file gives may lie.
#include "formats/messages/pe.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <queue>

#include "formats/messages/codepage.h"
#include "formats/common/text.h"

namespace platform {

namespace {

namespace dos_header {
constexpr size_t magic = 0, new_header = 0x3C;
} // namespace dos_header

// From the "PE\0\0" signature: the file header, then the optional one.
namespace pe_header {
constexpr size_t signature = 0, sections = 6, optional_size = 20, optional = 24;
} // namespace pe_header

// From the optional header; the data directories follow the count.
namespace optional_header {
constexpr size_t magic = 0, directories_pe32 = 96, directories_pe32_plus = 112;
constexpr size_t directory_length = 8, resource_directory = 2;
} // namespace optional_header

namespace section_header {
constexpr size_t rva = 12, raw_size = 16, raw_offset = 20, length = 40;
} // namespace section_header

namespace resource_directory {
constexpr size_t named_entries = 12, id_entries = 14, entries = 16, entry_length = 8;
} // namespace resource_directory

namespace resource_data {
constexpr size_t rva = 0, size = 4;
} // namespace resource_data

namespace message_block {
constexpr size_t first = 4, length = 12, low_id = 0, high_id = 4, offset = 8;
} // namespace message_block

namespace message_entry {
constexpr size_t length = 0, flags = 2, text = 4;
} // namespace message_entry

constexpr uint16_t mz = 0x5A4D, pe32 = 0x10B, pe32_plus = 0x20B;
constexpr uint32_t pe_signature = 0x00004550;
constexpr uint32_t subdirectory_bit = 0x80000000u;
constexpr uint32_t message_table_type = 11;
constexpr uint32_t en_us = 0x409;

struct Section {
	uint32_t rva, raw_size, raw_offset;
};

// Where the bytes of rva .. rva + len lie in the file, cut short where the
// section's data in the file ends: false when no section holds rva in the
// file.
bool rva_place(uint64_t file_size, const std::vector<Section> &sections, uint32_t rva,
               uint32_t len, uint64_t &offset, size_t &size)
{
	for (const Section &s : sections) {
		if (rva < s.rva || rva - s.rva >= s.raw_size) continue;
		uint64_t off = uint64_t(s.raw_offset) + (rva - s.rva);
		if (off >= file_size) return false;
		uint64_t avail = std::min<uint64_t>(s.raw_size - (rva - s.rva), file_size - off);
		offset = off;
		size = size_t(std::min<uint64_t>(len, avail));
		return true;
	}
	return false;
}

// The file bytes behind rva .. rva + len, cut short where the section's
// data in the file ends; empty when no section holds rva in the file.
Bytes at_rva(const Bytes &file, const std::vector<Section> &sections, uint32_t rva, uint32_t len)
{
	uint64_t off;
	size_t size;
	if (!rva_place(file.size(), sections, rva, len, off, size)) return Bytes();
	return Bytes(file.data() + off, size);
}

// The module's numbers at file offsets, for the readers below: a file in
// memory, or one read a part at a time.
struct WholeFile {
	const Bytes &f;
	uint64_t size() const { return f.size(); }
	bool u16(uint64_t at, uint16_t &out) const { return at <= SIZE_MAX && f.u16(size_t(at), out); }
	bool u32(uint64_t at, uint32_t &out) const { return at <= SIZE_MAX && f.u32(size_t(at), out); }
};

// The parts read are kept, and no more than max_parts_read of them are
// read: a tree that claims far-flung entries costs that and no more.
class PartFile {
public:
	explicit PartFile(const ModuleParts &m) : m_(m), size_(m.size()) {}
	uint64_t size() const { return size_; }
	// Whether a read was refused because the parts allowed were spent.
	bool starved() const { return starved_; }
	bool u16(uint64_t at, uint16_t &out)
	{
		uint8_t b[2];
		if (!bytes(at, b, 2)) return false;
		out = le16(b);
		return true;
	}
	bool u32(uint64_t at, uint32_t &out)
	{
		uint8_t b[4];
		if (!bytes(at, b, 4)) return false;
		out = le32(b);
		return true;
	}

private:
	bool bytes(uint64_t at, uint8_t *out, size_t n)
	{
		if (at > size_ || n > size_ - at) return false;
		for (size_t i = 0; i < n; i++) {
			const uint8_t *p = part(at + i);
			if (!p) return false;
			out[i] = *p;
		}
		return true;
	}
	const uint8_t *part(uint64_t at)
	{
		const uint64_t first = at - at % part_size;
		for (const Part &p : parts_)
			if (p.at == first) return at - first < p.bytes.size() ? &p.bytes[at - first] : nullptr;
		if (parts_.size() >= max_parts_read) {
			starved_ = true;
			return nullptr;
		}
		Part p{first, std::vector<uint8_t>(size_t(std::min<uint64_t>(part_size, size_ - first)))};
		p.bytes.resize(m_.read(first, p.bytes.data(), p.bytes.size()));
		parts_.push_back(std::move(p));
		const Part &q = parts_.back();
		return at - first < q.bytes.size() ? &q.bytes[at - first] : nullptr;
	}

	struct Part {
		uint64_t at;
		std::vector<uint8_t> bytes;
	};
	const ModuleParts &m_;
	uint64_t size_;
	std::vector<Part> parts_;
	bool starved_ = false;
};

// False when the bytes are no PE image.  A module without resources has
// rsrc_rva 0.
template <class F>
bool read_headers(F &f, std::vector<Section> &sections, uint32_t &rsrc_rva)
{
	uint16_t magic, sections_count, optional_size;
	uint32_t pe, signature, directories;
	if (!f.u16(dos_header::magic, magic) || magic != mz || !f.u32(dos_header::new_header, pe))
		return false;
	if (!f.u32(uint64_t(pe) + pe_header::signature, signature) || signature != pe_signature) return false;
	uint64_t optional = uint64_t(pe) + pe_header::optional;
	if (!f.u16(uint64_t(pe) + pe_header::sections, sections_count) ||
	    !f.u16(uint64_t(pe) + pe_header::optional_size, optional_size) ||
	    !f.u16(optional + optional_header::magic, magic))
		return false;
	size_t directory_at;
	if (magic == pe32)
		directory_at = optional_header::directories_pe32;
	else if (magic == pe32_plus)
		directory_at = optional_header::directories_pe32_plus;
	else
		return false;
	if (!f.u32(optional + directory_at - 4, directories)) return false;
	rsrc_rva = 0;
	// The resource directory counts only when the header says it is there.
	const size_t rsrc_at = directory_at + optional_header::resource_directory *
	                                          optional_header::directory_length;
	if (directories > optional_header::resource_directory &&
	    rsrc_at + optional_header::directory_length <= optional_size)
		f.u32(optional + rsrc_at, rsrc_rva);
	uint64_t table = optional + optional_size;
	for (size_t i = 0; i < sections_count; i++) {
		Section s;
		uint64_t at = table + section_header::length * i;
		if (!f.u32(at + section_header::rva, s.rva) ||
		    !f.u32(at + section_header::raw_size, s.raw_size) ||
		    !f.u32(at + section_header::raw_offset, s.raw_offset))
			return false;
		sections.push_back(s);
	}
	return true;
}

// The resource tree, its offsets from its root: the data may lie
// anywhere after the root in the section, whatever size the directory
// entry gives.
template <class F>
struct Tree {
	F &f;
	uint64_t root = 0, length = 0; // in the file
	bool u16(uint64_t off, uint16_t &out) const { return off < length && f.u16(root + off, out); }
	bool u32(uint64_t off, uint32_t &out) const { return off < length && f.u32(root + off, out); }
};

// The tree of a module's resources; false when the bytes are no PE image
// (a module without resources has a tree of no length).
template <class F>
bool tree_of(F &f, std::vector<Section> &sections, Tree<F> &tree)
{
	uint32_t rsrc_rva;
	if (!read_headers(f, sections, rsrc_rva)) return false;
	size_t length = 0;
	if (rsrc_rva && rva_place(f.size(), sections, rsrc_rva, UINT32_MAX, tree.root, length))
		tree.length = length;
	return true;
}

// The directory at dir: where its named and its id entries begin and how
// many there are of each; false when it is not there.
template <class T>
bool directory_entries(const T &t, uint64_t dir, uint64_t &first, uint16_t &named, uint16_t &ids)
{
	if (!t.u16(dir + resource_directory::named_entries, named) ||
	    !t.u16(dir + resource_directory::id_entries, ids))
		return false;
	first = dir + resource_directory::entries;
	return true;
}

// Whether the name stored at off (a 16-bit count of UTF-16 units, then
// the units) is want, ASCII letters taken without regard to case.
template <class T>
bool name_is(const T &t, uint64_t off, std::string_view want)
{
	uint16_t n;
	if (!t.u16(off, n) || n != want.size()) return false;
	auto fold = [](uint32_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; };
	for (size_t i = 0; i < n; i++) {
		uint16_t u;
		if (!t.u16(off + 2 + 2 * i, u) || fold(u) != fold(uint8_t(want[i]))) return false;
	}
	return true;
}

// The target of the entry for key in the resource directory at dir.
template <class T>
std::optional<uint32_t> entry_for(const T &t, uint64_t dir, const ResourceKey &key)
{
	uint64_t first;
	uint16_t named, ids;
	if (!directory_entries(t, dir, first, named, ids)) return std::nullopt;
	const bool by_name = !key.name.empty();
	const uint64_t from = by_name ? first : first + uint64_t(named) * resource_directory::entry_length;
	const size_t count = by_name ? named : ids;
	for (size_t i = 0; i < count; i++) {
		uint32_t name, target;
		uint64_t at = from + resource_directory::entry_length * i;
		if (!t.u32(at, name) || !t.u32(at + 4, target)) break;
		if (by_name ? (name & subdirectory_bit) && name_is(t, name & ~subdirectory_bit, key.name)
		            : name == key.id)
			return target;
	}
	return std::nullopt;
}

// The language directory of type/name, as an offset in the tree.
template <class T>
std::optional<uint64_t> languages_of(const T &t, const ResourceKey &type, const ResourceKey &name)
{
	auto types = entry_for(t, 0, type);
	if (!types || !(*types & subdirectory_bit)) return std::nullopt;
	auto names = entry_for(t, *types & ~subdirectory_bit, name);
	if (!names || !(*names & subdirectory_bit)) return std::nullopt;
	return *names & ~subdirectory_bit;
}

// Each language entry of the directory at dir that names data: its
// language, and the RVA and size the data entry gives.
template <class T, class G>
void for_each_language(const T &t, uint64_t dir, G got)
{
	uint64_t first;
	uint16_t named, ids;
	if (!directory_entries(t, dir, first, named, ids)) return;
	first += uint64_t(named) * resource_directory::entry_length;
	for (size_t i = 0; i < ids; i++) {
		uint32_t language, leaf, rva, size;
		uint64_t at = first + resource_directory::entry_length * i;
		if (!t.u32(at, language) || !t.u32(at + 4, leaf)) break;
		if (leaf & subdirectory_bit) continue;
		if (!t.u32(uint64_t(leaf) + resource_data::rva, rva) ||
		    !t.u32(uint64_t(leaf) + resource_data::size, size))
			continue;
		got(language, rva, size);
	}
}

void append_text(std::string &pool, std::string_view text)
{
	for (size_t i = 0; i < text.size(); i++) {
		if (text[i] == '\r') {
			pool += '\n';
			if (i + 1 < text.size() && text[i + 1] == '\n') i++;
		} else {
			pool += text[i];
		}
	}
}

// The length of the entry at off, or 0 when no entry can stand there.
uint16_t entry_length(const Bytes &t, size_t off)
{
	uint16_t length, flags;
	if (!t.u16(off + message_entry::length, length) || !t.u16(off + message_entry::flags, flags) ||
	    length < message_entry::text || !t.has(off, length))
		return 0;
	return length;
}

// Appends the text of the entry at off, one that entry_length takes.
void decode_entry(const Bytes &t, size_t off, uint32_t language, std::string &out)
{
	uint16_t length = 0, flags = 0;
	t.u16(off + message_entry::length, length);
	t.u16(off + message_entry::flags, flags);
	Bytes body = t.sub(off + message_entry::text, length - message_entry::text);
	if (flags & 1) {
		append_text(out, utf16_to_utf8(body.data(), body.size() / 2));
	} else {
		const void *nul = std::memchr(body.data(), 0, body.size());
		size_t n = nul ? static_cast<const uint8_t *>(nul) - body.data() : body.size();
		std::string_view text(reinterpret_cast<const char *>(body.data()), n);
		append_text(out, ansi_to_utf8(text, ansi_code_page(language)));
	}
}

constexpr uint32_t mark_every = 16;

// The ids one block answers for, low on, count of them; its entries'
// marks from mark on.
struct Run {
	uint32_t low;
	uint64_t count;
	uint32_t mark;
};

// The blocks in their order, each taken up to its first entry that cannot
// stand, as far as the limits let: every entry takes at least 4 bytes and
// no text more than triples in UTF-8 (one byte of cp874 takes three), so
// blocks that claim more share or invent entries, and the reading stops
// there rather than grow without bound.  Counting the texts needs them
// decoded only once their bound (three bytes a byte) passes the limit:
// with exact false, false is returned then, for a count with exact true.
bool read_blocks(const Bytes &t, uint32_t language, bool exact, std::vector<Run> &runs,
                 std::vector<uint32_t> &marks)
{
	runs.clear();
	marks.clear();
	const size_t max_entries = t.size() / 4, max_text = 3 * t.size();
	size_t entries = 0, text = 0;
	std::string scratch;
	uint32_t blocks = 0;
	t.u32(0, blocks);
	for (uint32_t b = 0; b < blocks; b++) {
		uint32_t low, high, at;
		size_t head = message_block::first + message_block::length * size_t(b);
		if (!t.u32(head + message_block::low_id, low) || !t.u32(head + message_block::high_id, high) ||
		    !t.u32(head + message_block::offset, at))
			break;
		Run run{low, 0, static_cast<uint32_t>(marks.size())};
		bool full = false;
		size_t off = at;
		for (uint64_t id = low; id <= high; id++) {
			if (text > max_text && !exact) return false;
			if (entries >= max_entries || text > max_text) {
				full = true;
				break;
			}
			uint16_t length = entry_length(t, off);
			if (!length) break;
			if (run.count % mark_every == 0) marks.push_back(static_cast<uint32_t>(off));
			if (exact) {
				scratch.clear();
				decode_entry(t, off, language, scratch);
				text += scratch.size();
			} else {
				text += 3 * size_t(length - message_entry::text);
			}
			entries++;
			run.count++;
			off += length;
		}
		if (run.count) runs.push_back(run);
		if (full) break;
	}
	return true;
}

} // namespace

MessageTable::MessageTable(uint32_t language, Bytes table)
    : language_(language), bytes_(table)
{
	const Bytes &t = bytes_;
	std::vector<Run> runs;
	if (!read_blocks(t, language, false, runs, marks_)) read_blocks(t, language, true, runs, marks_);
	// Where blocks overlap, the first one that holds an id answers for
	// it: the ids are cut where a block begins or ends, and each piece
	// goes to the first block over it.
	std::vector<uint64_t> cuts;
	for (const Run &r : runs) {
		cuts.push_back(r.low);
		cuts.push_back(r.low + r.count);
	}
	std::sort(cuts.begin(), cuts.end());
	cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
	std::vector<uint32_t> by_low(runs.size());
	for (uint32_t i = 0; i < by_low.size(); i++) by_low[i] = i;
	std::stable_sort(by_low.begin(), by_low.end(),
	                 [&](uint32_t a, uint32_t b) { return runs[a].low < runs[b].low; });
	std::priority_queue<uint32_t, std::vector<uint32_t>, std::greater<uint32_t>> over; // first on top
	size_t next = 0;
	for (size_t i = 0; i + 1 < cuts.size(); i++) {
		const uint64_t x = cuts[i];
		while (next < by_low.size() && runs[by_low[next]].low <= x) over.push(by_low[next++]);
		while (!over.empty() && runs[over.top()].low + runs[over.top()].count <= x) over.pop();
		if (over.empty()) continue;
		const Run &r = runs[over.top()];
		const uint32_t last = static_cast<uint32_t>(cuts[i + 1] - 1);
		if (!pieces_.empty() && pieces_.back().mark == r.mark && uint64_t(pieces_.back().last) + 1 == x)
			pieces_.back().last = last;
		else
			pieces_.push_back({static_cast<uint32_t>(x), last, static_cast<uint32_t>(x - r.low), r.mark});
	}
	pieces_.shrink_to_fit();
	marks_.shrink_to_fit();
}

std::optional<std::string_view> MessageTable::find(uint32_t id) const
{
	auto kept = texts_.find(id);
	if (kept != texts_.end()) return std::string_view(kept->second);
	auto above = [](uint32_t want, const Piece &p) { return want < p.low; };
	auto p = std::upper_bound(pieces_.begin(), pieces_.end(), id, above);
	if (p == pieces_.begin() || id > (--p)->last) return std::nullopt;
	const Bytes &t = bytes_;
	const uint64_t k = uint64_t(p->first) + (id - p->low);
	size_t off = marks_[p->mark + k / mark_every];
	for (uint64_t i = 0; i < k % mark_every; i++) off += entry_length(t, off);
	std::string text;
	decode_entry(t, off, language_, text);
	// A node and its text; past the room for texts, those kept go.
	const size_t room = std::max(bytes_.size() / 4, size_t(64) << 10);
	const size_t cost = text.size() + 64;
	if (texts_cost_ + cost > room) {
		texts_.clear();
		texts_cost_ = 0;
	}
	texts_cost_ += cost;
	return std::string_view(texts_.emplace(id, std::move(text)).first->second);
}

size_t MessageTable::cost() const
{
	return sizeof *this + pieces_.capacity() * sizeof(Piece) +
	       marks_.capacity() * sizeof(uint32_t) + texts_cost_;
}

std::optional<std::vector<Resource>> read_resources(Bytes file, const ResourceKey &type,
                                                    const ResourceKey &name)
{
	WholeFile f{file};
	std::vector<Section> sections;
	Tree<WholeFile> tree{f};
	if (!tree_of(f, sections, tree)) return std::nullopt;
	std::vector<Resource> out;
	auto languages = languages_of(tree, type, name);
	if (!languages) return out;
	for_each_language(tree, *languages, [&](uint32_t language, uint32_t rva, uint32_t size) {
		out.push_back({language, at_rva(file, sections, rva, size)});
	});
	return out;
}

std::optional<std::vector<NamedResource>> read_resource_type(Bytes file, const ResourceKey &type)
{
	WholeFile f{file};
	std::vector<Section> sections;
	Tree<WholeFile> tree{f};
	if (!tree_of(f, sections, tree)) return std::nullopt;
	std::vector<NamedResource> out;
	auto names = entry_for(tree, 0, type);
	uint64_t first;
	uint16_t named, ids;
	if (!names || !(*names & subdirectory_bit) ||
	    !directory_entries(tree, *names & ~subdirectory_bit, first, named, ids))
		return out;
	// Honest names do not overlap: together they are no longer than the
	// tree, and names that claim more are passed over.
	uint64_t names_left = tree.length;
	for (size_t i = 0; i < size_t(named) + ids; i++) {
		uint32_t name, below;
		const uint64_t at = first + resource_directory::entry_length * i;
		if (!tree.u32(at, name) || !tree.u32(at + 4, below)) break;
		if (!(below & subdirectory_bit)) continue;
		NamedResource r;
		if (i < named) {
			// Named entries are named: one without its bit is passed over.
			uint16_t n;
			if (!(name & subdirectory_bit) || !tree.u16(name & ~subdirectory_bit, n) ||
			    2 + 2 * uint64_t(n) > names_left)
				continue;
			names_left -= 2 + 2 * uint64_t(n);
			std::vector<uint8_t> units(2 * size_t(n));
			bool whole = true;
			for (size_t k = 0; k < n && whole; k++) {
				uint16_t u = 0;
				whole = tree.u16((name & ~subdirectory_bit) + 2 + 2 * k, u);
				if (u >= 'a' && u <= 'z') u = uint16_t(u - 32);
				units[2 * k] = uint8_t(u);
				units[2 * k + 1] = uint8_t(u >> 8);
			}
			if (!whole) continue;
			r.name = utf16_to_utf8(units.data(), n);
		} else {
			r.id = name;
		}
		for_each_language(tree, below & ~subdirectory_bit, [&](uint32_t language, uint32_t rva, uint32_t size) {
			r.resource = {language, at_rva(file, sections, rva, size)};
			out.push_back(r);
		});
	}
	return out;
}

bool has_resource_type(Bytes file, const ResourceKey &type)
{
	WholeFile f{file};
	std::vector<Section> sections;
	Tree<WholeFile> tree{f};
	return tree_of(f, sections, tree) && entry_for(tree, 0, type).has_value();
}

const Resource *pick_resource(const std::vector<Resource> &resources, uint32_t language)
{
	auto find = [&](uint32_t l) -> const Resource * {
		for (const Resource &r : resources)
			if (r.language == l && r.data.size()) return &r;
		return nullptr;
	};
	if (language) return find(language);
	if (const Resource *r = find(0)) return r;
	if (const Resource *r = find(en_us)) return r;
	for (const Resource &r : resources)
		if (r.data.size()) return &r;
	return nullptr;
}

std::optional<std::vector<ResourcePlace>> find_resources(const ModuleParts &module,
                                                         const ResourceKey &type,
                                                         const ResourceKey &name)
{
	PartFile f(module);
	std::vector<Section> sections;
	Tree<PartFile> tree{f};
	if (!tree_of(f, sections, tree)) return std::nullopt;
	std::vector<ResourcePlace> out;
	if (auto languages = languages_of(tree, type, name))
		for_each_language(tree, *languages, [&](uint32_t language, uint32_t rva, uint32_t size) {
			uint64_t off = 0;
			size_t n = 0;
			rva_place(f.size(), sections, rva, size, off, n);
			out.push_back({language, off, uint32_t(n)});
		});
	// A read refused for want of parts leaves the answer in doubt.
	if (f.starved()) return std::nullopt;
	return out;
}

std::optional<std::vector<MessageTable>> read_message_tables(Bytes file)
{
	auto resources = read_resources(file, ResourceKey::number(message_table_type), ResourceKey::number(1));
	if (!resources) return std::nullopt;
	std::vector<MessageTable> tables;
	// Honest tables do not overlap, so together they are no bigger than
	// the file; entries that repeat one table are not decoded again.
	size_t decoded = 0;
	for (const Resource &r : *resources) {
		auto seen = [&](const MessageTable &t) { return t.language() == r.language; };
		if (std::any_of(tables.begin(), tables.end(), seen)) continue;
		if (r.data.size() < 4 || decoded + r.data.size() > file.size()) continue;
		decoded += r.data.size();
		tables.emplace_back(r.language, r.data);
	}
	return tables;
}

bool has_message_table_resource(Bytes file)
{
	return has_resource_type(file, ResourceKey::number(message_table_type));
}

const MessageTable *pick_table(const std::vector<MessageTable> &tables, uint32_t language)
{
	auto find = [&](uint32_t l) -> const MessageTable * {
		for (const MessageTable &t : tables)
			if (t.language() == l) return &t;
		return nullptr;
	};
	if (language) return find(language);
	if (const MessageTable *t = find(0)) return t;
	if (const MessageTable *t = find(en_us)) return t;
	return tables.empty() ? nullptr : &tables.front();
}

} // namespace platform
