// evtcat: every record of event logs, every field, as text, JSON Lines,
// XML or CSV, chosen by time, id, provider and level.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "fields.h"
#include "formats/evtx/json.h"
#include "formats/evtx/xml.h"
#include "formats/common/terminal.h"
#include "formats/common/text.h"
#include "host.h"
#include "logs.h"
#include "messages.h"
#include "options.h"
#include "output.h"

using namespace evtcat;

namespace {

bool chosen(const Options &opt, const Fields &f)
{
	if (opt.since && f.time < *opt.since) return false;
	if (opt.until && f.time > *opt.until) return false;
	if (!opt.ids.empty() && std::find(opt.ids.begin(), opt.ids.end(), f.event_id) == opt.ids.end())
		return false;
	if (!opt.provider.empty() && !platform::iequals(opt.provider, f.provider) &&
	    !platform::iequals(opt.provider, f.source))
		return false;
	if (!opt.levels.empty() &&
	    std::find(opt.levels.begin(), opt.levels.end(), level_label(f)) == opt.levels.end())
		return false;
	return true;
}

// The message's line ends as "\n", without the last.
std::string normal_lines(const std::string &text)
{
	size_t end = text.size();
	while (end && (text[end - 1] == '\n' || text[end - 1] == '\r')) end--;
	std::string out;
	out.reserve(end);
	for (size_t i = 0; i < end;) {
		size_t cr = text.find("\r\n", i);
		if (cr == std::string::npos || cr >= end) cr = end;
		out.append(text, i, cr - i);
		i = cr + 1; // the LF stays
	}
	return out;
}

// How error lines go out: each on one line whatever the names in it
// hold, and where standard error is a terminal escaped as recwalk
// escapes a text.
unsigned error_mode = platform::single_line;

void say(const std::string &line)
{
	std::string out;
	platform::append_shown(out, line, error_mode);
	out += '\n';
	std::fwrite(out.data(), 1, out.size(), stderr);
}

void error_line(const std::string &s)
{
	say("evtcat: " + s);
}

// recwalk's report of numbers that no readable record carries.
void report_run(const std::string &log, uint64_t low, uint64_t high)
{
	if (low == high)
		say("Error:  cannot read record " + std::to_string(low) + " of " + log + " Event Log.");
	else
		say("Error:  cannot read records " + std::to_string(low) + " to " + std::to_string(high) + " of " +
		    log + " Event Log.");
}

// The damage line after a log's records.
void report_damage(const std::string &log)
{
	say("Error:  " + log + " Event Log is damaged; records may be missing.");
}

// Whether what went to f reached the system; the reason said when not.
bool written(std::FILE *f)
{
	if (std::fflush(f) == 0 && !std::ferror(f)) return true;
	error_line(std::string("cannot write output: ") + std::strerror(errno));
	return false;
}

// The insertion strings, separated by blanks: what stands for a message
// where there is none.
void join_strings(const Fields &f, std::string &out)
{
	for (const std::string &s : f.strings) {
		if (!out.empty()) out += ' ';
		out += s;
	}
}

struct Run {
	const Options &opt;
	Output &out;
	Messages messages;
	platform::evtx::Tree tree;
	Fields fields;
	std::string message, text, guid;
	platform::evtx::JsonScratch json;
};

// One record: false when it cannot be read.
bool show(Run &run, Found &found, size_t place)
{
	Log &log = *found.log;
	const Form form = run.opt.form;
	const Options &opt = run.opt;
	const bool filtered = opt.since || opt.until || !opt.ids.empty() || !opt.provider.empty() || !opt.levels.empty();
	// The text forms need the fields alone, read the quick way; the
	// document forms the record written out, and its fields when
	// something asks.
	std::string &o = run.out.buffer();
	const size_t mark = o.size();
	// JSON Lines written straight from the record, unless the log's name
	// for messages is to come from the tree's Channel; the XML view always.
	const bool direct = form == Form::xml ||
	                    (form == Form::jsonl && !(opt.messages && found.messages && found.key.empty()));
	if (form == Form::text || form == Form::csv) {
		if (!log.fields_at(place, run.fields, run.tree)) return false;
	} else if (form == Form::xml) {
		if (!log.xml_at(place, o, run.tree) || (filtered && !log.fields_at(place, run.fields, run.tree))) {
			o.resize(mark);
			return false;
		}
	} else if (direct) {
		const bool fields = filtered || opt.messages;
		o += '{';
		if (!log.json_at(place, o, fields ? &run.guid : nullptr, run.tree) ||
		    (fields && !log.fields_at(place, run.fields, run.tree))) {
			o.resize(mark);
			return false;
		}
		if (fields && run.fields.guid.empty()) run.fields.guid = run.guid;
	} else {
		if (!log.tree_at(place, run.tree)) return false;
		// The fields the quick way too (cheaper than from the tree), the
		// GUID from the tree.
		if (filtered || (opt.messages && form == Form::jsonl)) {
			if (!log.fields_at(place, run.fields, run.tree)) return false;
			if (run.fields.guid.empty()) run.fields.guid = provider_guid(run.tree);
		}
	}
	Fields &f = run.fields;
	if (filtered && !chosen(run.opt, f)) {
		o.resize(mark);
		return true;
	}
	const bool evt = std::strcmp(log.format(), "Evt") == 0;
	run.message.clear();
	bool has_message = false;
	if (run.opt.messages && found.messages && form != Form::xml) {
		// The key of the record's log: the one it was found by, else
		// (a channel, a loose file) the log the record names.
		std::string key = found.key;
		bool have_tree = form == Form::jsonl;
		if (key.empty() && !have_tree && log.tree_at(place, run.tree)) have_tree = true;
		if (key.empty() && have_tree) {
			uint32_t ev = run.tree.child(0, "Event"), sys = ev ? run.tree.child(ev, "System") : 0;
			uint32_t ch = sys ? run.tree.child(sys, "Channel") : 0;
			if (ch) {
				for (uint32_t c = run.tree.node(ch).first; c; c = run.tree.node(c).next)
					run.tree.append_text(c, key);
			}
		}
		if (!key.empty() && run.messages.format(key, f, run.text)) {
			run.message = normal_lines(run.text);
			has_message = true;
		} else if (form == Form::text || form == Form::csv) {
			join_strings(f, run.message);
			if (!key.empty()) run.messages.expand_parameters(key, f, run.message);
		}
		// Codes left that the publisher's parameter file may hold: its
		// GUID is in the tree only.
		if (f.guid.empty() && run.message.find("%%") != std::string::npos && !key.empty() &&
		    (form == Form::text || form == Form::csv) && std::strcmp(log.format(), "evtx") == 0 &&
		    log.tree_at(place, run.tree)) {
			f.guid = provider_guid(run.tree);
			if (!f.guid.empty()) run.messages.expand_parameters(key, f, run.message);
		}
	} else if (form == Form::text || form == Form::csv) {
		join_strings(f, run.message);
	}
	switch (form) {
	case Form::text: text_line(o, found.name, f, evt, run.message, run.out.tty()); break;
	case Form::csv: csv_row(o, found.name, f, evt, run.message, run.out.tty(), opt.csv_raw); break;
	case Form::jsonl:
		if (!direct) {
			o += '{';
			platform::evtx::append_json_members(run.tree, o, run.json);
		}
		o += ",\"Log\":";
		platform::evtx::append_json_string(o, found.name);
		if (has_message) {
			o += ",\"Message\":";
			platform::evtx::append_json_string(o, run.message);
		}
		o += "}\n";
		break;
	case Form::xml:
		o += '\n';
		break;
	}
	run.out.maybe_flush();
	return true;
}

// Every chosen record of one log; false when records were lost.
bool walk(Run &run, Found &found)
{
	Log &log = *found.log;
	const size_t n = log.records();
	std::vector<uint64_t> unreadable;
	std::vector<size_t> order;
	const Options &opt = run.opt;
	auto visit = [&](size_t place) {
		if (!show(run, found, place)) unreadable.push_back(log.number_at(place));
	};
	if (opt.last) {
		// The last N chosen: looked for from the newest down.
		for (size_t p = n; p > 0 && order.size() < *opt.last; p--) {
			if (!log.fields_at(p - 1, run.fields, run.tree)) {
				unreadable.push_back(log.number_at(p - 1));
				continue;
			}
			if (chosen(opt, run.fields)) order.push_back(p - 1);
		}
		if (!opt.reverse) std::reverse(order.begin(), order.end());
		for (size_t p : order) visit(p);
	} else if (opt.reverse) {
		for (size_t p = n; p > 0; p--) visit(p - 1);
	} else {
		for (size_t p = 0; p < n; p++) visit(p);
	}
	if (!run.out.flush()) return true;
	// Numbers between the lowest and the highest that no record carries,
	// and records that could not be read, in runs: each gap is one run
	// however many numbers it spans.
	std::vector<std::pair<uint64_t, uint64_t>> lost;
	for (uint64_t u : unreadable) lost.emplace_back(u, u);
	for (size_t p = 1; p < n; p++) {
		uint64_t a = log.number_at(p - 1), b = log.number_at(p);
		if (b > a + 1) lost.emplace_back(a + 1, b - 1);
	}
	std::sort(lost.begin(), lost.end());
	for (size_t i = 0; i < lost.size();) {
		uint64_t low = lost[i].first, high = lost[i].second;
		size_t j = i + 1;
		for (; j < lost.size() && lost[j].first <= high + 1; j++) high = std::max(high, lost[j].second);
		report_run(found.name, low, high);
		i = j;
	}
	if (log.damaged() || !lost.empty()) {
		report_damage(found.name);
		return false;
	}
	return true;
}

int run_evtcat(int argc, char **argv)
{
	error_mode |= terminal(2);
	Options opt;
	std::string error;
	if (!parse_options(argc, argv, opt, error)) {
		error_line(error);
		say("Try 'evtcat --help'.");
		return 2;
	}
	if (opt.help) {
		std::fputs(usage_text, stdout);
		return written(stdout) ? 0 : 1;
	}
	binary_output();
	Output out(stdout, terminal(1));
	int status = 0;
	if (opt.list) {
		std::vector<std::string> errors;
		try {
			if (!list_logs(out.buffer(), errors, out.tty())) status = 1;
		} catch (const std::bad_alloc &) {
			errors.push_back("cannot list the logs: not enough memory");
		}
		out.flush();
		for (const std::string &e : errors) error_line(e);
		if (!errors.empty()) status = 1;
	}
	// A record's room, made anew after a log that memory did not suffice
	// for, so that what it took is let go before the next.
	auto fresh_run = [&] { return std::unique_ptr<Run>(new Run{opt, out, {}, {}, {}, {}, {}, {}, {}}); };
	std::unique_ptr<Run> run = fresh_run();
	if (opt.form == Form::csv && !opt.logs.empty()) {
		out.buffer() += csv_header;
		out.maybe_flush();
	}
	for (const std::string &operand : opt.logs) {
		if (out.failed()) break;
		Found found;
		try {
			if (!find_log(operand, found, error)) {
				out.flush();
				error_line(error);
				status = 1;
				continue;
			}
			// The name as every form shows it: UTF-8, as the JSON's.
			found.name = platform::valid_utf8(found.name);
			if (!walk(*run, found)) status = 1;
		} catch (const std::bad_alloc &) {
			// The log is one the memory does not suffice for: said, and the
			// run goes on with the next.
			const std::string name = found.name.empty() ? operand : found.name;
			found = Found();
			run.reset();
			out.drop_partial();
			out.flush();
			error_line(name + ": not enough memory to read the log");
			status = 1;
			run = fresh_run();
		}
	}
	if (!out.flush()) {
		error_line(std::string("cannot write output: ") + std::strerror(out.error()));
		status = 1;
	}
	// A failed error line is a failure as well, though it cannot be said.
	if (std::fflush(stderr) != 0 || std::ferror(stderr)) status = status ? status : 1;
	return status;
}

} // namespace

int main(int argc, char **argv)
{
	// What no log's reading catches (the room to begin with) ends the run
	// with a word, not an abort.
	try {
		return run_evtcat(argc, argv);
	} catch (const std::bad_alloc &) {
		std::fputs("evtcat: not enough memory\n", stderr);
		return 1;
	}
}
