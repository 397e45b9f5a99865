/*
 * Builds log entries and headers in memory from zero-filled 4096-byte sectors, so whatever is not
 * set stays zero. Both are sealed with crc32c once every other field is in. No state is kept
 * between calls: the caller chains entries by passing the place put returns to the next put, and
 * chooses sequence and tail itself.
 */
#include "vhdx_log_writer.h"

#include <cstring>

namespace vhdx_log {

namespace {

constexpr uint32_t sector = 4096;

void put32(uint8_t *p, uint32_t v)
{
	for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> 8 * i);
}

void put64(uint8_t *p, uint64_t v)
{
	for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> 8 * i);
}

} // namespace

uint32_t crc32c(const uint8_t *p, size_t n)
{
	uint32_t c = 0xFFFFFFFF;
	for (size_t i = 0; i < n; i++) {
		c ^= p[i];
		for (int k = 0; k < 8; k++) c = c & 1 ? (c >> 1) ^ 0x82F63B78 : c >> 1;
	}
	return ~c;
}

uint32_t put(std::vector<uint8_t> &log, uint32_t place, const uint8_t (&guid)[16], const Entry &e)
{
	uint32_t data = 0;
	for (const Write &w : e.writes) data += !w.data.empty();
	// 126 writes still fit one sector (255 / 128 = 1); a 127th takes a second (256 / 128 = 2).
	const uint32_t count = uint32_t(e.writes.size());
	// The header counts as two descriptors of the first sector's 128.
	const uint32_t descriptor_sectors = (count + 2 + 127) / 128;
	std::vector<uint8_t> entry(size_t(descriptor_sectors + data) * sector, 0);
	uint8_t *h = entry.data();
	std::memcpy(h, "loge", 4);
	put32(h + 8, uint32_t(entry.size()));
	put32(h + 12, e.tail);
	put64(h + 16, e.sequence);
	put32(h + 24, count);
	std::memcpy(h + 32, guid, 16);
	put64(h + 48, e.flushed);
	put64(h + 56, e.last);
	// Moves on only for writes with data; a zero descriptor has no sector.
	uint32_t next_data = descriptor_sectors;
	for (uint32_t i = 0; i < count; i++) {
		const Write &w = e.writes[i];
		uint8_t *d = h + 64 + 32 * size_t(i);
		put64(d + 16, w.offset);
		put64(d + 24, e.sequence);
		if (w.data.empty()) {
			std::memcpy(d, "zero", 4);
			put64(d + 8, w.zero_length);
			continue;
		}
		// The descriptor keeps the first 8 bytes and the last 4.
		std::memcpy(d, "desc", 4);
		// The data sector's signature and sequence halves displace these 12 bytes. Data that is
		// not empty must hold 4096 bytes, or the copies read past its end.
		std::memcpy(d + 4, &w.data[sector - 4], 4);
		std::memcpy(d + 8, &w.data[0], 8);
		uint8_t *s = h + size_t(next_data++) * sector;
		std::memcpy(s, "data", 4);
		put32(s + 4, uint32_t(e.sequence >> 32));
		std::memcpy(s + 8, &w.data[8], sector - 12);
		put32(s + sector - 4, uint32_t(e.sequence));
	}
	// Summed while its own field is still zero, so nothing in the entry may change afterwards.
	put32(h + 4, crc32c(entry.data(), entry.size()));
	// In a 16384-byte log, an 8192-byte entry at 12288 puts its second sector at 0, and 4096 is
	// returned. The log's size must be a nonzero multiple of 4096.
	for (size_t i = 0; i < entry.size() / sector; i++)
		std::memcpy(&log[(place + i * sector) % log.size()], &entry[i * sector], sector);
	return uint32_t((place + entry.size()) % log.size());
}

std::vector<uint8_t> header(uint64_t sequence, const uint8_t (&log_guid)[16], uint64_t log_offset,
                            uint32_t log_length)
{
	std::vector<uint8_t> h(sector, 0);
	std::memcpy(h.data(), "head", 4);
	put64(&h[8], sequence);
	// The file and data write identifiers: any, but set.
	for (int i = 0; i < 32; i++) h[16 + size_t(i)] = uint8_t(0x11 + i);
	std::memcpy(&h[48], log_guid, 16);
	h[66] = 1; // version
	put32(&h[68], log_length);
	put64(&h[72], log_offset);
	put32(&h[4], crc32c(h.data(), h.size()));
	return h;
}

} // namespace vhdx_log
