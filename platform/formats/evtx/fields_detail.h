// What the two readers of a record's fields share: from its document
// (fields.cpp) and from its values by its shape's program
// (fields_program.cpp).  Internal to them.
#ifndef PLATFORM_FORMATS_EVTX_FIELDS_DETAIL_H
#define PLATFORM_FORMATS_EVTX_FIELDS_DETAIL_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "formats/evtx/fields.h"

namespace platform {
namespace evtx {
namespace fields_detail {

constexpr uint64_t no_integer = UINT64_MAX;

uint64_t le64(const uint8_t *p);
// A value's integer as it stands, when it is an integer of its size;
// else no_integer.
uint64_t integer_of(uint8_t type, const uint8_t *p, size_t size);
uint64_t integer_at(const Tree::Node &v);
// The next of the record's strings and names, their room kept from the
// records before.
std::string &next_string(RecordFields &f);
std::string &next_name(RecordFields &f);
void array_item(RecordFields &f, size_t first);
void no_strings(RecordFields &f);
// A NUL inside a text as U+FFFD.
void no_nul(std::string &s);
void clear_fields(RecordFields &f);

} // namespace fields_detail
} // namespace evtx
} // namespace platform

#endif
