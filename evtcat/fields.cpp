// The record's fields from its document.
#include "fields.h"

#include <cstring>


#include "formats/common/calendar.h"
#include "formats/evtx/evtx.h"
#include "formats/evtx/value_text.h"

namespace evtcat {

using platform::evtx::Tree;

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


// The number an element or attribute holds: its one value as it stands
// when that is an integer, else its text read as a number.
uint64_t number_at(const Tree &t, uint32_t i, std::string &scratch)
{
	const Tree::Node &x = t.node(i);
	if (x.first && !t.node(x.first).next && t.node(x.first).kind == Tree::value) {
		const Tree::Node &v = t.node(x.first);
		size_t n = 0;
		switch (v.type) {
		case 0x04: case 0x03: n = 1; break;
		case 0x06: case 0x05: n = 2; break;
		case 0x08: case 0x07: case 0x14: n = 4; break;
		case 0x0a: case 0x09: case 0x15: n = 8; break;
		default: break;
		}
		if (n && v.n >= n) {
			uint64_t out = 0;
			for (size_t k = n; k > 0; k--) out = out << 8 | v.p[k - 1];
			return out;
		}
	}
	return platform::evtx::parse_number(text_of(t, i, scratch));
}

// The next of the record's strings, its room kept from the records before.
std::string &next_string(Fields &f)
{
	if (f.strings.size() == f.strings.capacity()) f.strings.reserve(2 * f.strings.size() + 8);
	f.strings.resize(f.strings.size() + 1);
	f.strings.back().clear();
	return f.strings.back();
}

// The next of the record's names, likewise.
std::string &next_name(Fields &f)
{
	if (f.names.size() == f.names.capacity()) f.names.reserve(2 * f.names.size() + 8);
	f.names.resize(f.names.size() + 1);
	f.names.back().clear();
	return f.names.back();
}

// The leaves below i, in document order, as strings, each named by its
// element.
void leaves(const Tree &t, uint32_t i, Fields &f, int depth)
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
void rendered_of(const Tree &t, uint32_t info, Fields::Rendered &r)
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

// A NUL inside a text, which no C string of the message formatter or
// line of the text forms can carry, as U+FFFD: what follows it is kept,
// as the document forms keep it.
void no_nul(std::string &s)
{
	for (size_t at = s.find('\0'); at != std::string::npos; at = s.find('\0', at + 3)) s.replace(at, 1, "\xEF\xBF\xBD");
}

void fields_of(const Tree &t, Fields &f);

} // namespace

void read_fields(const Tree &t, Fields &f)
{
	fields_of(t, f);
	for (std::string *s : {&f.provider, &f.source, &f.guid, &f.channel, &f.computer, &f.sid}) no_nul(*s);
	for (auto *list : {&f.strings, &f.split_values, &f.names, &f.rendered.keywords})
		for (std::string &s : *list) no_nul(s);
	Fields::Rendered &r = f.rendered;
	for (std::string *s : {&r.culture, &r.message, &r.level, &r.task, &r.opcode, &r.channel, &r.provider}) no_nul(*s);
}

namespace {

void fields_of(const Tree &t, Fields &f)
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
				f.time = platform::evtx::parse_time(text_of(t, st, num));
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
				// The legacy view has each item a string; the template one
				// value of them all, so that the values after it keep their
				// places.
				const size_t first = f.strings.size();
				t.for_each_item(*v, [&](uint8_t type, const uint8_t *p, size_t n) {
					platform::evtx::append_value_text(next_string(f), type, p, n);
				});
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
			} else {
				text_of(t, c, next_string(f));
				if (f.split) f.split_values.push_back(f.strings.back());
			}
		}
		// A record written with no strings holds one empty Data.
		if (f.strings.size() == 1 && f.strings[0].empty() && !f.split) {
			f.strings.clear();
			f.names.clear();
		}
	} else if (uint32_t user = t.child(ev, "UserData")) {
		for (uint32_t c = t.node(user).first; c; c = t.node(c).next)
			if (t.node(c).kind == Tree::element)
				for (uint32_t g = t.node(c).first; g; g = t.node(g).next)
					if (t.node(g).kind == Tree::element) leaves(t, g, f, 0);
	}
}

} // namespace

namespace {

// The bytes are written into room made once for them all.
struct Putter {
	uint8_t *p;
	void number(uint64_t x)
	{
		for (int i = 0; i < 8; i++) p[i] = uint8_t(x >> (8 * i));
		p += 8;
	}
	void text(const std::string &s)
	{
		number(s.size());
		if (!s.empty()) std::memcpy(p, s.data(), s.size());
		p += s.size();
	}
	void list(const std::vector<std::string> &l)
	{
		number(l.size());
		for (const std::string &s : l) text(s);
	}
};

size_t list_size(const std::vector<std::string> &l)
{
	size_t n = 8;
	for (const std::string &s : l) n += 8 + s.size();
	return n;
}

struct Taker {
	const uint8_t *p;
	size_t n;
	bool number(uint64_t &x)
	{
		if (n < 8) return false;
		x = 0;
		for (int i = 7; i >= 0; i--) x = x << 8 | p[i];
		p += 8;
		n -= 8;
		return true;
	}
	bool text(std::string &s)
	{
		uint64_t k;
		if (!number(k) || k > n) return false;
		s.assign(reinterpret_cast<const char *>(p), size_t(k));
		p += k;
		n -= size_t(k);
		return true;
	}
};

bool get_list(Taker &t, std::vector<std::string> &list)
{
	uint64_t k;
	if (!t.number(k) || k > t.n / 8) return false;
	list.resize(size_t(k));
	for (std::string &s : list)
		if (!t.text(s)) return false;
	return true;
}

} // namespace

void put_fields(const Fields &f, std::vector<uint8_t> &out)
{
	const Fields::Rendered &r = f.rendered;
	const std::string *texts[] = {&f.provider, &f.source, &f.guid, &f.channel, &f.computer, &f.sid, &f.origin};
	const std::string *own[] = {&r.culture, &r.message, &r.level, &r.task, &r.opcode, &r.channel, &r.provider};
	size_t n = 13 * 8 + list_size(f.strings) + list_size(f.split_values) + list_size(f.names);
	for (const std::string *s : texts) n += 8 + s->size();
	if (r.present) {
		for (const std::string *s : own) n += 8 + s->size();
		n += list_size(r.keywords);
	}
	const size_t at = out.size();
	out.resize(at + n);
	Putter put{out.data() + at};
	for (uint64_t x : {f.time, f.record, uint64_t(f.event_id), uint64_t(f.qualifiers), uint64_t(f.has_qualifiers),
	                   uint64_t(int64_t(f.level)), f.keywords, uint64_t(int64_t(f.recovered)), uint64_t(f.version),
	                   uint64_t(f.opcode), uint64_t(f.task), uint64_t(f.split), uint64_t(r.present)})
		put.number(x);
	for (const std::string *s : texts) put.text(*s);
	put.list(f.strings);
	put.list(f.split_values);
	put.list(f.names);
	if (r.present) {
		for (const std::string *s : own) put.text(*s);
		put.list(r.keywords);
	}
}

bool get_fields(const uint8_t *p, size_t n, Fields &f)
{
	Taker t{p, n};
	uint64_t x[13];
	for (uint64_t &v : x)
		if (!t.number(v)) return false;
	f.time = x[0];
	f.record = x[1];
	f.event_id = uint32_t(x[2]);
	f.qualifiers = uint32_t(x[3]);
	f.has_qualifiers = x[4] != 0;
	f.level = int(int64_t(x[5]));
	f.keywords = x[6];
	f.recovered = int(int64_t(x[7]));
	f.version = uint8_t(x[8]);
	f.opcode = uint8_t(x[9]);
	f.task = uint16_t(x[10]);
	f.split = x[11] != 0;
	Fields::Rendered &r = f.rendered;
	r.present = x[12] != 0;
	for (std::string *s : {&f.provider, &f.source, &f.guid, &f.channel, &f.computer, &f.sid, &f.origin})
		if (!t.text(*s)) return false;
	if (!get_list(t, f.strings) || !get_list(t, f.split_values) || !get_list(t, f.names)) return false;
	if (r.present) {
		for (std::string *s : {&r.culture, &r.message, &r.level, &r.task, &r.opcode, &r.channel, &r.provider})
			if (!t.text(*s)) return false;
		if (!get_list(t, r.keywords)) return false;
	} else {
		for (std::string *s : {&r.culture, &r.message, &r.level, &r.task, &r.opcode, &r.channel, &r.provider})
			s->clear();
		r.keywords.clear();
	}
	return t.n == 0;
}

std::string level_label(const Fields &f)
{
	if (f.keywords & 0x0020000000000000ULL) return "AuditSuccess";
	if (f.keywords & 0x0010000000000000ULL) return "AuditFailure";
	switch (f.level) {
	case 0:
	case 4: return "Information";
	case 1: return "Critical";
	case 2: return "Error";
	case 3: return "Warning";
	case 5: return "Verbose";
	case -1: return "Information";
	default: return "Level" + std::to_string(f.level);
	}
}

} // namespace evtcat
