// The walk of one log: its records in the order asked for, decoded,
// chosen, given their messages and written on worker threads through the
// one pool (Ahead) and taken in order, then what was lost reported as
// recwalk reports it.
#ifndef EVTCAT_WALK_H
#define EVTCAT_WALK_H

#include <cstdint>
#include <optional>
#include <string_view>

#include "count.h"
#include "filter.h"
#include "logs.h"
#include "options.h"
#include "output.h"
#include "pipeline.h"
#include "progress.h"

namespace evtcat {

// Where a walk's chosen records go, one by one: the seam between the
// walk of a log and what the run makes of its records (the output, the
// timeline, the counts).
class Sink {
public:
	virtual ~Sink() = default;
	// A chosen record's finished text (its line, or with counts its key),
	// with its time (a FILETIME, where times() asks for them) and its
	// place in its log's own order (oldest first), in the walk's order.
	// False ends the walk: the run cannot go on (the sink says why).
	virtual bool take(uint64_t time, size_t place, std::string_view text) = 0;
	// Whether the records' times are wanted: a document form then loses
	// its quickest way.
	virtual bool times() const { return false; }
	// Whether texts that lie back to back may come as one (their times
	// and places then 0): the output's way, without a copy.
	virtual bool runs() const { return false; }
};

// How a log is walked, and what the run has read before it.
struct Walking {
	explicit Walking(Sink &s) : sink(s) {}
	Sink &sink;
	const Counter *count = nullptr;  // the texts are the records' keys for it
	bool newest_first = false;
	std::optional<uint64_t> enough;  // the records chosen at which the walk stops
	unsigned threads = 1;            // 1 starts none
	Progress *progress = nullptr;    // told what the run has read, record by record
	uint64_t bytes_before = 0, records_before = 0;
	uint64_t records_read = 0;       // set: the places the walk took
	bool refused = false;            // set: the sink ended the walk
};

// Every chosen record of the log to w.sink; false when records were
// lost.  What the sink takes is the same byte for byte whatever the
// threads: each record's reading is charged to what the log allows in
// the walk's order, and one that the walk could not take as a worker
// read it is read again on the walk's thread.  out is flushed before
// the losses are said.
bool walk(const Options &opt, const Filter &filter, Found &found, Output &out, MessageSteps &steps,
          Walking &w);

} // namespace evtcat

#endif
