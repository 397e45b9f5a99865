// Which records an .evtx file holds and where: the chunk slots, their
// CRCs, the chain of records in each, the soundness of each record found,
// and one record for each number.  Portable: bytes in, values out, no I/O.
#ifndef PLATFORM_FORMATS_EVTX_INDEX_H
#define PLATFORM_FORMATS_EVTX_INDEX_H

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "formats/evtx/binxml.h"
#include "formats/common/bytes.h"
#include "formats/evtx/source.h"
#include "formats/evtx/plan.h"

namespace platform {
namespace evtx {

constexpr size_t file_header_size = 4096;
constexpr size_t chunk_size = 65536;
constexpr size_t chunk_header_size = 512;
constexpr size_t record_header_size = 24;

// What indexing found, for damage reports and tests.
struct Stats {
	bool header_valid = false;     // signature and CRC of the file header hold
	uint32_t chunks = 0;           // slots that carry a chunk signature
	uint32_t chunks_bad_crc = 0;   // of those, chunks whose header or data CRC fails
	uint32_t records = 0;          // distinct numbers with a record served
	uint32_t broken_records = 0;   // record signatures whose record is not sound
	uint32_t repeated = 0;         // records of the chain that carried a number already seen
	uint32_t filled = 0;           // of the records served, copies that fill holes of the chain
	uint32_t recovered = 0;        // copies outside the chain's span, served only on request
};

// A sound record: the chunk it lies in, its place and size there, and
// its header's number and written time.
struct Record {
	Chunk chunk;
	uint32_t off = 0, size = 0;
	uint64_t id = 0, written = 0;
	// Its binary XML, between the header and the trailing size.
	size_t xml_begin() const { return off + record_header_size; }
	size_t xml_end() const { return off + size - 4; }
};

// What a chunk's header says of it.
struct ChunkHeader {
	bool header_ok = false; // the header's CRC holds
	bool sound = false;     // and the data CRC, up to a free space offset within the chunk
	uint32_t free_off = 0;
	uint64_t first_id = 0, last_id = 0;
};

// Whether c begins as a chunk (its signature and a whole header), with
// what its header says into h.
bool chunk_header(Bytes c, ChunkHeader &h);

// How a walk of a chunk's records goes on past a record signature.
enum class Step {
	take,   // the record stands: the chain of records goes on past it
	pass,   // the walk goes on past it, the chain as it was
	search, // the chain breaks: the next signature is looked for
};

constexpr uint32_t record_signature = 0x00002a2a;

// The records of the chunk c from its header to its end: each record
// signature met where the chain of records expects one (up to chain_end)
// or, past it or where the chain is broken, found by searching on in the
// 8-byte steps that records are laid out in, handed to met(pos, size,
// id, framed, chained), which says how the walk goes on.  framed: the
// record's size is at least a header and the trailing copy, the record
// ends before chain_end (when chained, else the chunk's end) and the copy
// equals the size; chained: the chain led to it.  Each step moves on, so
// the walk costs at most the chunk's bytes and what met costs.  The one
// walk of records, for the index and for every other reader of chunks.
template <class Met>
void walk_records(Bytes c, size_t chain_end, Met &&met)
{
	size_t pos = chunk_header_size;
	bool chained = true;
	while (pos + record_header_size + 4 <= c.size()) {
		if (pos >= chain_end) chained = false;
		uint32_t sig = 0, size = 0, tail = 0;
		uint64_t id = 0;
		c.u32(pos, sig);
		c.u32(pos + 4, size);
		c.u64(pos + 8, id);
		if (sig == record_signature) {
			const size_t limit = chained ? chain_end : c.size();
			const bool framed = size >= record_header_size + 4 && size <= limit - pos &&
			                    c.u32(pos + size - 4, tail) && tail == size;
			const Step step = met(pos, size, id, framed, chained);
			if (step != Step::search) {
				if (step == Step::take) chained = true;
				pos += size;
				continue;
			}
		}
		chained = false;
		// Records begin at multiples of 8 from the chunk's start.
		const uint8_t *next = nullptr;
		for (size_t from = (pos | 7) + 1; from + 4 <= c.size();) {
			const void *hit = memmem(c.data() + from, c.size() - from, "\x2a\x2a\0\0", 4);
			if (!hit) break;
			size_t found = static_cast<size_t>(static_cast<const uint8_t *>(hit) - c.data());
			if (found % 8 == 0) {
				next = static_cast<const uint8_t *>(hit);
				break;
			}
			from = (found | 7) + 1;
		}
		if (!next) break;
		pos = static_cast<size_t>(next - c.data());
	}
}

// Whether the record's binary XML begins as one that can be rendered:
// plain elements, or a template instance whose definition translates and
// whose values lie in the record.  A copy's instances (named_templates)
// must also name the templates that their definitions hold: a later use
// of the chunk may have written others where its own stood.  What it
// looks into is charged to budget (a record larger than what is left is
// not sound).
bool record_sound(const Chunk &chunk, uint32_t off, uint32_t size, Plans &plans, uint64_t &budget,
                  bool named_templates);

// Which records are found: every 64 KiB slot from offset 4096 to the end
// of the file that carries a chunk signature, whatever the file header
// counts (the header is never believed, its CRC only reported).
//
// The records of the log are those of each chunk's chain.  In a chunk
// whose header and data CRCs hold, the chain runs from 512 to its free
// space offset; in one whose CRCs fail, to the chunk's end.  A record is
// sound when its signature, its two size fields agree and lie within the
// chunk, and its binary XML begins as plain elements or as a template
// instance whose definition translates (through plans) and whose values
// lie in the record.  Where the chain breaks, the next signature is
// searched for, in the 8-byte steps that records are laid out in, and a
// record found that way belongs to the chain only with a number above the
// chunk's last one (records of a chunk rise) and, where the chunk header's
// CRC holds, not above the last number it names; in a chunk read past a
// stale free space offset, the chain's records there belong to it only as
// they rise.  Of two records of the chain with one number, the later in
// the file is kept.
//
// Every other sound record, to the chunk's end whatever its free space
// offset says, is a copy: a reused chunk's earlier contents, or a newer
// one where a copy of a live log mixes blocks of several times.  A copy
// must also name, in its template instance, the template its definition
// holds (the definition may be of a later use of the chunk).  A copy whose
// number lies between the lowest and the highest of the chain (lost ones
// at either end counted) and that no record of the chain carries fills
// that hole, and is served like the chain's records; the others, older
// contents of reused chunks, are recovered: served only on request, after
// the records, and never counted as lost or as damage.  Of two copies
// with one number the later in the file is kept.
class Index {
public:
	// Indexes the file, read a chunk at a time, with plans.  Throws
	// only std::bad_alloc.  A file above forget_above is indexed chunk by
	// chunk instead, each chunk looked into with plans of its own and
	// within a budget of its own, on `threads` threads when more than
	// one (Ahead; the source is read from all of them): what is found is
	// the same with any number.
	Index(const Source &file, Plans &plans, unsigned threads = 1);

	// The records served, by place in number order, each number once:
	// the chain's and the copies that fill its holes.
	size_t records() const { return served_; }
	// The copies recovered, at places records() to records() +
	// recovered() - 1, in number order, the first recovered_below() of
	// them numbered below oldest(), the rest above newest().
	size_t recovered() const { return entries_.size() - served_; }
	size_t recovered_below() const { return recovered_below_; }
	// Whether the record at a place below records() is a copy that fills
	// a hole of the chain.
	bool filled(size_t place) const { return entries_[place].copy; }
	// The lowest and highest number of a record of the chain, or of one
	// lost where the chain expected it and its number is believed (see
	// index_chunk); 0 and 0, and count() 0, when there is none.
	uint64_t oldest() const { return oldest_; }
	uint64_t newest() const { return newest_; }
	uint64_t count() const { return have_range_ ? newest_ - oldest_ + 1 : 0; }
	// Records are lost: a number between oldest and newest that no
	// record served carries, a record signature that is not sound where
	// the chain of records expects one, or two records of the chain with
	// one number.
	bool damaged() const { return damaged_; }
	const Stats &stats() const { return stats_; }

	// Below, a place is one below records() + recovered().
	uint64_t id_at(size_t place) const { return entries_[place].id; }
	// The place of the record served numbered number; places next to
	// hint are looked at first.
	std::optional<size_t> place_of(uint64_t number, size_t hint) const;
	// The file offset of the chunk that the record at a place lies in,
	// and that chunk's size in the file.
	uint32_t chunk_at(size_t place) const
	{
		return static_cast<uint32_t>(file_header_size + (entries_[place].at - file_header_size) / chunk_size * chunk_size);
	}
	size_t chunk_length(uint32_t at) const { return static_cast<size_t>(std::min<uint64_t>(chunk_size, file_size_ - at)); }
	// The record at a place, in chunk: the bytes of its chunk (chunk_at,
	// chunk_length of them), read again.  Its place and size are those
	// found when it was indexed.
	Record record(size_t place, Bytes chunk) const;
	uint64_t file_size() const { return file_size_; }

private:
	// 16 bytes a record: the index of a log of small records stays a
	// small part of its size.
	struct Entry {
		uint64_t id;
		uint32_t at;        // file offset of the record; its chunk follows from it
		uint32_t size : 31; // as it was when indexed
		uint32_t copy : 1;  // not of the chain (see above)
	};

	static constexpr uint64_t group = 64; // chunks a job of the threads indexes

	// What indexing some chunks found, and what it may still look into.
	struct Part {
		std::vector<Entry> entries;
		uint32_t chunks = 0, chunks_bad_crc = 0, broken_records = 0;
		uint64_t lost_low = UINT64_MAX, lost_high = 0; // numbers of records lost in the chain
		// The bytes of records looked into, the chain's and the copies'
		// apart, so that no copy costs a record of the chain its check.
		uint64_t budget = 0, copy_budget = 0;
		bool cut = false; // the file read short here: nothing past it counts
	};
	// The plans a part's records are checked with: the chain's, and the
	// copies' own, for the same reason.
	struct Checks {
		Plans &chain, &copies;
	};
	static void index_chunk(Bytes c, uint32_t at, Checks plans, Part &part);
	void index_part(const Source &file, uint64_t from, uint64_t to, Checks *plans, std::vector<uint8_t> &buffer,
	                Part &part) const;
	void merge(Part &part);
	// Room for the records of a log of slots chunks, as its first group
	// holds them.
	void reserve_for(const Part &first, uint64_t slots);
	void index_alone(const Source &file, uint64_t slots, std::vector<uint8_t> &buffer);
	void index_threaded(const Source &file, uint64_t slots, unsigned threads);
	void settle();

	uint64_t file_size_;
	// The records served by number, each once, then the copies recovered
	// by number.
	std::vector<Entry> entries_;
	size_t served_ = 0, recovered_below_ = 0;
	Stats stats_;
	bool damaged_ = false;
	uint64_t lost_low_ = UINT64_MAX, lost_high_ = 0;
	uint64_t oldest_ = 0, newest_ = 0;
	bool have_range_ = false;
};

} // namespace evtx
} // namespace platform

#endif
