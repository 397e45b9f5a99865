// The record's binary XML read into a tree.  Unlike the legacy view's
// plans, nothing is translated ahead: each instance's definition is read
// again with its values, for the tree keeps every node.
#include "formats/evtx_tree.h"

#include <cstring>
#include <new>

#include "formats/text.h"

namespace platform {
namespace evtx {

// Elements and attributes have no text of their own here and append nothing; an attribute's text
// comes from calling this on each of its children. An array value gives its items joined by
// commas, so the items 1, 2 and 3 become 1,2,3.
void Tree::append_text(uint32_t i, std::string &out) const
{
	const Node &x = nodes_[i];
	switch (x.kind) {
	case text16: append_utf16(out, x.p, x.n); return;
	case text8: out.append(reinterpret_cast<const char *>(x.p), x.n); return;
	case value:
		if (x.type & 0x80) {
			bool first = true;
			for_each_item(x, [&](uint8_t type, const uint8_t *p, size_t n) {
				if (!first) out += ',';
				first = false;
				append_value_text(out, type, p, n);
			});
		} else {
			append_value_text(out, x.type, x.p, x.n);
		}
		return;
	default: return;
	}
}

// The first match in document order, or 0 for none. Node 0 is the root that clear() puts in, so no
// child has that index and 0 can also end every list.
uint32_t Tree::child(uint32_t parent, std::string_view name) const
{
	for (uint32_t c = nodes_[parent].first; c; c = nodes_[c].next)
		if (nodes_[c].kind == element && this->name(nodes_[c]) == name) return c;
	return 0;
}

uint32_t Tree::attr(uint32_t elem, std::string_view name) const
{
	for (uint32_t a = nodes_[elem].attrs; a; a = nodes_[a].next)
		if (this->name(nodes_[a]) == name) return a;
	return 0;
}

// The nodes go with each record, but the name pools and their lookup tables stay, so that later
// records find their names already converted. Past 1 MiB of names or 2 MiB of units all of them
// are emptied together: a Known holds offsets into the pools, and one left behind in recent_ or a
// map would point at bytes that are gone.
void Tree::clear()
{
	nodes_.clear();
	nodes_.push_back(Node());
	if (names_.size() > (1u << 20) || units_.size() > (1u << 21)) {
		for (Recent &r : recent_) r = Recent();
		names_.clear();
		units_.clear();
		by_place_.clear();
		by_text_.clear();
	}
}

// Links x to the end of one of the parent's two lists, attributes or children, which keeps
// document order. An attribute is a parent too: the pieces of its value are its children.
uint32_t Tree::add(uint32_t parent, Node x, bool as_attr)
{
	uint32_t i = static_cast<uint32_t>(nodes_.size());
	nodes_.push_back(x);
	// Taken after push_back, which may move the nodes and would leave an earlier reference
	// dangling.
	Node &p = nodes_[parent];
	if (as_attr) {
		// Attributes are few: the list is walked to its end.
		if (!p.attrs) {
			p.attrs = i;
		} else {
			uint32_t a = p.attrs;
			while (nodes_[a].next) a = nodes_[a].next;
			nodes_[a].next = i;
		}
	} else {
		if (p.last)
			nodes_[p.last].next = i;
		else
			p.first = i;
		p.last = i;
		// Gathered as children arrive, so that what a node holds can be told without walking its
		// list.
		p.holds |= x.kind == element ? holds_elements : holds_content;
	}
	return i;
}

// Finds a name by its text. It shares no entries with intern16, so a name met both ways is stored
// twice; child() and attr() compare the text and match either copy.
Tree::Known Tree::intern8(std::string_view name)
{
	auto it = by_text_.find(std::string(name));
	if (it != by_text_.end()) return it->second;
	Known k{static_cast<uint32_t>(names_.size()), static_cast<uint32_t>(name.size()), 0, 0};
	names_.append(name);
	by_text_.emplace(std::string(name), k);
	return k;
}

Tree::Known Tree::intern16(const uint8_t *units, size_t n)
{
	// A record's names are mostly those of the records before it: a
	// small table by place answers them before the map.
	Recent &r = recent_[(reinterpret_cast<uintptr_t>(units) >> 1) % recent_slots];
	// The address alone proves nothing: the tables outlive a record, and the same place may by now
	// hold other bytes. The units kept in units_ are compared before the entry is believed.
	if (r.at == units && r.k.units == n && std::memcmp(units_.data() + r.k.units_off, units, 2 * n) == 0)
		return r.k;
	Known k = intern16_slow(units, n);
	r = {units, k};
	return k;
}

Tree::Known Tree::intern16_slow(const uint8_t *units, size_t n)
{
	auto it = by_place_.find(units);
	if (it != by_place_.end() && it->second.units == n &&
	    std::memcmp(units_.data() + it->second.units_off, units, 2 * n) == 0)
		return it->second;
	// Both offsets are taken before the pools grow. The UTF-8 length is known once the units are
	// converted, so len is filled in afterwards from how far names_ grew.
	Known k{static_cast<uint32_t>(names_.size()), 0, static_cast<uint32_t>(units_.size()),
	        static_cast<uint32_t>(n)};
	append_utf16(names_, units, n);
	k.len = static_cast<uint32_t>(names_.size() - k.off);
	units_.append(reinterpret_cast<const char *>(units), 2 * n);
	// Assigned, not emplaced, so that an entry whose bytes no longer match is replaced. The old
	// name stays in the pool, and nodes that refer to it remain valid.
	by_place_[units] = k;
	return k;
}

uint32_t Tree::add_element(uint32_t parent, std::string_view utf8_name)
{
	Known k = intern8(utf8_name);
	Node x;
	x.kind = element;
	x.name = k.off;
	x.name_len = k.len;
	return add(parent, x, false);
}

uint32_t Tree::add_attribute(uint32_t elem, std::string_view utf8_name)
{
	Known k = intern8(utf8_name);
	Node x;
	x.kind = attribute;
	x.name = k.off;
	x.name_len = k.len;
	return add(elem, x, true);
}

uint32_t Tree::add_element16(uint32_t parent, const uint8_t *units, size_t n)
{
	Known k = intern16(units, n);
	Node x;
	x.kind = element;
	x.name = k.off;
	x.name_len = k.len;
	return add(parent, x, false);
}

uint32_t Tree::add_attribute16(uint32_t elem, const uint8_t *units, size_t n)
{
	Known k = intern16(units, n);
	Node x;
	x.kind = attribute;
	x.name = k.off;
	x.name_len = k.len;
	return add(elem, x, true);
}

// The node keeps the pointer and not the text, so the units must stay in place as long as the tree
// is read. add_text8 and add_value hold their bytes the same way.
void Tree::add_text16(uint32_t parent, const uint8_t *units, uint32_t n)
{
	Node x;
	x.kind = text16;
	x.p = units;
	x.n = n;
	add(parent, x, false);
}

void Tree::add_text8(uint32_t parent, std::string_view utf8)
{
	Node x;
	x.kind = text8;
	x.p = reinterpret_cast<const uint8_t *>(utf8.data());
	x.n = static_cast<uint32_t>(utf8.size());
	add(parent, x, false);
}

void Tree::add_value(uint32_t parent, uint8_t type, const uint8_t *p, uint32_t n)
{
	Node x;
	x.kind = value;
	x.type = type;
	x.p = p;
	x.n = n;
	add(parent, x, false);
}

// Unlinks the attribute but leaves its node in nodes_, so size() does not shrink and no index
// changes.
void Tree::drop_last_attribute(uint32_t elem)
{
	uint32_t a = nodes_[elem].attrs, prev = 0;
	if (!a) return;
	while (nodes_[a].next) {
		prev = a;
		a = nodes_[a].next;
	}
	if (prev)
		nodes_[prev].next = 0;
	else
		nodes_[elem].attrs = 0;
}

namespace {

constexpr size_t record_header_size = 24;

// The named characters of entity references.
const struct {
	const char *name;
	char c;
} entities[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
// In the order of entities, so that index k serves both. A text8 node points at its byte, which
// therefore has to outlive the reader.
const char entity_chars[] = "<>&\"'";

// Walks the tokens by recursion: fragment() hands a template instance to instance(), which reads
// the definition with fragment() again, and substitute() does the same for a value that is itself
// binary XML. The whole recursion draws on one budget and one stack of values in s_.
class Reader {
public:
	Reader(Bytes chunk, Tree &tree, TreeScratch &s) : chunk_(chunk), tree_(tree), s_(s) {}

	// The binary XML in [pos, end) as children of parent.  values: the
	// instance's value table in s_.values, [vbase, vbase + vcount), or
	// none (vcount 0 and no substitution allowed) outside a definition.
	// Returns where it stopped (at its end token or at end), 0 on failure.
	size_t fragment(size_t pos, size_t end, uint32_t parent, bool in_definition, size_t vbase,
	                size_t vcount, bool has_values, int depth);

private:
	// Compares before it subtracts, since the unsigned budget would otherwise wrap round to a huge
	// one.
	bool spend(uint64_t n)
	{
		if (s_.budget < n) return false;
		s_.budget -= n;
		return true;
	}
	// The name at chunk offset off; when it lies at pos (inline), pos moves past it.
	bool name(uint32_t off, size_t &pos, size_t end, const uint8_t *&units, size_t &n);
	size_t instance(size_t pos, size_t end, uint32_t parent, int depth);
	bool substitute(uint32_t parent, bool in_attr, uint8_t tok, uint16_t index, size_t vbase,
	                size_t vcount, int depth, bool &dropped);

	Bytes chunk_;
	Tree &tree_;
	TreeScratch &s_;
};

bool Reader::name(uint32_t off, size_t &pos, size_t end, const uint8_t *&units, size_t &n)
{
	return name_at(chunk_, off, pos, end, units, n) && spend(n);
}

size_t Reader::instance(size_t pos, size_t end, uint32_t parent, int depth)
{
	// A definition may hold further instances, even one that leads back to itself; the depth limit
	// ends such a chain.
	if (depth >= max_nesting) return 0;
	uint32_t def = 0, def_size = 0;
	if (end - pos < 10 || !chunk_.u32(pos + 6, def)) return 0;
	pos += 10;
	// The definition follows inline when its offset is the place just reached, otherwise it lies
	// elsewhere in the chunk. For an instance at 1000 with definition offset 1010 and size 200,
	// the value table starts at 1010 + 24 + 200 = 1234.
	if (def == pos) {
		if (end - pos < 24 || !chunk_.u32(pos + 20, def_size) || def_size > end - pos - 24) return 0;
		pos += 24 + def_size;
	} else if (!chunk_.u32(def + 20, def_size) || !chunk_.has(def + 24, def_size)) {
		return 0;
	}
	// The value tables of nested instances are stacked in one vector: this one's values start at
	// vbase, and cutting back to it afterwards uncovers the outer instance's.
	const size_t vbase = s_.values.size();
	const size_t data = value_table(chunk_, pos, end, &s_.values);
	if (!data) return 0;
	const size_t count = s_.values.size() - vbase;
	if (!spend(count)) return 0;
	// The definition is read anew for each instance: its size is charged
	// each time.
	if (!spend(def_size)) return 0;
	size_t stop = fragment(def + 24, def + 24 + def_size, parent, true, vbase, count, true, depth + 1);
	s_.values.cut(vbase);
	return stop ? data : 0;
}

// Puts value number index under parent, an element or an attribute. An index past the table fails
// the record, while a missing value is a success that adds nothing.
bool Reader::substitute(uint32_t parent, bool in_attr, uint8_t tok, uint16_t index, size_t vbase,
                        size_t vcount, int depth, bool &dropped)
{
	if (index >= vcount) return false;
	const Value v = s_.values[vbase + index];
	// An empty string is not a missing value: it adds no node either, but leaves dropped unset, so
	// an attribute with an optional substitution stays, empty. A null one goes.
	if (v.type == v_null || (v.size == 0 && v.type != v_string)) {
		// An optional substitution without a value leaves its attribute
		// out; a normal one leaves it empty.
		if (token_of(tok) == tok_optional_subst) dropped = true;
		return true;
	}
	if (v.type == v_binxml) {
		if (in_attr) return false;
		// The nested fragment gets no values of its own, so a substitution directly inside it
		// fails; a template instance in it brings its own table.
		return fragment(v.off, v.off + v.size, parent, false, 0, 0, false, depth + 1) != 0;
	}
	if (v.type == v_string && v.size == 0) return true;
	tree_.add_value(parent, v.type, chunk_.data() + v.off, v.size);
	return true;
}

// The state is the stack of open elements, whether a start tag is still open, and the attribute
// being filled. Each token checks that it fits this state and the bytes left before it changes the
// tree.
size_t Reader::fragment(size_t pos, size_t end, uint32_t parent, bool in_definition, size_t vbase,
                        size_t vcount, bool has_values, int depth)
{
	if (depth > max_nesting || end > chunk_.size() || pos > end) return 0;
	uint32_t open[max_open];
	int top = -1;
	bool in_start = false;
	uint32_t attr = 0;          // the attribute being read, 0 when none
	bool attr_dropped = false;  // it turned out to be left out
	bool attr_content = false;  // something was put into it
	auto current = [&] { return top < 0 ? parent : open[top]; };
	// Whether an attribute stays is settled when the next one begins or the start tag closes, as
	// its value may come in several pieces: a literal text followed by an optional substitution
	// without a value still keeps it.
	auto end_attr = [&] {
		if (attr && attr_dropped && !attr_content) tree_.drop_last_attribute(open[top]);
		attr = 0;
		attr_dropped = attr_content = false;
	};
	auto target = [&] { return attr ? attr : current(); };

	while (pos < end) {
		if (!spend(1)) return 0;
		const uint8_t tok = chunk_.data()[pos];
		switch (token_of(tok)) {
		case tok_end_of_fragment:
			if (top >= 0 || in_start) return 0;
			return pos + 1;
		case tok_open_start: {
			// Inside a definition the element carries a dependency id first.
			size_t head = in_definition ? 11 : 9;
			uint32_t name_off = 0;
			// The name offset is the last four bytes of the head: at pos + 7 inside a definition,
			// at pos + 5 outside.
			if (in_start || end - pos < head || !chunk_.u32(pos + head - 4, name_off)) return 0;
			pos += head;
			const uint8_t *units;
			size_t n;
			if (!name(name_off, pos, end, units, n)) return 0;
			// These four bytes come after an inline name, so they can be skipped only once name()
			// has moved pos past it.
			if (tok & token_has_attributes) {
				if (end - pos < 4) return 0;
				pos += 4;
			}
			if (top + 1 >= max_open) return 0;
			uint32_t e = tree_.add_element16(current(), units, n);
			open[++top] = e;
			in_start = true;
			break;
		}
		case tok_close_start:
		case tok_close_empty:
			if (!in_start) return 0;
			// Has to come before top is lowered, because it drops the attribute from open[top].
			end_attr();
			in_start = false;
			pos++;
			if (token_of(tok) == tok_close_empty) top--;
			break;
		case tok_end_element:
			if (in_start || top < 0) return 0;
			top--;
			pos++;
			break;
		case tok_value: {
			uint16_t count = 0;
			// Dividing the room by two avoids doubling count. With a count of 5 the token takes 4
			// + 10 = 14 bytes.
			if (end - pos < 4 || chunk_.data()[pos + 1] != v_string || !chunk_.u16(pos + 2, count) ||
			    (end - pos - 4) / 2 < count)
				return 0;
			if (top < 0 && !attr) return 0;
			if (count) tree_.add_text16(target(), chunk_.data() + pos + 4, count);
			// Set for a count of 0 too: an empty literal is still content and keeps the attribute.
			attr_content = attr_content || attr;
			pos += 4 + 2 * static_cast<size_t>(count);
			if (!spend(count)) return 0;
			break;
		}
		case tok_attribute: {
			uint32_t name_off = 0;
			if (!in_start || end - pos < 5 || !chunk_.u32(pos + 1, name_off)) return 0;
			pos += 5;
			const uint8_t *units;
			size_t n;
			if (!name(name_off, pos, end, units, n)) return 0;
			// The previous attribute is settled before the new one is added, since
			// drop_last_attribute() takes whichever is last.
			end_attr();
			attr = tree_.add_attribute16(open[top], units, n);
			break;
		}
		case tok_cdata: {
			uint16_t count = 0;
			if (in_start || top < 0 || end - pos < 3 || !chunk_.u16(pos + 1, count) ||
			    (end - pos - 3) / 2 < count)
				return 0;
			if (count) tree_.add_text16(open[top], chunk_.data() + pos + 3, count);
			pos += 3 + 2 * static_cast<size_t>(count);
			if (!spend(count)) return 0;
			break;
		}
		case tok_char_ref: {
			uint16_t c = 0;
			if ((top < 0 && !attr) || end - pos < 3 || !chunk_.u16(pos + 1, c)) return 0;
			// The character's UTF-16 unit, as it stands in the chunk.
			tree_.add_text16(target(), chunk_.data() + pos + 1, 1);
			attr_content = attr_content || attr;
			pos += 3;
			break;
		}
		case tok_entity_ref: {
			uint32_t name_off = 0;
			if ((top < 0 && !attr) || end - pos < 5 || !chunk_.u32(pos + 1, name_off)) return 0;
			pos += 5;
			const uint8_t *units;
			size_t n;
			if (!name(name_off, pos, end, units, n)) return 0;
			// A name outside the table adds no text, and reading goes on after it.
			for (size_t k = 0; k < sizeof entities / sizeof entities[0]; k++) {
				size_t len = std::strlen(entities[k].name);
				bool same = len == n;
				for (size_t i = 0; same && i < n; i++)
					same = units[2 * i] == entities[k].name[i] && units[2 * i + 1] == 0;
				if (same) {
					tree_.add_text8(target(), std::string_view(entity_chars + k, 1));
					attr_content = attr_content || attr;
				}
			}
			break;
		}
		case tok_pi_target: {
			// A processing instruction is no part of the event's data.
			uint32_t name_off = 0;
			if (end - pos < 5 || !chunk_.u32(pos + 1, name_off)) return 0;
			pos += 5;
			const uint8_t *units;
			size_t n;
			if (!name(name_off, pos, end, units, n)) return 0;
			break;
		}
		case tok_pi_data: {
			uint16_t count = 0;
			if (end - pos < 3 || !chunk_.u16(pos + 1, count) || (end - pos - 3) / 2 < count) return 0;
			pos += 3 + 2 * static_cast<size_t>(count);
			break;
		}
		case tok_template_instance: {
			if (in_start) return 0;
			size_t after = instance(pos, end, current(), depth);
			if (!after) return 0;
			// Goes on behind the instance's value table, not behind the definition, which may lie
			// elsewhere.
			pos = after;
			break;
		}
		case tok_normal_subst:
		case tok_optional_subst: {
			uint16_t index = 0;
			if (!has_values || end - pos < 4 || !chunk_.u16(pos + 1, index)) return 0;
			if (top < 0 && !attr) return 0;
			if (in_start && !attr) return 0;
			bool dropped = false;
			// A grown tree shows that the substitution put something in; a value that added no
			// node leaves attr_content as it was.
			size_t before = tree_.size();
			if (!substitute(target(), attr != 0, tok, index, vbase, vcount, depth, dropped)) return 0;
			if (attr) {
				attr_dropped = attr_dropped || dropped;
				attr_content = attr_content || tree_.size() != before;
			}
			pos += 4;
			break;
		}
		case tok_fragment_header:
			if (end - pos < 4) return 0;
			pos += 4;
			break;
		default: return 0;
		}
	}
	// Running out of bytes without an end token is accepted as long as every element has been
	// closed.
	return top < 0 && !in_start ? pos : 0;
}

} // namespace

// False also stands for running out of memory. The tree may then hold the part read so far, which
// the next call clears.
bool read_tree(Bytes chunk, uint32_t offset, uint32_t size, Tree &tree, TreeScratch &scratch) noexcept
{
	try {
		tree.clear();
		scratch.values.clear();
		// The 24 bytes of header and the 4 at the end are not binary XML. Requiring both keeps the
		// range below from turning negative: a record of 100 bytes leaves 72 to read.
		if (size < record_header_size + 4 || !chunk.has(offset, size)) return false;
		// Each record may cost work in proportion to its size and no more.
		scratch.budget = 16384 + 64 * static_cast<uint64_t>(size);
		Reader r(chunk, tree, scratch);
		return r.fragment(offset + record_header_size, offset + size - 4, 0, false, 0, 0, false, 0) != 0;
	} catch (const std::bad_alloc &) {
		return false;
	}
}

} // namespace evtx
} // namespace platform
