// Closing the widest gaps between a log's numbers until they fit 32 bits.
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
	segments_.push_back({0, 0});
	if (!index.count()) return;
	v_oldest_ = index.oldest();
	v_newest_ = index.newest();
	if (v_newest_ - v_oldest_ > max_span) {
		// The numbers found, the ones lost at the ends among them.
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
		uint64_t span = v_newest_ - v_oldest_;
		for (size_t i : gaps) {
			if (span <= max_span) break;
			span -= p[i + 1] - p[i] - 1;
			closed[i] = true;
		}
		uint64_t shift = 0;
		for (size_t i = 0; i < gaps.size(); i++)
			if (closed[i]) {
				shift += p[i + 1] - p[i] - 1;
				segments_.push_back({p[i + 1], shift});
			}
		v_newest_ -= shift;
	}
	count_ = static_cast<uint32_t>(v_newest_ - v_oldest_ + 1);
}

uint32_t Numbering::shifted_number(uint64_t id) const
{
	auto s = std::upper_bound(segments_.begin(), segments_.end(), id,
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
