// The logs evtcat reads: found by name in the installation (classic logs
// under SYSTEM's Services\EventLog, channels under SOFTWARE's
// WINEVT\Channels) or taken as files by path, and read in either format.
#ifndef EVTCAT_LOGS_H
#define EVTCAT_LOGS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/carve/seen.h"
#include "formats/common/lost.h"
#include "formats/evt/evt.h"
#include "formats/evt/evt_tree.h"
#include "formats/evtx/evtx.h"
#include "formats/evtx/json.h"
#include "formats/evtx/record.h"
#include "formats/evtx/tree.h"
#include "formats/evtx/xml.h"
#include "fields.h"
#include "host.h"

namespace evtcat {

// What reads a log's records, on one thread: its own room for the
// record's document (and for an .evtx log its own chunk buffer and
// translated templates).  A log has any number of them, each for one
// thread at a time; none may outlive its log.
class Decoder {
public:
	virtual ~Decoder() = default;
	// The record at place, read once: its document into tree (which
	// refers to the decoder's room until the next call); false when it
	// cannot be read.
	virtual bool tree(size_t place, platform::evtx::Tree &tree) = 0;
	// The number the log knows the record at place by (an .evtx record's
	// header's, which its EventRecordID may not match).
	virtual uint64_t number(size_t place) const = 0;
	// Whether the record at place is an older one recovered from a
	// reused chunk (see Log::include_recovered).
	virtual bool recovered(size_t) const { return false; }
	// Where a recovered record came from, when it is not its log's own
	// ("deleted-file /Windows/...", "carved volume 2 offset 0x1F40000");
	// "" for the others.
	virtual std::string origin(size_t) const { return std::string(); }
	// The log a record without a Channel is of, where its log holds
	// several (a recovered deleted log's, by its former name); "" for
	// the log's own.
	virtual std::string log_name(size_t) const { return std::string(); }
	// The record's document as JSON members (append_json_members') or as
	// the XML view, appended to out, when its fields are not wanted: the
	// quickest way the format has.  False, with nothing appended, when it
	// cannot be read.
	virtual bool json(size_t place, std::string &out, platform::evtx::Tree &tree);
	virtual bool xml(size_t place, std::string &out, platform::evtx::Tree &tree);
	// The record at place, read once: its fields into f, the quickest way
	// the format has (its tree into tree where it was needed); false when
	// it cannot be read.
	virtual bool fields(size_t place, platform::evtx::Tree &tree, Fields &f);
	// Whether fields() is to give the values' names (Fields::names): a
	// reader that can leave them out, for those who do not ask for them,
	// may then leave them empty.
	virtual void want_names(bool) {}
	// The record at place that fields() or tree() last read: its tree into
	// tree (there already, or made now, charged nothing more); and its
	// document as json() and xml() write it, from what that read kept.
	virtual bool tree_of(size_t place, platform::evtx::Tree &tree);
	virtual void json_of(size_t place, platform::evtx::Tree &tree, std::string &out);
	virtual void xml_of(size_t place, platform::evtx::Tree &tree, std::string &out);
	// Its values as one JSON object (platform::evtx::append_json_data's),
	// appended to out; false, with nothing appended, when its tree cannot
	// be made.
	virtual bool data_json(size_t place, platform::evtx::Tree &tree, std::string &out);
	// What the reads so far cost together, in the document reader's units
	// (the work a hostile record can make it do): charged to what the log
	// allows in the walk's order, whichever thread read them.
	virtual uint64_t spent() const { return 0; }
	// A record that another thread's decoder read, charged what it cost
	// there (its spent() over the read) to what this one may still
	// spend, as if this one had read it: false, charging nothing, when
	// that is more than is left (this one must read it then, and refuse
	// it as it must).
	virtual bool charge(uint64_t cost) { (void)cost; return true; }

protected:
	platform::evtx::JsonScratch json_;
	platform::evtx::XmlScratch xml_;
};

// One log file, open: its records by place, in number order.
class Log {
public:
	// The file's format by its signature; null, with why set, when it is
	// neither .Evt nor .evtx.  channel names the log for the trees of
	// .Evt records.  An .evtx file is indexed on `threads` threads (more
	// than 1 only for a large file), and read a chunk at a time
	// whatever its size.
	static std::unique_ptr<Log> open(std::unique_ptr<FileData> data, const std::string &channel,
	                                 unsigned threads, std::string &why);
	virtual ~Log() = default;
	virtual const char *format() const = 0; // "evtx" or "Evt"
	// The file's size in bytes.
	uint64_t size() const { return data_ ? data_->size() : 0; }
	virtual size_t records() const = 0;
	virtual uint64_t number_at(size_t place) const = 0;
	// A decoder for another thread: the reads of all of them together
	// cost no more than its log allows (see the walk).  unbounded: its
	// reads are charged to the log by the walk, not by itself.  Throws
	// std::bad_alloc only.
	virtual std::unique_ptr<Decoder> decoder(bool unbounded) const = 0;
	// The log's own decoder, for the walk's thread: its reads are bounded
	// by what the log allows.
	Decoder &own() { return *own_; }
	// Records may have been lost (see the readers), or were found
	// unreadable.
	bool damaged() const { return lost_ || is_damaged(); }
	void lose() { lost_ = true; }
	// The numbers of records lost, by the layer's rule
	// (formats/common/lost.h), appended to runs; false when memory ran out.
	virtual bool lost(std::vector<platform::LostRun> &runs) const = 0;
	// From now on its places hold the older records that reused chunks
	// still hold too, in number order among the others (.evtx only).
	// Before any decoder reads.
	virtual void include_recovered() {}
	// Whether the record at place is such a record.
	virtual bool recovered(size_t) const { return false; }
	// Every record, its older copies too, into seen as live: no copy of
	// them that a recovery finds is shown again.  Throws only
	// std::bad_alloc.
	virtual void take_as_live(platform::carve::Seen &) const {}

	// What may still be written of the log's records, in any form,
	// their messages aside: output_multiple times its size, and 1 MiB.
	// Real logs come to twice their size at most; a forged one whose
	// records would come to more has the rest refused as unreadable.
	static constexpr uint64_t output_multiple = 16;
	uint64_t output_left = 0;

protected:
	virtual bool is_damaged() const = 0;
	std::unique_ptr<FileData> data_;
	std::unique_ptr<Decoder> own_;
	bool lost_ = false;
};

struct Found {
	std::string name;    // as shown: the log's name, or the path given
	std::string key;     // the classic log's key name, for its sources' messages; "" none:
	                     // each record's Channel names it
	std::string where;   // the file, as it was looked for
	std::string channel; // the log's name for a record that names no channel (a loose file's
	                     // name_of_file); "" the name above
	bool messages = true; // an installation to find messages in: a loose file may have none
	std::unique_ptr<Log> log;
};

// The threads an .evtx log is indexed on when the caller does not say.
unsigned index_threads(uint64_t size, unsigned threads);

// The log's name from its file's: SysEvent.Evt is the System log, and so
// on; otherwise the file's name without its folder and extension.
std::string name_of_file(const std::string &path);

// The log or file that an operand names, open; false with a one-line
// reason (what was looked for, and why it failed) in error.
bool find_log(const std::string &operand, Found &found, unsigned threads, std::string &error);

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
