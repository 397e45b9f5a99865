// The timeline: the order it gives, in memory and through sorted runs
// spilled to a folder (a bound of a few hundred bytes spills every few
// records, and past 64 runs they are merged in groups), -n and -r over
// the whole of it, and a folder it cannot write.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "timeline.h"

using evtcat::Timeline;

namespace {

struct Item {
	uint64_t time;
	uint32_t log;
	uint64_t record;
	std::string text;
};

// Records of three logs, each in its own order, whose times go back and
// forth and repeat; texts of several lines, some long.
std::vector<Item> items(size_t n)
{
	std::mt19937_64 rng(31);
	std::vector<Item> out;
	uint64_t record[3] = {};
	for (size_t i = 0; i < n; i++) {
		uint32_t log = uint32_t(rng() % 3);
		uint64_t time = 1000 + rng() % (n / 4 + 1);
		std::string text = "log " + std::to_string(log) + " record " + std::to_string(record[log]) + " time " +
		                   std::to_string(time) + "\n";
		if (rng() % 5 == 0) text += "\tcontinued " + std::string(rng() % 700, 'x') + "\n";
		out.push_back({time, log, record[log]++, text});
	}
	return out;
}

std::string expected(std::vector<Item> v, const Timeline::Settings &s)
{
	std::sort(v.begin(), v.end(), [&](const Item &a, const Item &b) {
		if (s.by_time) return std::tie(a.time, a.log, a.record) < std::tie(b.time, b.log, b.record);
		return std::tie(a.log, a.record) < std::tie(b.log, b.record);
	});
	if (s.last && *s.last < v.size()) v.erase(v.begin(), v.end() - ptrdiff_t(*s.last));
	if (s.reverse) std::reverse(v.begin(), v.end());
	std::string out;
	for (auto &i : v) out += i.text;
	return out;
}

TEST(EvtcatTimeline, OrderInMemoryAndThroughSpilledRuns)
{
	const auto all = items(3000);
	const struct {
		bool by_time, reverse;
		std::optional<uint64_t> last;
		size_t memory;
	} cases[] = {
	    {true, false, {}, size_t(256) << 20}, {true, true, {}, size_t(256) << 20},
	    {true, false, {}, 4096},              {true, true, {}, 4096},
	    {true, false, {}, 300},               // past 64 runs: merged in groups
	    {false, false, {}, 4096},             {false, true, {}, 300},
	    {true, false, 10, 20000},             {true, true, 10, 20000},
	    {false, false, 2999, 2000},           {true, false, 0, 2000},
	    {true, true, 5000, 1000},
	};
	for (auto &c : cases) {
		Timeline::Settings s;
		s.by_time = c.by_time;
		s.reverse = c.reverse;
		s.last = c.last;
		s.memory = c.memory;
		s.folder = TEST_TMPDIR;
		Timeline t(s);
		std::string why;
		for (auto &i : all) ASSERT_TRUE(t.add(i.time, i.log, i.record, i.text, why)) << why;
		std::string out;
		ASSERT_TRUE(t.finish([&](std::string_view x) {
			out.append(x);
			return true;
		}, why)) << why;
		SCOPED_TRACE(std::to_string(c.by_time) + std::to_string(c.reverse) + " last " +
		             (c.last ? std::to_string(*c.last) : "-") + " memory " + std::to_string(c.memory));
		EXPECT_EQ(out, expected(all, s));
		if (!c.last) {
			EXPECT_EQ(t.runs_spilled() > 0, c.memory < 100000);
		}
		if (c.memory == 300) {
			EXPECT_GT(t.runs_spilled(), 64u);
		}
		// -n keeps only what can still be written: fewer runs.
		if (c.last && *c.last <= 10) {
			EXPECT_EQ(t.runs_spilled(), 0u);
		}
	}
}

TEST(EvtcatTimeline, AWriterThatStopsAndAFolderThatCannotBeWritten)
{
	Timeline::Settings s;
	s.memory = 100;
	s.folder = TEST_TMPDIR;
	Timeline t(s);
	std::string why;
	for (int i = 0; i < 50; i++) ASSERT_TRUE(t.add(uint64_t(50 - i), 0, uint64_t(i), "line " + std::to_string(i) + "\n", why));
	int written = 0;
	EXPECT_FALSE(t.finish([&](std::string_view) { return ++written < 3; }, why));
	EXPECT_EQ(why, "");
	EXPECT_EQ(written, 3);

	s.folder = std::string(TEST_TMPDIR) + "/no/such/folder";
	Timeline bad(s);
	bool ok = true;
	for (int i = 0; i < 50 && ok; i++) ok = bad.add(uint64_t(i), 0, uint64_t(i), "a line of text\n", why);
	EXPECT_FALSE(ok);
	EXPECT_EQ(why.substr(0, 57), "cannot keep the timeline's sorted runs: cannot make a fil");
	EXPECT_NE(why.find("No such file or directory (-T names another folder)"), std::string::npos) << why;
}

} // namespace
