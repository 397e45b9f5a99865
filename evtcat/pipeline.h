// One record's way through evtcat, read once: decode (its document,
// and its fields where anything asks for them), choose (the filters, on
// those fields, before anything is written), write (one writer a form,
// from the same document) and, on the walk's thread alone, message
// (where an installation can give one, from the same fields).
//
// Decode, choose and write run on any thread, each with a Stage of its
// own, and leave what they made in a room as a Result; the walk takes
// the results in its order and finishes each record's line there.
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
#include "messages.h"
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
	bool whole_seconds;     // an .Evt log's times
	bool filtered;          // a filter chooses among the records
	bool messages;          // messages are looked for: the line is finished by the walk
	bool times;
	const Counter *count;
	unsigned tty;
};

// What a record came to: its bytes, the line (all of it, or where
// messages are looked for the part before them: for CSV its Data cell)
// then the fields packed (where messages are looked for); with counts,
// the record's key instead of a line.  A room holds the bytes of its
// records one after another, then their Results, then how many there
// are: so that lines that need nothing more lie back to back, to be
// written as they lie.
struct Result {
	enum Status : uint8_t { lost, passed, chosen };
	uint64_t cost = 0;      // what reading it spent (Decoder::spent)
	uint64_t time = 0;      // its TimeCreated, where the Plan asks for times
	uint32_t body = 0;      // bytes of the line that follow
	uint32_t fields = 0;    // bytes of packed fields after them
	Status status = lost;
	bool recovered = false; // read from where no record of the chain was: marked so
};

// One thread's room for the pipeline, kept from record to record.
struct Stage {
	Stage(Decoder &d, const Zone &zone) : decoder(d), time(zone) {}
	Decoder &decoder;
	TimeWriter time; // of the text and CSV forms
	platform::evtx::Tree tree;
	Fields fields;
	std::string body, text, data;
	std::vector<uint8_t> packed;
	platform::evtx::JsonScratch json;
	std::string xml;
	std::vector<Result> results; // of the room being filled
};

// The record at place through decode, choose and write: its bytes
// appended to room, its Result to stage.results.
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

// The walk's end of the pipeline: a chosen record's line finished (its
// message found and written) and appended to out.
class Finisher {
public:
	explicit Finisher(const Zone &zone = Zone()) : time_(zone) {}
	void finish(const Plan &plan, const Result &r, const uint8_t *bytes, std::string &out);
	// The bytes of the message in the line last finished (0 when none
	// was found): a line's message is not counted against what a log's
	// records may come to.
	size_t message_size() const { return message_found_ ? message_.size() : 0; }

private:
	Messages messages_;
	TimeWriter time_;
	Fields fields_;
	std::string message_, text_;
	bool message_found_ = false;
};

} // namespace evtcat

#endif
