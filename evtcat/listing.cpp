// A log's line for -l.
#include "listing.h"

#include <cstring>
#include <unordered_set>
#include <vector>

#include "fields.h"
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
	void append(std::string &out, int tty) const
	{
		for (size_t i = 0; i < first.size(); i++) {
			if (i) out += ',';
			// A name's own tab or line end would shift the columns.
			std::string plain;
			for (char c : first[i]) plain += c == '\t' || c == '\n' || c == '\r' ? ' ' : c;
			append_terminal(out, plain, tty);
		}
		if (seen.size() > first.size()) out += " and " + std::to_string(seen.size() - first.size()) + " more";
	}
};

} // namespace

void list_log(std::string &out, const std::string &shown, Log &log, int tty)
{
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
	std::string plain;
	for (char c : shown) plain += c == '\t' || c == '\n' || c == '\r' ? ' ' : c;
	append_terminal(out, plain, tty);
	out += '\t';
	out += log.format();
	out += '\t' + std::to_string(log.size()) + '\t' + std::to_string(log.records()) + '\t';
	if (newest) append_iso_time(out, oldest, evt);
	out += '\t';
	if (newest) append_iso_time(out, newest, evt);
	out += '\t';
	channels.append(out, tty);
	out += '\t';
	computers.append(out, tty);
	out += '\n';
}

} // namespace evtcat
