// A record's values by name.
#include "named.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "formats/common/text.h"
#include "logs.h"

namespace evtcat {

using platform::evtx::Tree;

namespace {

// The text of an element's or attribute's content (all the text below an
// element), into out.
void text_below(const Tree &t, uint32_t n, std::string &out, int depth)
{
	// Index 0 is the root, so as a link it ends the list. Attributes stand in the same list as the
	// children and are passed over. Text is appended, so callers clear out first; elements nested
	// beyond the depth limit add nothing.
	for (uint32_t c = t.node(n).first; c; c = t.node(c).next) {
		const Tree::Node &x = t.node(c);
		if (x.kind == Tree::element) {
			if (depth < 64) text_below(t, c, out, depth + 1);
		} else if (x.kind != Tree::attribute) {
			t.append_text(c, out);
		}
	}
}

// Reads a whole string as a decimal or 0x number: "0x10" gives 16, "010" gives 10. out may be
// changed even when the result is false.
bool number_of(std::string_view s, uint64_t &out)
{
	while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
	while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
	std::string t(s);
	// strtoull would take a sign and wrap a negative number round, so signed text is refused here.
	if (t.empty() || t[0] == '-' || t[0] == '+') return false;
	char *end = nullptr;
	errno = 0;
	bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
	out = std::strtoull(t.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
	// errno catches overflow, *end any trailing characters, and the last test a string with no
	// digits.
	return !errno && end && !*end && end != t.c_str() + (hex ? 2 : 0);
}

// Elements named name at any depth below n.
bool elements_named(const Tree &t, uint32_t n, std::string_view name, std::string &s,
                    const std::function<bool(std::string_view)> &f, int depth)
{
	for (uint32_t c = t.node(n).first; c; c = t.node(c).next) {
		const Tree::Node &x = t.node(c);
		if (x.kind != Tree::element) continue;
		if (t.name(x) == name) {
			s.clear();
			text_below(t, c, s, 0);
			if (f(s)) return true;
		}
		// The search also goes below an element that matched but whose text f turned down.
		if (depth < 64 && elements_named(t, c, name, s, f, depth + 1)) return true;
	}
	return false;
}

} // namespace

// Each step yields 0 when its element is missing, so an empty tree or an incomplete event gives
// "".
std::string channel_of(const Tree &t)
{
	std::string out;
	uint32_t ev = t.size() ? t.child(0, "Event") : 0;
	uint32_t sys = ev ? t.child(ev, "System") : 0;
	uint32_t ch = sys ? t.child(sys, "Channel") : 0;
	if (ch) text_below(t, ch, out, 0);
	return out;
}

// Names are compared exactly, case included. Those in the table are answered from the record's
// Fields or channel; the others are looked for in its tree.
NamedValue::NamedValue(std::string name) : name_(std::move(name))
{
	static const struct {
		const char *name;
		Field field;
	} known[] = {{"EventID", event_id}, {"Level", level},           {"Provider", provider},
	             {"Computer", computer}, {"UserID", user},          {"Security", user},
	             {"EventRecordID", record}, {"Keywords", keywords}, {"Channel", channel},
	             {"Qualifiers", qualifiers}, {"TimeCreated", time}, {"SystemTime", time}};
	for (auto &k : known)
		if (name_ == k.name) field_ = k.field;
}

// Hands f the values one by one until it returns true, and returns whether it did. The view is
// often into s, which the next value overwrites, so f must copy what it wants to keep.
bool NamedValue::each(const RecordRef &r, const std::function<bool(std::string_view)> &f) const
{
	const Fields &x = r.fields;
	// Room of its own: the choose stage may run on several threads.
	std::string s;
	switch (field_) {
	case event_id: return f(s = std::to_string(x.event_id));
	case level: return f(s = std::to_string(x.level < 0 ? 0 : x.level));
	// The source name is tried only when it differs and f refused the provider.
	case provider: return f(x.provider) || (x.source != x.provider && f(x.source));
	case computer: return f(x.computer);
	case user: return f(x.sid);
	case record: return f(s = std::to_string(x.record));
	case qualifiers: return x.has_qualifiers && f(s = std::to_string(x.qualifiers));
	case channel: return f(r.channel);
	case keywords: {
		static const char hex[] = "0123456789abcdef";
		s = "0x";
		int top = 60;
		while (top > 0 && !(x.keywords >> top & 15)) top -= 4;
		for (; top >= 0; top -= 4) s += hex[x.keywords >> top & 15];
		return f(s);
	}
	case time: append_iso_time(s, x.time, false); return f(s);
	case none: break;
	}
	if (!r.tree || r.tree->size() == 0) return false;
	const Tree &t = *r.tree;
	uint32_t ev = t.child(0, "Event");
	if (!ev) return false;
	// A System element, or an attribute of one (ProcessID of Execution).
	if (uint32_t sys = t.child(ev, "System")) {
		for (uint32_t e = t.node(sys).first; e; e = t.node(e).next) {
			const Tree::Node &n = t.node(e);
			if (n.kind != Tree::element) continue;
			if (t.name(n) == name_) {
				s.clear();
				text_below(t, e, s, 0);
				// The first match in System settles the answer: if f refuses it, EventData is not
				// searched.
				return f(s);
			}
			if (uint32_t a = t.attr(e, name_)) {
				s.clear();
				text_below(t, a, s, 0);
				return f(s);
			}
		}
	}
	if (uint32_t data = t.child(ev, "EventData")) {
		bool named = false;
		for (uint32_t c = t.node(data).first; c; c = t.node(c).next) {
			const Tree::Node &n = t.node(c);
			if (n.kind != Tree::element) continue;
			// A Data element with a Name goes by that alone; one without goes by its element name,
			// so "Data" finds the unnamed ones.
			uint32_t a = t.name(n) == "Data" ? t.attr(c, "Name") : 0;
			bool match = false;
			if (a) {
				s.clear();
				text_below(t, a, s, 0);
				match = s == name_;
			} else {
				match = t.name(n) == name_; // Binary
			}
			if (!match) continue;
			named = true;
			s.clear();
			text_below(t, c, s, 0);
			if (f(s)) return true;
		}
		// Once EventData held the name, UserData is not searched, even though f refused every
		// value.
		if (named) return false;
	}
	if (uint32_t user = t.child(ev, "UserData")) return elements_named(t, user, name_, s, f, 0);
	return false;
}

std::string NamedValue::first(const RecordRef &r) const
{
	std::string out;
	// Returning true stops at the first value. A record without the value gives "", the same as an
	// empty one.
	each(r, [&](std::string_view v) {
		out.assign(v);
		return true;
	});
	return out;
}

bool NamedValue::equals(std::string_view text, std::string_view value) const
{
	// A level may also be given by its label: the number in text is put into an otherwise blank
	// Fields for level_label. If that does not match, the plain comparison below still applies.
	if (field_ == level) {
		Fields f;
		uint64_t n = 0;
		f.level = number_of(text, n) ? int(n) : -1;
		if (platform::iequals(std::string(value), level_label(f))) return true;
	}
	uint64_t a, b;
	// Two numbers are compared by value, so "0x10" equals "16"; if either is not a number, both
	// are compared as text.
	if (number_of(text, a) && number_of(value, b)) return a == b;
	return platform::iequals(std::string(text), std::string(value));
}

} // namespace evtcat
