// Rendering records into the legacy view: the strings a record's Data and
// UserData give, and the fields its System element fills.
#include "evtx_test.h"
#include "libevtx.h"

#include <gtest/gtest.h>

namespace {

using namespace evtx_test;
using libevtx::hex;

// Writes event log files in memory from short textual record descriptions, reads them back through
// Log and compares the resulting Event with fixed values. Each record line starts with the
// record's number, followed by key=value fields separated by bars; that number is what Log::read
// is asked for. The values tests cover which strings a record yields. The fields tests cover how
// numbers, times, SID and type are derived from the System element. Several tests reuse one Event
// across reads, so they also depend on a read replacing what the previous one left.
TEST(EvtxValues, NullAndLeftOutData)
{
	const struct {
		const char *items;
		std::vector<std::string> expect;
	} cases[] = {
	    // A classic record written with no strings: none at all.
	    {"|Data=string[]:", {}},
	    {"|Data=null:", {}},
	    {"|Data=null:|Binary=0102", {}},
	    // Otherwise every Data item is a string, empty when null.
	    {"|Data.name=null:", {""}},
	    {"|Data=null:|Data=null:", {"", ""}},
	    {"|Data=string:", {""}},
	    {"|Data=string:x|Data.b=null:", {"x", ""}},
	    {"", {}},
	};
	for (auto &c : cases) expect_strings(c.items, c.expect);
}

TEST(EvtxValues, UserDataGivesItsLeavesInOrder)
{
	// The path is escaped twice, once for C++ and once for the record description, so four
	// backslashes here come back as one. The null leaf still counts and gives the empty last
	// string.
	Bytes file = write("1" + head("|User.AutoBackup.Channel=string:System"
	                              "|User.AutoBackup.Path=string:C:\\\\Logs\\\\a.evtx"
	                              "|User.AutoBackup.Count=uint32:7|User.AutoBackup.Empty=null:"));
	Log log{platform::Bytes(file)};
	Event ev;
	ASSERT_TRUE(log.read(1, ev));
	EXPECT_EQ(strings_of(ev), (std::vector<std::string>{"System", "C:\\Logs\\a.evtx", "7", ""}));
	// An element with children is not a leaf: its children are.
	file = write("1" + head("|User.Ev.A=string:1|User.Ev.G/B=string:2|User.Ev.G/C=uint8:3"
	                        "|User.Ev.D=string:4"));
	Log nested{platform::Bytes(file)};
	// ev still holds the four strings of the first log; a read that appended instead of replacing
	// would give eight.
	ASSERT_TRUE(nested.read(1, ev));
	EXPECT_EQ(strings_of(ev), (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST(EvtxValues, ARecordOfPlainElementsReadsAsItsTemplateForm)
{
	// The same record once through templates (values typed) and once as
	// plain elements (values as text): the legacy view cannot tell.
	const std::string fields =
	    "|written=2012-03-14 04:17:38.2763402|created=2012-03-14 04:17:37.9999999"
	    "|provider=Service Control Manager|source=SCM|id=7036|qualifiers=16384|level=3|task=9"
	    "|keywords=0x0010000000000000|computer=WKS|sid=S-1-5-21-1-2-3-500"
	    "|Data.a=string:x &amp; y|Data=string:z|Binary=00FF10";
	// Both files share the same fields and differ only in form=document, so a difference between x
	// and y comes from the form alone.
	Bytes typed = write("1" + fields + "\n"), plain = write("1|form=document" + fields + "\n");
	Log a{platform::Bytes(typed)}, b{platform::Bytes(plain)};
	Event x, y;
	ASSERT_TRUE(a.read(1, x));
	ASSERT_TRUE(b.read(1, y));
	EXPECT_EQ(y.event_id, x.event_id);
	EXPECT_EQ(y.event_type, x.event_type);
	// Pins the value itself, since two equal but wrong types would pass the line above. The
	// keyword bit wins here: level 3 alone would give 0x0002.
	EXPECT_EQ(y.event_type, 0x0010);
	EXPECT_EQ(y.category, x.category);
	EXPECT_EQ(y.time_generated, x.time_generated);
	EXPECT_EQ(y.time_written, x.time_written);
	EXPECT_EQ(y.source, x.source);
	EXPECT_EQ(y.computer, x.computer);
	EXPECT_EQ(hex(y.sid), hex(x.sid));
	EXPECT_EQ(hex(y.data), "00FF10");
	// The one place where the forms differ: a typed value is taken as it stands, while element
	// text is XML, where &amp; stands for a single ampersand.
	EXPECT_EQ(strings_of(x), (std::vector<std::string>{"x &amp; y", "z"}));
	EXPECT_EQ(strings_of(y), (std::vector<std::string>{"x & y", "z"}));
}

// ---------------------------------------------------------------- fields

TEST(EvtxFields, TheLegacyViewOfTheSystemElement)
{
	Bytes file = write(
	    "7|written=2012-03-14 04:17:38.2763402|created=2012-03-14 04:17:37.9|provider=Service "
	    "Control Manager|source=SCM|id=7036|qualifiers=16384|task=3|computer=WKS.example"
	    "|sid=S-1-5-21-1-2-3-500|Data=string:x|Binary=540072\n"
	    "8|written=2012-03-14 04:17:39|provider=Microsoft-Windows-Kernel-General|id=12|task=0\n"
	    "4294967305|written=2012-03-14 04:17:40|record-id=99|id=1\n");
	Log log{platform::Bytes(file)};
	Event ev;
	ASSERT_TRUE(log.read(7, ev));
	EXPECT_EQ(ev.record_number, 7u);
	// The qualifiers form the upper 16 bits: 16384 is 0x4000 and 7036 is 0x1B7C, together
	// 0x40001B7C.
	EXPECT_EQ(ev.event_id, 0x40001B7Cu);
	EXPECT_EQ(ev.category, 3);
	// source is preferred to provider when a record has both; record 8 has no source and falls
	// back to its provider.
	EXPECT_EQ(ev.source, "SCM");
	EXPECT_EQ(ev.computer, "WKS.example");
	// Fractions are cut off, not rounded: 38.2763402 gives 38, and the creation time 37.9 gives
	// 37.
	EXPECT_EQ(ev.time_written, utc(2012, 3, 14, 4, 17, 38));
	EXPECT_EQ(ev.time_generated, utc(2012, 3, 14, 4, 17, 37));
	// Binary SID: revision 01, five subauthorities, six authority bytes holding 5, then
	// little-endian 32-bit values 21, 1, 2, 3 and 500 (F4010000).
	EXPECT_EQ(hex(ev.sid), "010500000000000515000000010000000200000003000000F4010000");
	EXPECT_EQ(hex(ev.data), "540072");
	ASSERT_TRUE(log.read(8, ev));
	EXPECT_EQ(ev.event_id, 12u);
	EXPECT_EQ(ev.source, "Microsoft-Windows-Kernel-General");
	// Record 7 filled sid and data in this same Event, so they must be cleared for a record that
	// has neither.
	EXPECT_TRUE(ev.sid.empty());
	EXPECT_TRUE(ev.data.empty());
	// The header's identifier is the number, whatever EventRecordID says.
	ASSERT_TRUE(log.read(4294967305ULL, ev));
	// read takes the full 64-bit number, but the legacy field has 32 bits: 4294967305 is 2^32 + 9,
	// which leaves 9.
	EXPECT_EQ(ev.record_number, 9u);
	EXPECT_FALSE(log.read(99, ev));
}

TEST(EvtxFields, EventTypeFromKeywordsThenLevel)
{
	// Keyword bit 0x0020000000000000 gives 0x0008 and 0x0010000000000000 gives 0x0010; with both
	// set, as in 0x0030000000000000, the first wins whatever the level. Other keyword bits leave
	// the choice to the level, where 0, 4 and 5 share one type and values above 5 give 0.
	const struct {
		uint64_t keywords;
		int level;
		uint16_t type;
	} cases[] = {
	    {0x8020000000000000ULL, 0, 0x0008}, {0x8010000000000000ULL, 4, 0x0010},
	    {0x0030000000000000ULL, 2, 0x0008}, {0x0080000000000000ULL, 1, 0x0001},
	    {0, 2, 0x0001},                     {0, 3, 0x0002},
	    {0, 0, 0x0004},                     {0, 4, 0x0004},
	    {0, 5, 0x0004},                     {0, 6, 0},
	    {0, 255, 0},
	};
	std::string list;
	int n = 1;
	for (auto &c : cases)
		list += std::to_string(n++) + head("|keywords=" + std::to_string(c.keywords) +
		                                   "|level=" + std::to_string(c.level));
	Bytes file = write(list);
	Log log{platform::Bytes(file)};
	Event ev;
	// Restarts the count so that record n is again the case it was written from.
	n = 1;
	for (auto &c : cases) {
		ASSERT_TRUE(log.read(n++, ev));
		EXPECT_EQ(ev.event_type, c.type) << std::hex << c.keywords << " level " << std::dec << c.level;
	}
}

} // namespace
