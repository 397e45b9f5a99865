// The event document as JSON, in the shape the Rust evtx crate's dumper
// writes and the rule engines that read it expect; and the JSON string
// form of a text.  Portable: no I/O, no state.
//
// The shape: an element is an object, its attributes under
// "#attributes", its text under "#text" when it also has attributes or
// children, otherwise the element is its value; an element with none of
// them is null.  The document is the XML view's: what it leaves out
// (an element of an optional substitution of no value, an attribute a
// tag names twice) is not here either.  A value that is one integer or
// bool of the record is a JSON number (true, false); a real a string
// as the crate writes it ("3199.234", "1e+16", "NaN", "inf"); an array
// value that is an element's whole content the element once for each
// item, as the XML view repeats it (keys Application, Application_1,
// ...), an array anywhere else a JSON array; every other content a
// string of its text as the XML view writes it, a NUL in it \u0000 and
// its control characters as they are (\u0003), except that GUIDs are
// written as the platform writes them (upper case in braces) and times
// to the 100 ns the record holds.  A Data element with a Name attribute
// is keyed by that name; the unnamed ones of an element become one
// "Data":{"#text":...}, a list when there are several.  A key that
// repeats within an object gets _1, _2, ..., and a name cannot take the
// shape's own keys: an element's #attributes and #text, the line's Log,
// Message, RenderingInfo and Recovered beside "Event" (#text_1, Log_1).
#ifndef PLATFORM_FORMATS_EVTX_JSON_H
#define PLATFORM_FORMATS_EVTX_JSON_H

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formats/evtx/decode.h"
#include "formats/evtx/programs.h"
#include "formats/evtx/tree.h"
#include "formats/evtx/value_text.h"

namespace platform {
namespace evtx {

// The room the writers that replay a program (programs.h) put values
// in: the text of a string that is not plain ASCII, of a real or an
// 8-bit string, and the text of the last FILETIME's second.
struct JsonValueRoom {
	std::string text, spill;
	TimeText times;
};

// A record (or its values alone) of a shape written by its program,
// each value as append_json_value writes it, appended to out.
void put_json_program(Room<char> &out, JsonValueRoom &room, const Program &program, const Shape &shape);

// The room the writer works in, kept from record to record.
struct JsonScratch {
	std::vector<std::string_view> keys; // the keys of the objects being written
	std::deque<std::string> made;       // those not in the tree: room that stays put
	// For an object of many keys, by nesting depth: its keys, and the
	// last suffix each name took.
	std::vector<std::unordered_map<std::string_view, uint32_t>> indexes;
	std::string text, name;
	// For append_json_record: what was made of records of a prototype
	// and kinds of values, the record's shape and its kinds.
	Programs programs;
	std::vector<Value> values;
	Shape shape;
	std::string kinds;
	// A record written from its program, before it goes out whole.
	Room<char> line;
	JsonValueRoom value_room;
};

// The document's top-level elements as members of an object
// ("Event":{...}), without the braces around them, appended to out.
void append_json_members(const Tree &tree, std::string &out, JsonScratch &scratch);
void append_json_members(const Tree &tree, std::string &out);

// The element e of the tree as one JSON object, written as the document's
// is (its members, with #attributes and #text beside them where it has
// them): {} for an element of nothing, {"#text":...} for one of text
// alone.  For a record's values on their own (EventData, UserData).
void append_json_object(const Tree &tree, uint32_t e, std::string &out, JsonScratch &scratch);
// The record's values so (its EventData, else its UserData; {} when it
// has neither).
void append_json_data(const Tree &tree, std::string &out, JsonScratch &scratch);
// The same for a record whose tree is read, and of a shape (when shape
// is not null) whose program for them is kept in programs: from its
// values alone by that program, else from the tree, the program then
// recorded.
void append_json_data_decoded(const Shape *shape, const std::string &kinds, const Tree &tree, Programs &programs,
                              std::string &out, JsonScratch &scratch);

// The record of an .evtx chunk at offset (as read_tree takes it) as
// append_json_members writes its tree, appended to out; and when guid is
// not null, the text of its Event/System/Provider element's Guid
// attribute (empty when there is none) into it.  False, with nothing
// appended, when read_tree refuses the record; the work charged is
// read_tree's.  A record of a prototype and of kinds of values met
// before is written from its values without a tree (in the time of the
// legacy view's reading); the others through tree, which is room for
// them.  scratch is to be used with this one TreeScratch.
bool append_json_record(Bytes chunk, uint32_t offset, uint32_t size, Tree &tree, TreeScratch &ts,
                        std::string &out, JsonScratch &scratch, std::string *guid);
// The same for a record that read_shape has read into shape, and
// charged (null: it has none, and is read and charged here), with its
// kinds (shape_kinds'): written from the program of its prototype and
// kinds that programs keeps, else from its tree, and the program kept.
// tree_read: the record's tree is in tree already (and the shape's
// values where the shape says), not to be read again.
bool append_json_decoded(Bytes chunk, uint32_t offset, uint32_t size, const Shape *shape, const std::string &kinds,
                         Tree &tree, TreeScratch &ts, Programs &programs, std::string &out, JsonScratch &scratch,
                         std::string *guid, bool tree_read);

// A value of a record as the JSON form writes it: an item of an array
// (scalar), or a value that is an element's or attribute's whole content
// (in_list: as items of a list being written).  text is room.
void append_json_scalar(std::string &out, std::string &text, uint8_t type, const uint8_t *p, size_t n);
void append_json_string(std::string &out, std::string_view s);
inline void append_json_value(std::string &out, std::string &text, const Tree::Node &v, bool in_list)
{
	if (v.type & 0x80) {
		// A list of its items, unless it is one of a list being
		// written or has one item only, which stands alone.
		size_t k = 0;
		Tree::for_each_item(v, [&](uint8_t, const uint8_t *, size_t) { k++; });
		const bool brackets = !in_list && k != 1;
		if (brackets) out += '[';
		bool first = true;
		Tree::for_each_item(v, [&](uint8_t type, const uint8_t *p, size_t n) {
			if (!first) out += ',';
			first = false;
			append_json_scalar(out, text, type, p, n);
		});
		if (first && !brackets) append_json_string(out, "");
		if (brackets) out += ']';
		return;
	}
	append_json_scalar(out, text, v.type, v.p, v.n);
}

// A JSON string literal of the UTF-8 text s, quotes included: quotes,
// backslashes and control characters escaped; a byte that is no part
// of valid UTF-8 becomes U+FFFD, so the output is always valid JSON.
void append_json_string(std::string &out, std::string_view s);

} // namespace evtx
} // namespace platform

#endif
