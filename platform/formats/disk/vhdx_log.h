// A VHDX's log: the writes to its own metadata (the block table, the
// metadata region) that Hyper-V puts in the log first and then into
// place.  A disk whose writer stopped in between has entries still to
// replay, named by the current header's log GUID; read as it lies, it is
// the disk as it was before those writes (libvhdi reads it so).  Here the
// active sequence of entries is found and turned into the writes it
// holds, for the reader to lay over the file's bytes in memory: nothing
// is written back.  Portable: bytes in, values out, no I/O.
#ifndef PLATFORM_FORMATS_DISK_VHDX_LOG_H
#define PLATFORM_FORMATS_DISK_VHDX_LOG_H

#include "formats/common/bytes.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// CRC-32C (Castagnoli), as every VHDX checksum is.
uint32_t crc32c(const uint8_t *p, size_t n, uint32_t crc = 0);

// Where the two headers lie; each is 4 KiB, its checksum over all of it.
constexpr uint64_t vhdx_header_at[2] = {64 << 10, 128 << 10};
constexpr size_t vhdx_header_size = 4 << 10;

struct VhdxHeader {
	uint64_t sequence = 0;
	uint8_t log_guid[16] = {};
	uint32_t log_length = 0;
	uint64_t log_offset = 0;
	// Whether the log holds entries still to replay: a log GUID is set.
	bool log_pending() const;
};

// The current header: of the two whose signature and checksum hold, the
// one with the higher sequence number.  Nothing when neither holds.
std::optional<VhdxHeader> vhdx_header(Bytes first, Bytes second);

// A pending log larger than this is not replayed: Hyper-V and QEMU make
// logs of 1 MiB, and the whole log is held while its entries are sought.
constexpr uint32_t vhdx_largest_log = 32u << 20;

// The writes that a log's active sequence holds, replayed in order: the
// file as Hyper-V would leave it once the log is flushed.
class VhdxReplay {
public:
	// The file must hold at least this much for the log to apply (the
	// size it had when the last entry was written).
	uint64_t flushed_size = 0;
	// The file is this long at least once the log is applied.
	uint64_t last_size = 0;
	// Where the last write ends: the file reaches this far too.
	uint64_t end() const;

	// Lays what the writes put at [at, at + n) over out, which holds the
	// file's own bytes there.
	void apply(uint64_t at, uint8_t *out, size_t n) const;

	// For the builder: data (4 KiB, or null for zeros) written at at.
	void write(uint64_t at, uint64_t n, const uint8_t *data);

	size_t pieces() const { return pieces_.size(); }

private:
	// What the writes leave, in pieces that do not overlap, by where
	// each begins: its end, and where its bytes lie in data_ (none: zeros).
	struct Piece {
		uint64_t end;
		uint64_t from;
	};
	static constexpr uint64_t zeros = ~uint64_t(0);
	std::map<uint64_t, Piece> pieces_;
	std::vector<uint8_t> data_;
};

// The replay of the log (the log region's bytes) that header names.  On
// failure, nothing, and why says which rule the log breaks, with the
// offset in the log where that helps.
std::optional<VhdxReplay> vhdx_replay(const VhdxHeader &header, Bytes log, std::string *why = nullptr);

} // namespace platform

#endif
