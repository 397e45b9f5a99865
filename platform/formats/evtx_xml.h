// The event document as the platform's XML view writes it: no
// declaration and no white space between elements, attributes in single
// quotes, an empty element closed at once (<Correlation/>), values as
// section 8 of the notes gives them.  An element whose content is one
// array value is written once for each item, as the platform writes the
// strings of a classic source.  Portable: no I/O, no state.
#ifndef PLATFORM_FORMATS_EVTX_XML_H
#define PLATFORM_FORMATS_EVTX_XML_H

#include <string>
#include <string_view>

#include "formats/evtx_tree.h"

namespace platform {
namespace evtx {

// The document's top-level elements, appended to out; scratch is room
// for the writer, kept from record to record.
void append_xml(const Tree &tree, std::string &out, std::string &scratch);
void append_xml(const Tree &tree, std::string &out);

// The UTF-8 text s with &, < and > (and in an attribute ' and " too)
// written as references, and every control character but a text's tab
// as a character reference: line ends too, so that a record is one line.
void append_xml_text(std::string &out, std::string_view s, bool attribute);

} // namespace evtx
} // namespace platform

#endif
