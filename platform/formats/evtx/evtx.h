// Windows XML event logs (.evtx, Vista on): the records of a log file
// seen through the legacy record view.  Portable: bytes in, values out,
// no I/O, no globals, no exceptions out.
//
// Everything in the file is outside data.  Sizes and offsets are checked
// against the file, the chunk, the record and the value they lie in; the
// nesting of templates and values is bounded, and the work done is in
// proportion to the file's size whatever it claims.
#ifndef PLATFORM_FORMATS_EVTX_H
#define PLATFORM_FORMATS_EVTX_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/common/bytes.h"
#include "formats/common/lost.h"
#include "formats/evtx/event.h"
#include "formats/evtx/source.h"

namespace platform {
namespace evtx {

// The records of one log file, indexed once (which records are found:
// see evtx_index.h).
class Log {
public:
	// file (source) must outlive the Log.  Never fails: what cannot be
	// read is not indexed (and out of memory, nothing is, and damaged()
	// says so).  The bytes of a chunk are read again for each read of its
	// records that is not the chunk last read; a chunk that reads shorter
	// than when it was indexed has no readable records.  A large log is
	// indexed on `threads` threads when more than one (see Index in
	// evtx_index.h), with the same outcome.
	explicit Log(Bytes file) noexcept;
	explicit Log(const Source &source, unsigned threads = 1) noexcept;
	~Log();
	Log(const Log &) = delete;
	Log &operator=(const Log &) = delete;

	// The lowest and highest record number (record header identifier)
	// of the log's chain of records, a record lost in the chain at either
	// end counted by the number in its header; both 0 when no record was
	// found.  count() is highest - lowest + 1 (0 without records).
	uint64_t oldest() const;
	uint64_t newest() const;
	uint64_t count() const;

	// Records are lost: a number between oldest and newest that no
	// record served carries, a record signature that is not sound where
	// the chain of records expects one, or two records of the chain with
	// one number (the later one in the file is served), or the legacy
	// view's numbers had to be moved (see below).  A bad CRC alone is not
	// damage: copies of live logs often carry a stale one.  read_at() can
	// still fail on a record whose values turn out unreadable only when
	// rendered.
	bool damaged() const;

	// The records served, in number order, each number once: those of
	// the chain, and copies that other chunks hold (a reused chunk's
	// earlier contents, or a newer block where the file is a copy taken
	// while the log was written) of numbers within its span that no
	// record of the chain carries (see Index in index.h).
	// place_of(number) is nothing when no record served has that number;
	// a number next to the last one read is found at once, any other by
	// a binary search.
	size_t records() const;
	std::optional<size_t> place_of(uint64_t number) const;
	// The number of the record at a place below records() + recovered().
	uint64_t number_at(size_t place) const;

	// The copies of numbers outside the chain's span: older contents of
	// reused chunks, not records of the log as it stands, and served only
	// on request, never counted as lost.  They are at places records() to
	// records() + recovered() - 1, in number order, the first
	// recovered_below() numbered below oldest(), the rest above newest();
	// read_at, record_bytes, chunk_of and charge take their places too.
	size_t recovered() const;
	size_t recovered_below() const;
	// The place of the i-th of the records served and the copies
	// recovered together, in number order (i below records() +
	// recovered()).
	size_t in_order(size_t i) const;

	// The records lost, by the rule every reader of a log follows
	// (formats/common/lost.h): the numbers from oldest() to newest() that
	// no record served carries, in runs, lowest first, less those in a
	// gap that the legacy view's numbering closed (below), which no walk
	// of it meets: those are a forged number's, not records.  Appended to
	// runs; false when memory ran out.
	bool lost(std::vector<LostRun> &runs) const noexcept;

	// The legacy view's 32-bit numbers, for the records served.  A real
	// log's numbers lie in one run of 2^32 numbers, and each record keeps
	// its low 32 bits.  Where they cross a multiple of 2^32 or spread
	// wider (only a forged or broken number does that), the widest gaps
	// between the numbers found are closed, each to one step, until they
	// no longer do, the numbers past a closed gap following on from those
	// before it (and numbers that run on across a multiple with no gap
	// left move down together), and the log is damaged: every record has
	// a 32-bit number of its own from legacy_oldest() on, legacy_count()
	// of them (the last of them no higher than UINT32_MAX), in the order
	// of the records' own.  legacy_place is place_of by such a number.
	uint32_t legacy_oldest() const;
	uint32_t legacy_count() const;
	std::optional<size_t> legacy_place(uint32_t number) const;

	// Renders the record at place into ev.  False, with ev in no useful
	// state, when place is not below records() + recovered() (the
	// legacy number of a copy recovered is its low 32 bits), the record cannot be
	// rendered or memory runs out.  Not for two threads at once: the log
	// keeps its translated templates and scratch state between reads.
	bool read_at(size_t place, Event &ev) noexcept;

	// The file offset of the chunk the record at a place lies in:
	// records of one chunk are read best together.
	uint64_t chunk_of(size_t place) const;

	// A record that a Reader rendered with an ample allowance, charged
	// what it cost there to what all of read_at's reads may cost
	// together, as if read_at had rendered it.  False, charging nothing,
	// when the allowance left is too small for a render to come out as
	// it did there: read_at must render that record itself.
	bool charge(size_t place, uint64_t cost) noexcept;

	// The bytes of the record at a place, for readers
	// of its whole document: the chunk it lies in (names and template
	// definitions are found at chunk offsets) and where in the chunk the
	// record begins and how long it is, both checked when it was indexed.
	// Of a log made of bytes, the chunk lies in them; of one read from a
	// Source, in the log's own chunk buffer, good until the next call of
	// record_bytes or read_at for a record of another chunk (and empty
	// when the chunk reads shorter than when it was indexed).
	struct RecordBytes {
		Bytes chunk;
		uint32_t offset = 0, size = 0;
	};
	RecordBytes record_bytes(size_t place) const;

	struct Impl;

private:
	friend class Reader;
	std::unique_ptr<Impl> impl_;
};

// What renders a log's records on a thread of its own: its own chunk
// buffer, translated templates and scratch.  Any number of readers may
// read one Log at once, on as many threads, and alongside the one that
// calls the Log's own read_at: the Log is not changed by them.  A reader
// is for one thread at a time, and must not outlive its Log.
class Reader {
public:
	// Throws only std::bad_alloc.
	explicit Reader(const Log &log);
	~Reader();
	Reader(const Reader &) = delete;
	Reader &operator=(const Reader &) = delete;

	// Renders the record at place into ev as Log::read_at does, with no
	// limit to what the reads together cost: how much it cost is put in
	// cost, for Log::charge.
	bool read_at(size_t place, Event &ev, uint64_t &cost) noexcept;
	// The record's bytes as Log::record_bytes gives them, from this
	// reader's chunk buffer (or where they lie, for a log made of bytes):
	// for a reader of the whole document on a thread of its own.
	Log::RecordBytes record_bytes(size_t place) noexcept;

	struct Impl;

private:
	const Log &log_;
	std::unique_ptr<Impl> impl_;
};

} // namespace evtx
} // namespace platform

#endif
