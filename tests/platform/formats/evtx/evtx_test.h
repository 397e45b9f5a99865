// What the .evtx reader's tests share: logs written from record lists
// by the fixture writer, and the strings of what is read back.
#ifndef TESTS_PLATFORM_FORMATS_EVTX_TEST_H
#define TESTS_PLATFORM_FORMATS_EVTX_TEST_H

#include "evtx_testing.h"
#include "evtx_writer.h"
#include "formats/common/calendar.h"
#include "formats/evtx/evtx.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace evtx_test {

using platform::evtx::Event;
using Log = fixture::EvtxLog;
using Bytes = std::vector<uint8_t>;

inline Bytes write(const std::string &list, fixture::EvtxPlacement *placement = nullptr)
{
	return fixture::write_evtx(fixture::parse_evtx_list(list), fixture::parse_evtx_layout(list),
	                           placement);
}

inline std::vector<std::string> strings_of(const Event &ev)
{
	std::vector<std::string> out;
	for (size_t i = 0; i < ev.num_strings(); i++) out.emplace_back(ev.string(i));
	return out;
}

// Seconds since 1970 of a UTC time written as in the record lists.
inline uint32_t utc(int y, int mo, int d, int h, int mi, int s)
{
	return static_cast<uint32_t>(platform::days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
	        h * 3600 + mi * 60 + s);
}

inline std::string head(const std::string &fields)
{
	return "|written=2010-11-21 03:56:03.2612334|provider=Demo" + fields + "\n";
}

// The strings of record 1 of a log written from the record's items.
inline void expect_strings(const std::string &items, const std::vector<std::string> &expect)
{
	Bytes file = write("1" + head(items));
	Log log{platform::Bytes(file)};
	Event ev;
	ASSERT_TRUE(log.read(1, ev)) << items;
	EXPECT_EQ(strings_of(ev), expect) << items;
}

inline std::string three_chunks()
{
	return "1" + head("|Data=string:a") + "2" + head("|Data=string:b") + "@chunk\n3" +
	       head("|Data=string:c") + "4" + head("|Data=string:d") + "@chunk\n5" + head("|Data=string:e");
}

} // namespace evtx_test

#endif
