// The times the forms write, in the zone --tz names, and the run's own
// start time.
#ifndef EVTCAT_TIMES_H
#define EVTCAT_TIMES_H

#include <cstdint>
#include <string>

#include "options.h"

namespace evtcat {

// The time now, as a FILETIME.
uint64_t now_filetime();

// A record's time in ISO 8601, to the 100 ns (or whole seconds), in
// a zone: UTC as 2016-07-08T18:12:51.6816408Z, elsewhere with the
// offset that held at that instant (2016-07-08T20:12:51.6816408+02:00).
// One a thread: it keeps the local offsets it has looked up.
class TimeWriter {
public:
	explicit TimeWriter(Zone z = Zone()) : zone_(z) {}
	void append(std::string &out, uint64_t filetime, bool whole_seconds);
	const Zone &zone() const { return zone_; }

private:
	int offset_at(int64_t unix_seconds); // minutes east of UTC
	// append_iso_time's text, its date as the last time's where the day
	// is the same (a log's records come a day at a time).
	void append_iso(std::string &out, uint64_t filetime, bool whole_seconds);
	Zone zone_;
	int64_t cached_quarter_ = INT64_MIN; // the quarter hour whose offset is known
	int cached_offset_ = 0;
	uint64_t cached_day_ = UINT64_MAX; // the day whose date is in cached_date_
	char cached_date_[11] = {};        // YYYY-MM-DDT
};

} // namespace evtcat

#endif
