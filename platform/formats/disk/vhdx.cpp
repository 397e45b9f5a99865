/*
 * Looks up entries by GUID or by key in a VHDX's tables, each step giving what the next one needs.
 * vhdx_region finds the metadata region, vhdx_item an item within it, and that item's bytes go to
 * vhdx_block_size or vhdx_locator_value. The block size, with the sector size, then gives
 * vhdx_chunk_ratio.
 */
#include "formats/disk/vhdx.h"

#include "formats/common/text.h"

#include <cstring>

namespace platform {

namespace {

// GUIDs as the file stores them (the first three groups little-endian).
const uint8_t bat_guid[16] = {0x66, 0x77, 0xC2, 0x2D, 0x23, 0xF6, 0x00, 0x42,
                              0x9D, 0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A, 0x08};
const uint8_t metadata_guid[16] = {0x06, 0xA2, 0x7C, 0x8B, 0x90, 0x47, 0x9A, 0x4B,
                                   0xB8, 0xFE, 0x57, 0x5F, 0x05, 0x0F, 0x88, 0x6E};
const uint8_t parameters_guid[16] = {0x37, 0x67, 0xA1, 0xCA, 0x36, 0xFA, 0x43, 0x4D,
                                     0xB3, 0xB6, 0x33, 0xF0, 0xAA, 0x44, 0xE7, 0x6B};
const uint8_t locator_guid[16] = {0x2D, 0x5F, 0xD3, 0xA8, 0x0B, 0xB3, 0x4D, 0x45,
                                  0xAB, 0xF7, 0xD3, 0xD8, 0x48, 0x34, 0xAB, 0x0C};

bool u64(Bytes b, size_t off, uint64_t &out)
{
	uint32_t lo, hi;
	if (!b.u32(off, lo) || !b.u32(off + 4, hi)) return false;
	out = uint64_t(hi) << 32 | lo;
	return true;
}

bool guid_at(Bytes b, size_t off, const uint8_t (&guid)[16])
{
	return b.has(off, 16) && !std::memcmp(b.data() + off, guid, 16);
}

} // namespace

std::optional<VhdxExtent> vhdx_region(Bytes table, VhdxRegion which)
{
	const uint8_t(&guid)[16] = which == VhdxRegion::bat ? bat_guid : metadata_guid;
	uint32_t count;
	if (!table.has(0, 4) || std::memcmp(table.data(), "regi", 4) || !table.u32(8, count)) return std::nullopt;
	// 2047 entries fill the table; a larger count is the table's word only.
	for (size_t i = 0; i < count && i < 2047; i++) {
		size_t e = 16 + 32 * i;
		VhdxExtent x;
		uint32_t length;
		// guid_at is also false past the end of the bytes, so a table shorter than its count says
		// ends as "not found".
		if (!guid_at(table, e, guid)) continue;
		if (!u64(table, e + 16, x.offset) || !table.u32(e + 24, length)) return std::nullopt;
		x.length = length;
		return x;
	}
	return std::nullopt;
}

std::optional<VhdxExtent> vhdx_item(Bytes table, uint64_t region_length, VhdxItem which)
{
	const uint8_t(&guid)[16] = which == VhdxItem::file_parameters ? parameters_guid : locator_guid;
	uint16_t count;
	if (!table.has(0, 8) || std::memcmp(table.data(), "metadata", 8) || !table.u16(10, count))
		return std::nullopt;
	for (size_t i = 0; i < count; i++) {
		size_t e = 32 + 32 * i;
		uint32_t offset, length;
		if (!guid_at(table, e, guid)) continue;
		if (!table.u32(e + 16, offset) || !table.u32(e + 20, length)) return std::nullopt;
		// The offset is tested first so that the subtraction cannot wrap. Adding the two 32-bit
		// numbers instead could: 0x10000 + 0xFFFFFFFF would come out as 0xFFFF and seem to fit.
		if (offset > region_length || length > region_length - offset) return std::nullopt;
		return VhdxExtent{offset, length};
	}
	return std::nullopt;
}

std::optional<uint32_t> vhdx_block_size(Bytes file_parameters)
{
	uint32_t size;
	if (!file_parameters.u32(0, size) || size < (1u << 20) || size > (256u << 20) || (size & (size - 1)))
		return std::nullopt;
	return size;
}

std::optional<uint64_t> vhdx_chunk_ratio(uint32_t sector_size, uint32_t block_size)
{
	// The bytes one bitmap block covers, in 64 bits because 512-byte sectors already give 2^32.
	// With blocks of 32 MiB (2^25) the ratio is 128.
	uint64_t bits = (uint64_t(1) << 23) * sector_size;
	// A zero block size must be caught before the division. A ratio of 0 is refused too, as
	// vhdx_block_entry and vhdx_bitmap_entry divide by it.
	if (!block_size || bits % block_size || bits / block_size == 0) return std::nullopt;
	return bits / block_size;
}

std::optional<std::string> vhdx_locator_value(Bytes locator, std::string_view key)
{
	uint16_t count;
	if (!locator.u16(18, count)) return std::nullopt;
	for (size_t i = 0; i < count; i++) {
		size_t e = 20 + 12 * i;
		uint32_t key_at, value_at;
		uint16_t key_len, value_len;
		if (!locator.u32(e, key_at) || !locator.u32(e + 4, value_at) || !locator.u16(e + 8, key_len) ||
		    !locator.u16(e + 10, value_len))
			return std::nullopt;
		Bytes k = locator.sub(key_at, key_len), v = locator.sub(value_at, value_len);
		// One entry that reaches outside the item ends the search, even if its key is not the one
		// wanted.
		if (k.size() != key_len || v.size() != value_len) return std::nullopt;
		// Lengths are in bytes, so half as many units. The match is exact, case included, and the
		// first entry that matches wins.
		if (utf16_to_utf8(k.data(), k.size() / 2) != key) continue;
		return utf16_to_utf8(v.data(), v.size() / 2);
	}
	return std::nullopt;
}

} // namespace platform
