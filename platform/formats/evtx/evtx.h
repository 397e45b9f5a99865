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
	// found, a record lost in the chain at either end counted by the
	// number in its header; both 0 when no record was found.  count() is
	// highest - lowest + 1 (0 without records).
	uint64_t oldest() const;
	uint64_t newest() const;
	uint64_t count() const;

	// Records are lost: a number between oldest and newest that no
	// sound record carries, a record signature that is not sound where
	// the chain of records expects one, or two records with one number
	// (the later one in the file is served).  A bad CRC alone is not
	// damage: copies of live logs often carry a stale one.  read_at() can
	// still fail on a record whose values turn out unreadable only when
	// rendered.
	bool damaged() const;

	// The records found, in number order, each number once.
	// place_of(number) is nothing when no sound record has that number;
	// a number next to the last one read is found at once, any other by
	// a binary search.
	size_t records() const;
	std::optional<size_t> place_of(uint64_t number) const;
	// The number of the record at a place below records().
	uint64_t number_at(size_t place) const;

	// The legacy view's 32-bit numbers.  A real log's numbers lie
	// within 2^32 - 1 of each other, and each record keeps its low 32
	// bits.  Where they spread wider (only a forged or broken number
	// does that), the widest gaps between the numbers found are closed,
	// each to one step, until they fit, the numbers past a closed gap
	// following on from those before it, and the log is damaged: every
	// record has a 32-bit number of its own from legacy_oldest() on,
	// legacy_count() of them (at most UINT32_MAX).  legacy_place is
	// place_of by such a number.
	uint32_t legacy_oldest() const;
	uint32_t legacy_count() const;
	std::optional<size_t> legacy_place(uint32_t number) const;

	// Renders the record at place into ev.  False, with ev in no useful
	// state, when place is not below records(), the record cannot be
	// rendered or memory runs out.  Not for two threads at once: the log
	// keeps its translated templates and scratch state between reads.
	bool read_at(size_t place, Event &ev) noexcept;

	// The file offset of the chunk the record at a place below
	// records() lies in: records of one chunk are read best together.
	uint64_t chunk_of(size_t place) const;

	// A record that a Reader rendered with an ample allowance, charged
	// what it cost there to what all of read_at's reads may cost
	// together, as if read_at had rendered it.  False, charging nothing,
	// when the allowance left is too small for a render to come out as
	// it did there: read_at must render that record itself.
	bool charge(size_t place, uint64_t cost) noexcept;

	// The bytes of the record at a place below records(), for readers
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
