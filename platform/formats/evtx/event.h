// One record of an .evtx log in the legacy view, as the event log
// service hands it out.  Portable: values only.
#ifndef PLATFORM_FORMATS_EVTX_EVENT_H
#define PLATFORM_FORMATS_EVTX_EVENT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
namespace evtx {

// One record in the legacy view.  Reused from read to read: its buffers
// keep their capacity, so a steady walk allocates nothing.
struct Event {
	uint32_t record_number = 0;   // the record's number in the legacy view (legacy_place)
	uint32_t time_generated = 0;  // TimeCreated, seconds since 1970, rounded down
	uint32_t time_written = 0;    // the record header's written time, likewise
	uint32_t event_id = 0;        // Qualifiers << 16 | EventID
	uint16_t event_type = 0;      // EVENTLOG_*_TYPE / EVENTLOG_AUDIT_*
	uint16_t category = 0;        // Task
	// The same fields whole, for readers that show more than the legacy
	// view holds: the header's identifier, TimeCreated as a FILETIME,
	// Level and Keywords as the record gives them.
	uint64_t record_id = 0;
	uint64_t created = 0;
	uint8_t level = 0;
	uint64_t keywords = 0;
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

} // namespace evtx
} // namespace platform

#endif
