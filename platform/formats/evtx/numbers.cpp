// Closing the widest gaps between a log's numbers until they lie in one
// run of 2^32.
#include "formats/evtx/numbers.h"

#include <algorithm>

namespace platform {
namespace evtx {

namespace {

// The widest span a legacy range may have: count() is span + 1.
constexpr uint64_t max_span = UINT32_MAX - 1;

} // namespace

Numbering::Numbering(const Index &index)
{
	if (!index.count()) {
		segments_.push_back({0, 0});
		return;
	}
	const uint64_t oldest = index.oldest();
	// Whether a range from the oldest to top is one that the legacy
	// numbers can hold in their order.
	auto fits = [oldest](uint64_t top) { return top >> 32 == oldest >> 32 && top - oldest <= max_span; };
	segments_.push_back({oldest, 0});
	v_oldest_ = oldest;
	v_newest_ = index.newest();
	if (!fits(v_newest_)) {
		// The numbers served, the ones lost at the ends among them.
		std::vector<uint64_t> p;
		p.reserve(index.records() + 2);
		p.push_back(index.oldest());
		for (size_t i = 0; i < index.records(); i++) p.push_back(index.id_at(i));
		p.push_back(index.newest());
		p.erase(std::unique(p.begin(), p.end()), p.end());
		std::vector<size_t> gaps(p.size() - 1);
		for (size_t i = 0; i < gaps.size(); i++) gaps[i] = i;
		std::stable_sort(gaps.begin(), gaps.end(),
		                 [&](size_t a, size_t b) { return p[a + 1] - p[a] > p[b + 1] - p[b]; });
		std::vector<bool> closed(gaps.size());
		uint64_t top = v_newest_;
		for (size_t i : gaps) {
			if (fits(top)) break;
			top -= p[i + 1] - p[i] - 1;
			closed[i] = true;
		}
		// Numbers that run on across a multiple of 2^32 with no gap left
		// to close all move down, so that the newest is the last below it
		// (they are fewer than 2^32 - 1: a file holds fewer records).
		uint64_t shift = fits(top) ? 0 : top - (oldest | UINT32_MAX);
		segments_[0].shift = shift;
		for (size_t i = 0; i < gaps.size(); i++)
			if (closed[i]) {
				shift += p[i + 1] - p[i] - 1;
				segments_.push_back({p[i + 1], shift});
			}
		v_oldest_ = oldest - segments_[0].shift;
		v_newest_ = top - segments_[0].shift;
		plain_ = false;
	}
	count_ = static_cast<uint32_t>(v_newest_ - v_oldest_ + 1);
}

uint32_t Numbering::shifted_number(uint64_t id) const
{
	auto s = std::upper_bound(segments_.begin() + 1, segments_.end(), id,
	                          [](uint64_t x, const Segment &seg) { return x < seg.from; });
	return static_cast<uint32_t>(id - (s - 1)->shift);
}

uint64_t Numbering::shifted_id(uint64_t v) const
{
	// The segment whose numbers, shifted, begin at or below v.
	auto s = std::upper_bound(segments_.begin() + 1, segments_.end(), v,
	                          [](uint64_t x, const Segment &seg) { return x < seg.from - seg.shift; });
	return v + (s - 1)->shift;
}

} // namespace evtx
} // namespace platform
