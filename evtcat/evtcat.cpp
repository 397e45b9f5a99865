// evtcat: every record of event logs, every field, as text, JSON Lines,
// XML or CSV, chosen by time, id, provider, level, values and queries.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "filter.h"
#include "folders.h"
#include "formats/common/ahead.h"
#include "host.h"
#include "listing.h"
#include "logs.h"
#include "options.h"
#include "output.h"
#include "pipeline.h"
#include "times.h"
#include "walk.h"

using namespace evtcat;

namespace {

void error_line(const std::string &s)
{
	std::fprintf(stderr, "evtcat: %s\n", s.c_str());
}

} // namespace

int main(int argc, char **argv)
{
	Options opt;
	std::string error;
	if (!parse_options(argc, argv, opt, error)) {
		error_line(error);
		std::fputs("Try 'evtcat --help'.\n", stderr);
		return 2;
	}
	if (opt.help) {
		std::fputs(usage_text, stdout);
		return 0;
	}
	if (opt.version) {
		std::fputs("evtcat " EVTCAT_VERSION "\n", stdout);
		return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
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
	binary_output();
	Output out(stdout, terminal());
	int status = 0;
	if (opt.list && opt.logs.empty()) {
		std::vector<std::string> errors;
		if (!list_logs(out.buffer(), errors)) status = 1;
		out.flush();
		for (const std::string &e : errors) error_line(e);
		if (!errors.empty()) status = 1;
	}
	const unsigned threads = opt.threads ? *opt.threads : platform::Ahead::cores();
	// Each log an operand names: a folder stands for every log below it.
	auto each_log = [&](const auto &visit) {
		for (const std::string &operand : opt.logs) {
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
			for (const std::string &file : files) visit(file);
		}
	};
	auto open = [&](const std::string &operand, Found &found) {
		if (find_log(operand, found, threads, error)) return true;
		out.flush();
		error_line(error);
		status = 1;
		return false;
	};
	if (opt.list) {
		each_log([&](const std::string &operand) {
			Found found;
			if (!open(operand, found)) return;
			list_log(out.buffer(), found.name, *found.log, out.tty());
			out.maybe_flush();
		});
	} else {
		Finisher finisher;
		if (opt.form == Form::csv && !opt.logs.empty())
			out.buffer() += opt.recover ? csv_header_recovered : csv_header;
		each_log([&](const std::string &operand) {
			Found found;
			if (!open(operand, found)) return;
			// A small log is read sooner than threads start, unless they
			// are asked for.
			const unsigned walkers = opt.threads ? threads : index_threads(found.log->size(), threads);
			if (!walk(opt, *filter, found, out, finisher, walkers)) status = 1;
		});
	}
	if (!out.flush()) {
		std::fprintf(stderr, "evtcat: cannot write output: %s\n", std::strerror(errno));
		return 1;
	}
	return status;
}
