// evtcat: every record of event logs, every field, as text, JSON Lines,
// XML or CSV, chosen by time, id, provider and level.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "formats/common/ahead.h"
#include "host.h"
#include "logs.h"
#include "options.h"
#include "output.h"
#include "pipeline.h"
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
	binary_output();
	Output out(stdout, terminal());
	int status = 0;
	if (opt.list) {
		std::vector<std::string> errors;
		if (!list_logs(out.buffer(), errors)) status = 1;
		out.flush();
		for (const std::string &e : errors) error_line(e);
		if (!errors.empty()) status = 1;
	}
	Finisher finisher;
	const unsigned threads = opt.threads ? *opt.threads : platform::Ahead::cores();
	if (opt.form == Form::csv && !opt.logs.empty()) out.buffer() += opt.recover ? csv_header_recovered : csv_header;
	for (const std::string &operand : opt.logs) {
		Found found;
		if (!find_log(operand, found, threads, error)) {
			out.flush();
			error_line(error);
			status = 1;
			continue;
		}
		// A small log is read sooner than threads start, unless they are
		// asked for.
		const unsigned walkers = opt.threads ? threads : index_threads(found.log->size(), threads);
		if (!walk(opt, found, out, finisher, walkers)) status = 1;
	}
	if (!out.flush()) {
		std::fprintf(stderr, "evtcat: cannot write output: %s\n", std::strerror(errno));
		return 1;
	}
	return status;
}
