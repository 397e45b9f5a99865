// An .Evt record as an event document, in the shape the platform gives
// the records of classic sources in .evtx logs: System with Provider
// (the source), EventID with its Qualifiers, Level, Task (the
// category), Keywords, TimeCreated, EventRecordID, Channel, Computer and
// Security's UserID where there is a SID; EventData with one unnamed
// Data per insertion string and the data as Binary.  So both formats are
// written, as JSON or XML, by one writer.  Portable: bytes in, values out.
#ifndef PLATFORM_FORMATS_EVT_EVT_TREE_H
#define PLATFORM_FORMATS_EVT_EVT_TREE_H

#include <cstdint>
#include <string_view>

#include "formats/common/bytes.h"
#include "formats/evtx/tree.h"

namespace platform {

// The numbers the tree's values are read from: they live here, as the
// texts live in the record.
struct EvtTreeScratch {
	uint8_t id[2], qualifiers[2], level[1], task[2], keywords[8], time[8], number[8];
};

// The record rec (its ANSI form, as EvtLog::ansi_record_at gives it) of
// the log named channel, into tree.  The tree refers to rec, channel and
// scratch, which must outlive its use.  False when rec is too short to
// be a record or its offsets lie outside it; a string that runs past the
// record's end stops there.
bool evt_tree(Bytes rec, std::string_view channel, evtx::Tree &tree, EvtTreeScratch &scratch);

} // namespace platform

#endif
