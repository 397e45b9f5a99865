// evtcat's command line.
#ifndef EVTCAT_OPTIONS_H
#define EVTCAT_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace evtcat {

enum class Form { text, jsonl, xml, csv };

struct Options {
	Form form = Form::text;
	bool list = false;
	bool reverse = false;
	bool messages = true;
	bool help = false;
	bool csv_raw = false;                 // CSV cells as they are, formula-like ones too
	std::optional<uint64_t> since, until; // FILETIMEs
	std::vector<uint32_t> ids;
	std::string provider;
	std::vector<std::string> levels;      // labels as level_label gives them
	std::optional<uint64_t> last;         // -n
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

extern const char usage_text[];

} // namespace evtcat

#endif
