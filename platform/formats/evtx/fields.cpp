// A record's fields from its document.
#include "formats/evtx/fields.h"
#include "formats/evtx/fields_detail.h"

#include <algorithm>
#include <cstring>

#include "formats/common/text.h"
#include "formats/evtx/value_text.h"

namespace platform {
namespace evtx {

namespace fields_detail {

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

} // namespace fields_detail

using namespace fields_detail;

void read_fields(const Tree &t, RecordFields &f)
{
	fields_of(t, f);
	no_nuls(f);
}

} // namespace evtx
} // namespace platform
