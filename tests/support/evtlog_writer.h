// Event log files written from readable record lists, for the tests, the
// sample installation and the benchmarks.
//
// A record list is text, one record a line:
//
//   # comment lines and blank lines are ignored
//   @maxsize 65536        layout: @maxsize N, @start N, @dirty, @lag N, @noeof
//   # number|time generated (UTC, YYYY-MM-DD HH:MM:SS)|type|event id|source|string 1|...
//   1|2000-01-10 08:15:00|4|0x40000001|Demo|A|B
//   2|2000-01-10 08:16:00|1|7|Demo
//   3|2000-01-10 08:17:00|2|0xC0000010|Disk||second string after an empty one
//
// Fields are separated by '|'; a field may hold \| \\ \n \t \r and \xHH.
// The event id is decimal or 0x hex.  No field after the source means no
// strings; a trailing empty field is one empty string.  Records are
// written in the order given, oldest first, with the numbers given.
#ifndef TESTS_EVTLOG_WRITER_H
#define TESTS_EVTLOG_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

namespace fixture {

struct EventRecord {
	uint32_t number = 0;
	uint32_t time_generated = 0, time_written = 0; // seconds since 1970, UTC
	uint32_t event_id = 0;
	uint16_t type = 4, category = 0;
	std::string source, computer = "HOST"; // UTF-8
	std::vector<std::string> strings;      // UTF-8
	std::vector<uint8_t> sid, data;
};

struct LogLayout {
	uint32_t max_size = 0;      // file size; 0: large enough, in 64 KiB steps
	uint32_t start_offset = 48; // where the oldest record begins; wraps to 48 at max_size
	bool dirty = false;         // the header's dirty flag
	uint32_t header_lag = 0;    // the header's end and next number lag by this many records
	bool eof_record = true;     // false: no end-of-file record at all
};

// Where write_event_log put things, for tests that damage them.
struct LogPlacement {
	std::vector<uint32_t> record_offsets; // in the order of the records
	uint32_t eof_offset = 0;              // where the end-of-file record is (or would be)
};

// One record as it stands on disk.
std::vector<uint8_t> encode_record(const EventRecord &rec);

// The whole log file.  Throws std::runtime_error when the records do not
// fit in max_size.
std::vector<uint8_t> write_event_log(const std::vector<EventRecord> &recs, const LogLayout &layout,
                                     LogPlacement *placement = nullptr);

// The records and the "@" directives of a record list.  Both throw
// std::runtime_error, naming the line, on malformed input.
std::vector<EventRecord> parse_record_list(const std::string &text);
LogLayout parse_layout(const std::string &text);

} // namespace fixture

#endif
