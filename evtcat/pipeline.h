// One record's way through evtcat, read once: decode (its document,
// and its fields where anything asks for them), choose (the filters, on
// those fields, before anything is written), message (where an
// installation can give one, from the same fields) and write (one writer
// a form, from the same document).
//
// All four run on any thread, each with a Stage of its own, and leave
// the record's line in a room as a Result; the walk takes the results in
// its order and writes the lines.
#ifndef EVTCAT_PIPELINE_H
#define EVTCAT_PIPELINE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fields.h"
#include "filter.h"
#include "formats/evtx/tree.h"
#include "logs.h"
#include "messages.h"
#include "options.h"

namespace evtcat {

// What a walk of one log asks of each of its records, fixed before it
// begins.
struct Plan {
	Plan(const Options &o, const Filter &f, const Found &found, int tty);
	const Options &opt;
	const Filter &filter;
	const std::string &log; // the log's name as shown
	const std::string &key; // its classic key, for messages; "" for each record's Channel
	const std::string &where; // its file as it was looked for (a QueryList's file:// Path)
	bool whole_seconds;     // an .Evt log's times
	bool filtered;          // a filter chooses among the records
	bool messages;          // messages are looked for: the line is finished by the walk
	int tty;
};

// What a record came to: its bytes, the line, then (for a stage that
// asks for them) its fields packed.  A room holds the bytes of its
// records one after another, then their Results, then how many there
// are: so that lines that need nothing more lie back to back, to be
// written as they lie.
struct Result {
	enum Status : uint8_t { lost, passed, chosen };
	uint64_t cost = 0;      // what reading it spent (Decoder::spent)
	uint32_t body = 0;      // bytes of the line that follow
	uint32_t fields = 0;    // bytes of packed fields after them
	uint32_t message = 0;   // of the line, the message's bytes: not counted against the log's bound
	Status status = lost;
	bool recovered = false; // read from where no record of the chain was: marked so
};

// One thread's room for the pipeline, kept from record to record.
struct Stage {
	explicit Stage(Decoder &d) : decoder(d) {}
	Decoder &decoder;
	platform::evtx::Tree tree;
	Fields fields;
	std::string body, text;
	std::vector<Result> results; // of the room being filled
	// The message stage's: its own lookups kept (see Messages).
	Messages messages;
	std::string message, message_text;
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

// The walk's end of the pipeline: a chosen record's line appended to
// out.
class Finisher {
public:
	void finish(const Plan &plan, const Result &r, const uint8_t *bytes, std::string &out);
	// The bytes of the message in the line last finished (0 when none
	// was found): a line's message is not counted against what a log's
	// records may come to.
	size_t message_size() const { return message_; }

private:
	size_t message_ = 0;
};

} // namespace evtcat

#endif
