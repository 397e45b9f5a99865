// Windows XML event logs (.evtx, Vista on): the records of a log file
// seen through the legacy record view.  Portable: bytes in, values out,
// no I/O, no globals, no exceptions out.
//
// Everything in the file is outside data.  Sizes and offsets are checked
// against the file, the chunk, the record and the value they lie in; the
// nesting of templates and values is bounded, and the work done is in
// proportion to the file's size whatever it claims.
#ifndef PLATFORM_FORMATS_EVTX_H
#define PLATFORM_FORMATS_EVTX_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/bytes.h"

namespace platform {
namespace evtx {

// Whether the bytes begin as an .evtx file does ("ElfFile\0").
bool is_evtx(Bytes file);

// One record in the legacy view.  Reused from read to read: its buffers
// keep their capacity, so a steady walk allocates nothing.
struct Event {
	uint32_t record_number = 0;   // the record header's identifier, low 32 bits
	uint32_t time_generated = 0;  // TimeCreated, seconds since 1970, rounded down
	uint32_t time_written = 0;    // the record header's written time, likewise
	uint32_t event_id = 0;        // Qualifiers << 16 | EventID
	uint16_t event_type = 0;      // EVENTLOG_*_TYPE / EVENTLOG_AUDIT_*
	uint16_t category = 0;        // Task
	std::string source;           // EventSourceName, else the Provider's Name (UTF-8)
	std::string computer;         // UTF-8
	std::vector<uint8_t> sid;     // Security UserID as a binary SID; empty when there is none
	std::vector<uint8_t> data;    // the Binary element's bytes
	// The insertion strings, UTF-8, each followed by a NUL, back to back;
	// string_offsets[i] is where string i begins.
	std::string strings;
	std::vector<uint32_t> string_offsets;

	size_t num_strings() const { return string_offsets.size(); }
	std::string_view string(size_t i) const
	{
		size_t end = i + 1 < string_offsets.size() ? string_offsets[i + 1] : strings.size();
		return std::string_view(strings).substr(string_offsets[i], end - string_offsets[i] - 1);
	}
};

// What indexing found, for damage reports and tests.
struct Stats {
	bool header_valid = false;     // signature and CRC of the file header hold
	uint32_t chunks = 0;           // slots that carry a chunk signature
	uint32_t chunks_bad_crc = 0;   // of those, chunks whose header or data CRC fails
	uint32_t records = 0;          // distinct numbers with a readable record
	uint32_t broken_records = 0;   // record signatures whose record is not sound
	uint32_t repeated = 0;         // records that carried a number already seen
};

// The records of one log file, indexed once.
//
// Which records are found: every 64 KiB slot from offset 4096 to the end
// of the file that carries a chunk signature, whatever the file header
// counts (the header is never believed, its CRC only reported).  In a
// chunk whose header and data CRCs hold, the records run from 512 to its
// free space offset; past it lie leftovers of the chunk's earlier use.
// In a chunk whose CRCs fail, to the chunk's end.  A record is sound
// when its signature, its two size fields agree and lie within the
// chunk, and its binary XML begins as plain elements or as a template
// instance whose definition translates and whose values lie in the
// record.  Where the chain of records breaks, the next signature is
// searched for, and a record found that way counts only with a number
// above the chunk's last one (records of a chunk rise).
class Log {
public:
	// file must outlive the Log.  Never fails: what cannot be read is
	// not indexed (and out of memory, nothing is, and damaged() says so).
	explicit Log(Bytes file) noexcept;
	~Log();
	Log(const Log &) = delete;
	Log &operator=(const Log &) = delete;

	// The lowest and highest record number (record header identifier)
	// found; both 0 when no record was found.  count() is highest -
	// lowest + 1 (0 without records).
	uint64_t oldest() const;
	uint64_t newest() const;
	uint64_t count() const;

	// Records are lost: a number between oldest and newest that no
	// sound record carries, a record signature that is not sound where
	// the chain of records expects one, or two records with one number
	// (the later one in the file is served).  A bad CRC alone is not
	// damage: copies of live logs often carry a stale one.  read() can
	// still fail on a record whose values turn out unreadable only when
	// rendered.
	bool damaged() const;
	Stats stats() const;

	// Renders record `number` into ev.  False, with ev in no useful
	// state, when no sound record has that number, it cannot be rendered
	// or memory runs out.  A number next to the last one read is found
	// at once, any other by a binary search.  Not for two threads at
	// once: the log keeps its translated templates and scratch state
	// between reads.
	bool read(uint64_t number, Event &ev) noexcept;

	// The same by place: the records found, in number order, each
	// number once; place_of(number) is nothing when no sound record has
	// it.  number_at wants a place below records(); read_at fails on
	// one that is not, as read does on a number the log lacks.
	size_t records() const;
	uint64_t number_at(size_t place) const;
	std::optional<size_t> place_of(uint64_t number) const;
	bool read_at(size_t place, Event &ev) noexcept;

	// The bytes of the record at a place below records(), for readers
	// of its whole document: the chunk it lies in (names and template
	// definitions are found at chunk offsets) and where in the chunk the
	// record begins and how long it is, both checked when it was indexed.
	struct RecordBytes {
		Bytes chunk;
		uint32_t offset = 0, size = 0;
	};
	RecordBytes record_bytes(size_t place) const;

	struct Impl;

private:
	std::unique_ptr<Impl> impl_;
};

// The text of one value of a scalar type as the platform's XML view
// writes it (section "Binary XML" of the notes: decimal numbers, 0x hex,
// GUIDs upper case in braces, ...), appended to out; n bytes at p.
void append_value_text(std::string &out, uint8_t type, const uint8_t *p, size_t n);

} // namespace evtx
} // namespace platform

#endif
