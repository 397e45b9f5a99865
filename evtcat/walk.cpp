// The walk of one log: see walk.h.
#include "walk.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "formats/common/ahead.h"
#include "formats/common/lost.h"

namespace evtcat {

namespace {

// Places a job reads at most, and what its room may hold before the rest
// of its places are left to the walk's thread: two rooms a thread are
// filled ahead, so this bounds what a thread costs.
constexpr size_t job_places = 1024;
constexpr size_t job_room = size_t(2) << 20;

// A job's places, as many as lines of the given mean length leave room
// for, with a margin.  A job whose lines do not fit leaves the rest to the
// walk's thread, which is right but no longer parallel; smaller jobs cost
// the walk a wake-up of a worker each.
size_t places_a_job(uint64_t line)
{
	return size_t(std::clamp<uint64_t>(job_room / (line + line / 2 + 64), 64, job_places));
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

// The places in the walk's order, newest first or oldest first, jobs of
// per_job each.
struct Order {
	size_t n;
	bool newest_first;
	size_t per_job;
	size_t jobs() const { return (n + per_job - 1) / per_job; }
	size_t first(size_t job) const { return job * per_job; }
	size_t count(size_t job) const { return std::min(per_job, n - first(job)); }
	size_t place(size_t job, size_t i) const
	{
		size_t k = first(job) + i;
		return newest_first ? n - 1 - k : k;
	}
};

struct Worker {
	Worker(std::unique_ptr<Decoder> d, const Zone &zone, MessageStep &step)
	    : decoder(std::move(d)), stage(*decoder, zone, step)
	{
	}
	std::unique_ptr<Decoder> decoder;
	Stage stage;
};

// The mean length of the lines of the first records the walk shows (what
// the form, the filters and the messages make of this log's records),
// read once more by a decoder of its own before the threads start: a few
// records, not charged to the log, and the output does not depend on it.
uint64_t mean_line(const Plan &plan, Log &log, const Order &order, MessageSteps &steps)
{
	Worker probe(log.decoder(true), plan.opt.zone, steps.step(1));
	const size_t k = std::min<size_t>(order.n, 32);
	uint64_t bytes = 0;
	for (size_t i = 0; i < k; i++) bytes += read_record(plan, probe.stage, order.place(0, i)).body;
	return k ? bytes / k : 0;
}

// The results of the log's records in the walk's order, read ahead on
// threads when there are more than one.
class Results {
public:
	Results(const Plan &plan, Log &log, const Order &order, unsigned threads, MessageSteps &steps)
	    : plan_(plan), order_(order), own_(log.own(), plan.opt.zone, steps.step(0))
	{
		const size_t jobs = order.jobs();
		threads = unsigned(std::min<size_t>(threads, jobs));
		if (threads < 2) return;
		try {
			for (unsigned i = 0; i < threads; i++)
				workers_.push_back(std::make_unique<Worker>(log.decoder(true), plan.opt.zone, steps.step(i + 1)));
			ahead_ = std::make_unique<platform::Ahead>(
			    jobs, threads, [this](unsigned worker, size_t job, std::vector<uint8_t> &out) {
				    Stage &st = workers_[worker]->stage;
				    const size_t count = order_.count(job);
				    // Out of memory here, the places left are the walk's
				    // (the pool's work throws nothing).
				    try {
					    for (size_t i = 0; i < count && out.size() < job_room; i++)
						    process(plan_, st, order_.place(job, i), out);
				    } catch (const std::bad_alloc &) {
				    }
				    try {
					    close_room(st, out);
				    } catch (const std::bad_alloc &) {
					    st.results.clear();
					    out.clear();
				    }
			    });
		} catch (...) {
			// No threads: the walk reads alone.
			ahead_.reset();
			workers_.clear();
		}
	}
	~Results() { ahead_.reset(); }

	// The result of the i-th place of a job, taken in order (job by job,
	// each from its first place), and its bytes: good until the next
	// call when read on this thread (mine is set), else until the next
	// job's first.
	const Result &take(size_t job, size_t i, const uint8_t *&bytes, bool &mine)
	{
		if (i == 0) {
			room_ = ahead_ ? ahead_->next() : nullptr;
			view_ = room_ ? RoomView(*room_) : RoomView(empty_);
			at_ = 0;
		}
		mine = false;
		if (i < view_.count) {
			r_ = view_.at(i);
			bytes = view_.bytes + at_;
			at_ += r_.body + r_.fields;
			// Taken as read there where the log allows what it cost and
			// it was read whole; else read here, within what is left.
			if (r_.status != Result::lost && own_.decoder.charge(r_.cost)) return r_;
		}
		mine = true;
		r_ = read_record(plan_, own_, order_.place(job, i));
		bytes = reinterpret_cast<const uint8_t *>(own_.body.data());
		return r_;
	}

private:
	const Plan &plan_;
	const Order &order_;
	Stage own_;
	std::vector<std::unique_ptr<Worker>> workers_;
	std::unique_ptr<platform::Ahead> ahead_;
	const std::vector<uint8_t> *room_ = nullptr;
	const std::vector<uint8_t> empty_;
	RoomView view_{empty_};
	size_t at_ = 0;
	Result r_;
};

} // namespace

bool walk(const Options &opt, const Filter &filter, Found &found, Output &out, MessageSteps &steps, Walking &w)
{
	Log &log = *found.log;
	if (opt.recover) log.include_recovered();
	const size_t n = log.records();
	const Plan plan(opt, filter, found, out.tty(), w.count, w.sink.times());
	Order order{n, w.newest_first, job_places};
	if (w.threads > 1 && n > job_places) order.per_job = places_a_job(mean_line(plan, log, order, steps));
	std::vector<uint64_t> unreadable;
	Sink &sink = w.sink;
	const bool runs = sink.runs();
	const bool progress = w.progress && w.progress->on();
	uint64_t walked = 0, chosen = 0;
	{
		Results results(plan, log, order, w.threads, steps);
		// Whole lines that lie back to back in a room, handed on at once.
		const char *run = nullptr;
		size_t run_n = 0;
		auto write_run = [&] {
			if (run_n && !sink.take(0, 0, std::string_view(run, run_n))) w.refused = true;
			run_n = 0;
		};
		bool done = w.enough && *w.enough == 0;
		for (size_t job = 0; job < order.jobs() && !done; job++) {
			const size_t count = order.count(job);
			for (size_t i = 0; i < count && !done; i++) {
				const uint8_t *bytes = nullptr;
				bool mine = false;
				const size_t place = order.place(job, i);
				const Result &r = results.take(job, i, bytes, mine);
				walked++;
				if (progress)
					w.progress->update(w.bytes_before + uint64_t(double(log.size()) * double(walked) / double(n)),
					                   w.records_before + walked);
				auto lose = [&] {
					log.lose();
					unreadable.push_back(log.number_at(place));
				};
				// What the record came to, what the installation's texts
				// made of it aside, within what the log may still come to:
				// a forged log's lines past it are records that cannot be
				// read.
				auto fits = [&](size_t written) {
					if (written > log.output_left) return false;
					log.output_left -= written;
					return true;
				};
				if (r.status == Result::lost) {
					lose();
					continue;
				}
				if (r.status != Result::chosen) continue;
				bool taken = true;
				if (!runs || mine) {
					write_run();
					if (!fits(r.body - r.message)) {
						lose();
						taken = false;
					} else if (!sink.take(r.time, place,
					                      std::string_view(reinterpret_cast<const char *>(bytes), r.body))) {
						w.refused = true;
					}
				} else if (!fits(r.body - r.message)) {
					write_run();
					lose();
					taken = false;
				} else {
					const char *p = reinterpret_cast<const char *>(bytes);
					if (run + run_n != p) write_run();
					if (!run_n) run = p;
					run_n += r.body;
				}
				if (taken && w.enough && ++chosen >= *w.enough) done = true;
				if (w.refused) done = true;
			}
			write_run();
			if (w.refused) done = true;
		}
	}
	w.records_read = walked;
	if (!out.flush()) return true;
	// The records lost, by the rule recwalk's walk follows too, and those
	// that could not be read, in runs.
	std::vector<platform::LostRun> lost;
	for (uint64_t u : unreadable) lost.push_back({u, u});
	const bool counted = log.lost(lost);
	platform::join_runs(lost);
	for (const platform::LostRun &r : lost) report_run(found.name, r.low, r.high);
	if (log.damaged() || !lost.empty() || !counted) {
		say("Error:  " + found.name + " Event Log is damaged; records may be missing.");
		return false;
	}
	return true;
}

} // namespace evtcat
