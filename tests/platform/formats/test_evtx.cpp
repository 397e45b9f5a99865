// The .evtx reader on logs from the fixture writer and on the two real
// logs, each also read by libevtx's evtxexport for comparison.
#include "evtx_testing.h"
#include "evtx_writer.h"
#include "formats/calendar.h"
#include "formats/evtx.h"
#include "libevtx.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using platform::evtx::Event;
using Log = fixture::EvtxLog;

using namespace libevtx;

namespace {

using Bytes = std::vector<uint8_t>;

// The same text goes through two parsers, one for the records and one for the layout, so a list
// may mix numbered record lines with "@" lines such as "@chunk". A test that has to find or patch
// bytes passes a placement and reads the chunk count and record offsets back from it.
Bytes write(const std::string &list, fixture::EvtxPlacement *placement = nullptr)
{
	return fixture::write_evtx(fixture::parse_evtx_list(list), fixture::parse_evtx_layout(list),
	                           placement);
}

// Each string is copied into the result, so it stays valid when the same Event is read into again.
std::vector<std::string> strings_of(const Event &ev)
{
	std::vector<std::string> out;
	for (size_t i = 0; i < ev.num_strings(); i++) out.emplace_back(ev.string(i));
	return out;
}

// Seconds since 1970 of a UTC time written as in the record lists.
uint32_t utc(int y, int mo, int d, int h, int mi, int s)
{
	// For 2012-03-14 04:17:38 this is 15413 days * 86400 + 15458 seconds = 1331698658. The fields
	// are not range checked, and a fraction of a second has no place here.
	return static_cast<uint32_t>(platform::days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
	        h * 3600 + mi * 60 + s);
}

// The part of a record line after its number. The caller puts the number in front, and the fields
// must bring their own leading "|". The newline at the end lets records be joined by plain
// concatenation, and lets an "@" line follow directly.
std::string head(const std::string &fields)
{
	return "|written=2010-11-21 03:56:03.2612334|provider=Demo" + fields + "\n";
}

// ---------------------------------------------------------------- values

TEST(EvtxValues, EachTypeRendersAsThePlatformsXmlDoes)
{
	// Each row pairs a typed item with the string it must give. Some rows show a rule: the ansi
	// byte E9 comes out as UTF-8, hex values lose their leading zeros, times are padded to nine
	// decimals, and the SID authority 281474976710655, which is 2^48 - 1, is shown in hex.
	const struct {
		const char *item, *expect;
	} cases[] = {
	    {"string:h\xc3\xa9llo \xf0\x9f\x98\x80", "h\xc3\xa9llo \xf0\x9f\x98\x80"},
	    {"ansi:plain caf\\xe9", "plain caf\xc3\xa9"},
	    {"int8:-5", "-5"},
	    {"uint8:200", "200"},
	    {"int16:-300", "-300"},
	    {"uint16:65535", "65535"},
	    {"int32:-70000", "-70000"},
	    {"uint32:4000000000", "4000000000"},
	    {"int64:-5000000000", "-5000000000"},
	    {"uint64:18446744073709551615", "18446744073709551615"},
	    {"real32:0.1", "0.1"},
	    {"real64:0.1", "0.1"},
	    {"real64:1e300", "1e+300"},
	    {"real64:-2.5", "-2.5"},
	    {"bool:true", "true"},
	    {"bool:false", "false"},
	    {"binary:00ab7F", "00AB7F"},
	    {"guid:{12345678-9abc-def0-1234-56789abcdef0}", "{12345678-9ABC-DEF0-1234-56789ABCDEF0}"},
	    {"size:0x3e7", "0x3e7"},
	    {"filetime:2010-11-21 03:56:03.2612334", "2010-11-21T03:56:03.261233400Z"},
	    {"systemtime:2010-11-21 03:56:03.261", "2010-11-21T03:56:03.261000000Z"},
	    {"sid:S-1-5-21-1004336348-1177238915-682003330-512", "S-1-5-21-1004336348-1177238915-682003330-512"},
	    {"sid:S-1-281474976710655-7", "S-1-0xFFFFFFFFFFFF-7"},
	    {"hex32:0", "0x0"},
	    {"hex64:0x00000000000003E7", "0x3e7"},
	    {"hex32:0x80000000", "0x80000000"},
	    {"hex64:0xFFFFFFFFFFFFFFFF", "0xffffffffffffffff"},
	    {"hex64:0x1", "0x1"},
	    {"uint32:4294967295", "4294967295"},
	    {"null:", ""},
	    {"xml:a&amp;b&lt;&gt;&quot;&apos;&#65;&#9786;<![CDATA[<c>&amp;]]>", "a&b<>\"'A\xe2\x98\xba<c>&amp;"},
	    {"xml:before<?xml-stylesheet href=\"x\"?>after", "beforeafter"},
	};
	// All rows go into one record as successive Data items, so string i belongs to case i. That
	// holds only if the null row still yields an empty string; were it dropped, every later row
	// would be compared with the wrong neighbour.
	std::string items;
	for (auto &c : cases) items += std::string("|Data.v=") + c.item;
	// The same items are written in two template forms, and both must give identical strings.
	for (const char *form : {"nested", "inline"}) {
		Bytes file = write("1" + head(std::string("|form=") + form + items));
		Log log{platform::Bytes(file)};
		Event ev;
		ASSERT_TRUE(log.read(1, ev)) << form;
		auto got = strings_of(ev);
		// This has to be fatal, because the loop below indexes the cases by the position in got.
		ASSERT_EQ(got.size(), std::size(cases)) << form;
		for (size_t i = 0; i < got.size(); i++)
			EXPECT_EQ(got[i], cases[i].expect) << form << ": " << cases[i].item;
	}
	// Plain elements carry their values as text.
	Bytes file = write("1" + head("|form=raw|Data.a=string:x y|Data=xml:&lt;&#66;"));
	// Here the character references sit in the element's own text and the reader has to resolve
	// them: "&lt;" gives "<" and "&#66;" gives "B".
	Log log{platform::Bytes(file)};
	Event ev;
	ASSERT_TRUE(log.read(1, ev));
	EXPECT_EQ(strings_of(ev), (std::vector<std::string>{"x y", "<B"}));
}

// The strings of record 1 of a log written from the record's items.
void expect_strings(const std::string &items, const std::vector<std::string> &expect)
{
	// The items always go into record 1. A failed ASSERT leaves only this helper, so a caller
	// looping over a table still runs its remaining rows, which is why the items are printed with
	// each failure.
	Bytes file = write("1" + head(items));
	Log log{platform::Bytes(file)};
	Event ev;
	ASSERT_TRUE(log.read(1, ev)) << items;
	EXPECT_EQ(strings_of(ev), expect) << items;
}

TEST(EvtxValues, ArraysGiveOneStringPerItem)
{
	// In a list a comma ends an item and "\," is a comma inside one, so "a,b\,c," holds three
	// items, the last of them empty. An array between single values is spread out in place: three
	// Data elements give x, y, z, w.
	const struct {
		const char *items;
		std::vector<std::string> expect;
	} cases[] = {
	    {"|Data=string[]:a,b\\,c,", {"a", "b,c", ""}},
	    {"|Data=uint16[]:1,2,65535", {"1", "2", "65535"}},
	    {"|Data=sid[]:S-1-5-18,S-1-5-32-544", {"S-1-5-18", "S-1-5-32-544"}},
	    {"|Data=hex64[]:0x10,0", {"0x10", "0x0"}},
	    {"|Data.a=string:x|Data.b=string[]:y,z|Data.c=string:w", {"x", "y", "z", "w"}},
	    {"|Data=guid[]:{00000000-0000-0000-0000-000000000001}", {"{00000000-0000-0000-0000-000000000001}"}},
	};
	for (auto &c : cases) expect_strings(c.items, c.expect);
}

TEST(EvtxValues, NullAndLeftOutData)
{
	// The record has no strings only when its one Data is unnamed and holds null or an empty
	// array; a Binary beside it changes nothing. A name, a second Data, or an empty string in
	// place of null makes each item count, so two unnamed nulls give two empty strings.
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
	// The path is escaped twice, once for C++ and once for the list, so four backslashes here
	// become one in the event. The null leaf must still give an empty string to keep its position.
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
	// The buffer now holds the second file, so a new log is built on it and the first is not used
	// again. The Event is reused on purpose of neither log: reading must replace the four strings
	// it held before.
	Log nested{platform::Bytes(file)};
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
	// Both files come from the same fields and differ only in the form item, so any difference
	// between x and y comes from how the values are stored.
	Bytes typed = write("1" + fields + "\n"), plain = write("1|form=document" + fields + "\n");
	Log a{platform::Bytes(typed)}, b{platform::Bytes(plain)};
	Event x, y;
	ASSERT_TRUE(a.read(1, x));
	ASSERT_TRUE(b.read(1, y));
	EXPECT_EQ(y.event_id, x.event_id);
	EXPECT_EQ(y.event_type, x.event_type);
	// Level 3 alone would give 0x0002. The audit bit in the keywords takes precedence, and it must
	// do so in the plain form too, where the keywords arrive as text.
	EXPECT_EQ(y.event_type, 0x0010);
	EXPECT_EQ(y.category, x.category);
	EXPECT_EQ(y.time_generated, x.time_generated);
	EXPECT_EQ(y.time_written, x.time_written);
	EXPECT_EQ(y.source, x.source);
	EXPECT_EQ(y.computer, x.computer);
	EXPECT_EQ(hex(y.sid), hex(x.sid));
	EXPECT_EQ(hex(y.data), "00FF10");
	// The one place where the two forms differ. A typed string is kept character for character, so
	// "&amp;" stays as five characters, while in a plain element it is markup and becomes "&".
	EXPECT_EQ(strings_of(x), (std::vector<std::string>{"x &amp; y", "z"}));
	EXPECT_EQ(strings_of(y), (std::vector<std::string>{"x & y", "z"}));
}

// ---------------------------------------------------------------- fields

TEST(EvtxFields, TheLegacyViewOfTheSystemElement)
{
	// Record 7 fills every field the test looks at, record 8 leaves out the optional ones, and the
	// last has a number above 32 bits together with a different record-id.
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
	// The qualifiers form the high half and the id the low half: 16384 is 0x4000 and 7036 is
	// 0x1B7C.
	EXPECT_EQ(ev.event_id, 0x40001B7Cu);
	EXPECT_EQ(ev.category, 3);
	// A source name, when the record has one, wins over the provider name. Record 8 has none and
	// falls back to its provider.
	EXPECT_EQ(ev.source, "SCM");
	EXPECT_EQ(ev.computer, "WKS.example");
	EXPECT_EQ(ev.time_written, utc(2012, 3, 14, 4, 17, 38));
	// The fraction is cut off, not rounded: 37.9 seconds stays 37.
	EXPECT_EQ(ev.time_generated, utc(2012, 3, 14, 4, 17, 37));
	// The binary SID: revision 1, five sub-authorities, the authority 5 as six big-endian bytes,
	// then each sub-authority as four little-endian bytes, so 21 is 15000000 and 500 is F4010000.
	EXPECT_EQ(hex(ev.sid), "010500000000000515000000010000000200000003000000F4010000");
	EXPECT_EQ(hex(ev.data), "540072");
	// The Event still holds record 7 at this point, so the empty SID and data checked below also
	// show that a read clears what the new record lacks.
	ASSERT_TRUE(log.read(8, ev));
	EXPECT_EQ(ev.event_id, 12u);
	EXPECT_EQ(ev.source, "Microsoft-Windows-Kernel-General");
	EXPECT_TRUE(ev.sid.empty());
	EXPECT_TRUE(ev.data.empty());
	// The header's identifier is the number, whatever EventRecordID says.
	ASSERT_TRUE(log.read(4294967305ULL, ev));
	// 4294967305 is 2^32 + 9. The lookup takes the full 64-bit number, while the legacy field
	// keeps only the low 32 bits.
	EXPECT_EQ(ev.record_number, 9u);
	EXPECT_FALSE(log.read(99, ev));
}

TEST(EvtxFields, EventTypeFromKeywordsThenLevel)
{
	// The audit bits are tested first: 0x0020000000000000 gives 0x0008 and 0x0010000000000000
	// gives 0x0010, whatever the level, and with both set, as in 0x0030000000000000, the former
	// wins. Without either, levels 1 and 2 give 0x0001, 3 gives 0x0002, 0, 4 and 5 give 0x0004,
	// and higher ones give 0.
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
	// Row i of the table becomes record i + 1, so the second loop can restart n at 1 and walk rows
	// and records together. The keywords are written in decimal here.
	std::string list;
	int n = 1;
	for (auto &c : cases)
		list += std::to_string(n++) + head("|keywords=" + std::to_string(c.keywords) +
		                                   "|level=" + std::to_string(c.level));
	Bytes file = write(list);
	Log log{platform::Bytes(file)};
	Event ev;
	n = 1;
	for (auto &c : cases) {
		ASSERT_TRUE(log.read(n++, ev));
		EXPECT_EQ(ev.event_type, c.type) << std::hex << c.keywords << " level " << std::dec << c.level;
	}
}

// ------------------------------------------------- templates and chunks

TEST(EvtxLayout, TemplatesAndNamesAreSharedWithinAChunkAndRepeatedInTheNext)
{
	// Records 1 to 3 share the first chunk and "@chunk" starts a second one for 4 and 5. All have
	// the same shape, so the definitions written for one can serve the others in its chunk.
	std::string list;
	for (int i = 1; i <= 3; i++) list += std::to_string(i) + head("|Data.a=string:x" + std::to_string(i));
	list += "@chunk\n";
	for (int i = 4; i <= 5; i++) list += std::to_string(i) + head("|Data.a=string:x" + std::to_string(i));
	fixture::EvtxPlacement at;
	Bytes file = write(list, &at);
	ASSERT_EQ(at.chunks, 2u);
	// The first record of a chunk carries the definitions; the others
	// refer back to them and are much smaller.
	uint32_t first = at.offset_of[1] - at.offset_of[0], second = at.offset_of[2] - at.offset_of[1];
	EXPECT_GT(first, 2 * second);
	// Record 4 must be the first in its chunk: 4096 bytes of file header, one whole chunk of 65536
	// and the 512-byte header of the next, 70144 in all.
	EXPECT_EQ(at.offset_of[3], 4096u + 65536u + 512u);
	Log log{platform::Bytes(file)};
	EXPECT_EQ(log.oldest(), 1u);
	EXPECT_EQ(log.count(), 5u);
	EXPECT_FALSE(log.damaged());
	Event ev;
	// Records 2, 3 and 5 are readable only if their references are resolved against definitions
	// held by an earlier record of the same chunk.
	for (int i = 1; i <= 5; i++) {
		ASSERT_TRUE(log.read(i, ev)) << i;
		EXPECT_EQ(strings_of(ev), std::vector<std::string>{"x" + std::to_string(i)});
	}
}

TEST(EvtxLayout, ManyChunksReadInAnyOrder)
{
	// The string length runs from 0 to 49 with the record number, so record sizes vary, and each
	// record can be checked from its number alone.
	std::string list;
	for (int i = 1; i <= 3000; i++)
		list += std::to_string(i) + head("|Data.n=uint32:" + std::to_string(i) +
		                                 "|Data.s=string:" + std::string(i % 50, 'x'));
	fixture::EvtxPlacement at;
	Bytes file = write(list, &at);
	ASSERT_GT(at.chunks, 3u);
	Log log{platform::Bytes(file)};
	EXPECT_EQ(log.count(), 3000u);
	EXPECT_EQ(log.stats().chunks, at.chunks);
	Event ev;
	// Reading backwards in steps of 7, from 3000 down to 4, enters each chunk away from its first
	// record as a rule, so a reader that relied on having seen the definitions in passing would
	// fail.
	for (int i = 3000; i >= 1; i -= 7) {
		ASSERT_TRUE(log.read(i, ev)) << i;
		ASSERT_EQ(ev.num_strings(), 2u);
		EXPECT_EQ(ev.string(0), std::to_string(i));
		EXPECT_EQ(ev.string(1).size(), static_cast<size_t>(i % 50));
	}
	// The numbers just outside the range on either side must be refused.
	EXPECT_FALSE(log.read(0, ev));
	EXPECT_FALSE(log.read(3001, ev));
}

// ---------------------------------------------------------------- damage

std::string three_chunks()
{
	// Chunks count from 0: chunk 0 holds records 1 and 2, chunk 1 holds 3 and 4, chunk 2 holds 5.
	// Record n carries the nth letter, so tests can work out the expected string. "@" lines may be
	// put in front of the list.
	return "1" + head("|Data=string:a") + "2" + head("|Data=string:b") + "@chunk\n3" +
	       head("|Data=string:c") + "4" + head("|Data=string:d") + "@chunk\n5" + head("|Data=string:e");
}

TEST(EvtxDamage, WhatTheIndexBelievesAndWhatItServes)
{
	// Damage means that a record was lost. A failed header or chunk CRC is reported in the stats
	// but does not set it, and the header's chunk count does not limit the search: all three
	// chunks are found even when it says 0 or 1. Cutting record 3 must not take its neighbour 4
	// with it.
	const struct {
		const char *name, *layout;
		bool damaged, header_valid;
		uint32_t bad_crc;
		std::vector<int> missing;
	} cases[] = {
	    {"clean", "", false, true, 0, {}},
	    {"a dirty header that counts one chunk", "@dirty\n@header-chunks 1\n", false, true, 0, {}},
	    {"a header whose CRC fails", "@bad-header\n@header-chunks 0\n", false, false, 0, {}},
	    {"a chunk whose data CRC fails, its records intact", "@bad-crc 1\n", false, true, 1, {}},
	    {"a record cut in a chunk whose CRC is then stale", "@cut 3\n@bad-crc 1\n", true, true, 1, {3}},
	    {"the last record of the file cut", "@cut 5\n", true, true, 0, {5}},
	};
	for (auto &c : cases) {
		Bytes file = write(std::string(c.layout) + three_chunks());
		Log log{platform::Bytes(file)};
		EXPECT_EQ(log.damaged(), c.damaged) << c.name;
		EXPECT_EQ(log.stats().header_valid, c.header_valid) << c.name;
		EXPECT_EQ(log.stats().chunks, 3u) << c.name;
		EXPECT_EQ(log.stats().chunks_bad_crc, c.bad_crc) << c.name;
		Event ev;
		for (int n = 1; n <= 5; n++) {
			bool lost = std::find(c.missing.begin(), c.missing.end(), n) != c.missing.end();
			EXPECT_EQ(log.read(n, ev), !lost) << c.name << ": record " << n;
			if (!lost) {
				EXPECT_EQ(strings_of(ev), std::vector<std::string>{std::string(1, static_cast<char>('a' + n - 1))});
			}
		}
		// The range is what was found: a lost newest record shrinks it.
		EXPECT_EQ(log.oldest(), 1u) << c.name;
		// Only losing the newest record moves the end of the range. With record 3 cut, the range
		// still runs to 5 with a hole in it.
		EXPECT_EQ(log.newest(), c.missing == std::vector<int>{5} ? 4u : 5u) << c.name;
	}
}

TEST(EvtxDamage, GapsRepeatsAndTruncation)
{
	{
		Bytes file = write("1" + head("|Data=string:a") + "3" + head("|Data=string:c"));
		Log log{platform::Bytes(file)};
		// The count is the width of the range, 1 to 3, and not the number of records found, which
		// the stats give as 2. The hole alone is enough to mark the log as damaged.
		EXPECT_EQ(log.count(), 3u);
		EXPECT_TRUE(log.damaged());
		EXPECT_EQ(log.stats().records, 2u);
	}
	{
		// The later of two records with one number is the one served.
		Bytes file = write("1" + head("|Data=string:first") + "@chunk\n1" + head("|Data=string:second"));
		Log log{platform::Bytes(file)};
		Event ev;
		EXPECT_TRUE(log.damaged());
		EXPECT_EQ(log.stats().repeated, 1u);
		ASSERT_TRUE(log.read(1, ev));
		EXPECT_EQ(ev.string(0), "second");
	}
	{
		// A copy cut short in its last chunk keeps the records it holds.
		fixture::EvtxPlacement at;
		Bytes file = write(three_chunks(), &at);
		// Twenty bytes into record 5 is still inside its 24-byte header, so nothing of it can be
		// used, and the last chunk is far shorter than 65536 bytes.
		file.resize(at.offset_of[4] + 20);
		Log log{platform::Bytes(file)};
		Event ev;
		EXPECT_EQ(log.newest(), 4u);
		for (int n = 1; n <= 4; n++) EXPECT_TRUE(log.read(n, ev)) << n;
	}
}

TEST(EvtxDamage, LeftoversPastTheFreeSpaceAreNotRecords)
{
	// A chunk reused by the service keeps old records past its free space
	// offset (observed).  Here chunk 1 gets a copy of record 1 there.
	for (const char *layout : {"", "@bad-crc 1\n"}) {
		fixture::EvtxPlacement at;
		Bytes file = write(std::string(layout) + "1" + head("|Data=string:a") + "2" +
		                       head("|Data=string:b") + "@chunk\n3" + head("|Data=string:c"),
		                   &at);
		// The start of the second chunk, after the file header and one whole chunk.
		uint32_t chunk1 = 4096 + 65536;
		uint32_t free_off = 0;
		std::memcpy(&free_off, &file[chunk1 + 48], 4);
		// Record 1 carries its definitions inline, so the copy is a
		// sound record of number 1 in every way but where it stands.
		uint32_t rec1 = at.offset_of[0], len1 = at.offset_of[1] - at.offset_of[0];
		// The copy starts 64 bytes past the free space offset, clear of the live records. The
		// check below keeps both the copy and its end inside the file.
		uint32_t to = chunk1 + free_off + 64;
		ASSERT_LT(to + len1, file.size());
		std::copy(file.begin() + rec1, file.begin() + rec1 + len1, file.begin() + to);
		Log log{platform::Bytes(file)};
		Event ev;
		ASSERT_TRUE(log.read(1, ev)) << layout;
		EXPECT_EQ(ev.string(0), "a") << layout;
		// Both copies say "a", so the string cannot tell which one was served. A copy taken for a
		// record would show up here and in the repeated count, and the result must be the same
		// when the chunk's CRC is bad.
		EXPECT_FALSE(log.damaged()) << layout;
		EXPECT_EQ(log.stats().repeated, 0u) << layout;
	}
}

TEST(EvtxDamage, SizesAndOffsetsThatLie)
{
	fixture::EvtxPlacement at;
	const std::string list = "1" + head("|Data=string:a") + "2" + head("|Data=string:b|Data=string:c");
	// One sound file serves as the base. Each case patches record 2 of a fresh copy, so record 1
	// shows whether the harm stays within one record.
	Bytes clean = write(list, &at);
	const uint32_t rec = at.offset_of[1];
	// Positions are taken from the start of record 2, whose header is 24 bytes long. Template
	// offsets count from the start of the chunk, so 512 + 4 points into record 1's header: within
	// bounds, yet no template, which a bounds check alone would let through.
	const struct {
		const char *name;
		size_t at;
		uint32_t value;
	} cases[] = {
	    {"the record size beyond the chunk", rec + 4, 0x7FFFFFF0},
	    {"the template offset beyond the chunk", rec + 24 + 4 + 6, 0xFFFFFF00},
	    {"the template offset into the record header", rec + 24 + 4 + 6, 512 + 4},
	    {"the value count beyond the record", rec + 24 + 4 + 10, 0x01000000},
	};
	for (auto &c : cases) {
		Bytes file = clean;
		// The value is stored low byte first: 0x7FFFFFF0 becomes F0 FF FF 7F. No checksum is
		// recomputed afterwards.
		for (int i = 0; i < 4; i++) file[c.at + i] = static_cast<uint8_t>(c.value >> (8 * i));
		Log log{platform::Bytes(file)};
		Event ev;
		EXPECT_TRUE(log.read(1, ev)) << c.name;
		EXPECT_FALSE(log.read(2, ev)) << c.name;
		EXPECT_TRUE(log.damaged()) << c.name;
	}
	// Not an .evtx file at all, or hardly one.
	for (size_t n : {0, 7, 8, 4096, 4096 + 511, 4096 + 600}) {
		// The lengths sit on either side of a boundary: 7 and 8 around the signature, 4096 for the
		// bare file header, 511 more for a chunk header one byte short, and 600 more for a whole
		// chunk header with only 88 bytes of record 1. The first 8 bytes are enough for is_evtx,
		// but none of these holds a record.
		Bytes file(clean.begin(), clean.begin() + std::min(n, clean.size()));
		Log log{platform::Bytes(file)};
		EXPECT_EQ(log.count(), 0u) << n;
		EXPECT_EQ(platform::evtx::is_evtx(platform::Bytes(file)), n >= 8) << n;
	}
}

TEST(EvtxWriter, MalformedListsNameTheirLine)
{
	// The first line of each list is sound and the second is wrong in one way: its number, month,
	// value type, missing value, SID, unknown field or missing written time. An error that named
	// the wrong line would therefore be noticed.
	const char *cases[] = {
	    "1|written=2010-11-21 03:56:03\nx|written=2010-11-21 03:56:03\n",
	    "1|written=2010-11-21 03:56:03\n2|written=2010-13-21 03:56:03\n",
	    "1|written=2010-11-21 03:56:03\n2|written=2010-11-21 03:56:03|Data=float:1\n",
	    "1|written=2010-11-21 03:56:03\n2|written=2010-11-21 03:56:03|Data=uint8\n",
	    "1|written=2010-11-21 03:56:03\n2|written=2010-11-21 03:56:03|sid=S-x\n",
	    "1|written=2010-11-21 03:56:03\n2|written=2010-11-21 03:56:03|colour=red\n",
	    "1|written=2010-11-21 03:56:03\n2|id=1\n",
	};
	for (const char *c : cases) {
		try {
			fixture::parse_evtx_list(c);
			ADD_FAILURE() << "accepted: " << c;
		} catch (const std::runtime_error &e) {
			EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
		}
	}
	EXPECT_THROW(fixture::parse_evtx_layout("@bad-crc x\n"), std::runtime_error);
	// A record larger than a chunk cannot be written.
	std::string big = "1|written=2010-11-21 03:56:03|Data=string:" + std::string(40000, 'x') +
	                  "|Data=string:" + std::string(40000, 'y') + "\n";
	// The strings come to 80000 characters, more than the 65536 bytes of a chunk even at one byte
	// each.
	EXPECT_THROW(write(big), std::runtime_error);
}

// ------------------------------------------------ against libevtx

// Every record of the file read by both, the same numbers, times, names,
// ids and strings.  libevtx lists the Binary element as a last, hex,
// string, and ComplexData items as strings; count() of ours must cover
// exactly the records it shows.
void compare_with_libevtx(const std::string &path, size_t expect_records, size_t expect_complex = 0,
                          const std::string &mode = "", uint64_t expect_count = 0)
{
	std::ifstream in(path, std::ios::binary);
	// The extra parentheses around the first iterator are needed; without them the line would
	// declare a function instead of a vector.
	Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	Log log{platform::Bytes(file)};
	auto theirs = evtxexport(path, mode);
	ASSERT_EQ(theirs.size(), expect_records) << path;
	// Zero stands for "the same as the records shown". The two differ when a record is lost inside
	// the range, because the count still includes its number.
	EXPECT_EQ(log.count(), expect_count ? expect_count : expect_records) << path;
	EXPECT_EQ(log.oldest(), theirs.begin()->first) << path;
	Event ev;
	size_t complex = 0;
	for (auto &[number, t] : theirs) {
		// The loop runs over the records of the other reader, so one that ours lacks stops the
		// comparison at its number.
		ASSERT_TRUE(log.read(number, ev)) << path << ": record " << number;
		EXPECT_EQ(ev.record_number, static_cast<uint32_t>(number));
		EXPECT_EQ(ev.time_written, t.written) << number;
		EXPECT_EQ(ev.computer, t.computer) << number;
		EXPECT_EQ(ev.source, t.source) << number;
		EXPECT_EQ(ev.event_id, t.qualifiers << 16 | t.event_id) << number;
		EXPECT_EQ(ev.time_generated, t.created) << number;
		EXPECT_EQ(ev.category, t.task) << number;
		EXPECT_EQ(ev.event_type, legacy_type(t.level, t.keywords)) << number;
		// The SID is compared only where the other reader shows one.
		if (!t.sid.empty()) {
			EXPECT_EQ(sid_text(ev.sid), t.sid) << number;
		}
		std::vector<std::string> ours, want;
		for (auto &s : strings_of(ev)) ours.push_back(normal(s));
		for (auto &s : t.strings) want.push_back(normal(s));
		// The Binary element: ours is the data, theirs a last string.
		if (!want.empty() && want.size() > ours.size() && want.back() == hex(ev.data)) want.pop_back();
		// A record written with no strings: libevtx shows its one Data.
		if (ours.empty() && want == std::vector<std::string>{""}) want.clear();
		// What is left over may only be extra strings at the end: ours {a} against {a, b} is
		// counted, while {b} against {a, b} fails below. The total is checked exactly at the end,
		// so strings that our reader began to drop would raise it and be caught.
		if (want != ours && want.size() > ours.size() &&
		    std::equal(ours.begin(), ours.end(), want.begin())) {
			complex++; // items that are not Data (ComplexData), which only libevtx lists
			continue;
		}
		EXPECT_EQ(ours, want) << path << ": record " << number;
	}
	EXPECT_EQ(complex, expect_complex) << path;
}

std::string samples_dir() { return std::string(SAMPLES_DIR); }

TEST(EvtxLibevtx, TheSamples)
{
	if (!have_evtxexport()) GTEST_SKIP() << "evtxexport (libevtx-utils) is not installed";
	const struct {
		const char *name;
		size_t records, complex;
	} samples[] = {{"system.evtx", 1601, 5}, {"security.evtx", 2261, 0}};
	for (auto &s : samples) {
		std::string path = samples_dir() + "/" + s.name;
		// A skip returns from the test, so the samples after an absent one are not compared
		// either.
		if (!fs::exists(path)) GTEST_SKIP() << path << " is absent";
		compare_with_libevtx(path, s.records, s.complex);
	}
}

TEST(EvtxLibevtx, TheFixtures)
{
	if (!have_evtxexport()) GTEST_SKIP() << "evtxexport (libevtx-utils) is not installed";
	// One Data item per value type, all in a single record, used for both the nested and the
	// inline case.
	std::string types;
	// Positive numbers only: libevtx shows negative ones wrongly (int8 -1
	// as -127).
	for (const char *t : {"string:s", "ansi:a", "int8:1", "uint8:1", "int16:2", "uint16:2",
	                      "int32:3", "uint32:3", "int64:4", "uint64:4", "real64:0.5", "real32:0.25",
	                      "bool:true", "binary:0A0B", "guid:{12345678-9abc-def0-1234-56789abcdef0}",
	                      "size:0x10", "filetime:2010-11-21 03:56:03.2612334", "sid:S-1-5-18",
	                      "hex32:0x1f", "hex64:0x3e7", "string[]:p,q", "uint32[]:5,6"})
		types += std::string("|Data.v=") + t;
	struct Case {
		const char *name;
		std::string list;
		std::string mode = "";
		size_t theirs = 0; // 0: every record of the list
		uint64_t count = 0;
		Case(const char *n, std::string l, std::string m = "", size_t t = 0, uint64_t c = 0)
		    : name(n), list(std::move(l)), mode(std::move(m)), theirs(t), count(c) {}
	};
	const Case cases[] = {
	    {"every value type, nested", "1" + head(types)},
	    {"every value type, inline", "1" + head("|form=inline" + types)},
	// (libevtx lists only template values as strings: plain elements
	// are left to the tests above.)
	    {"UserData", "1" + head("|User.Ev.A=string:one|User.Ev.B=uint32:2")},
	    {"classic records, with and without strings",
	     "1" + head("|source=Src|qualifiers=16384|id=7036|Data=string[]:a,b|Binary=0102") + "2" +
	         head("|source=Src|id=7|Data=string[]:|Binary=") + "3" +
	         head("|sid=S-1-5-21-7-8-9-1000|Data=string[]:c")},
	    {"several chunks, a dirty header that counts one", [] {
		     // The header claims one chunk while 900 records need several, so both readers must
		     // look past the count. The lambda is called on the spot, and the table holds the
		     // finished list.
		     std::string l = "@dirty\n@header-chunks 1\n";
		     for (int i = 1; i <= 900; i++)
			     l += std::to_string(i) + head("|Data.n=uint32:" + std::to_string(i) +
			                                   "|Data.t=string:" + std::string(i % 70, 'q'));
		     return l;
	     }()},
	    {"a chunk with a bad CRC", "@bad-crc 0\n" + three_chunks()},
	    {"UserData leaves in a group", "1" + head("|User.Ev.A=string:1|User.Ev.G/B=string:2|User.Ev.D=string:4")},
	    // libevtx leaves a chunk whose CRC fails to its recovery mode.
	    {"a record cut, its chunk's CRC stale", "@cut 3\n@bad-crc 1\n" + three_chunks(), "-m all", 4, 5},
	};
	// The process id in the name keeps test runs going on at the same time out of each other's
	// files.
	fs::path dir = fs::temp_directory_path() / ("evtx-" + std::to_string(getpid()));
	fs::create_directories(dir);
	int i = 0;
	for (auto &c : cases) {
		// The comparison reports paths and record numbers; this adds the case name to each failure
		// inside it.
		SCOPED_TRACE(c.name);
		std::string path = (dir / ("f" + std::to_string(i++) + ".evtx")).string();
		Bytes file = write(c.list);
		// The stream is a temporary, so it is flushed and closed at the end of this statement,
		// before either reader opens the file.
		std::ofstream(path, std::ios::binary)
		    .write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
		// Without a figure of its own, a case expects every record of its list. The cut case gives
		// 4 and 5: records 1, 2, 4 and 5 are shown, while the range 1 to 5 still counts five.
		compare_with_libevtx(path, c.theirs ? c.theirs : fixture::parse_evtx_list(c.list).size(), 0,
		                     c.mode, c.count);
	}
	// A fatal failure in the comparison leaves only that helper, so the loop goes on and the
	// directory is still removed.
	fs::remove_all(dir);
}

} // namespace
