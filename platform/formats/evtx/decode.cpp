// A record's binary XML read, into a tree or into a shape: one walk of
// its tokens (see decode.h).  Unlike the legacy view's plans, nothing is
// translated ahead: a definition is read once into a prototype
// (prototype.cpp), and each instance is made from it with its values.
#include "formats/evtx/decode.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "formats/evtx/decode_reader.h"

namespace platform {
namespace evtx {

namespace {

constexpr size_t record_header_size = 24;

// The named characters of entity references.
const struct {
	const char *name;
	char c;
} entities[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
const char entity_chars[] = "<>&\"'";

// The definitions kept cost no more than a few times the chunks they
// come from.
void forget_prototypes(TreeScratch &s)
{
	if (s.prototypes.size() > 4096 || s.prototype_bytes > (32u << 20)) {
		s.prototypes.clear();
		s.prototype_bytes = 0;
	}
}

} // namespace

namespace detail {

bool DocumentReader::name(uint32_t off, size_t &pos, size_t end, const uint8_t *&units, size_t &n)
{
	return name_at(chunk_, off, pos, end, units, n) && spend(n);
}

size_t DocumentReader::instance(size_t pos, size_t end, uint32_t parent, int depth)
{
	if (depth >= max_nesting) return 0;
	InstanceHeader h;
	if (!instance_header(chunk_, pos, end, h) || !definition_at(chunk_, h)) return 0;
	const size_t vbase = s_.values.size();
	const size_t data = value_table(chunk_, h.values, end, &s_.values);
	if (!data) return 0;
	const size_t count = s_.values.size() - vbase;
	if (!spend(count)) return 0;
	bool ok;
	bool readable = true;
	const size_t def = size_t(h.def) + 24;
	if (const TreeScratch::Prototype *pr = prototype(h.def, h.def_size, depth, readable)) {
		ok = shape_ ? instantiate_shape(*pr, vbase, count, depth) : instantiate(*pr, parent, vbase, count, depth);
	} else if (shape_) {
		return not_a_shape();
	} else {
		// Read anew for each instance: its size is charged each time.
		ok = readable && spend(h.def_size) && fragment(def, def + h.def_size, parent, true, vbase, count, true, depth + 1);
	}
	// A shape's values stay: it refers to them all.
	if (!shape_) s_.values.cut(vbase);
	return ok ? data : 0;
}

bool DocumentReader::substitute(uint32_t parent, uint32_t owner, uint8_t tok, uint16_t index, size_t vbase,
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

size_t DocumentReader::fragment(size_t pos, size_t end, uint32_t parent, bool in_definition, size_t vbase,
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
	// A shape's fragment is one instance, a header and an end token
	// beside it at most: any other token is read into a tree.
	int instances = 0;

	while (pos < end) {
		if (!spend(1)) return 0;
		const uint8_t tok = chunk_.data()[pos];
		if (shape_ && token_of(tok) != tok_fragment_header && token_of(tok) != tok_end_of_fragment &&
		    (token_of(tok) != tok_template_instance || instances++))
			return not_a_shape();
		switch (token_of(tok)) {
		case tok_end_of_fragment:
			if (top >= 0 || in_start) return 0;
			if (shape_ && !instances) return not_a_shape();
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
	if (shape_ && !instances) return not_a_shape();
	return top < 0 && !in_start ? pos : 0;
}

} // namespace detail

namespace {

// A record's reading begun: the tree and the scratch's values empty, the
// record inside the chunk, and its work set (start: what it may cost).
// Each record may cost work in proportion to its size and no more, and
// all the records read with this scratch no more than its allowance.
bool begin_record(Bytes chunk, uint32_t offset, uint32_t size, Tree &tree, TreeScratch &scratch, uint64_t &start)
{
	tree.clear();
	scratch.values.clear();
	scratch.relinks.clear();
	if (size < record_header_size + 4 || !chunk.has(offset, size)) return false;
	scratch.budget = std::min<uint64_t>(record_work(size), scratch.allowance);
	start = scratch.budget;
	forget_prototypes(scratch);
	return true;
}

// What the record's reading cost, taken from the scratch's allowance.
void charge_record(TreeScratch &scratch, uint64_t start)
{
	scratch.allowance -= std::min(scratch.allowance, start - scratch.budget);
}

} // namespace

bool read_tree(Bytes chunk, uint32_t offset, uint32_t size, Tree &tree, TreeScratch &scratch) noexcept
{
	try {
		uint64_t start;
		if (!begin_record(chunk, offset, size, tree, scratch, start)) return false;
		detail::DocumentReader r(chunk, tree, scratch);
		bool ok = r.fragment(offset + record_header_size, offset + size - 4, 0, false, 0, 0, false, 0) != 0;
		tree.finish_attributes();
		charge_record(scratch, start);
		return ok;
	} catch (const std::bad_alloc &) {
		return false;
	}
}

bool read_shape(Bytes chunk, uint32_t offset, uint32_t size, Tree &tree, TreeScratch &scratch, Shape &shape) noexcept
{
	try {
		shape.instances.clear();
		shape.held.clear();
		uint64_t start;
		if (!begin_record(chunk, offset, size, tree, scratch, start)) return false;
		// Instance 0 stands for none.
		shape.instances.push_back({nullptr, 0, 0});
		detail::DocumentReader r(chunk, tree, scratch, &shape);
		if (!r.fragment(offset + record_header_size, offset + size - 4, 0, false, 0, 0, false, 0) ||
		    shape.instances.size() < 2)
			return false;
		shape.held.resize(scratch.values.size());
		shape.values = scratch.values.data();
		shape.count = scratch.values.size();
		shape.chunk = chunk.data();
		shape.chunk_end = chunk.data() + chunk.size();
		shape.serial = shape.instances[1].prototype->serial;
		charge_record(scratch, start);
		return true;
	} catch (const std::bad_alloc &) {
		return false;
	} catch (const RoomFull &) {
		return false;
	}
}

bool read_shaped_tree(Bytes chunk, uint32_t offset, uint32_t size, Tree &tree, TreeScratch &scratch) noexcept
{
	// Within the record's own work, which read_shape found enough.
	const uint64_t allowance = scratch.allowance;
	scratch.allowance = UINT64_MAX;
	const bool ok = read_tree(chunk, offset, size, tree, scratch);
	scratch.allowance = allowance;
	return ok;
}

namespace {

// How many items an array value has, as Tree::for_each_item counts them:
// none, one, or (2) more.
char items_class(const Value &v, const uint8_t *p)
{
	if (v.type == (v_string | v_array)) {
		// Items end at a NUL unit: more than one when a NUL stands
		// before the last unit.
		const size_t n = v.size / 2;
		if (!n) return 0;
		for (size_t i = 0; i + 1 < n; i++)
			if (p[2 * i] == 0 && p[2 * i + 1] == 0) return 2;
		return 1;
	}
	Tree::Node x;
	x.kind = Tree::value;
	x.type = v.type;
	x.p = p;
	x.n = v.size;
	size_t k = 0;
	Tree::for_each_item(x, [&](uint8_t, const uint8_t *, size_t) { k++; });
	return static_cast<char>(k < 2 ? k : 2);
}

} // namespace

void shape_kinds(const Shape &r, std::string &out)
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
			// (Most strings begin with a unit that is not NUL; a string's
			// odd last byte is no part of it.)
			const bool begun = (v.type == v_ansi || v.size >= 2) && (p[0] || (v.size > 1 && p[1]));
			flag = !begun && Tree::blank(shape_value(r, i)) ? 2 : 0;
		} else if (v.type & v_array) {
			flag = static_cast<char>(4 + items_class(v, p));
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
