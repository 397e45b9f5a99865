// Where a qcow2 keeps a cluster, for checking what libqcow reads: it
// reads a cluster that a cut file holds only in part as if it were whole,
// the rest from memory it had used before, and a cluster of zeros from
// wherever its entry points; so a read through it is checked first
// against the file's size, and such clusters are made zeros after.
// Portable: bytes in, values out, no I/O.
#ifndef PLATFORM_FORMATS_DISK_QCOW2_H
#define PLATFORM_FORMATS_DISK_QCOW2_H

#include "formats/common/bytes.h"

#include <cstdint>
#include <optional>

namespace platform {

// The header's first 104 bytes are enough (72 for version 2).
constexpr size_t qcow2_header_size = 104;

struct Qcow2Layout {
	uint32_t version = 0;      // 2 or 3
	uint32_t cluster_bits = 0; // 9 to 21
	uint32_t l1_entries = 0;
	uint64_t l1_offset = 0;
};

// The layout, from the header; nothing when the bytes are no qcow2
// header of version 2 or 3 whose clusters are 8-byte entries in the file
// itself (no external data file, no subclusters).
std::optional<Qcow2Layout> qcow2_layout(Bytes header);

// The offset of the second-level table that an entry of the first-level
// one names; 0 for none.
uint64_t qcow2_l2_offset(uint64_t l1_entry);

// Where the stored bytes of the cluster that a second-level entry
// describes end in the file; nothing for a cluster the file does not
// hold (read as zeros or from the backing file).  A cluster that reads
// as zeros (qcow2_reads_zeros) may still hold one.
std::optional<uint64_t> qcow2_cluster_end(uint64_t l2_entry, uint32_t cluster_bits);

// Whether a second-level entry of a version 3 file says its cluster
// reads as zeros, whatever it points to.  (libqcow reads such a cluster
// from the offset it holds, the file's header when it holds none.)
bool qcow2_reads_zeros(uint64_t l2_entry, uint32_t version);

// A big-endian 64-bit number at off, for the tables; false past the end.
bool qcow2_u64(Bytes b, size_t off, uint64_t &out);

} // namespace platform

#endif
