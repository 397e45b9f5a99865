// The legacy view's 32-bit record numbers for a log's 64-bit ones.  A
// real log's numbers lie within 2^32 - 1 of each other, and each keeps
// its low 32 bits.  Where they spread wider (only a forged or broken
// number does that), the widest gaps between the numbers found are
// closed, each to one step, until they fit; the numbers past a closed
// gap follow on from those before it.  So every record keeps a 32-bit
// number of its own within the range that the walk covers.  Portable: no
// I/O.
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
	// Throws only std::bad_alloc.
	explicit Numbering(const Index &index);

	// The legacy number of the oldest, and how many numbers from it the
	// log spans (at most UINT32_MAX; 0 without records).
	uint32_t oldest() const { return static_cast<uint32_t>(v_oldest_); }
	uint32_t count() const { return count_; }
	// Whether gaps were closed: the log's numbers are not what it says.
	bool closed() const { return segments_.size() > 1; }

	// The legacy number of the record numbered id, and back (nothing
	// for a legacy number outside the range).
	uint32_t number(uint64_t id) const
	{
		return segments_.size() == 1 ? static_cast<uint32_t>(id) : shifted_number(id);
	}
	std::optional<uint64_t> id_of(uint32_t number) const
	{
		if (!count_) return std::nullopt;
		uint64_t v = (v_oldest_ & ~uint64_t(UINT32_MAX)) | number;
		if (v < v_oldest_) v += uint64_t(1) << 32;
		if (v > v_newest_) return std::nullopt;
		return segments_.size() == 1 ? v : shifted_id(v);
	}

private:
	uint32_t shifted_number(uint64_t id) const;
	uint64_t shifted_id(uint64_t v) const;

	// From `from` on, up to the next segment's, a number is mapped to
	// number - shift.
	struct Segment {
		uint64_t from, shift;
	};
	std::vector<Segment> segments_; // by from; one when no gap was closed
	uint64_t v_oldest_ = 0, v_newest_ = 0;
	uint32_t count_ = 0;
};

} // namespace evtx
} // namespace platform

#endif
