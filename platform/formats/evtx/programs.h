// What a writer of the document forms made of a record, kept to write
// the next record of the same prototype and the same kinds of values
// (decode.h's Shape and shape_kinds) from its values alone: the text
// between the values, recorded once as the record is written from its
// tree, and which value goes where.  One store and one recorder serve
// the JSON and the XML writers.  Portable: no I/O, no globals.
#ifndef PLATFORM_FORMATS_EVTX_PROGRAMS_H
#define PLATFORM_FORMATS_EVTX_PROGRAMS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formats/evtx/binxml.h"
#include "formats/evtx/tree.h"

namespace platform {
namespace evtx {

struct Program {
	// What lies between the values: size bytes, and once the program is
	// kept, slack bytes after them that a writer may read sixteen at a
	// time.
	std::string text;
	size_t size = 0;
	static constexpr size_t slack = 16;
	struct Piece {
		uint32_t at;    // in text
		uint32_t index; // of the value
		uint8_t how;    // the writer's: JSON, an item of a list; XML, in an attribute's quotes
	};
	std::vector<Piece> pieces;
	// The JSON writer's: the provider's Guid attribute, a text or a
	// value's (index); guid_known false when it is neither.
	std::string guid;
	int64_t guid_index = -1;
	bool guid_known = true;

	// The record written: the text, and each value where it goes through
	// value(piece) appending it to out.
	template <class F>
	void replay(std::string &out, F value) const
	{
		size_t at = 0;
		for (const Piece &pc : pieces) {
			out.append(text, at, pc.at - at);
			value(pc);
			at = pc.at;
		}
		out.append(text, at, size - at);
	}
};

// The programs of one reader's records (their prototypes' serials are
// its TreeScratch's), by form.  What is kept stays in proportion: a few
// kinds of values for each prototype, and all of a form's forgotten past
// a bound.
class Programs {
public:
	// The JSON and XML documents, and the JSON object of a record's
	// values (EventData's, UserData's) alone.
	enum Form : uint8_t { json, xml, data };
	// The program kept for the prototype and the kinds; null when none.
	// With guid, only one that knows the provider's Guid.
	const Program *find(Form form, uint64_t serial, std::string_view kinds, bool guid = false) const;
	void keep(Form form, uint64_t serial, std::string kinds, Program &&program);
	bool empty() const { return kept_[json].empty() && kept_[xml].empty() && kept_[data].empty(); }

private:
	struct Kept {
		std::string kinds;
		Program program;
	};
	std::unordered_map<uint64_t, std::vector<Kept>> kept_[3];
	size_t bytes_[3] = {0, 0, 0};
};

// A program recorded as a writer writes a record from its tree: the
// writer tells where each value's text begins (value) and ends (done),
// and clears fixed where the text between them depends on their content
// (a value in a text of several pieces, in a key, in a name's
// namespace).
struct Recorder {
	const uint8_t *chunk;
	const Value *values; // the record's, as its shape has them
	size_t count;
	Program &prog;
	size_t start; // where the text not yet recorded begins in out
	bool fixed = true;
	// The value's index from where its bytes lie; -1 when it is none.
	int64_t index(const Tree::Node &v) const;
	void value(const std::string &out, const Tree::Node &v, uint8_t how);
	void done(const std::string &out) { start = out.size(); }
	void finish(const std::string &out) { prog.text.append(out, start, out.size() - start); }
};

} // namespace evtx
} // namespace platform

#endif
