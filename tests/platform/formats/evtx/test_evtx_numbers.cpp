// The legacy view's 32-bit numbers for the records' 64-bit ones: the low
// 32 bits where a log's numbers lie in one run of 2^32, as a real log's
// do, and where a forged number would put them across a multiple of 2^32
// or out of the walk's reach, the widest gaps closed, in the records'
// order.
#include "evtx_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace evtx_test;

const uint64_t two32 = uint64_t(1) << 32;

struct Case {
	std::string name;
	std::vector<uint64_t> numbers; // in file order; a record each
	uint32_t oldest, count;
	bool damaged;
	std::vector<uint32_t> legacy; // each record's legacy number, by place
};

void check(const Case &c)
{
	std::string list;
	for (uint64_t n : c.numbers) list += std::to_string(n) + head("|Data=string:r" + std::to_string(n));
	Bytes file = write(list);
	Log log{platform::Bytes(file)};
	EXPECT_EQ(log.legacy_oldest(), c.oldest) << c.name;
	EXPECT_EQ(log.legacy_count(), c.count) << c.name;
	EXPECT_EQ(log.damaged(), c.damaged) << c.name;
	ASSERT_EQ(log.records(), c.legacy.size()) << c.name;
	Event ev;
	for (size_t i = 0; i < c.legacy.size(); i++) {
		auto place = log.legacy_place(c.legacy[i]);
		ASSERT_EQ(place, std::optional<size_t>(i)) << c.name << ": " << c.legacy[i];
		ASSERT_TRUE(log.read_at(i, ev)) << c.name;
		EXPECT_EQ(ev.record_number, c.legacy[i]) << c.name;
		// In the records' own order, which a walk compares them by.
		if (i) {
			EXPECT_LT(c.legacy[i - 1], c.legacy[i]) << c.name;
		}
	}
	// The range ends below 2^32, and nothing lies past either end.
	EXPECT_LE(uint64_t(c.oldest) + c.count - 1, uint64_t(UINT32_MAX)) << c.name;
	EXPECT_FALSE(log.legacy_place(c.oldest - 1)) << c.name;
	EXPECT_FALSE(log.legacy_place(c.oldest + c.count)) << c.name;
	// Only the gaps the numbering closed are not reported lost.
	std::vector<platform::LostRun> lost;
	ASSERT_TRUE(log.lost(lost)) << c.name;
	uint64_t lost_numbers = 0;
	for (auto &r : lost) lost_numbers += r.high - r.low + 1;
	EXPECT_EQ(lost_numbers, c.count - c.legacy.size()) << c.name;
}

TEST(EvtxNumbers, EveryRecordHasANumberOfItsOwnInTheRange)
{
	const Case cases[] = {
	    {"a real log", {1, 2, 3}, 1, 3, false, {1, 2, 3}},
	    {"a gap within the range: kept", {1, 2, 0xFFFFFFF0u}, 1, 0xFFFFFFF0u, true, {1, 2, 0xFFFFFFF0u}},
	    {"a forged number in the first chunk", {two32 + 5, 1, 2, 3, 4, 5, 6}, 1, 7, true, {1, 2, 3, 4, 5, 6, 7}},
	    {"a forged number in the last chunk", {1, 2, 3, 4, 5, 6, 6 + two32 - 2}, 1, 7, true, {1, 2, 3, 4, 5, 6, 7}},
	    {"two forged numbers, far apart", {two32 * 5, 10, 11, 12, two32 * 9 + 1}, 10, 5, true, {10, 11, 12, 13, 14}},
	    // Numbers that run on across 2^32 with no gap to close move down
	    // together: their low bits would put the newest below the oldest.
	    {"numbers across 2^32", {two32 - 2, two32 - 1, two32, two32 + 1}, 0xFFFFFFFCu, 4, true,
	     {0xFFFFFFFCu, 0xFFFFFFFDu, 0xFFFFFFFEu, 0xFFFFFFFFu}},
	    // The widest gap goes first, whether it is the forged number's.
	    {"the widest gap, a real one", {two32 - 100, two32 - 50, two32 - 1, two32 + 3}, 0xFFFFFF9Cu, 55, true,
	     {0xFFFFFF9Cu, 0xFFFFFF9Du, 0xFFFFFFCEu, 0xFFFFFFD2u}},
	};
	for (auto &c : cases) check(c);
}

TEST(EvtxNumbers, AForgedNumberWhoseLowBitsWrapAmongSoundOnes)
{
	// Ten real records and one numbered 2^32 + 5, first, in the middle
	// and last in the file: its low bits (5) would fall below the real
	// ones, though the numbers spread less than 32 bits hold.
	for (uint64_t from : {uint64_t(1000), uint64_t(1), two32 - 10}) {
		for (size_t at : {size_t(0), size_t(5), size_t(10)}) {
			Case c;
			c.name = "real from " + std::to_string(from) + ", forged at " + std::to_string(at);
			for (uint64_t n = from; n < from + 10; n++) c.numbers.push_back(n);
			c.numbers.insert(c.numbers.begin() + static_cast<std::ptrdiff_t>(at), two32 + 5);
			c.damaged = true;
			c.count = 11;
			if (from + 10 < two32) {
				// The gap to the forged number closes: it follows the real.
				c.oldest = static_cast<uint32_t>(from);
				for (uint64_t n = from; n <= from + 10; n++) c.legacy.push_back(static_cast<uint32_t>(n));
			} else {
				// The real ones end at 2^32 - 1: all move one down.
				c.oldest = static_cast<uint32_t>(from - 1);
				for (uint64_t n = from - 1; n <= from + 9; n++) c.legacy.push_back(static_cast<uint32_t>(n));
			}
			check(c);
		}
	}
}

} // namespace
