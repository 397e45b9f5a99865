/*
 * Follows a VHDX image's tables down to one value of its parent locator. The region table yields
 * the extent of the metadata region, that region's table yields the extent of the locator item,
 * and the item's bytes yield the value for a key. The caller fetches the bytes for each step, as
 * the functions do no reading and share no state. A missing entry and a malformed one both come
 * back as nullopt.
 */
#include "vhdx.h"

#include "text.h"

#include <cstring>

namespace platform {

namespace {

// GUIDs as the file stores them (the first three groups little-endian).
const uint8_t metadata_guid[16] = {0x06, 0xA2, 0x7C, 0x8B, 0x90, 0x47, 0x9A, 0x4B,
                                   0xB8, 0xFE, 0x57, 0x5F, 0x05, 0x0F, 0x88, 0x6E};
const uint8_t locator_guid[16] = {0x2D, 0x5F, 0xD3, 0xA8, 0x0B, 0xB3, 0x4D, 0x45,
                                  0xAB, 0xF7, 0xD3, 0xD8, 0x48, 0x34, 0xAB, 0x0C};

// The low half comes first; out is written only once both halves have been read.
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

std::optional<VhdxExtent> vhdx_metadata_region(Bytes table)
{
	uint32_t count;
	if (!table.has(0, 4) || std::memcmp(table.data(), "regi", 4) || !table.u32(8, count)) return std::nullopt;
	// 2047 entries fill the table; a larger count is the table's word only.
	for (size_t i = 0; i < count && i < 2047; i++) {
		size_t e = 16 + 32 * i;
		VhdxExtent x;
		uint32_t length;
		if (!guid_at(table, e, metadata_guid)) continue;
		if (!u64(table, e + 16, x.offset) || !table.u32(e + 24, length)) return std::nullopt;
		x.length = length;
		return x;
	}
	return std::nullopt;
}

std::optional<VhdxExtent> vhdx_parent_locator(Bytes table, uint64_t region_length)
{
	uint16_t count;
	if (!table.has(0, 8) || std::memcmp(table.data(), "metadata", 8) || !table.u16(10, count))
		return std::nullopt;
	for (size_t i = 0; i < count; i++) {
		size_t e = 32 + 32 * i;
		uint32_t offset, length;
		if (!guid_at(table, e, locator_guid)) continue;
		if (!table.u32(e + 16, offset) || !table.u32(e + 20, length)) return std::nullopt;
		// Testing offset first keeps the subtraction from wrapping, and no sum is formed that
		// could overflow 32 bits. In a region of 100 bytes, offset 90 with length 20 fails because
		// 20 > 10.
		if (offset > region_length || length > region_length - offset) return std::nullopt;
		return VhdxExtent{offset, length};
	}
	return std::nullopt;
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
		// One entry out of bounds ends the search, even if a later entry holds the key.
		if (k.size() != key_len || v.size() != value_len) return std::nullopt;
		// Lengths are in bytes, hence the halving to units. The match is case-sensitive, and the
		// first matching entry wins.
		if (utf16_to_utf8(k.data(), k.size() / 2) != key) continue;
		return utf16_to_utf8(v.data(), v.size() / 2);
	}
	return std::nullopt;
}

} // namespace platform
