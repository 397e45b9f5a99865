// The fields of a record that evtcat shows, filters on and formats
// messages with, read from its document (either format's).
#ifndef EVTCAT_FIELDS_H
#define EVTCAT_FIELDS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/evtx/fields.h"
#include "formats/evtx/tree.h"

namespace evtcat {

// The fields the format's one reading gives (formats/evtx/fields.h).
using Fields = platform::evtx::RecordFields;
using platform::evtx::read_fields;

// The fields as bytes appended to out, and back (false when the bytes
// are not such): for handing them from one thread to another.
void put_fields(const Fields &f, std::vector<uint8_t> &out);
bool get_fields(const uint8_t *p, size_t n, Fields &f);

// The label of the record's level or type: AuditSuccess and AuditFailure
// where its keywords say so, else Critical, Error, Warning,
// Information (levels 0 and 4) or Verbose; "Level N" for others.
std::string level_label(const Fields &f);
// The same where it is one of the standard labels (all but LevelN); ""
// where it is not.
std::string_view standard_level_label(const Fields &f);

} // namespace evtcat

#endif
