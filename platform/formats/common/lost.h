// Which records of a log are lost, by one rule for every format and every
// program that reads one: every number of the log's span that no record
// served carries, and every record served that cannot be read, in runs of
// consecutive numbers.  The span is the one the legacy service answers
// with (GetOldestEventLogRecord, GetNumberOfEventLogRecords), so a walk of
// the legacy view over its numbers, as recwalk makes, meets these runs
// and no others.  Portable: values only.
#ifndef PLATFORM_FORMATS_COMMON_LOST_H
#define PLATFORM_FORMATS_COMMON_LOST_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

// The numbers from low to high, each lost.
struct LostRun {
	uint64_t low, high;
	bool operator==(const LostRun &o) const { return low == o.low && high == o.high; }
};

// Appends to runs the numbers from first to first + count - 1 that none
// of the records carries, lowest first: number(i), for i below n, are the
// records' numbers, rising, each within the span.  Throws only
// std::bad_alloc.
template <class Number>
void missing_runs(uint64_t first, uint64_t count, size_t n, Number number, std::vector<LostRun> &runs)
{
	if (!count) return;
	const uint64_t last = first + (count - 1);
	uint64_t next = first; // the lowest number not yet accounted for
	bool done = false;     // every number up to last is
	for (size_t i = 0; i < n && !done; i++) {
		uint64_t x = number(i);
		if (x > next) runs.push_back({next, x - 1});
		done = x >= last;
		next = x + 1;
	}
	if (!done && next <= last) runs.push_back({next, last});
}

// The runs in order, those that meet or touch joined: the records that
// could not be read (each a run of one) among the numbers missing.
inline void join_runs(std::vector<LostRun> &runs)
{
	std::sort(runs.begin(), runs.end(), [](const LostRun &a, const LostRun &b) {
		return a.low != b.low ? a.low < b.low : a.high < b.high;
	});
	size_t kept = 0;
	for (const LostRun &r : runs) {
		LostRun *prev = kept ? &runs[kept - 1] : nullptr;
		if (prev && (r.low <= prev->high || r.low - prev->high == 1)) {
			prev->high = std::max(prev->high, r.high);
			continue;
		}
		runs[kept++] = r;
	}
	runs.resize(kept);
}

} // namespace platform

#endif
