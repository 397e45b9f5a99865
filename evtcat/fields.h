// The fields of a record that evtcat shows, filters on and formats
// messages with, read from its document (either format's).
#ifndef EVTCAT_FIELDS_H
#define EVTCAT_FIELDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "formats/evtx/tree.h"

namespace evtcat {

struct Fields {
	uint64_t time = 0;          // TimeCreated as a FILETIME; 0 when it has none
	uint64_t record = 0;        // EventRecordID
	uint32_t event_id = 0;      // EventID
	uint32_t qualifiers = 0;
	bool has_qualifiers = false;
	int level = -1;             // Level, -1 when it has none
	uint64_t keywords = 0;
	uint8_t version = 0;        // Version, 0 when it has none
	uint8_t opcode = 0;         // Opcode
	uint16_t task = 0;          // Task
	std::string provider;       // the Provider's Name
	std::string source;         // its EventSourceName, else its Name
	std::string guid;           // its Guid, as written
	std::string channel;        // Channel: the log the record names
	std::string computer, sid;  // Computer; Security's UserID, "" when none
	// The insertion strings, as the legacy view gives them: each Data
	// item of EventData (an array's items one by one), or each leaf of
	// UserData in document order.
	std::vector<std::string> strings;
	// The values in template order, one each Data item of EventData or
	// leaf of UserData, where that differs from strings (an array's items
	// are one value there, joined by ", "); empty where it does not
	// (split false).  A manifest's %n counts these.
	std::vector<std::string> split_values;
	bool split = false;
	// The name each of them goes by in the record (a Data item's Name, a
	// leaf's element name), "" where it has none; one per template value.
	std::vector<std::string> names;
	// The rendering the record carries of its own (a forwarded event's
	// RenderingInfo, as its source rendered it): kept as it is.
	struct Rendered {
		bool present = false;
		std::string culture, message, level, task, opcode, channel, provider;
		std::vector<std::string> keywords;
	} rendered;
	std::string scratch; // numbers' texts as they are read
	// With --recover, whether the record is an older one recovered from a
	// reused chunk: a column of the text and CSV forms (-1: no column).
	int recovered = -1;
	// Where a recovered record came from, when not from its log's own
	// chunks ("deleted-file /Windows/...", "carved volume 2 offset
	// 0x1F40000"): its column's text then.
	std::string origin;

	// The id messages are kept under: Qualifiers << 16 | EventID.
	uint32_t message_id() const { return qualifiers << 16 | (event_id & 0xFFFF); }
	// The values in template order.
	const std::vector<std::string> &values() const { return split ? split_values : strings; }
};

// The one reading of a record's fields, from its document (either
// format's): what the filters choose by, the text forms show and
// messages are formatted with.
void read_fields(const platform::evtx::Tree &tree, Fields &f);

// The fields as bytes appended to out, and back (false when the bytes
// are not such): for handing them from one thread to another.
void put_fields(const Fields &f, std::vector<uint8_t> &out);
bool get_fields(const uint8_t *p, size_t n, Fields &f);

// The label of the record's level or type: AuditSuccess and AuditFailure
// where its keywords say so, else Critical, Error, Warning,
// Information (levels 0 and 4) or Verbose; "Level N" for others.
std::string level_label(const Fields &f);

} // namespace evtcat

#endif
