// The record's binary XML read into a tree.  Unlike the legacy view's
// plans, nothing is translated ahead: each instance's definition is read
// again with its values, for the tree keeps every node.
#include "formats/evtx/tree.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "formats/common/text.h"

namespace platform {
namespace evtx {

void Tree::append_node_text(const Node &x, std::string &out) const
{
	switch (x.kind) {
	case text16: append_utf16_counted(out, x.p, without_final_nuls(x.p, x.n)); return;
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

void Tree::clear()
{
	dropped_.clear();
	named_elem_ = 0;
	named_.clear();
	named_set_.clear();
	nodes_.clear();
	nodes_.push_back(Node());
	if (names_.size() > (1u << 20) || units_.size() > (1u << 21)) {
		generation_++;
		for (Recent &r : recent_) r = Recent();
		names_.clear();
		units_.clear();
		by_place_.clear();
		by_text_.clear();
	}
}

uint32_t Tree::add(uint32_t parent, Node x, bool as_attr)
{
	// A new element's attributes follow it: those noted belong to another.
	if (x.kind == element) named_elem_ = 0;
	uint32_t i = static_cast<uint32_t>(nodes_.size());
	nodes_.push_back(x);
	Node &p = nodes_[parent];
	if (as_attr) {
		if (p.last_attr)
			nodes_[p.last_attr].next = i;
		else
			p.attrs = i;
		p.last_attr = i;
	} else {
		if (p.last)
			nodes_[p.last].next = i;
		else
			p.first = i;
		p.last = i;
		p.holds |= x.kind == element ? holds_elements : holds_content;
	}
	return i;
}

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
	Known k{static_cast<uint32_t>(names_.size()), 0, static_cast<uint32_t>(units_.size()),
	        static_cast<uint32_t>(n)};
	append_utf16_counted(names_, units, n);
	k.len = static_cast<uint32_t>(names_.size() - k.off);
	// One text, one place in names_, wherever the file stores it: names
	// are then alike exactly when their places are.
	std::string text(names_, k.off, k.len);
	auto same = by_text_.find(text);
	if (same != by_text_.end()) {
		names_.resize(k.off);
		k.off = same->second.off;
	} else {
		by_text_.emplace(std::move(text), k);
	}
	units_.append(reinterpret_cast<const char *>(units), 2 * n);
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
	return add_attribute_named(elem, intern8(utf8_name));
}

uint32_t Tree::add_attribute_named(uint32_t elem, Known k)
{
	Node x;
	x.kind = attribute;
	x.name = k.off;
	x.name_len = k.len;
	// The names of the element's attributes so far, looked up in a set
	// past a few: a forged tag of thousands costs no more than their
	// number.
	if (elem != named_elem_) {
		named_elem_ = elem;
		named_.clear();
		named_set_.clear();
	}
	const uint64_t key = uint64_t(k.off) << 32 | k.len;
	bool seen = false;
	if (named_set_.empty()) {
		seen = std::find(named_.begin(), named_.end(), key) != named_.end();
		named_.push_back(key);
		if (named_.size() > 16) named_set_.insert(named_.begin(), named_.end());
	} else {
		seen = !named_set_.insert(key).second;
	}
	// A later attribute of a name the element has is no part of it, in
	// any form: its content goes into a node linked nowhere.
	if (seen) return push(x);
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
	return add_attribute_named(elem, intern16(units, n));
}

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

uint32_t Tree::push(const Node &x)
{
	nodes_.push_back(x);
	return static_cast<uint32_t>(nodes_.size() - 1);
}

uint32_t Tree::add_detached()
{
	return push(Node());
}

void Tree::add_slot(uint32_t parent, uint8_t token, uint16_t index)
{
	Node x;
	x.kind = slot;
	x.type = token;
	x.n = index;
	add(parent, x, false);
}

void Tree::drop_last_attribute(uint32_t elem)
{
	if (!nodes_[elem].last_attr) return;
	nodes_[nodes_[elem].last_attr].holds |= dropped_mark;
	if (dropped_.empty() || dropped_.back() != elem) dropped_.push_back(elem);
}

void Tree::finish_attributes()
{
	for (uint32_t i : dropped_) {
		Node &e = nodes_[i];
		uint32_t first = 0, last = 0;
		for (uint32_t a = e.attrs; a;) {
			uint32_t next = nodes_[a].next;
			if (!(nodes_[a].holds & dropped_mark)) {
				if (last)
					nodes_[last].next = a;
				else
					first = a;
				last = a;
			}
			a = next;
		}
		if (last) nodes_[last].next = 0;
		e.attrs = first;
		e.last_attr = last;
	}
	dropped_.clear();
}

namespace {

constexpr size_t record_header_size = 24;

// The named characters of entity references.
const struct {
	const char *name;
	char c;
} entities[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
const char entity_chars[] = "<>&\"'";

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
	bool spend(uint64_t n)
	{
		if (s_.budget < n) return false;
		s_.budget -= n;
		return true;
	}
	// The name at chunk offset off; when it lies at pos (inline), pos moves past it.
	bool name(uint32_t off, size_t &pos, size_t end, const uint8_t *&units, size_t &n);
	size_t instance(size_t pos, size_t end, uint32_t parent, int depth);
	bool substitute(uint32_t parent, uint32_t owner, uint8_t tok, uint16_t index, size_t vbase,
	                size_t vcount, int depth, bool &dropped);
	// The definition of def_size bytes at def read once into a
	// prototype (null when it holds what a prototype cannot: a template
	// instance), or the one kept.
	// readable is false when the definition cannot be read at all.
	const TreeScratch::Prototype *prototype(uint32_t def, uint32_t def_size, int depth, bool &readable);
	// A copy of the prototype under parent, its slots filled from the
	// values [vbase, vbase + count).
	bool instantiate(const TreeScratch::Prototype &pr, uint32_t parent, size_t vbase, size_t count,
	                 int depth);
	// parent's children (or an element's attributes) linked anew past
	// the slots: each gone, or standing for the nodes it holds.
	void relink(uint32_t parent);
	void relink_attributes(uint32_t elem);

	Bytes chunk_;
	Tree &tree_;
	TreeScratch &s_;
	TreeScratch::Prototype *recording_ = nullptr; // the prototype being read, if any
	bool aborted_ = false;                         // it holds what none can
};

// Marks on the nodes of an instance while its slots are filled.
constexpr uint8_t element_gone = 0x08, slot_gone = 0x10, slot_holds = 0x20, attribute_dropped = 0x40;

// The items of an array value, as Tree::for_each_item gives them.
size_t items_of(const Value &v, const uint8_t *chunk)
{
	Tree::Node x;
	x.kind = Tree::value;
	x.type = v.type;
	x.p = chunk + v.off;
	x.n = v.size;
	size_t k = 0;
	Tree::for_each_item(x, [&](uint8_t, const uint8_t *, size_t) { k++; });
	return k;
}

// The work an element's value costs beyond its bytes: an array's items
// each write the element's name (the XML view repeats the element, the
// JSON gives each a key).
uint64_t expansion(const Value &v, const uint8_t *chunk, uint32_t name_len)
{
	return (v.type & v_array) ? uint64_t(items_of(v, chunk)) * name_len : 0;
}

bool Reader::name(uint32_t off, size_t &pos, size_t end, const uint8_t *&units, size_t &n)
{
	return name_at(chunk_, off, pos, end, units, n) && spend(n);
}

size_t Reader::instance(size_t pos, size_t end, uint32_t parent, int depth)
{
	if (depth >= max_nesting) return 0;
	uint32_t def = 0, def_size = 0;
	if (end - pos < 10 || !chunk_.u32(pos + 6, def)) return 0;
	pos += 10;
	if (def == pos) {
		if (end - pos < 24 || !chunk_.u32(pos + 20, def_size) || def_size > end - pos - 24) return 0;
		pos += 24 + def_size;
	} else if (!chunk_.u32(def + 20, def_size) || !chunk_.has(def + 24, def_size)) {
		return 0;
	}
	const size_t vbase = s_.values.size();
	const size_t data = value_table(chunk_, pos, end, &s_.values);
	if (!data) return 0;
	const size_t count = s_.values.size() - vbase;
	if (!spend(count)) return 0;
	bool ok;
	bool readable = true;
	if (const TreeScratch::Prototype *pr = prototype(def, def_size, depth, readable)) {
		ok = instantiate(*pr, parent, vbase, count, depth);
	} else {
		// Read anew for each instance: its size is charged each time.
		ok = readable && spend(def_size) &&
		     fragment(def + 24, def + 24 + def_size, parent, true, vbase, count, true, depth + 1);
	}
	s_.values.cut(vbase);
	return ok ? data : 0;
}

const TreeScratch::Prototype *Reader::prototype(uint32_t def, uint32_t def_size, int depth, bool &readable)
{
	if (recording_) return nullptr;
	const uint8_t *at = chunk_.data() + def + 24;
	auto it = s_.prototypes.find(at);
	if (it != s_.prototypes.end()) {
		const TreeScratch::Prototype &pr = it->second;
		if (pr.bytes.size() == def_size && pr.generation == tree_.names_generation() &&
		    (def_size == 0 || std::memcmp(pr.bytes.data(), at, def_size) == 0)) {
			readable = pr.ok || pr.holds_instance;
			return pr.ok ? &pr : nullptr;
		}
	}
	TreeScratch::Prototype &pr = s_.prototypes[at];
	pr = TreeScratch::Prototype();
	pr.serial = ++s_.serials;
	pr.bytes.assign(at, at + def_size);
	pr.generation = tree_.names_generation();
	s_.prototype_bytes += def_size;
	// Read once with a slot for each substitution, into nodes that are
	// then taken out of the tree.  Charged to no record, and within a
	// bound of its own (a record's, for the definition's size): what a
	// record costs, and whether it can be read, must not depend on
	// whether this scratch met its definitions before (records are read
	// on several threads, each with its own).  Each instance is charged
	// the definition again.
	const uint64_t budget = s_.budget;
	s_.budget = 16384 + 64 * static_cast<uint64_t>(def_size);
	const size_t base = tree_.size();
	const uint32_t holder = tree_.add_detached();
	recording_ = &pr;
	aborted_ = false;
	size_t stop = fragment(def + 24, def + 24 + def_size, holder, true, 0, 0, true, depth + 1);
	recording_ = nullptr;
	s_.budget = budget;
	if (stop && !aborted_) {
		auto rel = [&](uint32_t i) -> uint32_t { return i ? static_cast<uint32_t>(i - base) : 0; };
		for (size_t i = base; i < tree_.size(); i++) {
			Tree::Node x = tree_.node(static_cast<uint32_t>(i));
			x.first = rel(x.first);
			x.last = rel(x.last);
			x.attrs = rel(x.attrs);
			x.last_attr = rel(x.last_attr);
			x.next = rel(x.next);
			pr.nodes.push_back(x);
		}
		for (TreeScratch::Slot &sl : pr.slots) {
			sl.node = rel(sl.node);
			sl.parent = rel(sl.parent);
			sl.owner = rel(sl.owner);
		}
		// Each element's parent, for the slots that are an element's whole
		// content; and the names each instance writes.
		std::vector<uint32_t> up(pr.nodes.size(), 0);
		for (uint32_t i = 0; i < pr.nodes.size(); i++) {
			const Tree::Node &x = pr.nodes[i];
			if (i && (x.kind == Tree::element || x.kind == Tree::attribute)) pr.names += x.name_len;
			if (x.kind != Tree::element) continue;
			for (uint32_t c = x.first; c; c = pr.nodes[c].next) up[c] = i;
		}
		for (TreeScratch::Slot &sl : pr.slots) {
			const Tree::Node &x = pr.nodes[sl.parent];
			sl.sole = !sl.owner && x.kind == Tree::element && x.first == sl.node && !pr.nodes[sl.node].next &&
			          token_of(pr.nodes[sl.node].type) == tok_optional_subst;
			sl.holder = up[sl.parent];
		}
		s_.prototype_bytes += pr.nodes.size() * sizeof(Tree::Node);
		pr.ok = true;
	} else {
		// A definition that cannot be read fails its instances as before;
		// one that holds an instance is read anew each time.
		pr.slots.clear();
		pr.holds_instance = aborted_;
		readable = aborted_;
	}
	tree_.truncate(base);
	return pr.ok ? &pr : nullptr;
}

bool Reader::instantiate(const TreeScratch::Prototype &pr, uint32_t parent, size_t vbase, size_t count,
                         int depth)
{
	// Charged as if read anew: what an instance writes out comes from
	// the definition's bytes and the names they refer to, and is bounded
	// by them.
	if (!spend(pr.bytes.size() + pr.nodes.size() + pr.names)) return false;
	const uint32_t base = static_cast<uint32_t>(tree_.size());
	auto map = [&](uint32_t r) -> uint32_t { return r ? base + r - 1 : 0; };
	for (size_t r = 1; r < pr.nodes.size(); r++) {
		Tree::Node x = pr.nodes[r];
		x.first = map(x.first);
		x.last = map(x.last);
		x.attrs = map(x.attrs);
		x.last_attr = map(x.last_attr);
		x.next = map(x.next);
		tree_.push(x);
	}
	// Instances within its values use the room above mark.
	std::vector<uint32_t> &relinks = s_.relinks;
	const size_t mark = relinks.size();
	bool top_gone = false;
	for (const TreeScratch::Slot &sl : pr.slots) {
		const uint32_t i = map(sl.node);
		const uint16_t index = static_cast<uint16_t>(tree_.node(i).n);
		const uint8_t tok = tree_.node(i).type;
		if (index >= count) return false;
		const Value v = s_.values[vbase + index];
		relinks.push_back(map(sl.parent));
		if (v.type == v_null || v.size == 0) {
			// Nothing: an optional substitution's attribute goes when it
			// is left with nothing else, its element when it is the whole
			// content.
			tree_.at(i).holds = slot_gone;
			if (sl.owner && token_of(tok) == tok_optional_subst) tree_.at(map(sl.parent)).holds |= attribute_dropped;
			if (sl.sole) {
				tree_.at(map(sl.parent)).holds |= element_gone;
				if (sl.holder)
					relinks.push_back(map(sl.holder));
				else
					top_gone = true;
			}
		} else if (v.type == v_binxml) {
			if (sl.owner) return false;
			const uint32_t held = tree_.add_detached();
			if (!fragment(v.off, v.off + v.size, held, false, 0, 0, false, depth + 1)) return false;
			Tree::Node &x = tree_.at(i);
			x.holds = slot_holds;
			x.first = tree_.node(held).first;
			x.last = tree_.node(held).last;
		} else {
			// A value named many times is written each time: charged each.
			if (!spend(v.size)) return false;
			if (!sl.owner && !spend(expansion(v, chunk_.data(), tree_.node(map(sl.parent)).name_len))) return false;
			Tree::Node &x = tree_.at(i);
			x.kind = Tree::value;
			x.type = v.type;
			x.p = chunk_.data() + v.off;
			x.n = v.size;
		}
	}
	// Each list once, however many slots it holds: the elements first
	// (their slots gone or standing for what they hold), then those that
	// held an element that went.
	std::sort(relinks.begin() + mark, relinks.end());
	relinks.erase(std::unique(relinks.begin() + mark, relinks.end()), relinks.end());
	for (size_t k = mark; k < relinks.size(); k++) relink(relinks[k]);
	relinks.resize(mark);
	for (const TreeScratch::Slot &sl : pr.slots)
		if (sl.owner) relink_attributes(map(sl.owner));
	// The instance's top-level elements, but those that went, after
	// parent's children.
	const Tree::Node &h = pr.nodes[0];
	if (h.first) {
		uint32_t first = map(h.first), last = map(h.last);
		uint8_t holds = h.holds;
		if (top_gone) {
			first = last = 0;
			holds = 0;
			for (uint32_t c = map(h.first); c;) {
				const uint32_t next = tree_.node(c).next;
				if (!(tree_.node(c).holds & element_gone)) {
					if (last)
						tree_.at(last).next = c;
					else
						first = c;
					last = c;
					holds = Tree::holds_elements;
				}
				c = next;
			}
			if (last) tree_.at(last).next = 0;
		}
		if (first) {
			Tree::Node &p = tree_.at(parent);
			if (p.last)
				tree_.at(p.last).next = first;
			else
				p.first = first;
			p.last = last;
			p.holds |= holds;
		}
	}
	return true;
}

void Reader::relink(uint32_t parent)
{
	uint32_t first = 0, last = 0;
	uint8_t holds = 0;
	auto kind_of = [&](uint32_t k) {
		return tree_.node(k).kind == Tree::element ? Tree::holds_elements : Tree::holds_content;
	};
	auto link = [&](uint32_t a, uint32_t b) {
		if (last)
			tree_.at(last).next = a;
		else
			first = a;
		last = b;
	};
	for (uint32_t c = tree_.node(parent).first; c;) {
		const Tree::Node x = tree_.node(c);
		if (x.kind == Tree::element && (x.holds & element_gone)) {
			// left out
		} else if (x.kind != Tree::slot) {
			link(c, c);
			holds |= kind_of(c);
		} else if ((x.holds & slot_holds) && x.first) {
			for (uint32_t k = x.first;; k = tree_.node(k).next) {
				holds |= kind_of(k);
				if (k == x.last) break;
			}
			link(x.first, x.last);
		}
		c = x.next;
	}
	if (last) tree_.at(last).next = 0;
	Tree::Node &p = tree_.at(parent);
	p.first = first;
	p.last = last;
	p.holds = static_cast<uint8_t>(holds | (p.holds & (attribute_dropped | element_gone)));
}

void Reader::relink_attributes(uint32_t elem)
{
	uint32_t first = 0, last = 0;
	for (uint32_t a = tree_.node(elem).attrs; a;) {
		const Tree::Node x = tree_.node(a);
		if (!((x.holds & attribute_dropped) && !x.first)) {
			if (last)
				tree_.at(last).next = a;
			else
				first = a;
			last = a;
		}
		a = x.next;
	}
	if (last) tree_.at(last).next = 0;
	tree_.at(elem).attrs = first;
	tree_.at(elem).last_attr = last;
}

bool Reader::substitute(uint32_t parent, uint32_t owner, uint8_t tok, uint16_t index, size_t vbase,
                        size_t vcount, int depth, bool &dropped)
{
	const bool in_attr = owner != 0;
	if (recording_) {
		tree_.add_slot(parent, tok, index);
		recording_->slots.push_back({static_cast<uint32_t>(tree_.size() - 1), parent, owner});
		return true;
	}
	if (index >= vcount) return false;
	const Value v = s_.values[vbase + index];
	if (v.type == v_null || v.size == 0) {
		// An optional substitution without a value (NULL, or none of its
		// type) leaves its attribute out, and its element where it is the
		// whole content; a normal one leaves them empty.
		if (token_of(tok) == tok_optional_subst) dropped = true;
		return true;
	}
	if (v.type == v_binxml) {
		if (in_attr) return false;
		return fragment(v.off, v.off + v.size, parent, false, 0, 0, false, depth + 1) != 0;
	}
	// A value named many times is written each time: charged each.
	if (!spend(v.size)) return false;
	if (!in_attr && !spend(expansion(v, chunk_.data(), tree_.node(parent).name_len))) return false;
	tree_.add_value(parent, v.type, chunk_.data() + v.off, v.size);
	return true;
}

size_t Reader::fragment(size_t pos, size_t end, uint32_t parent, bool in_definition, size_t vbase,
                        size_t vcount, bool has_values, int depth)
{
	if (depth > max_nesting || end > chunk_.size() || pos > end) return 0;
	uint32_t open[max_open];
	// For each open element: what its parent held before it came (its
	// last child and what it holds), and the substitutions of its
	// content so far: none, one optional one without a value, or other.
	uint32_t before[max_open];
	uint8_t held_before[max_open], substs[max_open];
	int top = -1;
	bool in_start = false;
	uint32_t attr = 0;          // the attribute being read, 0 when none
	bool attr_dropped = false;  // it turned out to be left out
	bool attr_content = false;  // something was put into it
	auto current = [&] { return top < 0 ? parent : open[top]; };
	auto end_attr = [&] {
		// (One a tag names twice is linked nowhere: nothing to drop.)
		if (attr && attr_dropped && !attr_content && tree_.node(open[top]).last_attr == attr)
			tree_.drop_last_attribute(open[top]);
		attr = 0;
		attr_dropped = attr_content = false;
	};
	// An element whose whole content was one optional substitution
	// without a value is left out: it is its parent's last child.
	auto end_element = [&] {
		const uint32_t e = open[top];
		if (substs[top] == 1 && !tree_.node(e).first) {
			Tree::Node &p = tree_.at(top > 0 ? open[top - 1] : parent);
			p.last = before[top];
			if (before[top])
				tree_.at(before[top]).next = 0;
			else
				p.first = 0;
			p.holds = held_before[top];
		}
		top--;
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
			if (in_start || end - pos < head || !chunk_.u32(pos + head - 4, name_off)) return 0;
			pos += head;
			const uint8_t *units;
			size_t n;
			if (!name(name_off, pos, end, units, n)) return 0;
			if (tok & token_has_attributes) {
				if (end - pos < 4) return 0;
				pos += 4;
			}
			if (top + 1 >= max_open) return 0;
			const uint32_t up = current();
			const uint32_t last = tree_.node(up).last;
			const uint8_t holds = tree_.node(up).holds;
			if (top >= 0) substs[top] = 2;
			uint32_t e = tree_.add_element16(up, units, n);
			open[++top] = e;
			before[top] = last;
			held_before[top] = holds;
			substs[top] = 0;
			in_start = true;
			break;
		}
		case tok_close_start:
		case tok_close_empty:
			if (!in_start) return 0;
			end_attr();
			in_start = false;
			pos++;
			if (token_of(tok) == tok_close_empty) top--;
			break;
		case tok_end_element:
			if (in_start || top < 0) return 0;
			end_element();
			pos++;
			break;
		case tok_value: {
			uint16_t count = 0;
			if (end - pos < 4 || chunk_.data()[pos + 1] != v_string || !chunk_.u16(pos + 2, count) ||
			    (end - pos - 4) / 2 < count)
				return 0;
			if (top < 0 && !attr) return 0;
			if (count) tree_.add_text16(target(), chunk_.data() + pos + 4, count);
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
			if (recording_) {
				aborted_ = true;
				return 0;
			}
			if (in_start) return 0;
			if (top >= 0) substs[top] = 2;
			size_t after = instance(pos, end, current(), depth);
			if (!after) return 0;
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
			size_t nodes = tree_.size();
			if (!substitute(target(), attr ? open[top] : 0, tok, index, vbase, vcount, depth, dropped)) return 0;
			if (attr) {
				attr_dropped = attr_dropped || dropped;
				attr_content = attr_content || tree_.size() != nodes;
			} else {
				substs[top] = substs[top] == 0 && dropped ? 1 : 2;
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
	return top < 0 && !in_start ? pos : 0;
}

} // namespace

bool read_tree(Bytes chunk, uint32_t offset, uint32_t size, Tree &tree, TreeScratch &scratch) noexcept
{
	try {
		tree.clear();
		scratch.values.clear();
		scratch.relinks.clear();
		if (size < record_header_size + 4 || !chunk.has(offset, size)) return false;
		// Each record may cost work in proportion to its size and no more,
		// and all the records read with this scratch no more than its
		// allowance.
		scratch.budget = std::min<uint64_t>(16384 + 64 * static_cast<uint64_t>(size), scratch.allowance);
		const uint64_t start = scratch.budget;
		// The definitions kept cost no more than a few times the chunks
		// they come from.
		if (scratch.prototypes.size() > 4096 || scratch.prototype_bytes > (32u << 20)) {
			scratch.prototypes.clear();
			scratch.prototype_bytes = 0;
		}
		Reader r(chunk, tree, scratch);
		bool ok = r.fragment(offset + record_header_size, offset + size - 4, 0, false, 0, 0, false, 0) != 0;
		tree.finish_attributes();
		scratch.allowance -= std::min(scratch.allowance, start - scratch.budget);
		return ok;
	} catch (const std::bad_alloc &) {
		return false;
	}
}

namespace {

// The plain fragment in [pos, end): an optional header, one instance of
// a prototype whose values are plain too, an optional end; its
// instance's number in r, 0 when it is not one.  Only where read_tree
// takes the same path: the same checks, in the same order.
uint32_t plain_fragment(Bytes chunk, size_t pos, size_t end, const Tree &tree, TreeScratch &s,
                        PlainRecord &r, int depth)
{
	// Deeper ones are rare: read_tree takes them.
	if (depth > 3) return 0;
	const uint8_t *d = chunk.data();
	PlainRecord::Instance in{nullptr, 0, 0, false, false};
	if (pos < end && token_of(d[pos]) == tok_fragment_header) {
		if (end - pos < 4) return 0;
		pos += 4;
		in.header = true;
	}
	if (pos >= end || token_of(d[pos]) != tok_template_instance) return 0;
	uint32_t def = 0, def_size = 0;
	if (end - pos < 10 || !chunk.u32(pos + 6, def)) return 0;
	pos += 10;
	if (def == pos) {
		if (end - pos < 24 || !chunk.u32(pos + 20, def_size) || def_size > end - pos - 24) return 0;
		pos += 24 + def_size;
	} else if (!chunk.u32(def + 20, def_size) || !chunk.has(def + 24, def_size)) {
		return 0;
	}
	in.vbase = s.values.size();
	const size_t data = value_table(chunk, pos, end, &s.values);
	if (!data) return 0;
	in.count = s.values.size() - in.vbase;
	if (data < end) {
		if (token_of(d[data]) != tok_end_of_fragment) return 0;
		in.end_token = true;
	}
	const uint8_t *at = d + def + 24;
	auto it = s.prototypes.find(at);
	if (it == s.prototypes.end()) return 0;
	const TreeScratch::Prototype &pr = it->second;
	if (!pr.ok || pr.bytes.size() != def_size || pr.generation != tree.names_generation() ||
	    (def_size && std::memcmp(pr.bytes.data(), at, def_size) != 0))
		return 0;
	in.prototype = &pr;
	const uint32_t id = static_cast<uint32_t>(r.instances.size());
	r.instances.push_back(in);
	r.held.resize(s.values.size(), 0);
	for (const TreeScratch::Slot &sl : pr.slots) {
		const uint32_t index = pr.nodes[sl.node].n;
		if (index >= in.count) return 0;
		const size_t i = in.vbase + index;
		const Value v = s.values[i];
		if (v.type != v_binxml || v.size == 0) continue;
		if (sl.owner) return 0;
		if (r.held[i]) continue;
		const uint32_t inner = plain_fragment(chunk, v.off, v.off + v.size, tree, s, r, depth + 1);
		if (!inner) return 0;
		r.held[i] = inner;
	}
	return id;
}

} // namespace

bool find_plain(Bytes chunk, uint32_t offset, uint32_t size, const Tree &tree, TreeScratch &s,
                PlainRecord &r) noexcept
{
	try {
		// Nothing that read_tree forgets before it reads.
		if (size < record_header_size + 4 || !chunk.has(offset, size) || tree.names_full() ||
		    s.prototypes.size() > 4096 || s.prototype_bytes > (32u << 20))
			return false;
		s.values.clear();
		r.instances.clear();
		r.held.clear();
		// Instance 0 stands for none.
		r.instances.push_back({nullptr, 0, 0, false, false});
		if (plain_fragment(chunk, offset + record_header_size, offset + size - 4, tree, s, r, 0) != 1)
			return false;
		r.held.resize(s.values.size(), 0);
		r.values = s.values.data();
		r.count = s.values.size();
		r.chunk = chunk.data();
		return true;
	} catch (const std::bad_alloc &) {
		return false;
	} catch (const RoomFull &) {
		return false;
	}
}

namespace {

struct Charge {
	const PlainRecord &r;
	uint64_t budget;
	bool spend(uint64_t n)
	{
		if (budget < n) return false;
		budget -= n;
		return true;
	}
	// As read_tree's reader spends: a token, the values, the
	// definition, each value as often as it is substituted (the binary
	// XML ones read each time), the end.
	bool fragment(uint32_t id)
	{
		const PlainRecord::Instance &in = r.instances[id];
		if (in.header && !spend(1)) return false;
		if (!spend(1) || !spend(in.count)) return false;
		const TreeScratch::Prototype &pr = *in.prototype;
		if (!spend(pr.bytes.size() + pr.nodes.size() + pr.names)) return false;
		for (const TreeScratch::Slot &sl : pr.slots) {
			const size_t i = in.vbase + pr.nodes[sl.node].n;
			const Value &v = r.values[i];
			if (v.type == v_null || v.size == 0) continue;
			if (v.type == v_binxml ? !fragment(r.held[i]) : !spend(v.size)) return false;
			if (v.type != v_binxml && !sl.owner && !spend(expansion(v, r.chunk, pr.nodes[sl.parent].name_len)))
				return false;
		}
		return !in.end_token || spend(1);
	}
};

} // namespace

bool charge_plain(uint32_t size, TreeScratch &s, const PlainRecord &r) noexcept
{
	Charge c{r, std::min<uint64_t>(16384 + 64 * static_cast<uint64_t>(size), s.allowance)};
	const uint64_t start = c.budget;
	const bool ok = c.fragment(1);
	s.allowance -= std::min(s.allowance, start - c.budget);
	return ok;
}

void plain_kinds(const Tree &t, const PlainRecord &r, std::string &out)
{
	// Written in place: at most 2 bytes a value and a serial.
	out.resize(10 * r.count);
	char *w = &out[0];
	for (size_t i = 0; i < r.count; i++) {
		const Value &v = r.values[i];
		if (v.type == v_null || v.size == 0) {
			*w++ = 0;
			*w++ = 1;
			continue;
		}
		const uint8_t *p = r.chunk + v.off;
		char flag = 0;
		if (v.type == v_string || v.type == v_ansi) {
			flag = Tree::blank(plain_value(r, i)) ? 2 : 0;
		} else if (v.type & v_array) {
			Tree::Node x;
			x.kind = Tree::value;
			x.type = v.type;
			x.p = p;
			x.n = v.size;
			size_t k = 0;
			t.for_each_item(x, [&](uint8_t, const uint8_t *, size_t) { k++; });
			flag = static_cast<char>(4 + (k < 2 ? k : 2));
		}
		*w++ = static_cast<char>(v.type);
		*w++ = flag;
		if (v.type == v_binxml) {
			// Which prototype it holds (none when no substitution names
			// it): its values' kinds follow.
			const uint64_t serial = r.held[i] ? r.instances[r.held[i]].prototype->serial : 0;
			std::memcpy(w, &serial, sizeof serial);
			w += sizeof serial;
		}
	}
	out.resize(static_cast<size_t>(w - out.data()));
}


} // namespace evtx
} // namespace platform
