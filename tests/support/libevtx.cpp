/*
 * Runs evtxexport through the shell and turns what it prints into one Theirs per record number.
 * The text form gives most fields; add_system_values then runs the XML form with the same mode and
 * fills in the rest, matching events to numbers by their order alone. The remaining functions
 * bring values to a common spelling, so that they can be compared as strings. A run that prints
 * nothing yields an empty map, not an error.
 */
#include "libevtx.h"

#include "formats/common/calendar.h"

#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <sstream>

namespace libevtx {

namespace {

// Seconds since 1970 for a time already in UTC; no time zone is applied.
long long utc(int y, int mo, int d, int h, int mi, int s)
{
	return platform::days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
	       h * 3600 + mi * 60 + s;
}

} // namespace

std::string hex(const std::vector<uint8_t> &b)
{
	static const char digits[] = "0123456789ABCDEF";
	std::string s;
	for (uint8_t x : b) {
		s += digits[x >> 4];
		s += digits[x & 15];
	}
	return s;
}


bool have_evtxexport() { return std::system("evtxexport -h >/dev/null 2>&1") == 0; }

namespace {

// The fraction and the zone are left unread. The example below gives 1331698658, and text in
// another form gives -1.
long long parse_written(const std::string &s)
{
	// "Mar 14, 2012 04:17:38.276340200 UTC"
	static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
	                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
	int mo = 0;
	while (mo < 12 && s.compare(0, 3, months[mo]) != 0) mo++;
	int d = 0, y = 0, h = 0, mi = 0, sec = 0;
	if (mo == 12 || std::sscanf(s.c_str() + 4, "%d, %d %d:%d:%d", &d, &y, &h, &mi, &sec) != 5) return -1;
	return utc(y, mo + 1, d, h, mi, sec);
}

// The exit status is dropped, so a failed command and one without output both give an empty
// string.
std::string run(const std::string &cmd)
{
	std::string text;
	FILE *p = popen(cmd.c_str(), "r");
	if (!p) return text;
	char buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
	pclose(p);
	return text;
}

// The text between `open` and the next `close` at or after pos, or "".
std::string between(const std::string &s, size_t pos, size_t limit, const std::string &open,
                    const std::string &close)
{
	// limit keeps the search inside one event: a match beyond it belongs to a later event and
	// counts as absent.
	size_t a = s.find(open, pos);
	if (a == std::string::npos || a >= limit) return "";
	a += open.size();
	size_t b = s.find(close, a);
	return b == std::string::npos || b > limit ? "" : s.substr(a, b - a);
}

// The System values evtxexport's XML form shows, event by event in file
// order (the order of its text form too).
void add_system_values(const std::string &path, const std::string &mode,
                       std::map<uint64_t, Theirs> &recs)
{
	std::string xml = run("evtxexport -f xml " + mode + " '" + path + "' 2>/dev/null");
	std::vector<uint64_t> order;
	{
		// The numbers in file order, from the text form's order of blocks.
		std::string text = run("evtxexport " + mode + " '" + path + "' 2>/dev/null");
		std::istringstream in(text);
		std::string line;
		while (std::getline(in, line))
			if (line.compare(0, 13, "Event number\t") == 0)
				order.push_back(std::stoull(line.substr(line.find(':') + 2)));
	}
	// The n-th event element belongs to the n-th number, since both runs list events in one order.
	// The blank in the search text keeps EventID and EventData elements from matching.
	size_t pos = 0, i = 0;
	while ((pos = xml.find("<Event ", pos)) != std::string::npos && i < order.size()) {
		size_t end = xml.find("</System>", pos);
		if (end == std::string::npos) break;
		Theirs &t = recs[order[i++]];
		std::string created = between(xml, pos, end, "SystemTime=\"", "\"");
		int y, mo, d, h, mi, sec;
		if (std::sscanf(created.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &sec) == 6)
			t.created = utc(y, mo, d, h, mi, sec);
		// An absent or empty element leaves the field at its default, so a task or level of -1
		// means that none was shown.
		std::string q = between(xml, pos, end, "<EventID Qualifiers=\"", "\"");
		if (!q.empty()) t.qualifiers = static_cast<uint32_t>(std::stoul(q));
		std::string task = between(xml, pos, end, "<Task>", "</Task>");
		std::string level = between(xml, pos, end, "<Level>", "</Level>");
		std::string kw = between(xml, pos, end, "<Keywords>", "</Keywords>");
		if (!task.empty()) t.task = std::stoi(task);
		if (!level.empty()) t.level = std::stoi(level);
		if (!kw.empty()) t.keywords = std::stoull(kw, nullptr, 16);
		pos = end;
	}
}

} // namespace


std::map<uint64_t, Theirs> evtxexport(const std::string &path, const std::string &mode)
{
	std::map<uint64_t, Theirs> out;
	std::string text = run("evtxexport " + mode + " '" + path + "' 2>/dev/null");
	std::istringstream in(text);
	std::string line;
	Theirs cur;
	bool any = false;
	// Stores the record only once a number was seen, so text before the first one is dropped, then
	// clears cur for the next. It runs on an empty line, on a new number and at the end of the
	// text.
	auto flush = [&] {
		if (any) out[cur.number] = cur;
		cur = Theirs();
		any = false;
	};
	while (std::getline(in, line)) {
		size_t colon = line.find(':');
		if (line.empty()) {
			flush();
			continue;
		}
		// A string of several lines goes on without a label.
		size_t tab = line.find('\t');
		if (tab == 0 || tab == std::string::npos || colon == std::string::npos) {
			if (!cur.strings.empty()) cur.strings.back() += "\n" + line;
			continue;
		}
		std::string key = line.substr(0, tab);
		// The value starts after the colon and one blank; a line that ends at the colon gives an
		// empty value.
		std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
		if (key == "Event number") {
			flush();
			any = true;
			cur.number = std::stoull(value);
		} else if (key == "Written time") {
			cur.written = parse_written(value);
		} else if (key == "Computer name") {
			cur.computer = value;
		} else if (key == "Source name") {
			cur.source = value;
		} else if (key == "User security identifier") {
			cur.sid = value;
		} else if (key == "Event identifier") {
			cur.event_id = static_cast<uint32_t>(std::stoul(value, nullptr, 16));
		} else if (key.compare(0, 7, "String:") == 0) {
			// This label has a colon of its own, as in String: 1, so the value follows the second.
			size_t second = line.find(':', colon + 1);
			cur.strings.push_back(second + 2 <= line.size() ? line.substr(second + 2) : "");
		}
	}
	flush();
	add_system_values(path, mode, out);
	return out;
}

// The two keyword bits win over the level: with 0x0020000000000000 set, level 2 gives 0x0008 and
// not 0x0001. Levels outside 0 to 5 give 0, among them the -1 of a level that was not shown.
uint16_t legacy_type(int level, uint64_t keywords)
{
	if (keywords & 0x0020000000000000ULL) return 0x0008;
	if (keywords & 0x0010000000000000ULL) return 0x0010;
	switch (level) {
	case 1:
	case 2: return 0x0001;
	case 3: return 0x0002;
	case 0:
	case 4:
	case 5: return 0x0004;
	default: return 0;
	}
}

std::string normal(const std::string &s)
{
	// 0x0000001f becomes 31, and a bare 0x is left alone.
	if (s.size() > 2 && s[0] == '0' && s[1] == 'x' &&
	    s.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos) {
		return std::to_string(std::stoull(s.substr(2), nullptr, 16));
	}
	// A point or an e must be present, so whole numbers stay as they are, while 5.000000e-001
	// becomes 0.5. Text that strtod doesn't use up, such as 1.2.3, is returned unchanged.
	if (!s.empty() && s.find_first_of(".e") != std::string::npos &&
	    s.find_first_not_of("0123456789.e+-") == std::string::npos) {
		char *end;
		double d = std::strtod(s.c_str(), &end);
		if (!*end) {
			char buf[64];
			std::snprintf(buf, sizeof buf, "%.17g", d);
			return buf;
		}
	}
	if (s.size() == 38 && s[0] == '{' && s[37] == '}') {
		std::string u = s;
		// toupper must not be given a negative char, hence the cast.
		for (char &c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
		return u;
	}
	return s;
}

// The six authority bytes are big-endian and the numbers after them little-endian: 01 01 00 00 00
// 00 00 05 12 00 00 00 gives S-1-5-18. How many numbers follow is taken from the length, not from
// byte 1, and fewer than 8 bytes give an empty string.
std::string sid_text(const std::vector<uint8_t> &sid)
{
	if (sid.size() < 8) return "";
	std::string s = "S-" + std::to_string(sid[0]) + "-";
	uint64_t auth = 0;
	for (int i = 2; i < 8; i++) auth = auth << 8 | sid[i];
	s += std::to_string(auth);
	for (size_t i = 8; i + 4 <= sid.size(); i += 4)
		s += "-" + std::to_string(sid[i] | sid[i + 1] << 8 | sid[i + 2] << 16 |
		                          static_cast<uint32_t>(sid[i + 3]) << 24);
	return s;
}


} // namespace libevtx
