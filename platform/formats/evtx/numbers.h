// The legacy view's 32-bit record numbers for a log's 64-bit ones.  The
// legacy numbers keep the order of the 64-bit ones, for a walk compares
// them as they are: they lie in one run of 2^32 numbers, as a real log's
// do (it would have to write four billion records to cross a multiple of
// 2^32), and each keeps its low 32 bits.  Where a log's numbers cross a
// multiple of 2^32 or spread wider than 2^32 - 1 (only a forged or broken
// number does that), the widest gaps between the numbers found are
// closed, each to one step, until they no longer do, the numbers past a
// closed gap following on from those before it; numbers that still cross
// with no gap left are shifted down together until they end below the
// multiple.  So every record keeps a 32-bit number of its own within the
// range that the walk covers.  Portable: no I/O.
#ifndef PLATFORM_FORMATS_EVTX_NUMBERS_H
#define PLATFORM_FORMATS_EVTX_NUMBERS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "formats/evtx/index.h"

namespace platform {
namespace evtx {

class Numbering {
public:
	// Of the records the index serves.  Throws only std::bad_alloc.
	explicit Numbering(const Index &index);

	// The legacy number of the oldest, and how many numbers from it the
	// log spans (at most UINT32_MAX; 0 without records); oldest() +
	// count() - 1 does not pass UINT32_MAX.
	uint32_t oldest() const { return static_cast<uint32_t>(v_oldest_); }
	uint32_t count() const { return count_; }
	// Whether numbers were moved: the log's numbers are not what it says.
	bool closed() const { return !plain_; }

	// The legacy number of the record numbered id, an id from the
	// index's oldest to its newest, and back (nothing for a legacy
	// number outside the range).
	uint32_t number(uint64_t id) const { return plain_ ? static_cast<uint32_t>(id) : shifted_number(id); }
	std::optional<uint64_t> id_of(uint32_t number) const
	{
		if (!count_) return std::nullopt;
		uint64_t v = (v_oldest_ & ~uint64_t(UINT32_MAX)) | number;
		if (v < v_oldest_ || v > v_newest_) return std::nullopt;
		return plain_ ? v : shifted_id(v);
	}

private:
	uint32_t shifted_number(uint64_t id) const;
	uint64_t shifted_id(uint64_t v) const;

	// From `from` on, up to the next segment's, a number is mapped to
	// number - shift.  The first segment begins at the index's oldest.
	struct Segment {
		uint64_t from, shift;
	};
	std::vector<Segment> segments_; // by from
	bool plain_ = true;             // one segment, shifting nothing
	// The legacy range as 64-bit numbers, before the low 32 bits are
	// taken: within one run of 2^32.
	uint64_t v_oldest_ = 0, v_newest_ = 0;
	uint32_t count_ = 0;
};

} // namespace evtx
} // namespace platform

#endif
