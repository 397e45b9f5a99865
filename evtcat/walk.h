// The walk of one log: its records in the order asked for, decoded,
// chosen and written on worker threads through the one pool (Ahead) and
// taken in order, then what was lost reported as recwalk reports it.
#ifndef EVTCAT_WALK_H
#define EVTCAT_WALK_H

#include "filter.h"
#include "logs.h"
#include "options.h"
#include "output.h"
#include "pipeline.h"

namespace evtcat {

// Every chosen record of the log, its lines appended to out; false when
// records were lost.  threads: 1 starts none.  The output is the same
// byte for byte whatever the threads: each record's reading is charged
// to what the log allows in the walk's order, and one that the walk
// could not take as a worker read it is read again on the walk's thread.
bool walk(const Options &opt, const Filter &filter, Found &found, Output &out, Finisher &finisher, unsigned threads);

} // namespace evtcat

#endif
