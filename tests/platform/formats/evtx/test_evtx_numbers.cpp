// The legacy view's 32-bit numbers for the records' 64-bit ones: the low
// 32 bits where a log's numbers fit, and the widest gaps closed where a
// forged number would put the others out of the walk's reach.
#include "evtx_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace evtx_test;

TEST(EvtxNumbers, EveryRecordHasANumberOfItsOwnInTheRange)
{
	const uint64_t two32 = uint64_t(1) << 32;
	const struct {
		const char *name;
		std::vector<uint64_t> numbers; // in file order; a record each
		uint32_t oldest, count;
		bool damaged;
		std::vector<uint32_t> legacy; // each record's legacy number, by place
	} cases[] = {
	    {"a real log", {1, 2, 3}, 1, 3, false, {1, 2, 3}},
	    {"numbers across 2^32: their low bits", {two32 - 2, two32 - 1, two32, two32 + 1}, 0xFFFFFFFEu, 4, false,
	     {0xFFFFFFFEu, 0xFFFFFFFFu, 0, 1}},
	    {"a gap within the range: kept", {1, 2, 0xFFFFFFF0u}, 1, 0xFFFFFFF0u, true, {1, 2, 0xFFFFFFF0u}},
	    {"a forged number in the first chunk", {two32 + 5, 1, 2, 3, 4, 5, 6}, 1, 7, true, {1, 2, 3, 4, 5, 6, 7}},
	    {"a forged number in the last chunk", {1, 2, 3, 4, 5, 6, 6 + two32 - 2}, 1, 7, true, {1, 2, 3, 4, 5, 6, 7}},
	    {"two forged numbers, far apart", {two32 * 5, 10, 11, 12, two32 * 9 + 1}, 10, 5, true, {10, 11, 12, 13, 14}},
	};
	for (auto &c : cases) {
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
		}
		// Nothing past either end.
		EXPECT_FALSE(log.legacy_place(c.oldest - 1)) << c.name;
		EXPECT_FALSE(log.legacy_place(c.oldest + c.count)) << c.name;
	}
}

} // namespace
