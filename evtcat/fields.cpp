// The record's fields from its document.
#include "fields.h"

#include <charconv>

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


// A number written in decimal, or in hex after 0x; 0 when it is none.
uint64_t number_of(const std::string &s)
{
	uint64_t x = 0;
	if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
		std::from_chars(s.data() + 2, s.data() + s.size(), x, 16);
	else
		std::from_chars(s.data(), s.data() + s.size(), x, 10);
	return x;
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
	return number_of(text_of(t, i, scratch));
}

// "YYYY-MM-DDTHH:MM:SS[.fffffff...]Z" as a FILETIME, 0 when it is none.
uint64_t filetime_of(const std::string &s)
{
	unsigned v[6];
	const size_t at[6] = {0, 5, 8, 11, 14, 17}, len[6] = {4, 2, 2, 2, 2, 2};
	if (s.size() < 19) return 0;
	for (int i = 0; i < 6; i++) {
		auto r = std::from_chars(s.data() + at[i], s.data() + at[i] + len[i], v[i]);
		if (r.ec != std::errc() || r.ptr != s.data() + at[i] + len[i]) return 0;
	}
	int64_t days = platform::days_from_civil(v[0], v[1], v[2]);
	int64_t secs = days * 86400 + v[3] * 3600 + v[4] * 60 + v[5];
	uint64_t frac = 0;
	size_t i = 19, digits = 0;
	if (i < s.size() && s[i] == '.')
		for (i++; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++, digits++)
			if (digits < 7) frac = frac * 10 + unsigned(s[i] - '0');
	for (; digits < 7; digits++) frac *= 10;
	int64_t ft = (secs + 11644473600LL) * 10000000 + int64_t(frac);
	return ft > 0 ? uint64_t(ft) : 0;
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

} // namespace

void read_fields(const Tree &t, Fields &f)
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
				f.time = filetime_of(text_of(t, st, num));
			}
		} else if (name == "EventRecordID") {
			f.record = number_at(t, e, num);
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

std::string provider_guid(const Tree &t)
{
	std::string out;
	uint32_t ev = t.size() ? t.child(0, "Event") : 0;
	uint32_t sys = ev ? t.child(ev, "System") : 0;
	uint32_t prov = sys ? t.child(sys, "Provider") : 0;
	if (prov) text_of(t, t.attr(prov, "Guid"), out);
	return out;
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
