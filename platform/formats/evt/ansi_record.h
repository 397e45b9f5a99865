// The ANSI form of an event record, the one ReadEventLogA hands back,
// put together part by part.  Portable: no I/O, no state.
#ifndef PLATFORM_FORMATS_EVT_ANSI_RECORD_H
#define PLATFORM_FORMATS_EVT_ANSI_RECORD_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "formats/common/bytes.h"

namespace platform {

// Where EVENTLOGRECORD's fields lie; a .Evt file's records share the
// layout.  The variable part begins at `names`.
namespace record_field {
constexpr size_t length = 0, signature = 4, number = 8, time_generated = 12, time_written = 16,
                 event_id = 20, event_type = 24, num_strings = 26, event_category = 28,
                 closing_number = 32, string_offset = 36, sid_length = 40, sid_offset = 44,
                 data_length = 48, data_offset = 52, names = 56;
} // namespace record_field

// Builds one record in a buffer that keeps its room from one record to
// the next.  The parts come in the record's order: start, the source and
// the computer name, sid, the strings between begin_strings and
// end_strings, data, finish.  Every offset, count and length the record
// holds is set from what was really put in it.
class AnsiRecord {
public:
	explicit AnsiRecord(std::vector<uint8_t> &out) : out_(out) {}

	// The fixed part, record_field::names bytes of it, as it stands.
	// From then on the fixed part may be written in place, in out.
	void start(const uint8_t *fixed);
	// The NUL-ended UTF-16LE text in the n bytes at p, as UTF-8 with its
	// NUL.  Returns the bytes it took: up to its NUL, or all n when it has
	// none.
	size_t text_utf16(const uint8_t *p, size_t n);
	// UTF-8 text, as it stands, and a NUL.
	void text_utf8(std::string_view s);
	// UTF-8 texts each already followed by its NUL, back to back, as
	// they stand.
	void texts_utf8(std::string_view texts);
	void sid(Bytes sid);
	void begin_strings();
	void end_strings(uint16_t count);
	void data(Bytes data);
	void finish();

private:
	// n more bytes at the record's end, to be written at once.
	uint8_t *extend(size_t n);
	void append(Bytes b);
	void pad4();

	// Until finish, out_ may be longer than the record (room kept from
	// the record before, or made ahead): the record is its first size_
	// bytes.
	std::vector<uint8_t> &out_;
	size_t size_ = 0;
};

} // namespace platform

#endif
