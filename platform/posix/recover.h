// Records recovered from a disk image or any other file: what clearing
// or deleting the logs left behind.  For an image (any kind ImageVolume
// reads), every volume: the deleted directory entries whose data still
// begins as a log, read as that log under its former name; then the
// volume's unallocated blocks and the slack after each log file's end,
// carved (formats/carve).  For a file that holds no volume (a raw dump
// of free space, a page file, a memory image), the whole file, carved.
//
// The image and the file are hostile input, read as the rest of the
// layer reads them; the carver bounds the scan, which runs on
// options.threads threads: a raw image in one piece (or a file) read
// straight from it by all of them, any other kind through a handle of
// the library's for each (the library reads a handle one read at a
// time).  Every record handed out
// is new to the Seen set, which the caller may fill beforehand with the
// records it shows as live; the records of every log file in use met on
// a volume are added to it as live first, so that no copy of them is
// handed out as recovered.
#ifndef PLATFORM_POSIX_RECOVER_H
#define PLATFORM_POSIX_RECOVER_H

#include "formats/carve/carve.h"

#include <cstdint>
#include <string>

namespace platform {

class RecoverySink {
public:
	virtual ~RecoverySink() = default;
	// A record, with where it came from: "deleted-file
	// /Windows/System32/winevt/Logs/Security.evtx", "carved volume 2
	// offset 0x1F40000" (the record's offset in the volume), "carved
	// offset 0x1F40000" (in a file that is no image); volumes are
	// numbered from 1 in the order of the partition table's allocated
	// entries, an image without one being volume 1.  A former name is
	// the file system's (UTF-8 as the library gives it, whatever it
	// holds): the caller writes it as it writes any name of the image.
	// Good during the call only; no exception out.
	virtual void found(const std::string &origin, const carve::Found &record) = 0;
	// Records that cannot be read, numbered first to last, with why: a
	// deleted log's numbers that none of its readable records bears, a
	// carved record whose template is nowhere.
	virtual void lost(const std::string &origin, uint64_t first, uint64_t last, const std::string &why) = 0;
	// What could not be read, in one line: a volume, a deleted file.
	virtual void problem(const std::string &what) = 0;
	// What was read otherwise than as the rest, and lost nothing: a
	// volume without a file system (a GPT disk's reserved partition)
	// scanned whole.  A problem unless the sink tells them apart.
	virtual void note(const std::string &what) { problem(what); }
};

struct RecoveryTotals {
	unsigned volumes = 0;       // scanned
	unsigned live_logs = 0;     // log files in use met, their records taken as live
	unsigned deleted_logs = 0;  // deleted entries read as logs
	uint64_t deleted_records = 0; // handed out from them
	uint64_t lost = 0;          // records named as lost
	carve::Totals carved;       // the carver's, over every scan
};

struct RecoveryOptions {
	unsigned threads = 1;
	// The key of Seen's hash is the caller's (random, for hostile input).
	carve::Options carve;
	// What a deleted or live .Evt log may be to be read whole (a larger
	// one is carved, or not taken as live).
	uint64_t evt_limit = uint64_t(1) << 30;
	// A volume's free blocks are walked this many at a time, and scanned
	// together unless their list passes this many pieces (then in parts
	// of as many): bounds for the list's memory, smaller for tests.
	uint64_t blocks_a_walk = uint64_t(1) << 20;
	size_t pieces_a_scan = size_t(1) << 20;
};

// Recovers from host_path as above.  False, with why, when it cannot be
// opened at all (or the library that reads images is needed and not
// there); problems with parts of it go to the sink.
bool recover(const std::string &host_path, carve::Seen &seen, RecoverySink &sink, const RecoveryOptions &options,
             RecoveryTotals &totals, std::string &why) noexcept;

// The origin of a carved record: "carved volume N offset 0x...", or
// "carved offset 0x..." when volume is 0.
std::string carved_origin(unsigned volume, uint64_t offset);

} // namespace platform

#endif
