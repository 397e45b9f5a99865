// evtcat: every record of event logs, every field, as text, JSON Lines,
// XML or CSV, chosen by time, id, provider, level, values and queries.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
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
#include "progress.h"
#include "salvage.h"
#include "timeline.h"
#include "times.h"
#include "walk.h"

using namespace evtcat;

namespace {

void error_line(const std::string &s)
{
	say("evtcat: " + s);
}

// The chosen records straight to the output, in the walks' order.
class ToOutput : public Sink {
public:
	explicit ToOutput(Output &out) : out_(out) {}
	bool take(uint64_t, size_t, std::string_view text) override
	{
		out_.write(text.data(), text.size());
		return true;
	}
	bool runs() const override { return true; }

private:
	Output &out_;
};

// The chosen records into the timeline, under the log's place in the
// run; a run it cannot keep ends the run.
class ToTimeline : public Sink {
public:
	ToTimeline(Timeline *t, bool by_time) : t_(t), by_time_(by_time) {}
	bool take(uint64_t time, size_t place, std::string_view text) override
	{
		try {
			return t_->add(time, log, place, text, why);
		} catch (const std::bad_alloc &) {
			why = "not enough memory to keep the timeline";
			return false;
		}
	}
	bool times() const override { return by_time_; }
	bool failed() const { return !why.empty(); }
	uint32_t log = 0;
	std::string why;

private:
	Timeline *t_;
	bool by_time_;
};

// Each chosen record's key counted.
class ToCounter : public Sink {
public:
	explicit ToCounter(Counter *c) : c_(c) {}
	bool take(uint64_t, size_t, std::string_view key) override
	{
		c_->add_key(key);
		return true;
	}

private:
	Counter *c_;
};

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
	// A query or a pattern refused is a usage error, before any output.
	std::unique_ptr<Filter> filter = Filter::make(opt, now_filetime(), error);
	if (!filter) {
		error_line(error);
		return 2;
	}
	// --recover's images and raw files, taken out of the operands: read
	// before the walks, shown after the logs.
	Salvage salvage;
	if (!salvage.plan(opt, error)) {
		error_line(error);
		return 2;
	}
	if (opt.zone.kind == Zone::local) {
#ifdef _WIN32
		_tzset();
#else
		tzset();
#endif
	}
	// Another installation's messages, for loose logs of its machine.
	if (!opt.messages_from.empty() && !use_modules_of(opt.messages_from, error)) {
		error_line("--messages-from " + opt.messages_from + ": " + error);
		return 2;
	}
	binary_output();
	// Before the output, which erases it before writing to a terminal.
	Progress progress;
	struct Unsaid {
		~Unsaid() { set_error_progress(nullptr); }
	} unsaid;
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
	// The logs the operands name, in order: a folder stands for every
	// log below it.
	std::vector<std::string> logs;
	for (const std::string &operand : opt.logs) {
		if (!is_folder(operand)) {
			logs.push_back(operand);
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
		logs.insert(logs.end(), files.begin(), files.end());
	}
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
			// The names as every form shows them: UTF-8, as the JSON's.
			found.name = platform::valid_utf8(found.name);
			found.channel = platform::valid_utf8(found.channel);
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
		for (const std::string &operand : logs) {
			if (out.failed()) break;
			guarded(operand, [&](Found &found) {
				list_log(out.buffer(), found.name, *found.log, out.tty());
				out.maybe_flush();
			});
		}
	} else {
		set_error_progress(&progress);
		out.set_progress(&progress);
		auto steps = std::make_unique<MessageSteps>();
		std::unique_ptr<Counter> counter;
		if (!opt.count.empty()) counter = std::make_unique<Counter>(opt.count);
		// The run's own order, apart from the logs' (the last N of the
		// whole run, or every record by time), is the timeline's; counts
		// need none but for -n.
		std::unique_ptr<Timeline> timeline;
		if (opt.last || (opt.timeline && !counter)) {
			Timeline::Settings s;
			s.by_time = opt.timeline;
			s.reverse = opt.reverse;
			s.last = opt.last;
			s.folder = opt.temp_dir;
			s.memory = size_t(opt.timeline_memory);
			timeline = std::make_unique<Timeline>(s);
		}
		ToOutput to_output(out);
		ToTimeline to_timeline(timeline.get(), opt.timeline);
		ToCounter to_counter(counter.get());
		Sink &sink = timeline ? static_cast<Sink &>(to_timeline)
		                      : counter ? static_cast<Sink &>(to_counter) : static_cast<Sink &>(to_output);
		if (!salvage.recover(logs, opt, threads)) status = 1;
		if (opt.form == Form::csv && (!opt.logs.empty() || salvage.planned()) && !counter) {
			out.buffer() += opt.recover ? csv_header_recovered : csv_header;
			out.maybe_flush();
		}
		// Newest first straight to the output: the whole run backwards,
		// its last log first.  The last N without times: each log from
		// its newest, as far as it may give one of them.
		const bool backwards = !timeline && !counter && opt.reverse;
		// What was recovered comes after the logs, as logs of its own.
		const size_t walked = logs.size() + salvage.logs();
		std::vector<size_t> visit(walked);
		for (size_t i = 0; i < walked; i++) visit[i] = backwards ? walked - 1 - i : i;
		uint64_t bytes = 0, records = 0;
		for (size_t i : visit) {
			if (out.failed() || to_timeline.failed()) break;
			to_timeline.log = uint32_t(i);
			const bool recovered = i >= logs.size();
			const auto read = [&](Found &found) {
				// A small log is read sooner than threads start, unless
				// they are asked for.
				Walking w(sink);
				w.count = counter.get();
				w.threads = opt.threads ? threads : index_threads(found.log->size(), threads);
				w.newest_first = backwards || (timeline && !opt.timeline);
				if (opt.last && (*opt.last == 0 || !opt.timeline)) w.enough = opt.last;
				w.progress = &progress;
				w.bytes_before = bytes;
				w.records_before = records;
				try {
					const Filter &chosen = recovered ? salvage.filter(i - logs.size(), *filter) : *filter;
					if (!walk(opt, chosen, found, out, *steps, w)) status = 1;
				} catch (const std::bad_alloc &) {
					// Its messages' room let go with the log's.
					steps.reset();
					steps = std::make_unique<MessageSteps>();
					throw;
				}
				bytes += found.log->size();
				records += w.records_read;
			};
			if (!recovered) guarded(logs[i], read);
			else if (!salvage.read(i - logs.size(), out, read)) status = 1;
		}
		if (to_timeline.failed()) {
			out.flush();
			error_line(to_timeline.why);
			status = 1;
		} else if (timeline && !out.failed()) {
			std::string why;
			try {
				const bool ok = timeline->finish([&](std::string_view text) {
					if (counter) {
						counter->add_key(text);
						return true;
					}
					out.write(text.data(), text.size());
					return !out.failed();
				}, why);
				if (!ok && !why.empty()) {
					out.flush();
					error_line(why);
					status = 1;
				}
			} catch (const std::bad_alloc &) {
				out.flush();
				error_line("not enough memory to write the timeline");
				status = 1;
			}
		}
		if (counter && !out.failed()) {
			counter->write(out.buffer(), opt.form, int(out.tty()));
			out.maybe_flush();
		}
		progress.clear();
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
