// The .Evt log file: its header, the ring of records behind it, the
// end-of-file record, an index by record number, and each record in its
// ANSI form.  Portable: bytes in, values out.
//
// Everything in the file is outside data.  A dirty header, a lying
// length or a stray offset costs at most the records it touches; no read
// ever leaves the file's bytes.
#ifndef PLATFORM_FORMATS_EVT_EVT_H
#define PLATFORM_FORMATS_EVT_EVT_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "formats/common/bytes.h"
#include "formats/common/lost.h"

namespace platform {

namespace evt_header {
constexpr size_t size = 0, signature = 4, start_offset = 16, end_offset = 20, current = 24,
                 oldest = 28, max_size = 32, flags = 36;
constexpr uint32_t dirty = 1;
constexpr size_t length = 48; // the ring begins here
} // namespace evt_header

namespace evt_eof {
constexpr size_t size = 0, magic = 4, begin = 20, end = 24, current = 28, oldest = 32,
                 trailing_size = 36;
constexpr size_t length = 40;
} // namespace evt_eof

constexpr uint32_t evt_signature = 0x654c664c; // "LfLe"

// The header's size and signature are a log's; all else may lie.
bool is_evt_log(Bytes file);

// Whether a record of length len, with room bytes from its start to
// where it must end, can be one: at least its fixed part and the
// trailing copy, a whole number of 4-byte words, within room.
inline bool evt_length_fits(uint32_t len, size_t room)
{
	return len >= 60 && len % 4 == 0 && len <= room;
}

// The length of the record that begins at pos and lies whole in bytes:
// its signature, a length that fits, and the trailing copy equal to it.
// 0 when there is none.
uint32_t evt_record_length(Bytes bytes, size_t pos);

// A record as a log holds it (whole: see evt_record_length) in its ANSI
// form, into out, as EvtLog::ansi_record_at makes it.
void evt_ansi_record(Bytes record, std::vector<uint8_t> &out);

class EvtLog {
public:
	// The log in file, which must outlive it.
	explicit EvtLog(Bytes file);
	EvtLog(const EvtLog &) = delete;
	EvtLog &operator=(const EvtLog &) = delete;

	// What the records found say, whatever the header and the end-of-file
	// record claim: the numbers from the lowest found to the highest (0
	// and 0 when there is none).  Missing numbers in between are counted.
	uint32_t count() const;
	uint32_t oldest() const { return entries_.empty() ? 0 : entries_.front().number; }
	// True when records may have been lost: see the constructor.
	bool damaged() const { return damaged_; }
	// The records lost, by the rule every reader of a log follows
	// (formats/common/lost.h): the numbers from oldest() on, count() of
	// them, that no record carries, appended to runs.  Throws only
	// std::bad_alloc.
	void lost(std::vector<LostRun> &runs) const
	{
		missing_runs(oldest(), count(), records(), [this](size_t i) { return number_at(i); }, runs);
	}

	// The records found, by their place in number order (each number once).
	size_t records() const { return entries_.size(); }
	// The number of the record at a place below records().
	uint32_t number_at(size_t place) const { return entries_[place].number; }
	// The place of record `number`, if the log has it.
	std::optional<size_t> place_of(uint32_t number) const;
	// The record at a place below records(), in its ANSI form, into out.
	void ansi_record_at(size_t place, std::vector<uint8_t> &out) const;
	// Its bytes as the file holds them: where they lie, or put together
	// in scratch when the record runs over the ring's end.
	Bytes record_bytes(size_t place, std::vector<uint8_t> &scratch) const
	{
		return ring_.view(entries_[place].offset, entries_[place].length, scratch);
	}

private:
	struct Entry {
		uint32_t number;
		uint32_t offset;
		uint32_t length;
	};
	struct EofRecord {
		uint32_t begin, end, current, oldest;
	};

	// The circular area of a log, [evt_header::length, end) of the file: a
	// position past the end goes on at its start, so a record may lie in
	// two pieces.
	class Ring {
	public:
		Ring(Bytes file, size_t end) : file_(file.data()), end_(end) {}

		size_t size() const { return end_ - evt_header::length; }
		bool contains(size_t pos) const { return pos >= evt_header::length && pos < end_; }
		// pos must lie in the ring, n may be anything.
		size_t advance(size_t pos, size_t n) const;
		// The bytes from pos to other, going forwards.
		size_t distance(size_t pos, size_t other) const
		{
			return other >= pos ? other - pos : size() - (pos - other);
		}
		uint32_t u32(size_t pos) const;
		// n bytes from pos, n at most size(): a view into the file when they
		// lie in one piece, else a copy put together in scratch.
		Bytes view(size_t pos, size_t n, std::vector<uint8_t> &scratch) const;

	private:
		const uint8_t *file_;
		size_t end_;
	};

	std::optional<EofRecord> eof_at(size_t pos) const;
	std::optional<EofRecord> find_eof(uint32_t start_hint, uint32_t end_hint) const;
	std::optional<uint32_t> record_at(size_t pos, size_t room) const;
	size_t next_candidate(size_t pos) const;
	void index(size_t from, size_t span, bool ends_in_span);
	bool numbers_disagree(uint32_t current, uint32_t oldest) const;

	Bytes file_;
	Ring ring_;
	std::vector<Entry> entries_; // by number, each number once
	bool damaged_ = false;
};

} // namespace platform

#endif
