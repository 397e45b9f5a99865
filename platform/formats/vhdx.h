// The name a differencing VHDX gives its parent, from the image's own
// tables: libvhdi hands back only the absolute Windows path, which names
// a place on the machine that wrote the disk, while the path relative to
// the child is the one that still holds once the files are copied
// together.  Portable: bytes in, values out, no I/O.
#ifndef PLATFORM_FORMATS_VHDX_H
#define PLATFORM_FORMATS_VHDX_H

#include "bytes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Where a region table lies in the file, the first copy then the second;
// each takes vhdx_table_size bytes.  The metadata region's own table is
// as long, at the region's start.
constexpr uint64_t vhdx_region_tables[2] = {192 << 10, 256 << 10};
constexpr size_t vhdx_table_size = 64 << 10;

struct VhdxExtent {
	uint64_t offset = 0; // in the file, or in the region for an item
	uint64_t length = 0;
};

// The metadata region, from a region table; nothing when the table has
// no signature or names none.
std::optional<VhdxExtent> vhdx_metadata_region(Bytes table);

// The parent locator item, from the metadata region's table: where it
// lies in a region of region_length bytes.  Nothing when there is none or
// it lies outside the region.
std::optional<VhdxExtent> vhdx_parent_locator(Bytes table, uint64_t region_length);

// The value of key (ASCII) in the locator item, as UTF-8; nothing when
// the item holds no such key or a key or value lies outside it.
std::optional<std::string> vhdx_locator_value(Bytes locator, std::string_view key);

} // namespace platform

#endif
