// The event document as JSON, in the shape the Rust evtx crate's dumper
// writes and the rule engines that read it expect; and the JSON string
// form of a text.  Portable: no I/O, no state.
//
// The shape: an element is an object, its attributes under
// "#attributes", its text under "#text" when it also has attributes or
// children, otherwise the element is its value; an element with none of
// them is null.  A value that is one number (an integer, a real or a
// bool of the record) is a JSON number (true, false); an array value a
// JSON array; every other content a string of its text as the XML view
// writes it, except that GUIDs are written as the platform writes them
// (upper case in braces) and times to the 100 ns the record holds.  A
// Data element with a Name attribute is keyed by that name; the unnamed
// ones of an element become one "Data":{"#text":...}, a list when there
// are several.  A key that repeats within an object gets _1, _2, ...
#ifndef PLATFORM_FORMATS_EVTX_JSON_H
#define PLATFORM_FORMATS_EVTX_JSON_H

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formats/evtx_tree.h"

namespace platform {
namespace evtx {

// The room the writer works in, kept from record to record.
struct JsonScratch {
	std::vector<std::string_view> keys; // the keys of the objects being written
	std::deque<std::string> made;       // those not in the tree: room that stays put
	// For an object of many keys, by nesting depth: its keys, and the
	// last suffix each name took.
	std::vector<std::unordered_map<std::string_view, uint32_t>> indexes;
	std::string text, name;
};

// The document's top-level elements as members of an object
// ("Event":{...}), without the braces around them, appended to out.
void append_json_members(const Tree &tree, std::string &out, JsonScratch &scratch);
void append_json_members(const Tree &tree, std::string &out);

// A JSON string literal of the UTF-8 text s, quotes included: quotes,
// backslashes and control characters escaped; a byte that is no part
// of valid UTF-8 becomes U+FFFD, so the output is always valid JSON.
void append_json_string(std::string &out, std::string_view s);

} // namespace evtx
} // namespace platform

#endif
