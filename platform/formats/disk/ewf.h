// What an EWF (E01) segment file says of the segments after it: each
// ends in a "next" section when another follows, the last in "done".
// Portable: bytes in, values out, no I/O.
#ifndef PLATFORM_FORMATS_DISK_EWF_H
#define PLATFORM_FORMATS_DISK_EWF_H

#include "formats/common/bytes.h"

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The file header, and each section's descriptor after it: the first
// at ewf_header_size, each naming the offset of the next.
constexpr size_t ewf_header_size = 13, ewf_descriptor_size = 76;

// Whether the bytes begin with a segment file's signature.
bool ewf_signature(Bytes header);

struct EwfSection {
	std::string type;  // "header", "sectors", ..., "next", "done"
	uint64_t next = 0; // the next descriptor's offset in the file
};

// The descriptor at the start of the bytes; nothing when they are too
// few.
std::optional<EwfSection> ewf_section(Bytes descriptor);

// The extension of segment n (1 up) of the series whose first is E01
// (e01 when lower): E01 to E99, then EAA to ZZZ; "" past the last.
std::string ewf_segment_extension(unsigned n, bool upper);

} // namespace platform

#endif
