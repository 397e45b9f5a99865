// The progress line and the time writer: what goes to a terminal and
// when, and times in a zone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "options.h"
#include "progress.h"
#include "times.h"

using namespace evtcat;

namespace {

// Reads a temporary file from its start to its end, which leaves the position where the next write
// appends. The progress test drives Progress with a clock it sets by hand and compares the raw
// terminal bytes; the times test writes fixed instants through TimeWriter in one zone after
// another.
std::string contents(std::FILE *f)
{
	std::rewind(f);
	std::string out;
	for (int c; (c = std::fgetc(f)) != EOF;) out += char(c);
	return out;
}

TEST(EvtcatProgress, ALineAfterASecondRedrawnInPlaceAndErased)
{
	double clock = 100;
	std::FILE *f = std::tmpfile();
	ASSERT_TRUE(f);
	{
		Progress p(f, true, [&] { return clock; });
		auto calls = [&](uint64_t bytes, uint64_t records) {
			for (int i = 0; i < 256; i++) p.update(bytes, records);
		};
		clock = 100.9;
		calls(1000, 10);
		EXPECT_EQ(contents(f), ""); // not yet a second
		clock = 102;
		calls(123456789, 2345678);
		// Two seconds have passed since the start at 100: 123456789 / 2 is 61.7 MB/s, shown as 62,
		// and 2345678 / 2 is shown as 1.2 M.
		std::string first = Progress::line(123456789, 2345678, 2);
		EXPECT_EQ(first, "evtcat: 123 MB and 2.3 M records read, 62 MB/s, 1.2 M records/s");
		EXPECT_EQ(contents(f), "\r" + first);
		clock = 102.1;
		calls(223456789, 3345678);
		EXPECT_EQ(contents(f), "\r" + first); // drawn at most four times a second
		clock = 104;
		calls(999, 5);
		std::string shorter = Progress::line(999, 5, 4);
		// Spaces cover the tail of the longer line, then the text is written again so that the
		// cursor rests right after it.
		EXPECT_EQ(contents(f), "\r" + first + "\r" + shorter + std::string(first.size() - shorter.size(), ' ') + "\r" +
		                           shorter);
		p.clear();
		EXPECT_EQ(contents(f).substr(contents(f).size() - shorter.size() - 2),
		          "\r" + std::string(shorter.size(), ' ') + "\r");
	}
	std::fclose(f);
	// Off (a pipe, a file): nothing, ever.
	f = std::tmpfile();
	{
		// Each look at the clock moves it ten seconds on, so a line would be due if drawing were
		// on.
		Progress p(f, false, [&] { return clock += 10; });
		for (int i = 0; i < 100000; i++) p.update(uint64_t(i), uint64_t(i));
	}
	EXPECT_EQ(contents(f), "");
	std::fclose(f);
}

TEST(EvtcatTimes, ZonesUtcFixedAndLocal)
{
	const uint64_t summer = *parse_time("2016-07-08T18:12:51.6816408Z");
	const uint64_t winter = *parse_time("2016-01-08T18:12:51Z");
	const struct {
		const char *zone, *tz;
		uint64_t ft;
		// Cuts the fraction off without rounding: 51.6816408 gives 51.
		bool whole;
		const char *out;
	} cases[] = {
	    {"UTC", "", summer, false, "2016-07-08T18:12:51.6816408Z"},
	    {"+02:00", "", summer, false, "2016-07-08T20:12:51.6816408+02:00"},
	    {"-05:30", "", summer, true, "2016-07-08T12:42:51-05:30"},
	    {"+0545", "", summer, true, "2016-07-08T23:57:51+05:45"},
	    {"local", "Europe/Paris", summer, false, "2016-07-08T20:12:51.6816408+02:00"},
	    {"local", "Europe/Paris", winter, true, "2016-01-08T19:12:51+01:00"},
	    {"local", "America/St_Johns", winter, true, "2016-01-08T14:42:51-03:30"},
	    {"local", "UTC", summer, true, "2016-07-08T18:12:51+00:00"},
	    {"-01:00", "", 0, true, "1601-01-01T00:00:00Z"}, // no time before the first: left in UTC
	};
	const char *saved = std::getenv("TZ");
	// Copied because the setenv calls below may invalidate what getenv returned.
	std::string keep = saved ? saved : "";
	for (auto &c : cases) {
		Zone z;
		ASSERT_TRUE(parse_zone(c.zone, z)) << c.zone;
		if (*c.tz) {
			setenv("TZ", c.tz, 1);
			tzset();
		}
		TimeWriter w(z);
		std::string out;
		w.append(out, c.ft, c.whole);
		EXPECT_EQ(out, c.out) << c.zone << " " << c.tz;
	}
	// The environment belongs to the whole process, so later tests get TZ back as it was, even if
	// that was unset.
	if (saved) setenv("TZ", keep.c_str(), 1);
	else unsetenv("TZ");
	tzset();
	Zone z;
	for (const char *bad : {"+15:00", "+14:30", "2", "+2", "+02:60", "+02:00x", "Europe/Paris", ""})
		EXPECT_FALSE(parse_zone(bad, z)) << bad;
}

} // namespace
