// evtcat's command line.
#ifndef EVTCAT_OPTIONS_H
#define EVTCAT_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace evtcat {

enum class Form { text, jsonl, xml, csv };

// The record filters of lists and queries (--provider, --id, --log,
// --where, --grep, --xpath): each option may repeat, and its items add up.
struct Choice {
	struct Id {
		std::string provider; // "" any
		uint32_t id;
	};
	struct Where {
		std::string name;
		bool regex = false; // NAME~REGEX, else NAME=VALUE
		std::string value;
	};
	std::vector<std::string> providers;
	std::vector<Id> ids;
	std::vector<std::string> channels; // --log
	std::vector<Where> where;          // all must hold
	std::vector<std::string> grep;     // each must match a value
	std::optional<std::string> xpath;
};

// The time zone the forms write times in: UTC, the local one (TZ), or a
// fixed offset.
struct Zone {
	enum Kind { utc, local, fixed } kind = utc;
	int offset_minutes = 0; // fixed
};

struct Options {
	Form form = Form::text;
	bool list = false;
	bool reverse = false;
	bool messages = true;
	bool recover = false; // also the copies recovered from reused chunks, marked
	bool help = false;
	bool csv_raw = false;                 // CSV cells as they are, formula-like ones too
	std::optional<uint64_t> since, until; // FILETIMEs
	std::vector<std::string> levels;      // labels as level_label gives them
	Choice choice;
	std::vector<std::string> count;       // --count FIELDS
	bool timeline = false;
	std::string temp_dir;                 // -T: where the timeline spills
	uint64_t timeline_memory = uint64_t(256) << 20; // -S: what it holds before it spills
	Zone zone;
	bool version = false;
	std::optional<uint64_t> last;         // -n
	std::optional<unsigned> threads;      // -j: 1 starts none; else one a core
	std::vector<std::string> logs;
};

// The options and operands of argv; false with a one-line reason in
// error on a usage error.
bool parse_options(int argc, char **argv, Options &opt, std::string &error);

// An ISO 8601 time (YYYY-MM-DD, then optionally THH:MM[:SS[.fraction]]
// and Z or an offset ±HH[:MM]; UTC when none is given) as a FILETIME;
// nothing for a day the month does not have, an hour past 23, a minute
// past 59, a second past 60 (a leap second) or an offset past ±23:59.
std::optional<uint64_t> parse_time(const std::string &s);

// --tz's zone: local, UTC or an offset; false when it is none.
bool parse_zone(const std::string &s, Zone &z);

extern const char usage_text[];

} // namespace evtcat

#endif
