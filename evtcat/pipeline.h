// One record's way through evtcat, read once: decode (its fields, from
// its values by its shape's program where it has one), choose (the
// filters, on those fields, before anything is written; the document's
// tree made only for a record they choose, and only where a test needs
// it), message (where an installation can give one, from the same
// fields: the message step, message_step.h, which needs the fields
// alone) and write (one writer a form, from the same decoded record).
//
// All four run on any thread, each with a Stage of its own, and leave
// the record's line in a room as a Result; the walk takes the results
// in its order and hands the lines on.
#ifndef EVTCAT_PIPELINE_H
#define EVTCAT_PIPELINE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "count.h"
#include "fields.h"
#include "filter.h"
#include "formats/evtx/json.h"
#include "formats/evtx/tree.h"
#include "logs.h"
#include "message_step.h"
#include "options.h"
#include "times.h"

namespace evtcat {

// What a walk of one log asks of each of its records, fixed before it
// begins.
struct Plan {
	// count: the records are counted by it (their texts are their keys);
	// times: each Result carries its record's time.
	Plan(const Options &o, const Filter &f, const Found &found, unsigned tty, const Counter *count = nullptr,
	     bool times = false);
	const Options &opt;
	const Filter &filter;
	const std::string &log; // the log's name or path as given (the JSON's Log, the CSV's)
	const std::string &channel; // the log's name, for a record that names no Channel
	const std::string &key; // its classic key, for messages; "" for each record's Channel
	const std::string &where; // its file as it was looked for (a QueryList's file:// Path)
	std::string file;         // that as UTF-8, as every name is shown (the CSV's File)
	std::string log_member;   // the JSON line's ,"Log":..., written once for all its records
	bool whole_seconds;     // an .Evt log's times
	bool filtered;          // a filter chooses among the records
	bool messages;          // messages are looked for
	bool times;
	// The names of the record's values are asked for: by the text form's
	// values by name and by messages (a manifest's names matched with
	// them); not by the documents, CSV, filters or counts.
	bool names;
	const Counter *count;
	unsigned what;          // what the message step finds (Publishers::message, names)
	unsigned tty;
};

// What a record came to: its bytes, the line (with counts, the record's
// key instead).  A room holds the bytes of its records one after
// another, then their Results, then how many there are: so that lines
// lie back to back, to be written as they lie.
struct Result {
	enum Status : uint8_t { lost, passed, chosen };
	uint64_t cost = 0;      // what reading it spent (Decoder::spent)
	uint64_t time = 0;      // its TimeCreated, where the Plan asks for times
	uint32_t body = 0;      // bytes of the line that follow
	uint32_t fields = 0;    // bytes after them that are not the line (none now)
	// Of the line, the bytes the message step put in (its message, its
	// names): what the installation's texts make of a record is not
	// counted against what a log's records may come to.
	uint32_t message = 0;
	Status status = lost;
	bool recovered = false; // read from where no record of the chain was: marked so
};

// One thread's room for the pipeline, kept from record to record.  Its
// message step is lent (by the run's MessageSteps), one a thread.
struct Stage {
	Stage(Decoder &d, const Zone &zone, MessageStep &s) : decoder(d), time(zone), step(s) {}
	Decoder &decoder;
	TimeWriter time; // of the text and CSV forms
	platform::evtx::Tree tree;
	Fields fields;
	std::string body, text, data;
	platform::evtx::JsonScratch json;
	std::vector<Result> results; // of the room being filled
	// The message stage's.
	MessageStep &step;
	Rendered rendered;
	std::string shown, json_message;
	int names = -1; // what its decoder was told of names (want_names), -1 nothing yet
};

// The record at place through decode, choose, message and write: its
// line (or key) left in stage.body, its Result given (body its length).
Result read_record(const Plan &plan, Stage &stage, size_t place);
// The same, its bytes appended to room, its Result to stage.results.
void process(const Plan &plan, Stage &stage, size_t place, std::vector<uint8_t> &room);
// The results gathered in stage closed into room, which then holds what
// the records came to (see Result); stage.results emptied.
void close_room(Stage &stage, std::vector<uint8_t> &room);
// A room's results, and where each one's bytes begin.
struct RoomView {
	explicit RoomView(const std::vector<uint8_t> &room);
	size_t count = 0;
	const uint8_t *results = nullptr; // count Results, unaligned
	const uint8_t *bytes = nullptr;
	Result at(size_t i) const;
};

// The message steps of a run, one a thread, kept from one log to the
// next so that what each found is kept.
class MessageSteps {
public:
	// The message step of the i-th thread of a walk (0: the walk's own),
	// made when first asked for.  On the walk's thread, before the
	// workers start.
	MessageStep &step(size_t i);

private:
	std::vector<std::unique_ptr<MessageStep>> steps_;
};

} // namespace evtcat

#endif
