// The event document as the platform's XML view writes it: no
// declaration and no white space between elements, attributes in single
// quotes, an empty element closed at once (<Correlation/>), values as
// section 8 of the notes gives them.  An element whose content is one
// array value is written once for each item, as the platform writes the
// strings of a classic source.  Every record is a well-formed XML 1.0
// document with its namespaces: what XML cannot hold is changed in the
// ways append_xml_text and the names' writer say, and a document of no
// element or of several at its top (only a forged record's) has them
// within <_xRecord_>, a name no record's is written as.  Portable: no
// I/O, no state.
#ifndef PLATFORM_FORMATS_EVTX_XML_H
#define PLATFORM_FORMATS_EVTX_XML_H

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formats/evtx/decode.h"
#include "formats/evtx/programs.h"
#include "formats/evtx/tree.h"

namespace platform {
namespace evtx {

// The document's top-level elements, appended to out; scratch is room
// for the writer, kept from record to record.
void append_xml(const Tree &tree, std::string &out, std::string &scratch);
void append_xml(const Tree &tree, std::string &out);

// The room the writer works in, kept from record to record; and for
// append_xml_record, what was made of records of a prototype and kinds
// of values, the record's shape and its kinds.
struct XmlScratch {
	std::string text, kinds;
	Programs programs;
	std::vector<Value> values;
	Shape shape;
};

// The record of an .evtx chunk at offset (as read_tree takes it) as
// append_xml writes its tree, appended to out.  False, with nothing
// appended, when read_tree refuses the record; the work charged is
// read_tree's.  A record of a prototype and of kinds of values met
// before is written from its values without a tree; the others through
// tree, which is room for them.  scratch is to be used with this one
// TreeScratch.
bool append_xml_record(Bytes chunk, uint32_t offset, uint32_t size, Tree &tree, TreeScratch &ts,
                       std::string &out, XmlScratch &scratch);
// The same for a record that read_shape has read into shape (null:
// none), as append_json_decoded writes its JSON.
bool append_xml_decoded(Bytes chunk, uint32_t offset, uint32_t size, const Shape *shape, const std::string &kinds,
                        Tree &tree, TreeScratch &ts, Programs &programs, std::string &out, XmlScratch &scratch,
                        bool tree_read);

// The UTF-8 text s with &, < and > (and in an attribute ' and " too)
// written as references, line ends too (and an attribute's tab), so that
// a record is one line; what XML 1.0 cannot hold even as a reference
// (the other control characters, NUL among them, a lone surrogate,
// U+FFFE, U+FFFF) and bytes of no valid UTF-8 as U+FFFD.
void append_xml_text(std::string &out, std::string_view s, bool attribute);

} // namespace evtx
} // namespace platform

#endif
