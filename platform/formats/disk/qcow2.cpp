/*
 * Reads a qcow2 header's fields and decodes single table entries, without keeping anything between
 * calls. qcow2_layout comes first, since its cluster_bits and version are what the later calls
 * take. A first-level entry then goes through qcow2_l2_offset, and a second-level entry through
 * qcow2_reads_zeros and qcow2_cluster_end.
 */
#include "formats/disk/qcow2.h"

#include <cstring>

namespace platform {

namespace {

bool be32(Bytes b, size_t off, uint32_t &out)
{
	if (!b.has(off, 4)) return false;
	const uint8_t *p = b.data() + off;
	out = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
	return true;
}

constexpr uint64_t offset_mask = 0x00FFFFFFFFFFFE00ull; // bits 9 to 55
constexpr uint64_t compressed = uint64_t(1) << 62;

} // namespace

bool qcow2_u64(Bytes b, size_t off, uint64_t &out)
{
	uint32_t hi, lo;
	if (!be32(b, off, hi) || !be32(b, off + 4, lo)) return false;
	out = uint64_t(hi) << 32 | lo;
	return true;
}

std::optional<Qcow2Layout> qcow2_layout(Bytes header)
{
	Qcow2Layout l;
	uint32_t &version = l.version;
	if (!header.has(0, 4) || std::memcmp(header.data(), "QFI\xfb", 4) || !be32(header, 4, version) ||
	    (version != 2 && version != 3) || !be32(header, 20, l.cluster_bits) || !be32(header, 36, l.l1_entries) ||
	    !qcow2_u64(header, 40, l.l1_offset))
		return std::nullopt;
	// These bounds also keep the shifts in qcow2_cluster_end in range: 62 - (cluster_bits - 8)
	// runs from 61 down to 49.
	if (l.cluster_bits < 9 || l.cluster_bits > 21) return std::nullopt;
	if (version == 3) {
		uint64_t incompatible;
		if (!qcow2_u64(header, 72, incompatible)) return std::nullopt;
		// An external data file (bit 2) or subclusters (bit 4) put the
		// clusters elsewhere than this reads them.
		if (incompatible & (uint64_t(1) << 2 | uint64_t(1) << 4)) return std::nullopt;
	}
	return l;
}

bool qcow2_reads_zeros(uint64_t l2_entry, uint32_t version)
{
	// In a compressed entry bit 0 belongs to the offset, so it counts as the zero flag only when
	// bit 62 is clear.
	return version >= 3 && !(l2_entry & compressed) && (l2_entry & 1);
}

uint64_t qcow2_l2_offset(uint64_t l1_entry)
{
	return l1_entry & offset_mask;
}

std::optional<uint64_t> qcow2_cluster_end(uint64_t l2_entry, uint32_t cluster_bits)
{
	if (l2_entry & compressed) {
		// The offset in the low bits, then the count of further
		// 512-byte sectors the compressed data runs into.
		uint32_t shift = 62 - (cluster_bits - 8);
		uint64_t offset = l2_entry & ((uint64_t(1) << shift) - 1);
		uint64_t sectors = ((l2_entry & ~compressed & ~(uint64_t(1) << 63)) >> shift) + 1;
		// The count starts at the sector holding the offset, hence the rounding down. With 16
		// cluster bits, offset 0x12345 and a stored count of 1 give 0x12200 + 2 * 512 = 0x12600.
		return (offset & ~uint64_t(511)) + sectors * 512;
	}
	uint64_t offset = l2_entry & offset_mask;
	if (!offset) return std::nullopt;
	return offset + (uint64_t(1) << cluster_bits);
}

} // namespace platform
