// The CRC-32 of IEEE 802.3 (reflected, polynomial 0x04C11DB7), which the
// .evtx file keeps over its header, each chunk's header and each chunk's
// records.  Portable: no I/O, no state.
#ifndef PLATFORM_FORMATS_CRC32_H
#define PLATFORM_FORMATS_CRC32_H

#include <cstddef>
#include <cstdint>

namespace platform {

// The CRC of n bytes at p, going on from the CRC of what came before
// them (0 to begin): crc32(crc32(0, a, n), b, m) is the CRC of a then b.
// Where the processor multiplies without carries, long runs go through
// that; the result is the same either way.
uint32_t crc32(uint32_t crc, const uint8_t *p, size_t n);

// The same by tables alone, whatever the processor: what crc32 is
// checked against.
uint32_t crc32_by_tables(uint32_t crc, const uint8_t *p, size_t n);

} // namespace platform

#endif
