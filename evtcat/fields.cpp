// The record's fields from its document.
#include "fields.h"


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

// The leaves below i, in document order, as strings.
void leaves(const Tree &t, uint32_t i, Fields &f, int depth)
{
	bool children = false;
	for (uint32_t c = t.node(i).first; c; c = t.node(c).next)
		if (t.node(c).kind == Tree::element) {
			children = true;
			if (depth < 64) leaves(t, c, f, depth + 1);
		}
	if (!children) text_of(t, i, next_string(f));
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
	for (std::string &s : f.strings) no_nul(s);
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
	if (uint32_t data = t.child(ev, "EventData")) {
		for (uint32_t c = t.node(data).first; c; c = t.node(c).next) {
			const Tree::Node &x = t.node(c);
			if (x.kind != Tree::element || t.name(x) != "Data") continue;
			const Tree::Node *v = x.first ? &t.node(x.first) : nullptr;
			if (v && !v->next && v->kind == Tree::value && (v->type & 0x80)) {
				t.for_each_item(*v, [&](uint8_t type, const uint8_t *p, size_t n) {
					platform::evtx::append_value_text(next_string(f), type, p, n);
				});
			} else {
				text_of(t, c, next_string(f));
			}
		}
		// A record written with no strings holds one empty Data.
		if (f.strings.size() == 1 && f.strings[0].empty()) f.strings.clear();
	} else if (uint32_t user = t.child(ev, "UserData")) {
		for (uint32_t c = t.node(user).first; c; c = t.node(c).next)
			if (t.node(c).kind == Tree::element)
				for (uint32_t g = t.node(c).first; g; g = t.node(g).next)
					if (t.node(g).kind == Tree::element) leaves(t, g, f, 0);
	}
}

} // namespace

namespace {

void put_number(std::vector<uint8_t> &out, uint64_t x)
{
	for (int i = 0; i < 8; i++) out.push_back(uint8_t(x >> (8 * i)));
}

void put_text(std::vector<uint8_t> &out, const std::string &s)
{
	put_number(out, s.size());
	out.insert(out.end(), s.begin(), s.end());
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

} // namespace

void put_fields(const Fields &f, std::vector<uint8_t> &out)
{
	for (uint64_t x : {f.time, f.record, uint64_t(f.event_id), uint64_t(f.qualifiers), uint64_t(f.has_qualifiers),
	                   uint64_t(int64_t(f.level)), f.keywords, uint64_t(int64_t(f.recovered)),
	                   uint64_t(f.strings.size())})
		put_number(out, x);
	for (const std::string *s : {&f.provider, &f.source, &f.guid, &f.channel, &f.computer, &f.sid, &f.origin})
		put_text(out, *s);
	for (const std::string &s : f.strings) put_text(out, s);
}

bool get_fields(const uint8_t *p, size_t n, Fields &f)
{
	Taker t{p, n};
	uint64_t x[9];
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
	for (std::string *s : {&f.provider, &f.source, &f.guid, &f.channel, &f.computer, &f.sid, &f.origin})
		if (!t.text(*s)) return false;
	if (x[8] > t.n / 8) return false;
	f.strings.resize(size_t(x[8]));
	for (std::string &s : f.strings)
		if (!t.text(s)) return false;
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
