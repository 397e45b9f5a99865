// The logs evtcat reads: found by name in the installation (classic logs
// under SYSTEM's Services\EventLog, channels under SOFTWARE's
// WINEVT\Channels) or taken as files by path, and read in either format.
#ifndef EVTCAT_LOGS_H
#define EVTCAT_LOGS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/evt/evt.h"
#include "formats/evt/evt_tree.h"
#include "formats/evtx/evtx.h"
#include "formats/evtx/json.h"
#include "formats/evtx/tree.h"
#include "formats/evtx/xml.h"
#include "fields.h"
#include "host.h"

namespace evtcat {

// One log file, open: its records by place, in number order.
class Log {
public:
	// The file's format by its signature; null, with why set, when it is
	// neither .Evt nor .evtx.  channel names the log for the trees of
	// .Evt records.
	static std::unique_ptr<Log> open(std::unique_ptr<FileData> data, const std::string &channel,
	                                 std::string &why);
	virtual ~Log() = default;
	virtual const char *format() const = 0; // "evtx" or "Evt"
	virtual size_t records() const = 0;
	virtual uint64_t number_at(size_t place) const = 0;
	// The record's document; false when it cannot be read.
	virtual bool tree_at(size_t place, platform::evtx::Tree &tree) = 0;
	// The record's fields, read the quickest way the format has (an
	// .evtx record's through the legacy view's plans, which hold all but
	// the provider's GUID: f.guid is left empty); false when it cannot be
	// read.
	virtual bool fields_at(size_t place, Fields &f, platform::evtx::Tree &tree) = 0;
	// The record's document as JSON members (append_json_members'),
	// appended to out, and when guid is not null its provider's GUID as
	// the tree holds it; tree is room.  False, with nothing appended,
	// when it cannot be read.
	virtual bool json_at(size_t place, std::string &out, std::string *guid, platform::evtx::Tree &tree);
	// The same as the XML view (append_xml's).
	virtual bool xml_at(size_t place, std::string &out, platform::evtx::Tree &tree);
	// Records may have been lost (see the readers).
	virtual bool damaged() const = 0;

protected:
	std::unique_ptr<FileData> data_;
	// The writers' room; an .evtx log's keeps what was made of the
	// prototypes of its own tree scratch, so each log has its own.
	platform::evtx::JsonScratch json_;
	platform::evtx::XmlScratch xml_;
};

struct Found {
	std::string name;    // as shown: the log's name, or the path given
	std::string key;     // the classic log's key name, for its sources' messages; "" none:
	                     // each record's Channel names it
	std::string where;   // the file, as it was looked for
	bool messages = true; // an installation to find messages in: a loose file may have none
	std::unique_ptr<Log> log;
};

// The log or file that an operand names, open; false with a one-line
// reason (what was looked for, and why it failed) in error.
bool find_log(const std::string &operand, Found &found, std::string &error);

// The installation's logs, one a line (name, format, file, size,
// records, oldest and newest time, tab-separated), appended to out:
// each field on its line in its column whatever it holds (its line
// breaks and tabs escaped, UTF-8 as the records are) and escaped as
// recwalk escapes a text where tty (as terminal() gives it) says the
// output is a terminal.  Problems with single logs (a log that memory
// does not suffice for among them) go to errors, one a line.  False when
// there is no installation to list.
bool list_logs(std::string &out, std::vector<std::string> &errors, unsigned tty);

// A FILETIME in UTC ISO 8601 with digits to the 100 ns (7 fraction
// digits), or whole seconds.
std::string iso_time(uint64_t filetime, bool whole_seconds);
void append_iso_time(std::string &out, uint64_t filetime, bool whole_seconds);

} // namespace evtcat

#endif
