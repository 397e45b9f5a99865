// A record's fields from its document, and from its values by its
// shape's program.
#include "formats/evtx/fields.h"

#include <algorithm>
#include <cstring>

#include "formats/common/text.h"
#include "formats/evtx/value_text.h"

namespace platform {
namespace evtx {

namespace {

// The content of an element or attribute as text, into out (its room
// kept from record to record).
std::string &text_of(const Tree &t, uint32_t i, std::string &out)
{
	out.clear();
	if (!i) return out;
	for (uint32_t c = t.node(i).first; c; c = t.node(c).next)
		if (t.node(c).kind != Tree::element) t.append_text(c, out);
	return out;
}


constexpr uint64_t no_integer = UINT64_MAX;

// A value node's integer as it stands, when it is an integer of its
// size; else no_integer (which no integer value read here is: the widest
// are 64-bit, and their text is read then).
uint64_t le64(const uint8_t *p)
{
	return uint64_t(p[0]) | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16 | uint64_t(p[3]) << 24 | uint64_t(p[4]) << 32 |
	       uint64_t(p[5]) << 40 | uint64_t(p[6]) << 48 | uint64_t(p[7]) << 56;
}

uint64_t integer_of(uint8_t type, const uint8_t *p, size_t size)
{
	size_t n = 0;
	switch (type) {
	case 0x04: case 0x03: n = 1; break;
	case 0x06: case 0x05: n = 2; break;
	case 0x08: case 0x07: case 0x14: n = 4; break;
	case 0x0a: case 0x09: case 0x15: n = 8; break;
	default: break;
	}
	if (!n || size < n) return no_integer;
	// Little-endian, read whole (one load each, where the compiler can).
	switch (n) {
	case 1: return p[0];
	case 2: return uint64_t(p[0]) | uint64_t(p[1]) << 8;
	case 4: return uint64_t(p[0]) | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16 | uint64_t(p[3]) << 24;
	default: return le64(p);
	}
}

uint64_t integer_at(const Tree::Node &v)
{
	return integer_of(v.type, v.p, v.n);
}

// The number an element or attribute holds: its one value as it stands
// when that is an integer, else its text read as a number.
uint64_t number_at(const Tree &t, uint32_t i, std::string &scratch)
{
	const Tree::Node &x = t.node(i);
	if (x.first && !t.node(x.first).next && t.node(x.first).kind == Tree::value) {
		const uint64_t n = integer_at(t.node(x.first));
		if (n != no_integer) return n;
	}
	return parse_number(text_of(t, i, scratch));
}

// The next of the record's strings, its room kept from the records before.
std::string &next_string(RecordFields &f)
{
	if (f.strings.size() == f.strings.capacity()) f.strings.reserve(2 * f.strings.size() + 8);
	return f.strings.emplace_back();
}

// The next of the record's names, likewise.
std::string &next_name(RecordFields &f)
{
	if (f.names.size() == f.names.capacity()) f.names.reserve(2 * f.names.size() + 8);
	return f.names.emplace_back();
}

// The leaves below i, in document order, as strings, each named by its
// element.
void leaves(const Tree &t, uint32_t i, RecordFields &f, int depth)
{
	bool children = false;
	for (uint32_t c = t.node(i).first; c; c = t.node(c).next)
		if (t.node(c).kind == Tree::element) {
			children = true;
			if (depth < 64) leaves(t, c, f, depth + 1);
		}
	if (!children) {
		text_of(t, i, next_string(f));
		next_name(f).assign(t.name(t.node(i)));
	}
}

// The record's own RenderingInfo (a forwarded event's).
void rendered_of(const Tree &t, uint32_t info, RecordFields::Rendered &r)
{
	r.present = true;
	text_of(t, t.attr(info, "Culture"), r.culture);
	for (uint32_t e = t.node(info).first; e; e = t.node(e).next) {
		const Tree::Node &x = t.node(e);
		if (x.kind != Tree::element) continue;
		const std::string_view name = t.name(x);
		std::string *to = name == "Message" ? &r.message : name == "Level" ? &r.level : name == "Task" ? &r.task
		                : name == "Opcode" ? &r.opcode : name == "Channel" ? &r.channel
		                : name == "Provider" ? &r.provider : nullptr;
		if (to) {
			text_of(t, e, *to);
		} else if (name == "Keywords") {
			for (uint32_t k = x.first; k; k = t.node(k).next)
				if (t.node(k).kind == Tree::element && t.name(t.node(k)) == "Keyword") {
					r.keywords.emplace_back();
					text_of(t, k, r.keywords.back());
				}
		}
	}
}

// A Data item whose one value is an array: the legacy view has each item
// a string, the template one value of them all (joined), so that the
// values after it keep their places.  Its items were appended to the
// strings from first on.
void array_item(RecordFields &f, size_t first)
{
	if (!f.split && f.strings.size() != first + 1) {
		f.split = true;
		f.split_values.assign(f.strings.begin(), f.strings.begin() + long(first));
	}
	if (f.split) {
		std::string joined;
		for (size_t k = first; k < f.strings.size(); k++) {
			if (k > first) joined += ", ";
			joined += f.strings[k];
		}
		f.split_values.push_back(std::move(joined));
	}
}

// A record written with no strings holds one empty Data.
void no_strings(RecordFields &f)
{
	if (f.strings.size() == 1 && f.strings[0].empty() && !f.split) {
		f.strings.clear();
		f.names.clear();
	}
}

// A NUL inside a text, which no C string of the message formatter or
// line of the text forms can carry, as U+FFFD: what follows it is kept,
// as the document forms keep it.
void no_nul(std::string &s)
{
	for (size_t at = s.find('\0'); at != std::string::npos; at = s.find('\0', at + 3)) s.replace(at, 1, "\xEF\xBF\xBD");
}

void no_nuls(RecordFields &f)
{
	for (std::string *s : {&f.provider, &f.source, &f.guid, &f.channel, &f.computer, &f.sid}) no_nul(*s);
	for (auto *list : {&f.strings, &f.split_values, &f.names, &f.rendered.keywords})
		for (std::string &s : *list) no_nul(s);
	RecordFields::Rendered &r = f.rendered;
	for (std::string *s : {&r.culture, &r.message, &r.level, &r.task, &r.opcode, &r.channel, &r.provider}) no_nul(*s);
}

void clear_fields(RecordFields &f)
{
	// Reset field by field: the texts keep their room.
	f.time = f.record = 0;
	f.event_id = f.qualifiers = 0;
	f.has_qualifiers = false;
	f.level = -1;
	f.keywords = 0;
	f.version = f.opcode = 0;
	f.task = 0;
	f.split = false;
	f.split_values.clear();
	f.names.clear();
	f.rendered.present = false;
	for (std::string *s : {&f.rendered.culture, &f.rendered.message, &f.rendered.level, &f.rendered.task,
	                       &f.rendered.opcode, &f.rendered.channel, &f.rendered.provider})
		s->clear();
	f.rendered.keywords.clear();
	f.provider.clear();
	f.source.clear();
	f.guid.clear();
	f.channel.clear();
	f.computer.clear();
	f.sid.clear();
	f.strings.clear();
}

void fields_of(const Tree &t, RecordFields &f)
{
	clear_fields(f);
	std::string &num = f.scratch;
	if (t.size() == 0) return;
	uint32_t ev = t.child(0, "Event");
	uint32_t sys = ev ? t.child(ev, "System") : 0;
	// One pass over System's children, each taken by its name.
	for (uint32_t e = sys ? t.node(sys).first : 0; e; e = t.node(e).next) {
		const Tree::Node &x = t.node(e);
		if (x.kind != Tree::element) continue;
		const std::string_view name = t.name(x);
		if (name == "Provider") {
			text_of(t, t.attr(e, "Name"), f.provider);
			text_of(t, t.attr(e, "Guid"), f.guid);
			uint32_t src = t.attr(e, "EventSourceName");
			if (src)
				text_of(t, src, f.source);
			else
				f.source = f.provider;
		} else if (name == "EventID") {
			f.event_id = uint32_t(number_at(t, e, num));
			if (uint32_t q = t.attr(e, "Qualifiers")) {
				f.has_qualifiers = true;
				f.qualifiers = uint32_t(number_at(t, q, num));
			}
		} else if (name == "Level") {
			f.level = int(number_at(t, e, num) & 0xFF);
		} else if (name == "Keywords") {
			f.keywords = number_at(t, e, num);
		} else if (name == "Version") {
			f.version = uint8_t(number_at(t, e, num));
		} else if (name == "Opcode") {
			f.opcode = uint8_t(number_at(t, e, num));
		} else if (name == "Task") {
			f.task = uint16_t(number_at(t, e, num));
		} else if (name == "TimeCreated") {
			uint32_t st = t.attr(e, "SystemTime");
			const Tree::Node *v = st && t.node(st).first ? &t.node(t.node(st).first) : nullptr;
			if (v && v->kind == Tree::value && v->type == 0x11 && v->n == 8) {
				for (int i = 7; i >= 0; i--) f.time = f.time << 8 | v->p[i];
			} else if (st) {
				f.time = parse_time(text_of(t, st, num));
			}
		} else if (name == "EventRecordID") {
			f.record = number_at(t, e, num);
		} else if (name == "Channel") {
			text_of(t, e, f.channel);
		} else if (name == "Computer") {
			text_of(t, e, f.computer);
		} else if (name == "Security") {
			text_of(t, t.attr(e, "UserID"), f.sid);
		}
	}
	if (!ev) return;
	if (uint32_t info = t.child(ev, "RenderingInfo")) rendered_of(t, info, f.rendered);
	if (uint32_t data = t.child(ev, "EventData")) {
		for (uint32_t c = t.node(data).first; c; c = t.node(c).next) {
			const Tree::Node &x = t.node(c);
			if (x.kind != Tree::element || t.name(x) != "Data") continue;
			text_of(t, t.attr(c, "Name"), next_name(f));
			const Tree::Node *v = x.first ? &t.node(x.first) : nullptr;
			if (v && !v->next && v->kind == Tree::value && (v->type & 0x80)) {
				const size_t first = f.strings.size();
				t.for_each_item(*v, [&](uint8_t type, const uint8_t *p, size_t n) {
					append_value_text(next_string(f), type, p, n);
				});
				array_item(f, first);
			} else {
				text_of(t, c, next_string(f));
				if (f.split) f.split_values.push_back(f.strings.back());
			}
		}
		no_strings(f);
	} else if (uint32_t user = t.child(ev, "UserData")) {
		for (uint32_t c = t.node(user).first; c; c = t.node(c).next)
			if (t.node(c).kind == Tree::element)
				for (uint32_t g = t.node(c).first; g; g = t.node(g).next)
					if (t.node(g).kind == Tree::element) leaves(t, g, f, 0);
	}
}

} // namespace


void read_fields(const Tree &t, RecordFields &f)
{
	fields_of(t, f);
	no_nuls(f);
}

// --- The program of a shape.

namespace {

// Whether a template's content node has a NUL in its text: a unit or a
// byte of it 0 before its final NULs (which its text leaves out), else,
// for a value, its text looked at.
bool holds_nul(const Tree::Node &y)
{
	if (y.kind == Tree::text16) {
		const size_t n = without_final_nuls(y.p, y.n);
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

FieldsProgram::Part FieldsProgram::make_part(const Tree &t, uint32_t node, bool sole_matters)
{
	Part p;
	if (!node) return p;
	p.present = true;
	const Tree::Node &x = t.node(node);
	p.sole = sole_matters && x.first && !t.node(x.first).next && t.node(x.first).kind != Tree::element;
	p.first = static_cast<uint32_t>(pieces_.size());
	for (uint32_t c = x.first; c; c = t.node(c).next) {
		const Tree::Node &y = t.node(c);
		if (y.kind == Tree::element) continue;
		Piece pc;
		// The list is in node order, as the kept tree's nodes are.
		const auto at = std::lower_bound(values_->begin(), values_->end(), std::make_pair(c, uint32_t(0)));
		if (at != values_->end() && at->first == c) pc.value = at->second;
		if (pc.value >= 0) {
			// Its kind is the shape's: a string's may hold a NUL.
			const uint8_t type = shape_->values[pc.value].type & 0x7f;
			p.may_nul = p.may_nul || type == 0x01 || type == 0x02;
		} else {
			// The template's own: its bytes kept here.
			pc.node = y;
			pc.at = static_cast<uint32_t>(bytes_.size());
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
	for (uint32_t i = 0; i < p.count; i++)
		if (piece(p, i).value >= 0) return;
	// Read as run reads a part of values (the shape is not looked at).
	const Shape none;
	field_of(p, none, p.fixed);
	if (numeric) {
		std::string text;
		p.number = number_of(p, none, text);
	}
	p.constant = true;
}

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
							if (depth < 64) at(c, depth + 1);
						}
					if (!children) {
						fp.strings_.push_back(fp.make_part(t, i, false));
						fp.strings_.back().element.assign(t.name(t.node(i)));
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
	values_ = nullptr;
	shape_ = nullptr;
	for (Part *p : {&event_id_, &qualifiers_, &level_, &keywords_, &version_, &opcode_, &task_, &record_}) fix(*p, true);
	for (Part *p : {&provider_, &guid_, &source_, &time_, &channel_, &computer_, &sid_}) fix(*p, false);
	for (Part &p : strings_) fix(p, false);
	for (Part &p : names_) fix(p, false);
	// Kept only where it gives what the tree gives.
	RecordFields from_tree, from_values;
	if (!given) {
		read_fields(t, from_tree);
		given = &from_tree;
	}
	ok_ = true;
	run(shape, from_values);
	ok_ = same(*given, from_values);
	return ok_;
}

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
		const size_t n = v.type == v_string ? without_final_nuls(shape.chunk + v.off, v.size / 2) : 0;
		if (v.type == v_string && n <= 256) {
			char room[3 * 256];
			out.assign(room, put_utf16_counted(room, shape.chunk + v.off, n));
			return;
		}
	}
	text_of(p, shape, out);
	if (p.may_nul) no_nul(out);
}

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
	clear_fields(f);
	if (!ok_) return;
	std::string &num = f.scratch;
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
	if (level_.present) f.level = int(number_of(level_, shape, num) & 0xFF);
	if (keywords_.present) f.keywords = number_of(keywords_, shape, num);
	if (version_.present) f.version = uint8_t(number_of(version_, shape, num));
	if (opcode_.present) f.opcode = uint8_t(number_of(opcode_, shape, num));
	if (task_.present) f.task = uint16_t(number_of(task_, shape, num));
	if (time_.present) {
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
			if (p.name >= 0)
				field_of(names_[size_t(p.name)], shape, next_name(f));
			else
				next_name(f).assign(p.element);
		}
		const Tree::Node v = p.count == 1 ? node_of(piece(p), shape) : Tree::Node();
		if (p.array && p.sole && p.count == 1 && v.kind == Tree::value && (v.type & 0x80)) {
			const size_t first = f.strings.size();
			Tree::for_each_item(v, [&](uint8_t type, const uint8_t *q, size_t n) {
				std::string &item = next_string(f);
				append_value_text(item, type, q, n);
				if ((type & 0x7f) == 0x01 || (type & 0x7f) == 0x02) no_nul(item);
			});
			array_item(f, first);
		} else {
			field_of(p, shape, next_string(f));
			if (f.split) f.split_values.push_back(f.strings.back());
		}
	}
	if (event_data_) no_strings(f);
}

} // namespace evtx
} // namespace platform
