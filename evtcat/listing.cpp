// A log's line for -l.
#include "listing.h"

#include <cstring>
#include <unordered_set>
#include <vector>

#include "fields.h"
#include "formats/common/terminal.h"
#include "formats/common/text.h"
#include "named.h"
#include "output.h"

namespace evtcat {

namespace {

constexpr size_t shown_most = 20;

struct Distinct {
	std::vector<std::string> first; // the first shown_most, in order
	std::unordered_set<std::string> seen;
	void add(const std::string &s)
	{
		if (s.empty() || !seen.insert(s).second) return;
		if (first.size() < shown_most) first.push_back(s);
	}
	void append(std::string &out, unsigned column) const
	{
		for (size_t i = 0; i < first.size(); i++) {
			if (i) out += ',';
			append_terminal(out, platform::valid_utf8(first[i]), column);
		}
		if (seen.size() > first.size()) out += " and " + std::to_string(seen.size() - first.size()) + " more";
	}
};

} // namespace

void list_log(std::string &out, const std::string &shown, Log &log, unsigned tty)
{
	// A name's own tab or line end would shift the columns or pass for
	// another log's line: escaped, as in every line of the listing.
	const unsigned column = tty | platform::single_line | platform::single_field;
	platform::evtx::Tree tree;
	Fields f;
	Distinct channels, computers;
	uint64_t oldest = UINT64_MAX, newest = 0;
	for (size_t i = 0; i < log.records(); i++) {
		if (!log.own().tree(i, tree)) continue;
		read_fields(tree, f);
		if (f.time) {
			oldest = std::min(oldest, f.time);
			newest = std::max(newest, f.time);
		}
		channels.add(channel_of(tree));
		computers.add(f.computer);
	}
	const bool evt = std::strcmp(log.format(), "Evt") == 0;
	append_terminal(out, platform::valid_utf8(shown), column);
	out += '\t';
	out += log.format();
	out += '\t' + std::to_string(log.size()) + '\t' + std::to_string(log.records()) + '\t';
	if (newest) append_iso_time(out, oldest, evt);
	out += '\t';
	if (newest) append_iso_time(out, newest, evt);
	out += '\t';
	channels.append(out, column);
	out += '\t';
	computers.append(out, column);
	out += '\n';
}

} // namespace evtcat
