// What a VHDX's own tables say where libvhdi falls short: the name a
// differencing disk gives its parent (libvhdi hands back only the
// absolute Windows path, which names a place on the machine that wrote
// the disk, while the path relative to the child is the one that still
// holds once the files are copied together), and which of its blocks
// are its parent's (libvhdi looks them up in a sector bitmap even where
// the disk has none).  Portable: bytes in, values out, no I/O.
#ifndef PLATFORM_FORMATS_DISK_VHDX_H
#define PLATFORM_FORMATS_DISK_VHDX_H

#include "formats/common/bytes.h"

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

enum class VhdxRegion { bat, metadata };
enum class VhdxItem { file_parameters, parent_locator };

// A region, from a region table; nothing when the table has no
// signature or names none.
std::optional<VhdxExtent> vhdx_region(Bytes table, VhdxRegion which);

// An item, from the metadata region's table: where it lies in a region
// of region_length bytes.  Nothing when there is none or it lies outside
// the region.
std::optional<VhdxExtent> vhdx_item(Bytes table, uint64_t region_length, VhdxItem which);

// The block size the file parameters item gives; nothing unless it is
// one the format allows (a power of two from 1 to 256 MiB).
std::optional<uint32_t> vhdx_block_size(Bytes file_parameters);

// The block allocation table: an entry for each payload block, and after
// every chunk_ratio of them one for the sector bitmap of those blocks.
// Its entries' states, in their low 3 bits:
constexpr uint64_t vhdx_not_present = 0, vhdx_fully_present = 6, vhdx_partially_present = 7,
                   vhdx_bitmap_present = 6;
// Blocks per chunk: 2^23 sectors' bits fill a bitmap block.  Nothing for
// a sector and block size that share no chunk.
std::optional<uint64_t> vhdx_chunk_ratio(uint32_t sector_size, uint32_t block_size);
inline uint64_t vhdx_block_entry(uint64_t block, uint64_t chunk_ratio)
{
	return block + block / chunk_ratio;
}
inline uint64_t vhdx_bitmap_entry(uint64_t block, uint64_t chunk_ratio)
{
	return block / chunk_ratio * (chunk_ratio + 1) + chunk_ratio;
}

// The value of key (ASCII) in the locator item, as UTF-8; nothing when
// the item holds no such key or a key or value lies outside it.
std::optional<std::string> vhdx_locator_value(Bytes locator, std::string_view key);

} // namespace platform

#endif
