// Writes entries of a VHDX log as Hyper-V lays them out (MS-VHDX): an
// entry's header and descriptors in its first sectors, then a data sector
// for each data descriptor, every sector at its place in the ring of the
// log region, round past its end.  For mkvhdx and the log reader's tests.
#ifndef TESTS_SUPPORT_VHDX_LOG_WRITER_H
#define TESTS_SUPPORT_VHDX_LOG_WRITER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vhdx_log {

// A write an entry holds: 4096 bytes of data, or zero_length zeros when
// data is empty.
struct Write {
	uint64_t offset = 0;
	std::vector<uint8_t> data;
	uint64_t zero_length = 0;
};

struct Entry {
	uint64_t sequence = 1;
	uint32_t tail = 0;              // where the oldest entry still to replay begins
	uint64_t flushed = 0, last = 0; // FlushedFileOffset, LastFileOffset
	std::vector<Write> writes;
};

// CRC-32C, as VHDX checksums are.
uint32_t crc32c(const uint8_t *p, size_t n);

// The entry, written into log at place (a multiple of 4096) for the log
// whose GUID is guid; where the next entry begins.
uint32_t put(std::vector<uint8_t> &log, uint32_t place, const uint8_t (&guid)[16], const Entry &e);

// A VHDX header (4 KiB) of that sequence number, log GUID and log region,
// its checksum set.
std::vector<uint8_t> header(uint64_t sequence, const uint8_t (&log_guid)[16], uint64_t log_offset,
                            uint32_t log_length);

} // namespace vhdx_log

#endif
