// evtcat's command line: options first or among the operands, "--" ends
// them; a long option's value after '=' or as the next argument.
#include "options.h"

#include <cctype>
#include <charconv>
#include <functional>
#include <cstring>
#include <vector>

#include "formats/common/calendar.h"
#include "formats/common/text.h"

namespace evtcat {

// Turns the argument vector into an Options, or into false and a one-line reason. parse_options
// first splits run-together flags into a flat list, then walks that list, cutting each entry into
// a name and perhaps a value. It offers each option to choice_option before trying its own. Both
// fetch values through one lambda that can step the walk forward, so an option must ask for its
// value before reading it. Values then go through small strict parsers that refuse leftover
// characters, and rules that tie options together are checked only after the walk, since options
// may come in any order.
const char usage_text[] =
    "Usage: evtcat [OPTION]... LOG|FILE...\n"
    "       evtcat --recover [OPTION]... [LOG|FILE|IMAGE]...\n"
    "Shows the records of event logs: by name, of the installation that SystemRoot names\n"
    "(on Windows, of this machine), or loose .evtx and .Evt files by path; a folder\n"
    "stands for every log below it.\n"
    "\n"
    "  -o, --output FORM    text (default), jsonl, xml or csv\n"
    "  -l, --list           list the installation's logs, or those named: path, format, size,\n"
    "                       records, oldest, newest, channels, computers\n"
    "      --since TIME     records created at or after TIME (ISO 8601, UTC unless an offset is given)\n"
    "      --until TIME     records created at or before TIME\n"
    "      --id [PROVIDER:]N[,...]\n"
    "                       records of these event ids (of this provider only, with PROVIDER:)\n"
    "      --provider NAME[,NAME...]\n"
    "                       records of these providers or sources (case-insensitive)\n"
    "      --log NAME[,NAME...]\n"
    "                       records of these channels (Security, Microsoft-Windows-Sysmon/Operational)\n"
    "      --where NAME=VALUE, --where NAME~REGEX\n"
    "                       records whose System field or data item NAME is VALUE (case-insensitive)\n"
    "                       or matches REGEX; every --where must hold\n"
    "      --grep REGEX     records with a value that REGEX matches\n"
    "      --xpath QUERY    records that the event query QUERY chooses (Event Viewer's XML filter,\n"
    "                       a <QueryList>, or a selector such as *[System[EventID=4624]])\n"
    "                       the options above add up; a record must pass each that is given\n"
    "      --level LEVEL[,LEVEL...]\n"
    "                       critical, error, warning, information, verbose,\n"
    "                       audit-success or audit-failure\n"
    "  -n N                 the last N of the records chosen, over all the logs\n"
    "  -r                   newest first: the whole run backwards, the last log first\n"
    "      --timeline       the records of all the logs in one order, by time (equal times in\n"
    "                       the logs' order, then the records')\n"
    "  -T DIR               where the timeline keeps the sorted runs it spills (default: TMPDIR,\n"
    "                       else /tmp)\n"
    "  -S SIZE              what the timeline holds in memory before it spills (default 256M)\n"
    "      --count FIELD[,FIELD...]\n"
    "                       instead of the records, how many were chosen of each set of values of\n"
    "                       these fields (EventID,Provider; Computer; a data item: LogonType),\n"
    "                       largest first\n"
    "      --tz ZONE        the text and CSV forms' times in UTC (default), local (as TZ says)\n"
    "                       or +hh:mm\n"
    "      --no-messages    do not look up message texts\n"
    "      --messages-from PATH\n"
    "                       messages from the installation of the Windows folder PATH (named as\n"
    "                       SystemRoot is, in a disk image too), for loose logs of another machine\n"
    "      --rendered       -o xml: each record with its RenderingInfo (message and names), as\n"
    "                       wevtutil's RenderedXml writes it\n"
    "      --recover        also the older records that reused chunks of .evtx logs still\n"
    "                       hold, each marked as recovered; and the records that a disk image\n"
    "                       or a file that is no log holds (deleted logs, free space, slack:\n"
    "                       pc.E01, pagefile.sys), and with a log named or none, the image\n"
    "                       SystemRoot leads through, each marked with where it came from\n"
    "  -j, --threads N      read on N threads (1: no thread of its own; default: one a core)\n"
    "      --csv-raw        CSV cells as they are: no ' before a cell that begins\n"
    "                       with =, +, -, @, a tab or a CR\n"
    "  -h, --help           show this help\n"
    "      --version        show the version\n"
    "\n"
    "Exit status: 0 when every log was read cleanly, 1 when a record was lost or a log\n"
    "could not be read, 2 for a usage error.\n";

namespace {

// Strict decimal: from_chars takes no sign, blank or prefix for an unsigned type and reports
// overflow, and the end check refuses trailing text, so "12a", "+5" and "" all fail.
bool number(const std::string &s, uint64_t &out)
{
	if (s.empty()) return false;
	auto r = std::from_chars(s.data(), s.data() + s.size(), out, 10);
	return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Appends the label of each name in a comma list to out, so a repeated --level adds to the earlier
// ones. Names match without regard to case, and several spellings share one label: "info" and
// "INFORMATION" both give "Information". On false, labels from before the bad item are already in
// out.
bool level_names(const std::string &s, std::vector<std::string> &out)
{
	static const struct {
		const char *name, *label;
	} known[] = {{"critical", "Critical"},        {"error", "Error"},
	             {"warning", "Warning"},          {"information", "Information"},
	             {"info", "Information"},         {"verbose", "Verbose"},
	             {"audit-success", "AuditSuccess"}, {"audit success", "AuditSuccess"},
	             {"auditsuccess", "AuditSuccess"},  {"audit-failure", "AuditFailure"},
	             {"audit failure", "AuditFailure"}, {"auditfailure", "AuditFailure"}};
	size_t start = 0;
	// The bound is <= so that a trailing comma still yields an empty last item: for "error," start
	// becomes 6, the size, the item is "" and the list is refused. An empty list fails in the same
	// way.
	while (start <= s.size()) {
		size_t comma = s.find(',', start);
		std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
		bool found = false;
		for (auto &k : known)
			if (platform::iequals(item, k.name)) {
				out.push_back(k.label);
				found = true;
			}
		if (!found) return false;
		if (comma == std::string::npos) break;
		start = comma + 1;
	}
	return true;
}

// The items of a comma list; false when one is empty.
bool items(const std::string &s, std::vector<std::string> &out)
{
	// Appends as it goes, so "a,,b" leaves "a" in out before the empty second item makes it false.
	// Callers must treat false as the end of parsing, not as an untouched list.
	size_t start = 0;
	for (;;) {
		size_t comma = s.find(',', start);
		std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
		if (item.empty()) return false;
		out.push_back(item);
		if (comma == std::string::npos) return true;
		start = comma + 1;
	}
}

// The options of lists, queries, the timeline, counts and zones: 1 when
// name is one of them (taken), -1 when it is one but its value is
// refused (error set), 0 when it is none of them.
int choice_option(const std::string &name, bool has_value, std::string &value,
                  const std::function<bool(const char *)> &needs, Options &opt, std::string &error)
{
	Choice &c = opt.choice;
	// Gives -1 so that a branch can set the reason and leave in one return. Where needs fails, it
	// has set the error itself and the branch returns a bare -1.
	auto refuse = [&](const std::string &why) {
		error = why;
		return -1;
	};
	if (name == "--timeline" || name == "--version") {
		if (has_value) return refuse("option " + name + " takes no value");
		(name == "--timeline" ? opt.timeline : opt.version) = true;
		return 1;
	}
	if (name == "--provider" || name == "--log") {
		if (!needs(name == "--log" ? "a log's name" : "a name")) return -1;
		// A reference into opt, so items adds to the names that earlier uses of the same option
		// left there.
		std::vector<std::string> &to = name == "--log" ? c.channels : c.providers;
		if (!items(value, to))
			return refuse("an empty name in " + name + " '" + value + "': names separated by commas");
		return 1;
	}
	if (name == "--id") {
		if (!needs("event ids")) return -1;
		// The items go to a local list first, because each still has to be taken apart into
		// provider and number before it can join c.ids.
		std::vector<std::string> list;
		if (!items(value, list)) return refuse("an empty item in --id '" + value + "'");
		for (const std::string &item : list) {
			// The last colon divides the item, so a provider's name may hold colons itself:
			// "A:B:7" gives provider "A:B" and id 7. Without a colon the provider stays "", which
			// stands for any. The provider covers its own item only: in "P:1,2" the 2 is for any
			// provider.
			size_t colon = item.rfind(':');
			Choice::Id id;
			std::string n = item;
			if (colon != std::string::npos) {
				id.provider = item.substr(0, colon);
				n = item.substr(colon + 1);
				if (id.provider.empty())
					return refuse("cannot read the event id '" + item + "': PROVIDER:N, with a provider's name");
			}
			uint64_t v;
			// number must come first: v is set only when it succeeds, and the range test reads v.
			if (!number(n, v) || v > 0xFFFF)
				return refuse("cannot read the event id '" + item + "': a number from 0 to 65535" +
				              (colon == std::string::npos ? "" : ", after the provider's name and a colon"));
			id.id = uint32_t(v);
			c.ids.push_back(id);
		}
		return 1;
	}
	if (name == "--where") {
		if (!needs("NAME=VALUE or NAME~REGEX")) return -1;
		// The first of the two signs decides the kind, and the later ones belong to the value:
		// "Name~a=b" is a regex "a=b", "Name=a~b" a plain value "a~b". A sign at position 0 leaves
		// no name and is refused, while an empty value, as in "Name=", is accepted.
		size_t op = value.find_first_of("=~");
		if (op == std::string::npos || op == 0)
			return refuse("cannot read --where '" + value + "': write NAME=VALUE or NAME~REGEX (EventID=4624, TargetUserName~^adm)");
		Choice::Where w;
		w.name = value.substr(0, op);
		w.regex = value[op] == '~';
		w.value = value.substr(op + 1);
		c.where.push_back(w);
		return 1;
	}
	if (name == "--grep") {
		if (!needs("a regular expression")) return -1;
		// The pattern is kept as text and not compiled here, so a malformed one is not refused at
		// this point.
		c.grep.push_back(value);
		return 1;
	}
	if (name == "--xpath") {
		if (!needs("a query")) return -1;
		// Tests whether the optional is set, not whether its text is empty, so a second --xpath is
		// refused even after an empty first one.
		if (c.xpath) return refuse("--xpath is given twice: a <QueryList> holds several queries");
		c.xpath = value;
		return 1;
	}
	if (name == "--count") {
		if (!needs("fields")) return -1;
		if (!items(value, opt.count))
			return refuse("an empty field in --count '" + value + "': names separated by commas (EventID,Provider)");
		return 1;
	}
	if (name == "-T") {
		if (!needs("a folder")) return -1;
		// needs accepts an empty value when it was attached or passed as an empty argument, so
		// emptiness has to be tested apart.
		if (value.empty()) return refuse("option -T needs a folder");
		opt.temp_dir = value;
		return 1;
	}
	if (name == "-S") {
		if (!needs("a size")) return -1;
		// As sort(1) takes it: bytes, or K, M or G of them.
		uint64_t n = 0, unit = 1;
		// A copy loses its unit letter, so that the error text can still quote the value as typed.
		std::string digits = value;
		if (!digits.empty()) {
			const char u = char(std::toupper(static_cast<unsigned char>(digits.back())));
			if (u == 'K' || u == 'M' || u == 'G') {
				unit = u == 'K' ? 1u << 10 : u == 'M' ? 1u << 20 : 1u << 30;
				digits.pop_back();
			}
		}
		// Dividing the limit by the unit keeps the later product from overflowing: n * unit stays
		// at or below 2^44 bytes. For "256M" the unit is 2^20, n may go up to 2^24, and the result
		// is 268435456. A lone "M" leaves no digits and fails in number.
		if (!number(digits, n) || n == 0 || n > (uint64_t(1) << 44) / unit)
			return refuse("cannot read the size '" + value + "': a number of bytes, or of K, M or G (256M)");
		opt.timeline_memory = n * unit;
		return 1;
	}
	if (name == "--tz") {
		if (!needs("a zone: local, UTC or +hh:mm")) return -1;
		if (!parse_zone(value, opt.zone))
			return refuse("cannot read the zone '" + value + "': local, UTC, or an offset such as +02:00 or -05:30");
		return 1;
	}
	// Zero sends parse_options on to its own options, and from there to the unknown-option error.
	return 0;
}

} // namespace

// Leaves z as it was when it answers false, since the fields are written only after every check
// has passed.
bool parse_zone(const std::string &s, Zone &z)
{
	if (platform::iequals(s, "utc") || s == "Z" || s == "z") {
		// A whole new Zone, so an offset from an earlier --tz does not linger.
		z = Zone();
		return true;
	}
	if (platform::iequals(s, "local")) {
		z.kind = Zone::local;
		return true;
	}
	// +hh:mm, +hhmm or +hh, up to 14 hours either way as real zones go.
	if (s.size() < 3 || (s[0] != '+' && s[0] != '-')) return false;
	// Reads two digits at a position and checks the length first, so callers may pass a position
	// at or past the end and get false.
	auto two = [&](size_t at, unsigned &v) {
		if (at + 2 > s.size() || !std::isdigit(static_cast<unsigned char>(s[at])) ||
		    !std::isdigit(static_cast<unsigned char>(s[at + 1])))
			return false;
		v = unsigned(s[at] - '0') * 10 + unsigned(s[at + 1] - '0');
		return true;
	};
	unsigned h, m = 0;
	if (!two(1, h)) return false;
	// Position 3 is just past the sign and the hours. What follows must be exactly two digits,
	// with or without a colon before them: "+0530" and "+05:30" pass, "+05:3" and "+05:300" do
	// not.
	size_t i = 3;
	if (i < s.size() && s[i] == ':') i++;
	if (i < s.size() && (!two(i, m) || i + 2 != s.size())) return false;
	// Catches a colon with nothing after it: "+02:" has i at 4, the end, but is longer than the
	// three characters of "+02".
	if (i == s.size() && s.size() != 3) return false;
	// The hour 14 is allowed only with no minutes, so +14:00 passes and +14:01 does not.
	if (h > 14 || m > 59 || (h == 14 && m)) return false;
	z.kind = Zone::fixed;
	// The sign covers hours and minutes together: "-05:30" gives -330, not -270.
	z.offset_minutes = (s[0] == '-' ? -1 : 1) * int(h * 60 + m);
	return true;
}

// Reads from left to right with i as the position of the next unread character. Each optional part
// moves i on, and anything still unread at the end makes the whole time invalid.
std::optional<uint64_t> parse_time(const std::string &s)
{
	// Reads exactly n digits at a position, or fails when the string ends too soon. That length
	// check is what lets the later steps ask for digits without testing the size first.
	auto digits = [&](size_t at, size_t n, unsigned &v) {
		if (at + n > s.size()) return false;
		v = 0;
		for (size_t i = at; i < at + n; i++) {
			if (s[i] < '0' || s[i] > '9') return false;
			v = v * 10 + unsigned(s[i] - '0');
		}
		return true;
	};
	// The time parts start at zero, so a date alone means the midnight that begins that day.
	unsigned y, mo, d, h = 0, mi = 0, sec = 0;
	if (!digits(0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
	    !digits(8, 2, d) || mo < 1 || mo > 12 || d < 1)
		return std::nullopt;
	// A day past the month's end is no day: 2020-02-30 is not March 1.
	static const unsigned month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
	// The month was checked above, so the index is in range. The bool adds one day to February in
	// leap years: 29 passes in 2000 and 2016, not in 1900.
	if (d > month_days[mo - 1] + (mo == 2 && leap)) return std::nullopt;
	size_t i = 10;
	uint64_t frac = 0;
	if (i < s.size() && (s[i] == 'T' || s[i] == 't' || s[i] == ' ')) {
		if (!digits(i + 1, 2, h) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, mi))
			return std::nullopt;
		i += 6;
		if (i < s.size() && s[i] == ':') {
			if (!digits(i + 1, 2, sec)) return std::nullopt;
			i += 3;
			if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
				// The fraction is kept in units of 100 ns, which is seven digits. Shorter ones are
				// filled with zeros (".5" becomes 5000000) and digits past the seventh are read
				// but dropped, without rounding. n counts all the digits, so a point with none
				// after it is refused.
				size_t n = 0;
				for (i++; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++, n++)
					if (n < 7) frac = frac * 10 + unsigned(s[i] - '0');
				if (!n) return std::nullopt;
				for (; n < 7; n++) frac *= 10;
			}
		}
		// Second 60 is let through and simply carries in the sum below: 23:59:60 comes out as
		// 00:00:00 of the next day.
		if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
	}
	int64_t offset = 0;
	if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
		i++;
	} else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
		unsigned oh, om = 0;
		int sign = s[i] == '-' ? -1 : 1;
		if (!digits(i + 1, 2, oh)) return std::nullopt;
		i += 3;
		bool colon = i < s.size() && s[i] == ':';
		if (colon) i++;
		// Minutes are required after a colon and otherwise read only if characters remain, so
		// "+02", "+0200" and "+02:00" are equal while "+02:" fails.
		if (colon || i < s.size()) {
			if (!digits(i, 2, om)) return std::nullopt;
			i += 2;
		}
		// As RFC 3339 writes an offset: hours to 23, minutes to 59.
		if (oh > 23 || om > 59) return std::nullopt;
		offset = sign * int64_t(oh * 3600 + om * 60);
	}
	if (i != s.size()) return std::nullopt;
	// The offset is subtracted because the written time is ahead of UTC by that much:
	// 20:12:51+02:00 becomes 18:12:51 UTC.
	int64_t secs = platform::days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
	// A FILETIME counts 100 ns steps from 1601, and 11644473600 is the number of seconds from
	// there to 1970. A time before 1601 comes out negative and is refused, as the result is
	// unsigned.
	int64_t ft = (secs + 11644473600LL) * 10000000 + int64_t(frac);
	if (ft < 0) return std::nullopt;
	return uint64_t(ft);
}

// Stops at the first error, so on false opt holds whatever was taken up to then. Options that hold
// one value keep the last one given, except --xpath; list options add up.
bool parse_options(int argc, char **argv, Options &opt, std::string &error)
{
	// Short flags run together (-rl, -rn5) are taken one by one.
	std::vector<std::string> args;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if (a == "--") {
			// The "--" itself is copied too, because the second loop needs it to know where the
			// options end. What follows is copied whole, so a file named "-rl" is not split.
			for (; i < argc; i++) args.push_back(argv[i]);
			break;
		}
		// Only l and r are peeled off, as they take no value: "-rn5" becomes "-r" and "-n5". Long
		// options are passed over because their second character is '-'.
		while (a.size() > 2 && a[0] == '-' && (a[1] == 'l' || a[1] == 'r')) {
			args.push_back(a.substr(0, 2));
			a = "-" + a.substr(2);
		}
		args.push_back(a);
	}
	// From here argc and i count over args as if a program name still stood before it, hence the i
	// - 1 in each access.
	argc = int(args.size()) + 1;
	bool operands_only = false;
	for (int i = 1; i < argc; i++) {
		std::string a = args[size_t(i) - 1];
		// A lone "-" and an empty argument are too short to be options and count as operands.
		if (operands_only || a.size() < 2 || a[0] != '-') {
			opt.logs.push_back(a);
			continue;
		}
		if (a == "--") {
			operands_only = true;
			continue;
		}
		std::string name, value;
		bool has_value = false;
		if (a[1] == '-') {
			// Only the first '=' divides, so "--where=EventID=4624" gives the value
			// "EventID=4624". A short option takes the rest of its argument as it stands: "-n5"
			// gives "5".
			size_t eq = a.find('=');
			name = a.substr(0, eq);
			if (eq != std::string::npos) {
				value = a.substr(eq + 1);
				has_value = true;
			}
		} else {
			name = a.substr(0, 2);
			if (a.size() > 2) {
				value = a.substr(2);
				has_value = true;
			}
		}
		// Holds i by reference: taking the next argument moves the loop past it, so it is not read
		// again as an option. It takes that argument even when it begins with '-'. Call it at most
		// once for each option, or a second argument is consumed.
		auto needs = [&](const char *what) {
			if (has_value) return true;
			if (i + 1 >= argc) {
				error = "option " + name + " needs " + what;
				return false;
			}
			value = args[size_t(++i) - 1];
			return true;
		};
		if (int mine = choice_option(name, has_value, value, needs, opt, error)) {
			if (mine < 0) return false;
		} else if (name == "-h" || name == "--help") {
			opt.help = true;
		} else if (name == "-o" || name == "--output") {
			if (!needs("a form: text, jsonl, xml or csv")) return false;
			if (value == "text") opt.form = Form::text;
			else if (value == "jsonl" || value == "json") opt.form = Form::jsonl;
			else if (value == "xml") opt.form = Form::xml;
			else if (value == "csv") opt.form = Form::csv;
			else {
				error = "unknown output form '" + value + "': text, jsonl, xml or csv";
				return false;
			}
		} else if (name == "-l" || name == "--list" || name == "-r" || name == "--no-messages" ||
		           name == "--recover" || name == "--csv-raw" || name == "--rendered") {
			// Only a long option written with '=' can get here with a value, since the splitting
			// above leaves nothing attached to -l or -r.
			if (has_value) {
				error = "option " + name + " takes no value";
				return false;
			}
			if (name == "-l" || name == "--list") opt.list = true;
			if (name == "-r") opt.reverse = true;
			if (name == "--no-messages") opt.messages = false;
			if (name == "--recover") opt.recover = true;
			if (name == "--csv-raw") opt.csv_raw = true;
			if (name == "--rendered") opt.rendered = true;
		} else if (name == "--messages-from") {
			if (!needs("a Windows folder")) return false;
			if (value.empty()) {
				error = "option --messages-from needs a Windows folder";
				return false;
			}
			opt.messages_from = value;
		} else if (name == "--since" || name == "--until") {
			if (!needs("a time")) return false;
			// An optional, since 0 is a valid FILETIME (the start of 1601) and could not mark a
			// failure.
			auto t = parse_time(value);
			if (!t) {
				error = "cannot read the time '" + value +
				        "': write it as 2016-07-08, 2016-07-08T18:12:51 or 2016-07-08T20:12:51+02:00";
				return false;
			}
			(name == "--since" ? opt.since : opt.until) = *t;
		} else if (name == "--level") {
			if (!needs("a level")) return false;
			if (!level_names(value, opt.levels)) {
				error = "unknown level '" + value +
				        "': critical, error, warning, information, verbose, audit-success or audit-failure";
				return false;
			}
		} else if (name == "-n") {
			uint64_t n;
			if (!needs("a number")) return false;
			// Zero is accepted here, unlike for -j, and is stored as a set value, distinct from no
			// -n at all.
			if (!number(value, n)) {
				error = "cannot read the number '" + value + "'";
				return false;
			}
			opt.last = n;
		} else if (name == "-j" || name == "--threads") {
			uint64_t n;
			if (!needs("a number of threads")) return false;
			if (!number(value, n) || n < 1 || n > 1024) {
				error = "cannot read the number of threads '" + value + "': a number from 1 to 1024";
				return false;
			}
			opt.threads = unsigned(n);
		} else {
			error = "unknown option " + name;
			return false;
		}
	}
	// Tested after the loop so that "--rendered -o xml" and "-o xml --rendered" are treated alike.
	if (opt.rendered && opt.form != Form::xml) {
		error = "--rendered is for -o xml (-o jsonl writes RenderingInfo of itself)";
		return false;
	}
	// Both options ask for message texts, which --no-messages turns off. When both are given with
	// it, the error names --rendered.
	if (!opt.messages && (opt.rendered || !opt.messages_from.empty())) {
		error = std::string(opt.rendered ? "--rendered" : "--messages-from") + " and --no-messages: choose one";
		return false;
	}
	// --recover alone reads the image that SystemRoot leads through.
	if (!opt.help && !opt.version && !opt.list && !opt.recover && opt.logs.empty()) {
		// Reached only when nothing else gives the run a task: help, version and a listing need no
		// operand.
		error = "no log named: give a log's name (System, Microsoft-Windows-Sysmon/Operational) or a file";
		return false;
	}
	return true;
}

} // namespace evtcat
