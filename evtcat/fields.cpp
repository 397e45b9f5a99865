// The record's fields from its document.
#include "fields.h"

#include <charconv>

#include "formats/calendar.h"
#include "formats/evtx.h"

namespace evtcat {

using platform::evtx::Tree;

namespace {

// The content of an element or attribute as text.
std::string text_of(const Tree &t, uint32_t i)
{
	std::string out;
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

// The leaves below i, in document order, as strings.
void leaves(const Tree &t, uint32_t i, std::vector<std::string> &out, int depth)
{
	bool children = false;
	for (uint32_t c = t.node(i).first; c; c = t.node(c).next)
		if (t.node(c).kind == Tree::element) {
			children = true;
			if (depth < 64) leaves(t, c, out, depth + 1);
		}
	if (!children) out.push_back(text_of(t, i));
}

} // namespace

void read_fields(const Tree &t, Fields &f)
{
	f = Fields();
	if (t.size() == 0) return;
	uint32_t ev = t.child(0, "Event");
	uint32_t sys = ev ? t.child(ev, "System") : 0;
	if (sys) {
		uint32_t prov = t.child(sys, "Provider");
		if (prov) {
			f.provider = text_of(t, t.attr(prov, "Name"));
			f.guid = text_of(t, t.attr(prov, "Guid"));
			uint32_t src = t.attr(prov, "EventSourceName");
			f.source = src ? text_of(t, src) : f.provider;
		}
		uint32_t id = t.child(sys, "EventID");
		if (id) {
			f.event_id = uint32_t(number_of(text_of(t, id)));
			if (uint32_t q = t.attr(id, "Qualifiers")) {
				f.has_qualifiers = true;
				f.qualifiers = uint32_t(number_of(text_of(t, q)));
			}
		}
		if (uint32_t l = t.child(sys, "Level")) f.level = int(number_of(text_of(t, l)) & 0xFF);
		if (uint32_t k = t.child(sys, "Keywords")) f.keywords = number_of(text_of(t, k));
		if (uint32_t tc = t.child(sys, "TimeCreated")) {
			uint32_t st = t.attr(tc, "SystemTime");
			const Tree::Node *v = st && t.node(st).first ? &t.node(t.node(st).first) : nullptr;
			if (v && v->kind == Tree::value && v->type == 0x11 && v->n == 8) {
				for (int i = 7; i >= 0; i--) f.time = f.time << 8 | v->p[i];
			} else if (st) {
				f.time = filetime_of(text_of(t, st));
			}
		}
		if (uint32_t r = t.child(sys, "EventRecordID")) f.record = number_of(text_of(t, r));
		if (uint32_t c = t.child(sys, "Computer")) f.computer = text_of(t, c);
		if (uint32_t s = t.child(sys, "Security")) f.sid = text_of(t, t.attr(s, "UserID"));
	}
	if (!ev) return;
	if (uint32_t data = t.child(ev, "EventData")) {
		for (uint32_t c = t.node(data).first; c; c = t.node(c).next) {
			const Tree::Node &x = t.node(c);
			if (x.kind != Tree::element || t.name(x) != "Data") continue;
			const Tree::Node *v = x.first ? &t.node(x.first) : nullptr;
			if (v && !v->next && v->kind == Tree::value && (v->type & 0x80)) {
				t.for_each_item(*v, [&](uint8_t type, const uint8_t *p, size_t n) {
					std::string s;
					platform::evtx::append_value_text(s, type, p, n);
					f.strings.push_back(std::move(s));
				});
			} else {
				f.strings.push_back(text_of(t, c));
			}
		}
		// A record written with no strings holds one empty Data.
		if (f.strings.size() == 1 && f.strings[0].empty()) f.strings.clear();
	} else if (uint32_t user = t.child(ev, "UserData")) {
		for (uint32_t c = t.node(user).first; c; c = t.node(c).next)
			if (t.node(c).kind == Tree::element)
				for (uint32_t g = t.node(c).first; g; g = t.node(g).next)
					if (t.node(g).kind == Tree::element) leaves(t, g, f.strings, 0);
	}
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
