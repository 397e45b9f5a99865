// evtcat: every record of event logs, every field, as text, JSON Lines,
// XML or CSV, chosen by time, id, provider, level, values and queries.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "filter.h"
#include "folders.h"
#include "formats/common/ahead.h"
#include "formats/common/text.h"
#include "host.h"
#include "listing.h"
#include "logs.h"
#include "options.h"
#include "output.h"
#include "pipeline.h"
#include "salvage.h"
#include "times.h"
#include "walk.h"

using namespace evtcat;

namespace {

void error_line(const std::string &s)
{
	say("evtcat: " + s);
}

// Whether what went to f reached the system; the reason said when not.
bool written(std::FILE *f)
{
	if (std::fflush(f) == 0 && !std::ferror(f)) return true;
	error_line(std::string("cannot write output: ") + std::strerror(errno));
	return false;
}

int run_evtcat(int argc, char **argv)
{
	set_error_terminal(terminal(2));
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
	if (opt.version) {
		std::fputs("evtcat " EVTCAT_VERSION "\n", stdout);
		return written(stdout) ? 0 : 1;
	}
	// Built (timeline.h, count.h, times.h) and waiting for the record
	// pipeline to hand them its records.
	if (opt.timeline || !opt.count.empty() || opt.zone.kind != Zone::utc) {
		error_line(std::string(opt.timeline ? "--timeline" : !opt.count.empty() ? "--count" : "--tz") +
		           " is not in this build's record loop yet");
		return 2;
	}
	// A query or a pattern refused is a usage error, before any output.
	std::unique_ptr<Filter> filter = Filter::make(opt, now_filetime(), error);
	if (!filter) {
		error_line(error);
		return 2;
	}
	// --recover's images and raw files, taken out of the operands to be
	// read after the logs, whose records are then no copy's.
	Salvage salvage;
	if (!salvage.plan(opt, error)) {
		error_line(error);
		return 2;
	}
	binary_output();
	Output out(stdout, terminal(1));
	int status = 0;
	if (opt.list && opt.logs.empty()) {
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
	const unsigned threads = opt.threads ? *opt.threads : platform::Ahead::cores();
	// Each log an operand names: a folder stands for every log below it.
	auto each_log = [&](const auto &visit) {
		for (const std::string &operand : opt.logs) {
			if (out.failed()) return;
			if (!is_folder(operand)) {
				visit(operand);
				continue;
			}
			std::vector<std::string> errors;
			std::vector<std::string> files = logs_in_folder(operand, errors);
			if (!errors.empty() || files.empty()) {
				out.flush();
				for (const std::string &e : errors) error_line(e);
				if (files.empty())
					error_line("no log in the folder " + operand +
					           " (no file below it begins as an .evtx or .Evt log does)");
				status = 1;
			}
			for (const std::string &file : files) {
				if (out.failed()) return;
				visit(file);
			}
		}
	};
	// A log that memory does not suffice for is said, what it took let
	// go, and the run goes on with the next.
	auto guarded = [&](const std::string &operand, const auto &read) {
		Found found;
		try {
			if (!find_log(operand, found, threads, error)) {
				out.flush();
				error_line(error);
				status = 1;
				return;
			}
			// The name as every form shows it: UTF-8, as the JSON's.
			found.name = platform::valid_utf8(found.name);
			read(found);
		} catch (const std::bad_alloc &) {
			const std::string name = found.name.empty() ? operand : found.name;
			found = Found();
			out.drop_partial();
			out.flush();
			error_line(name + ": not enough memory to read the log");
			status = 1;
		}
	};
	if (opt.list) {
		each_log([&](const std::string &operand) {
			guarded(operand, [&](Found &found) {
				list_log(out.buffer(), found.name, *found.log, out.tty());
				out.maybe_flush();
			});
		});
	} else {
		auto finisher = std::make_unique<Finisher>();
		if (opt.form == Form::csv && (!opt.logs.empty() || salvage.planned())) {
			out.buffer() += opt.recover ? csv_header_recovered : csv_header;
			out.maybe_flush();
		}
		each_log([&](const std::string &operand) {
			guarded(operand, [&](Found &found) {
				// A small log is read sooner than threads start, unless
				// they are asked for.
				const unsigned walkers = opt.threads ? threads : index_threads(found.log->size(), threads);
				try {
					if (!walk(opt, *filter, found, out, *finisher, walkers)) status = 1;
					salvage.live(*found.log);
				} catch (const std::bad_alloc &) {
					// Its messages' room let go with the log's.
					finisher.reset();
					finisher = std::make_unique<Finisher>();
					throw;
				}
			});
		});
		if (!salvage.show(opt, *filter, out, *finisher, threads)) status = 1;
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
