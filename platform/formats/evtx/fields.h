// The fields of a record that readers show, filter on and format
// messages with, read from its document (an .evtx record's tree, or an
// .Evt record's): one reading, one mapping of levels, numbers and times.
// And, for the records of one shape (decode.h), that reading made once
// into a program that takes each field from its values, without a tree.
// Portable: no I/O, no globals.
#ifndef PLATFORM_FORMATS_EVTX_FIELDS_H
#define PLATFORM_FORMATS_EVTX_FIELDS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "formats/evtx/decode.h"
#include "formats/evtx/tree.h"

namespace platform {
namespace evtx {

struct RecordFields {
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
	// Not of the document, the reader's to set (the readings leave them
	// as they are).  With --recover, whether the record is an older one
	// recovered from a reused chunk: a column of the text and CSV forms
	// (-1: no column).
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
// format's).  A NUL in a text is U+FFFD: no C string of a message
// formatter or line of a text form can carry it.
void read_fields(const Tree &tree, RecordFields &f);

// read_fields made once for the records of one shape: where each field's
// text lies in a record's tree, as pieces that are the shape's values or
// texts of its template.
class FieldsProgram {
public:
	// From the tree of a record of the shape, whose nodes (first, in
	// ascending order, one pair each) are its values (second) as listed:
	// false when its fields cannot be told so,
	// or would not come out as read_fields gives them for this record.
	// from_tree, when given: what read_fields gave for this tree.
	bool make(const Tree &tree, const std::vector<std::pair<uint32_t, uint32_t>> &values, const Shape &shape,
	          const RecordFields *from_tree = nullptr);
	// The fields of a record of the shape; names false: its values'
	// names left out (f.names empty), for a reader that does not use them.
	void run(const Shape &shape, RecordFields &f, bool names = true) const;

private:
	struct Piece {
		int64_t value = -1; // the shape's value; -1: a node of the template
		Tree::Node node;    // a template's, its bytes in bytes_ at node.n's place
		uint32_t at = 0;
	};
	// The content of an element or attribute: its pieces, and whether it
	// has one child and that a piece (what a number is read from).
	struct Part {
		bool present = false;
		bool sole = false;
		// Its pieces: pieces_[first, first + count).
		uint32_t first = 0, count = 0;
		bool array = false; // a Data item: its items, one string each
		// Whether its text may hold a NUL (a string value, or a text of
		// the template that holds one): only such a field's text is
		// searched for one.
		bool may_nul = false;
		int name = -1;        // a Data item's Name: its place in names_; -1 none
		std::string element;  // a leaf of UserData: its element's name
		// Of the template's texts alone (a Data item's Name, most often):
		// the same in every record of the shape, so its field's text and
		// number are read once, when the program is made.
		bool constant = false;
		std::string fixed;
		uint64_t number = 0;
	};
	Part make_part(const Tree &t, uint32_t node, bool sole_matters);
	// A part of the template's texts alone made constant; its number
	// read too where numeric.
	void fix(Part &p, bool numeric) const;
	const Piece &piece(const Part &p, size_t i = 0) const { return pieces_[p.first + i]; }
	Tree::Node node_of(const Piece &pc, const Shape &shape) const;
	// Whether both are one value each, of the same type and bytes: the
	// same text.
	bool same_value(const Part &a, const Part &b, const Shape &shape) const;
	void text_of(const Part &p, const Shape &shape, std::string &out) const;
	// A field's text: text_of's, a NUL in it U+FFFD.
	void field_of(const Part &p, const Shape &shape, std::string &out) const;
	uint64_t number_of(const Part &p, const Shape &shape, std::string &scratch) const;

	bool ok_ = false;
	const std::vector<std::pair<uint32_t, uint32_t>> *values_ = nullptr; // while made
	const Shape *shape_ = nullptr;                                       // while made
	std::string bytes_;
	std::vector<Piece> pieces_; // of all the parts, each one's together
	Part provider_, guid_, source_, event_id_, qualifiers_, level_, keywords_, version_, opcode_, task_, time_,
	    record_, channel_, computer_, sid_;
	bool have_provider_ = false, have_security_ = false; // the elements their parts are read from
	bool source_is_provider_ = false, has_qualifiers_ = false, event_data_ = false;
	std::vector<Part> strings_;
	std::vector<Part> names_; // the Data items' Names
};

} // namespace evtx
} // namespace platform

#endif
