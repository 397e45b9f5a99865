// -l on files, folders and named logs: a line a log.
#ifndef EVTCAT_LISTING_H
#define EVTCAT_LISTING_H

#include <string>

#include "logs.h"

namespace evtcat {

// The log's line, appended to out, fields separated by tabs: the path
// or name as given, the format (evtx or Evt), the size in bytes, the
// records, the oldest and the newest record's time (of every record, not
// its first and last), its channels and its computers (each distinct
// one, by first appearance, separated by commas: past 20, "and N more").
// Every record's document is read.  tty as terminal() gives it.
void list_log(std::string &out, const std::string &shown, Log &log, unsigned tty);

} // namespace evtcat

#endif
