// A record's fields from its values by its shape's program, without a
// tree.
#include "formats/evtx/fields.h"

#include <algorithm>
#include <cstring>

#include "formats/common/text.h"
#include "formats/evtx/fields_detail.h"
#include "formats/evtx/value_text.h"

namespace platform {
namespace evtx {

using namespace fields_detail;

namespace {

// Whether a template's content node has a NUL in its text: a unit or a
// byte of it 0 before its final NULs (which its text leaves out), else,
// for a value, its text looked at.
bool holds_nul(const Tree::Node &y)
{
	if (y.kind == Tree::text16) {
		const size_t n = without_final_nuls(y.p, y.n);
		// A unit counts as NUL only when both its bytes are 0. "A" is stored as 41 00, so a plain
		// search for a zero byte would find one in any ASCII text.
		for (size_t i = 0; i < n; i++)
			if (y.p[2 * i] == 0 && y.p[2 * i + 1] == 0) return true;
		return false;
	}
	if (y.kind == Tree::text8) return std::memchr(y.p, 0, y.n) != nullptr;
	std::string text;
	Tree::append_node_text(y, text);
	return text.find('\0') != std::string::npos;
}

} // namespace

// Turns the non-element children of a node into pieces appended to pieces_, so a part is just a
// range there. Needs values_ and shape_ set, as make does. Node 0, an element or attribute that is
// not there, gives a part with present false, while one with no content is present with count 0.
FieldsProgram::Part FieldsProgram::make_part(const Tree &t, uint32_t node, bool sole_matters)
{
	Part p;
	if (!node) return p;
	p.present = true;
	const Tree::Node &x = t.node(node);
	// One child in all, and not an element: the condition under which a number is taken from the
	// value's bytes instead of its text. Left false where the caller only wants text.
	p.sole = sole_matters && x.first && !t.node(x.first).next && t.node(x.first).kind != Tree::element;
	p.first = static_cast<uint32_t>(pieces_.size());
	for (uint32_t c = x.first; c; c = t.node(c).next) {
		const Tree::Node &y = t.node(c);
		if (y.kind == Tree::element) continue;
		Piece pc;
		// The list is in node order, as the kept tree's nodes are.
		const auto at = std::lower_bound(values_->begin(), values_->end(), std::make_pair(c, uint32_t(0)));
		// The pair (c, 0) sorts before any other pair for node c, so the search stops at c's own
		// entry if it has one. Any other node keeps value -1 and is treated as the template's.
		if (at != values_->end() && at->first == c) pc.value = at->second;
		if (pc.value >= 0) {
			// Its kind is the shape's: a string's may hold a NUL.
			const uint8_t type = shape_->values[pc.value].type & 0x7f;
			// The mask above drops the array bit, so an array of strings is marked as well as a
			// single one.
			p.may_nul = p.may_nul || type == 0x01 || type == 0x02;
		} else {
			// The template's own: its bytes kept here.
			pc.node = y;
			// An offset is kept, not a pointer, because bytes_ may move as later pieces are
			// appended or when the program is copied. node_of turns it back into a pointer.
			pc.at = static_cast<uint32_t>(bytes_.size());
			// A text16 node counts units of two bytes, other kinds count bytes.
			const size_t len = y.kind == Tree::text16 ? 2 * size_t(y.n) : y.n;
			bytes_.append(reinterpret_cast<const char *>(y.p), len);
			pc.node.p = nullptr;
			p.may_nul = p.may_nul || holds_nul(y);
		}
		pieces_.push_back(pc);
		p.count++;
	}
	return p;
}

namespace {

bool same(const RecordFields::Rendered &a, const RecordFields::Rendered &b)
{
	return a.present == b.present && a.culture == b.culture && a.message == b.message && a.level == b.level &&
	       a.task == b.task && a.opcode == b.opcode && a.channel == b.channel && a.provider == b.provider &&
	       a.keywords == b.keywords;
}

// Compares what the document gives. scratch, recovered and origin are left out, as they are
// working room or the reader's own settings.
bool same(const RecordFields &a, const RecordFields &b)
{
	return a.time == b.time && a.record == b.record && a.event_id == b.event_id && a.qualifiers == b.qualifiers &&
	       a.has_qualifiers == b.has_qualifiers && a.level == b.level && a.keywords == b.keywords &&
	       a.version == b.version && a.opcode == b.opcode && a.task == b.task && a.provider == b.provider &&
	       a.source == b.source && a.guid == b.guid && a.channel == b.channel && a.computer == b.computer &&
	       a.sid == b.sid && a.strings == b.strings && a.split == b.split && a.split_values == b.split_values &&
	       a.names == b.names && same(a.rendered, b.rendered);
}

} // namespace

void FieldsProgram::fix(Part &p, bool numeric) const
{
	if (!p.present) return;
	// One piece that is a record's value makes the whole part vary, so it is left to be read for
	// each record. A part with no pieces at all passes and becomes a constant empty text.
	for (uint32_t i = 0; i < p.count; i++)
		if (piece(p, i).value >= 0) return;
	// Read as run reads a part of values (the shape is not looked at).
	const Shape none;
	field_of(p, none, p.fixed);
	if (numeric) {
		std::string text;
		p.number = number_of(p, none, text);
	}
	// Set last: field_of and number_of return the stored text and number as soon as this is true,
	// so setting it earlier would store the empty defaults.
	p.constant = true;
}

// Walks the tree in the same order and by the same names as fields_of, but records where each
// field comes from instead of its text. The result is then tried on this very record, and the
// program is kept only if every compared field agrees.
bool FieldsProgram::make(const Tree &t, const std::vector<std::pair<uint32_t, uint32_t>> &values, const Shape &shape,
                         const RecordFields *given)
{
	*this = FieldsProgram();
	values_ = &values;
	shape_ = &shape;
	if (t.size() == 0) return false;
	// As fields_of reads the tree: each field from the last element that
	// sets it.
	const uint32_t ev = t.child(0, "Event");
	// A record's own rendering is rare (a forwarded event's): its fields
	// come from its tree.
	if (ev && t.child(ev, "RenderingInfo")) return false;
	const uint32_t sys = ev ? t.child(ev, "System") : 0;
	for (uint32_t e = sys ? t.node(sys).first : 0; e; e = t.node(e).next) {
		const Tree::Node &x = t.node(e);
		if (x.kind != Tree::element) continue;
		const std::string_view name = t.name(x);
		if (name == "Provider") {
			have_provider_ = true;
			provider_ = make_part(t, t.attr(e, "Name"), false);
			guid_ = make_part(t, t.attr(e, "Guid"), false);
			const uint32_t src = t.attr(e, "EventSourceName");
			source_is_provider_ = !src;
			source_ = make_part(t, src, false);
		} else if (name == "EventID") {
			event_id_ = make_part(t, e, true);
			if (uint32_t q = t.attr(e, "Qualifiers")) {
				has_qualifiers_ = true;
				qualifiers_ = make_part(t, q, true);
			}
		} else if (name == "Level") {
			level_ = make_part(t, e, true);
		} else if (name == "Keywords") {
			keywords_ = make_part(t, e, true);
		} else if (name == "Version") {
			version_ = make_part(t, e, true);
		} else if (name == "Opcode") {
			opcode_ = make_part(t, e, true);
		} else if (name == "Task") {
			task_ = make_part(t, e, true);
		} else if (name == "TimeCreated") {
			if (uint32_t st = t.attr(e, "SystemTime")) time_ = make_part(t, st, false);
		} else if (name == "EventRecordID") {
			record_ = make_part(t, e, true);
		} else if (name == "Channel") {
			channel_ = make_part(t, e, false);
		} else if (name == "Computer") {
			computer_ = make_part(t, e, false);
		} else if (name == "Security") {
			have_security_ = true;
			sid_ = make_part(t, t.attr(e, "UserID"), false);
		}
	}
	if (ev) {
		if (uint32_t data = t.child(ev, "EventData")) {
			event_data_ = true;
			// Counts all children, not just Data elements, so it is an upper bound for the room to
			// reserve.
			size_t items = 0;
			for (uint32_t c = t.node(data).first; c; c = t.node(c).next) items++;
			strings_.reserve(items);
			names_.reserve(items);
			for (uint32_t c = t.node(data).first; c; c = t.node(c).next) {
				const Tree::Node &x = t.node(c);
				if (x.kind != Tree::element || t.name(x) != "Data") continue;
				Part p = make_part(t, c, true);
				p.array = true; // its sole value's items, where it is an array
				if (uint32_t name = t.attr(c, "Name")) {
					// A place in names_, not a pointer, so it stays right when the vectors are
					// moved or copied.
					p.name = int(names_.size());
					names_.push_back(make_part(t, name, false));
				}
				strings_.push_back(std::move(p));
			}
		} else if (uint32_t user = t.child(ev, "UserData")) {
			struct Leaves {
				FieldsProgram &fp;
				const Tree &t;
				void at(uint32_t i, int depth)
				{
					bool children = false;
					for (uint32_t c = t.node(i).first; c; c = t.node(c).next)
						if (t.node(c).kind == Tree::element) {
							children = true;
							// The same depth limit as leaves in the tree reading. An element at
							// depth 64 that has child elements yields nothing: they are not
							// entered, and it is not a leaf itself.
							if (depth < 64) at(c, depth + 1);
						}
					if (!children) {
						fp.strings_.push_back(fp.make_part(t, i, false));
						fp.strings_.back().element.assign(t.name(t.node(i)));
						// Done here once, since run copies the element's name as it is.
						no_nul(fp.strings_.back().element);
					}
				}
			} leaves{*this, t};
			for (uint32_t c = t.node(user).first; c; c = t.node(c).next)
				if (t.node(c).kind == Tree::element)
					for (uint32_t g = t.node(c).first; g; g = t.node(g).next)
						if (t.node(g).kind == Tree::element) leaves.at(g, 0);
		}
	}
	// Both point at the caller's arguments, which the program may outlive. From here on the shape
	// is passed in with each call.
	values_ = nullptr;
	shape_ = nullptr;
	for (Part *p : {&event_id_, &qualifiers_, &level_, &keywords_, &version_, &opcode_, &task_, &record_}) fix(*p, true);
	// time_ gets no number here: run reads it as a time, from its pieces, and does not use the
	// constant.
	for (Part *p : {&provider_, &guid_, &source_, &time_, &channel_, &computer_, &sid_}) fix(*p, false);
	for (Part &p : strings_) fix(p, false);
	for (Part &p : names_) fix(p, false);
	// Kept only where it gives what the tree gives.
	RecordFields from_tree, from_values;
	// A caller that has already read this tree saves a second reading. Its fields must include the
	// names, because they are compared too.
	if (!given) {
		read_fields(t, from_tree);
		given = &from_tree;
	}
	// run gives only cleared fields while ok_ is false, so it is set for the trial and then
	// replaced by the outcome.
	ok_ = true;
	run(shape, from_values);
	ok_ = same(*given, from_values);
	return ok_;
}

// False does not mean that the texts differ, only that this cheap test cannot tell. The caller
// then reads the second part by itself.
bool FieldsProgram::same_value(const Part &a, const Part &b, const Shape &shape) const
{
	if (a.count != 1 || b.count != 1 || piece(a).value < 0 || piece(b).value < 0) return false;
	const Value &x = shape.values[size_t(piece(a).value)], &y = shape.values[size_t(piece(b).value)];
	return x.type == y.type && x.size == y.size && std::memcmp(shape.chunk + x.off, shape.chunk + y.off, x.size) == 0;
}

Tree::Node FieldsProgram::node_of(const Piece &pc, const Shape &shape) const
{
	if (pc.value >= 0) return shape_value(shape, static_cast<size_t>(pc.value));
	Tree::Node x = pc.node;
	// The node borrows its bytes from bytes_, so it must not be used after the program is changed
	// or gone.
	x.p = reinterpret_cast<const uint8_t *>(bytes_.data()) + pc.at;
	return x;
}

void FieldsProgram::text_of(const Part &p, const Shape &shape, std::string &out) const
{
	out.clear();
	if (!p.present) return;
	for (uint32_t i = 0; i < p.count; i++) Tree::append_node_text(node_of(piece(p, i), shape), out);
}

void FieldsProgram::field_of(const Part &p, const Shape &shape, std::string &out) const
{
	if (p.constant) {
		out.assign(p.fixed);
		return;
	}
	if (p.count == 1 && piece(p).value >= 0) {
		// A string value alone, the commonest field: its units straight
		// to UTF-8, a NUL among them U+FFFD, as text_of and no_nul make
		// it, through room on the stack for the usual short one.
		const Value &v = shape.values[size_t(piece(p).value)];
		// The size is in bytes and n in units. Other types get 0 here and fail the type test
		// below, so they take the general path.
		const size_t n = v.type == v_string ? without_final_nuls(shape.chunk + v.off, v.size / 2) : 0;
		if (v.type == v_string && n <= 256) {
			// A UTF-16 unit takes at most 3 bytes in UTF-8, and a surrogate pair 4 for its two
			// units, so 256 units fit in 768 bytes. A string of 257 units goes through text_of.
			char room[3 * 256];
			out.assign(room, put_utf16_counted(room, shape.chunk + v.off, n));
			return;
		}
	}
	text_of(p, shape, out);
	if (p.may_nul) no_nul(out);
}

// Tries the bytes of a sole integer value first, then falls back to parsing the text. Bytes 10 12
// of type 0x06 give 0x1210, which is 4624, with no text made. A 64-bit value of all ones equals
// no_integer and so is also read from its text.
uint64_t FieldsProgram::number_of(const Part &p, const Shape &shape, std::string &scratch) const
{
	if (p.constant) return p.number;
	if (p.sole && p.count == 1 && piece(p).value >= 0) {
		const Value &v = shape.values[size_t(piece(p).value)];
		const uint64_t n = integer_of(v.type, shape.chunk + v.off, v.size);
		if (n != no_integer) return n;
	} else if (p.sole && p.count == 1) {
		const Tree::Node v = node_of(piece(p), shape);
		if (v.kind == Tree::value) {
			const uint64_t n = integer_at(v);
			if (n != no_integer) return n;
		}
	}
	text_of(p, shape, scratch);
	return parse_number(scratch);
}

void FieldsProgram::run(const Shape &shape, RecordFields &f, bool names) const
{
	// Cleared before ok_ is looked at, so that a program that was not kept leaves empty fields and
	// not those of the record before.
	clear_fields(f);
	if (!ok_) return;
	std::string &num = f.scratch;
	// The provider's text must be read before the source, which may be copied from it.
	if (have_provider_) {
		field_of(provider_, shape, f.provider);
		field_of(guid_, shape, f.guid);
		// Most often the source is the provider's name again: its text
		// then copied, not read a second time.
		if (source_is_provider_ || same_value(source_, provider_, shape))
			f.source = f.provider;
		else
			field_of(source_, shape, f.source);
	}
	if (event_id_.present) f.event_id = uint32_t(number_of(event_id_, shape, num));
	if (has_qualifiers_) {
		f.has_qualifiers = true;
		f.qualifiers = uint32_t(number_of(qualifiers_, shape, num));
	}
	// The mask keeps a level that is present within 0 to 255, so it cannot be mistaken for the -1
	// of a record without one.
	if (level_.present) f.level = int(number_of(level_, shape, num) & 0xFF);
	if (keywords_.present) f.keywords = number_of(keywords_, shape, num);
	if (version_.present) f.version = uint8_t(number_of(version_, shape, num));
	if (opcode_.present) f.opcode = uint8_t(number_of(opcode_, shape, num));
	if (task_.present) f.task = uint16_t(number_of(task_, shape, num));
	if (time_.present) {
		// With no pieces, piece(time_) would reach another part's piece or the end of the list, so
		// the count is tested first.
		const Tree::Node v = time_.count == 0 ? Tree::Node() : node_of(piece(time_), shape);
		if (time_.count != 0 && v.kind == Tree::value && v.type == 0x11 && v.n == 8) {
			f.time = le64(v.p);
		} else {
			text_of(time_, shape, num);
			f.time = parse_time(num);
		}
	}
	if (record_.present) f.record = number_of(record_, shape, num);
	if (channel_.present) field_of(channel_, shape, f.channel);
	if (computer_.present) field_of(computer_, shape, f.computer);
	if (have_security_) field_of(sid_, shape, f.sid);
	for (const Part &p : strings_) {
		if (names) {
			// A Data item without a Name has an empty element, so the other branch gives it "".
			// For a leaf of UserData that branch gives the element's name.
			if (p.name >= 0)
				field_of(names_[size_t(p.name)], shape, next_name(f));
			else
				next_name(f).assign(p.element);
		}
		const Tree::Node v = p.count == 1 ? node_of(piece(p), shape) : Tree::Node();
		if (p.array && p.sole && p.count == 1 && v.kind == Tree::value && (v.type & 0x80)) {
			// Where this array's items begin. With "a" already read and an array of "b" and "c",
			// strings becomes a, b, c, while array_item starts split_values as "a" and adds "b,
			// c".
			const size_t first = f.strings.size();
			Tree::for_each_item(v, [&](uint8_t type, const uint8_t *q, size_t n) {
				std::string &item = next_string(f);
				append_value_text(item, type, q, n);
				// Must come before array_item, which joins the items as they then are into
				// split_values.
				if ((type & 0x7f) == 0x01 || (type & 0x7f) == 0x02) no_nul(item);
			});
			array_item(f, first);
		} else {
			field_of(p, shape, next_string(f));
			// Once an array has split the two lists, each later string goes into both, or the
			// template's numbering would lose its place.
			if (f.split) f.split_values.push_back(f.strings.back());
		}
	}
	// Only for EventData, as in the tree reading: a single empty leaf of UserData stays as one
	// empty string.
	if (event_data_) no_strings(f);
}

} // namespace evtx
} // namespace platform
