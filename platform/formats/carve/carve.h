// Records recovered from raw bytes: a disk's free space, the slack after
// a file's end, a deleted file, a page file or a memory image.  .evtx
// chunks are found by their signature at 512-byte steps and read
// whether or not their CRCs hold, .Evt records by their signature and
// sizes at 4-byte steps.  Portable: bytes in (through a Source), values
// out, no I/O of its own, no globals.
//
// The bytes are outside data, and a scan of them is bounded as a log's
// reading is: its time is in proportion to the bytes scanned, its memory
// a window a thread, what the jobs ahead hold (found chunks and records),
// the template definitions kept for records that lack theirs and the
// records waiting for one (both capped), and the Seen set the caller
// gives.  A chunk's view ends where the next chunk signature begins or
// its range ends, so no byte is looked into as part of two chunks: a
// forged chunk costs its size, and bytes of nothing but chunk signatures
// cost what their size costs.
#ifndef PLATFORM_FORMATS_CARVE_CARVE_H
#define PLATFORM_FORMATS_CARVE_CARVE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/carve/seen.h"
#include "formats/common/bytes.h"
#include "formats/evt/evt.h"
#include "formats/evtx/evtx.h"
#include "formats/evtx/source.h"

namespace platform {
namespace carve {

enum class Format : uint8_t { evtx, evt };

// Bytes [begin, end) of the thing scanned, by its own offsets.
struct Range {
	uint64_t begin = 0, end = 0;
};

// A record found, handed to the sink: good during the call only.
struct Found {
	Format format = Format::evtx;
	uint64_t at = 0;     // where the record begins in the thing scanned
	uint64_t number = 0; // an .evtx record's identifier, an .Evt record's RecordNumber
	// Where it is read.  An .evtx record in its chunk, as a live log's
	// Log::record_bytes gives it: the chunk's bytes (as far as they were
	// found), the record at offset, size bytes; the readers of records
	// (Renderer, read_tree, append_json_record, append_xml_record) take
	// it as it stands.  An .Evt record: its own bytes (offset 0), for
	// evt_ansi_record.
	Bytes chunk;
	uint32_t offset = 0, size = 0;
	// .evtx: where its chunk begins in the thing.  A record whose
	// template definition was not in its chunk is given in a chunk put
	// together for it (the definition's chunk, then the record, with its
	// instance pointed at the definition): borrowed, from the chunk
	// that begins at template_from.
	uint64_t chunk_at = 0;
	bool borrowed = false;
	uint64_t template_from = 0;
};

// A record found that cannot be read, named for the report.
struct Unreadable {
	enum Why : uint8_t {
		no_template, // its template definition is not in its chunk, nor one of its identifier in another
		broken,      // its frame holds, its binary XML does not read
		unkept,      // it waits for a template when too many already do (max_waiting)
	};
	Format format = Format::evtx;
	uint64_t at = 0, number = 0;
	Why why = broken;
};
const char *describe(Unreadable::Why why);

class Sink {
public:
	virtual ~Sink() = default;
	// Each record found, once, in the order of the thing; the records
	// that borrow a template after all the others, by the chunk they
	// borrow from and in the order of the thing within each.  No
	// exception out.
	virtual void found(const Found &record) = 0;
	virtual void unreadable(const Unreadable &record) = 0;
};

struct Totals {
	uint64_t bytes = 0;          // scanned
	uint64_t chunks = 0;         // chunk signatures with a whole header after them
	uint64_t chunks_bad_crc = 0; // of those, chunks whose header or data CRC fails
	uint64_t fragments = 0;      // of those, chunks cut short (by the range's end or another chunk)
	uint64_t records = 0;        // handed out
	uint64_t evt_records = 0;    // of those, .Evt ones
	uint64_t borrowed = 0;       // of those, rendered with another chunk's template
	uint64_t repeated = 0;       // copies of a record handed out before, not handed out again
	uint64_t live = 0;           // copies of a live record, not handed out
	uint64_t unreadable = 0;     // given to the sink as such
	uint64_t templates = 0;      // definitions kept to lend
	bool short_read = false;     // the thing read shorter than its size somewhere: that part is not scanned
	bool out_of_memory = false;  // the scan stopped there
};

struct Options {
	unsigned threads = 1;              // through the one pool (Ahead) when more than one
	size_t window = size_t(1) << 20;   // the bytes a job scans
	size_t max_templates = 1 << 16;    // definitions kept to lend, by their GUID
	size_t max_waiting = 1 << 18;      // records kept waiting for a template
	uint32_t max_evt_record = 1 << 20; // the longest .Evt record looked for
	// When given, the thing's bytes as each thread is to read them, one
	// source a thread (no more threads than these): for a thing whose
	// reader serves one read at a time, each thread its own.
	std::vector<const evtx::Source *> per_thread;
};

// Scans the ranges of thing (sorted and joined first; what lies past
// its size is not read) and hands each record found to sink, once, the
// same records in the same order whatever the threads: a
// record whose number and bytes seen already holds (as live, or as
// found earlier in this scan or another) is counted, not handed out, and
// every record handed out is added to seen.  Never throws: out of
// memory, the scan stops and says so.
Totals scan(const evtx::Source &thing, std::vector<Range> ranges, Seen &seen, Sink &sink,
            const Options &options = Options()) noexcept;

// Every record of a log in use into seen as live (an .evtx log's copies
// recovered from its reused chunks too), so that no copy of it is handed
// out as recovered.  Throws only std::bad_alloc.
void take_as_live(Seen &seen, const evtx::Log &log);
void take_as_live(Seen &seen, const EvtLog &log);

} // namespace carve
} // namespace platform

#endif
