// The run's chosen records in one order, whatever their number: each
// record's written text (in any form, its continuation lines and all)
// with its key, sorted in memory up to a bound and past it in sorted runs
// kept in a temporary folder, as sort(1) does, then merged.  Serves
// --timeline (by time, then log order, then record order, exact whatever
// order a log keeps) and -n / -r over the whole run.
#ifndef EVTCAT_TIMELINE_H
#define EVTCAT_TIMELINE_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace evtcat {

class Timeline {
public:
	struct Settings {
		bool by_time = true;                 // else by log, then record order alone
		bool reverse = false;                // -r: the whole order backwards
		std::optional<uint64_t> last;        // -n: only the last N of the order (before -r)
		size_t memory = size_t(256) << 20;   // held in memory (texts and keys) before a run is spilled
		std::string folder;                  // -T; "" the system's (TMPDIR, else /tmp)
	};
	explicit Timeline(Settings s);
	~Timeline();
	Timeline(const Timeline &) = delete;
	Timeline &operator=(const Timeline &) = delete;

	// A record's text: time a FILETIME, log its place among the run's
	// logs, record its place in the log's own order.  False, with why
	// set, when a run cannot be spilled (the folder is full or cannot be
	// written): the caller ends the run with that error.
	bool add(uint64_t time, uint32_t log, uint64_t record, std::string_view text, std::string &why);
	// Every text kept, in order, handed to write until it answers false;
	// false, with why set, when a spilled run cannot be read back (why
	// empty when write refused).
	bool finish(const std::function<bool(std::string_view)> &write, std::string &why);

	// What it did, for the benchmark and the tests.
	size_t runs_spilled() const { return spilled_; }
	uint64_t texts() const { return count_; }

	// The folder runs go to when none is given.
	static std::string default_folder();

private:
	struct Key {
		uint64_t time;
		uint64_t record;
		uint32_t log;
	};
	struct Entry {
		Key key;
		uint64_t at; // in arena_
		uint32_t size;
	};
	struct Run;
	bool before(const Key &a, const Key &b) const; // a comes first in the output's order
	bool spill(std::string &why);
	void sort_memory();
	bool merge(std::vector<std::unique_ptr<Run>> &runs, const std::function<bool(const Key &, std::string_view)> &f,
	           std::string &why);

	Settings s_;
	std::string arena_;
	std::vector<Entry> entries_;
	std::vector<std::unique_ptr<Run>> runs_;
	size_t spilled_ = 0;
	uint64_t count_ = 0;
};

} // namespace evtcat

#endif
