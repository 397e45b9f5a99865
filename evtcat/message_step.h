// The message step: what a record's message and names come to, from its
// fields alone, through the publishers of the installation (publishers.h)
// or as the record carries them (a forwarded event's RenderingInfo).
//
// All the step needs of a record is its Fields (fields.h: the System
// values Provider Name, Guid and EventSourceName, EventID and its
// Qualifiers, Version, Level, Task, Opcode, Keywords and Channel; the
// legacy strings, the values in template order and their names; the
// record's own RenderingInfo) and the classic log's key name the walk
// found the log by ("" for a channel or a loose file: the record's
// Channel stands for it).  A step keeps what it found for the records
// after; it shares nothing with another step, so that each thread may
// have its own.
#ifndef EVTCAT_MESSAGE_STEP_H
#define EVTCAT_MESSAGE_STEP_H

#include <string>
#include <string_view>
#include <vector>

#include "fields.h"
#include "publishers.h"

namespace evtcat {

// A record's rendering as the forms write it.  The names are views, good
// until the step's next run (into the step's publishers, or the record's
// own RenderingInfo, which must outlive them).
struct Rendered {
	bool has_message = false;
	std::string message; // line ends "\n", without the last; "" when none
	// Each name, "" where there is none; keywords one a name.
	std::string_view level, task, opcode, channel, provider, culture;
	const std::vector<std::string> *keywords = &none; // never null
	// The names of the values in template order from the record's
	// manifest, for showing them by name where no text is found: empty
	// without one, and where a text is found.  Never null.
	const std::vector<std::string> *value_names = &none;
	bool own = false; // the record's own RenderingInfo
	uint64_t names = 0; // Rendering::names: the same, the same names; 0 none

	static const std::vector<std::string> none;
};

class MessageStep {
public:
	// What to find (Publishers::message, names, or both).
	void run(const Fields &f, std::string_view log_key, unsigned what, Rendered &out);
	// The %%n codes of text replaced for the record f, in place, within
	// room bytes put in (taken from room).
	void expand_parameters(const Fields &f, std::string_view log_key, std::string &text, size_t &room);

	// As append_rendering_json and append_rendering_xml write r (the
	// step's last run), the same bytes: the names of a record are those
	// of many before it, so their JSON and XML are made once and kept.
	void append_json(std::string &out, const Rendered &r, const std::string *message = nullptr);
	void append_xml(std::string &out, const Rendered &r);

	// What the publishers know a record by: its log is log_key, else its
	// own Channel.
	static RecordKey key(const Fields &f, std::string_view log_key);

private:
	// The names of r as a form writes them around the message, kept by
	// their number from the publishers in a few places (the one used
	// longest ago given up): null for names not numbered, or too long to
	// keep.
	struct Written {
		uint64_t names = 0; // 0: unused
		uint64_t last = 0;  // when last used
		bool json = false, xml = false; // which of the forms below are made
		// Before the message and after it.
		std::string json_head, json_tail, xml_head, xml_tail;
	};
	Written *written(const Rendered &r);
	static constexpr size_t written_places = 512, written_ways = 4;
	// What the written names may hold in all: a few hundred sets of
	// real names take a tenth of it.
	static constexpr size_t written_room = size_t(1) << 20;
	std::vector<Written> written_;
	size_t written_bytes_ = 0;
	uint64_t uses_ = 0;
	Publishers publishers_;
	Rendering r_;
};

// The message's line ends as "\n", without the last.
void normal_lines(const std::string &text, std::string &out);

// What the text form shows of a record without a message: its values by
// name, "Name=value" two blanks apart (a value with a blank, a tab, a
// '=' or a '"', or none, in double quotes, its quotes doubled), each
// named by the record (its Data Name, its leaf's element) or else by
// its manifest's template (names); values no name is known for stand
// alone.  Where no value has a name, the legacy strings one blank apart,
// as the legacy view gives them.  step, where given, replaces the %%n
// codes of each value.  Returns the bytes of names the record does not
// carry (a manifest's).
size_t shown_values(const Fields &f, const std::vector<std::string> &names, MessageStep *step,
                    std::string_view log_key, std::string &out);

// The rendering as -o jsonl writes it beside "Message": a member
// "RenderingInfo" (Culture, Message, Level, Task, Opcode, Channel,
// Provider, Keywords as a list), appended with its leading comma; names
// that are empty are left out.  message, where given, is the message
// already written as a JSON string.
void append_rendering_json(std::string &out, const Rendered &r, const std::string *message = nullptr);
// The same as the platform's RenderedXml writes it: a RenderingInfo
// element with a Culture attribute.
void append_rendering_xml(std::string &out, const Rendered &r);

} // namespace evtcat

#endif
