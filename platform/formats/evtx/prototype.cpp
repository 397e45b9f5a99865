// A template's definition read once into a prototype, and each of its
// instances made from it: a copy of its nodes with the slots filled, or,
// reading a shape, the same checks and the same work with no node made.
#include "formats/evtx/decode_reader.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace platform {
namespace evtx {
namespace detail {

namespace {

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

} // namespace

uint64_t expansion(const Value &v, const uint8_t *chunk, uint32_t name_len)
{
	return (v.type & v_array) ? uint64_t(items_of(v, chunk)) * name_len : 0;
}

const TreeScratch::Prototype *DocumentReader::prototype(size_t def, uint32_t def_size, int depth, bool &readable)
{
	if (recording_) return nullptr;
	const uint8_t *at = chunk_.data() + def + 24;
	auto it = s_.prototypes.find(at);
	if (it != s_.prototypes.end()) {
		TreeScratch::Prototype &pr = it->second;
		if (pr.bytes.size() == def_size && pr.generation == tree_.names_generation() &&
		    ((s_.epoch && pr.checked == s_.epoch) || def_size == 0 || std::memcmp(pr.bytes.data(), at, def_size) == 0)) {
			pr.checked = s_.epoch;
			readable = pr.ok || pr.holds_instance;
			return pr.ok ? &pr : nullptr;
		}
	}
	TreeScratch::Prototype &pr = s_.prototypes[at];
	pr = TreeScratch::Prototype();
	pr.serial = ++s_.serials;
	pr.bytes.assign(at, at + def_size);
	pr.generation = tree_.names_generation();
	pr.checked = s_.epoch;
	s_.prototype_bytes += def_size;
	// Read once with a slot for each substitution, into nodes that are
	// then taken out of the tree.  Charged to no record, and within a
	// bound of its own (a record's, for the definition's size): what a
	// record costs, and whether it can be read, must not depend on
	// whether this scratch met its definitions before (records are read
	// on several threads, each with its own).  Each instance is charged
	// the definition again.
	// A definition is read into nodes, whether a tree or a shape is
	// being read.
	const uint64_t budget = s_.budget;
	s_.budget = record_work(def_size);
	const size_t base = tree_.size();
	const uint32_t holder = tree_.add_detached();
	recording_ = &pr;
	aborted_ = false;
	Shape *const shape = shape_;
	shape_ = nullptr;
	size_t stop = fragment(def + 24, def + 24 + def_size, holder, true, 0, 0, true, depth + 1);
	shape_ = shape;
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

bool DocumentReader::instantiate(const TreeScratch::Prototype &pr, uint32_t parent, size_t vbase, size_t count,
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

bool DocumentReader::instantiate_shape(const TreeScratch::Prototype &pr, size_t vbase, size_t count, int depth)
{
	// As instantiate checks and charges, slot by slot.
	if (!spend(pr.bytes.size() + pr.nodes.size() + pr.names)) return false;
	shape_->instances.push_back({&pr, vbase, count});
	for (const TreeScratch::Slot &sl : pr.slots) {
		const uint32_t index = pr.nodes[sl.node].n;
		if (index >= count) return false;
		const Value v = s_.values[vbase + index];
		if (v.type == v_null || v.size == 0) continue;
		if (v.type == v_binxml) {
			if (sl.owner) return false;
			// The instance it holds is the next one made (a value named
			// twice is read, and charged, twice: its first stands).
			const uint32_t inner = static_cast<uint32_t>(shape_->instances.size());
			if (!fragment(v.off, v.off + v.size, 0, false, 0, 0, false, depth + 1)) return false;
			if (shape_->held.size() <= vbase + index) shape_->held.resize(vbase + index + 1, 0);
			if (!shape_->held[vbase + index]) shape_->held[vbase + index] = inner;
			continue;
		}
		if (!spend(v.size)) return false;
		if (!sl.owner && !spend(expansion(v, chunk_.data(), pr.nodes[sl.parent].name_len))) return false;
	}
	return true;
}

void DocumentReader::relink(uint32_t parent)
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

void DocumentReader::relink_attributes(uint32_t elem)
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


} // namespace detail
} // namespace evtx
} // namespace platform
