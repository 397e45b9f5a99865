// Rendering records into the legacy view: the strings a record's Data and
// UserData give, and the fields its System element fills.
#include "evtx_hostile.h"
#include "evtx_test.h"
#include "libevtx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

using namespace evtx_test;
using libevtx::hex;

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

// A NUL inside a string is U+FFFD in the legacy view, whose strings end
// at a NUL: what follows it is not hidden; those that end a string are
// its terminator.  A tag that names an attribute twice gives its first.
TEST(EvtxValues, ANulHidesNothingAndATagsFirstAttributeCounts)
{
	expect_strings("|Data=string:a\\x00b|Data=string:c\\x00\\x00|Data=ansi:d\\x00e\\x00",
	               {"a\xef\xbf\xbd" "b", "c", "d\xef\xbf\xbd" "e"});
	for (const char *form : {"nested", "document"}) {
		Bytes file = write("1" + head(std::string("|form=") + form + "|source=Src|provider-again=Evil|id=1"));
		Log log{platform::Bytes(file)};
		Event ev;
		ASSERT_TRUE(log.read(1, ev)) << form;
		EXPECT_EQ(ev.source, "Src") << form;
		file = write("1" + head(std::string("|form=") + form + "|provider-again=Evil|id=1"));
		Log again{platform::Bytes(file)};
		ASSERT_TRUE(again.read(1, ev)) << form;
		EXPECT_EQ(ev.source, "Demo") << form;
	}
}

TEST(EvtxValues, UserDataGivesItsLeavesInOrder)
{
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
	Bytes typed = write("1" + fields + "\n"), plain = write("1|form=document" + fields + "\n");
	Log a{platform::Bytes(typed)}, b{platform::Bytes(plain)};
	Event x, y;
	ASSERT_TRUE(a.read(1, x));
	ASSERT_TRUE(b.read(1, y));
	EXPECT_EQ(y.event_id, x.event_id);
	EXPECT_EQ(y.event_type, x.event_type);
	EXPECT_EQ(y.event_type, 0x0010);
	EXPECT_EQ(y.category, x.category);
	EXPECT_EQ(y.time_generated, x.time_generated);
	EXPECT_EQ(y.time_written, x.time_written);
	EXPECT_EQ(y.source, x.source);
	EXPECT_EQ(y.computer, x.computer);
	EXPECT_EQ(hex(y.sid), hex(x.sid));
	EXPECT_EQ(hex(y.data), "00FF10");
	EXPECT_EQ(strings_of(x), (std::vector<std::string>{"x &amp; y", "z"}));
	EXPECT_EQ(strings_of(y), (std::vector<std::string>{"x & y", "z"}));
}

TEST(EvtxPlainElements, StandWithoutADependencyIdOutsideTemplateDefinitions)
{
	// Plain elements in every place they stand, each read as its
	// template form reads: a whole record, a value as CAPI2 writes it
	// (no fragment header), a value with one, and a plain element around
	// a template instance in a record's template.  Their element headers
	// lack the dependency id that a definition's carry.
	const std::string fields = "|provider=Microsoft-Windows-CAPI2|source=CAPI2|id=11|qualifiers=16384"
	                           "|level=2|task=9|computer=WKS|sid=S-1-5-21-1-2-3-500";
	const std::string items = "|Data.Name=string:x y|Data=string:z|Data.n=string:7";
	const struct {
		const char *form;
		std::vector<std::string> strings;
	} cases[] = {
	    {"document", {"x y", "z", "7"}},
	    {"bare", {"x y", "z", "7"}},
	    {"raw", {"x y", "z", "7"}},
	    {"mixed", {"x y", "z", "7"}},
	};
	Bytes typed = write("1" + head(fields + items));
	Log want{platform::Bytes(typed)};
	Event x;
	ASSERT_TRUE(want.read(1, x));
	for (auto &c : cases) {
		// Three records, so that names and definitions are both written
		// inline and referred back to.
		Bytes file = write("1" + head("|form=" + std::string(c.form) + fields + items) + "2" +
		                   head("|form=" + std::string(c.form) + fields + items) + "3" + head(fields + items));
		Log log{platform::Bytes(file)};
		EXPECT_FALSE(log.damaged()) << c.form;
		Event y;
		for (int n = 1; n <= 3; n++) {
			ASSERT_TRUE(log.read(n, y)) << c.form << ": record " << n;
			EXPECT_EQ(strings_of(y), c.strings) << c.form << ": record " << n;
			EXPECT_EQ(y.event_id, x.event_id) << c.form;
			EXPECT_EQ(y.event_type, x.event_type) << c.form;
			EXPECT_EQ(y.category, x.category) << c.form;
			EXPECT_EQ(y.source, x.source) << c.form;
			EXPECT_EQ(y.computer, x.computer) << c.form;
			EXPECT_EQ(hex(y.sid), hex(x.sid)) << c.form;
		}
	}
}

TEST(EvtxPlainElements, TheRealLogsThatHoldThem)
{
	// Event collection's and Exchange's records of plain elements, and
	// CAPI2's values of plain elements; their strings as evtx_dump shows
	// them.
	const struct {
		const char *name;
		uint64_t count;
		const char *source, *computer;
		size_t strings;
		const char *first;
	} samples[] = {
	    {"exchange-management-wec.evtx", 1, "MSExchange CmdletLogs", "WEC.ave.local", 27, "Set-Mailbox"},
	    {"capi2-operational.evtx", 340, "Microsoft-Windows-CAPI2", "WIN-M5327EF98B9", 0, nullptr},
	};
	for (auto &s : samples) {
		std::string path = std::string(SAMPLES_DIR) + "/" + s.name;
		std::ifstream in(path, std::ios::binary);
		if (!in) GTEST_SKIP() << path << " is absent";
		Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		Log log{platform::Bytes(file)};
		EXPECT_EQ(log.count(), s.count) << s.name;
		EXPECT_FALSE(log.damaged()) << s.name;
		Event ev;
		for (uint64_t n = log.oldest(); n <= log.newest(); n++) ASSERT_TRUE(log.read(n, ev)) << s.name << ": " << n;
		ASSERT_TRUE(log.read(log.oldest(), ev)) << s.name;
		EXPECT_EQ(ev.source, s.source) << s.name;
		EXPECT_EQ(ev.computer, s.computer) << s.name;
		if (s.first) {
			EXPECT_EQ(ev.num_strings(), s.strings) << s.name;
			EXPECT_EQ(ev.string(0), s.first) << s.name;
		}
	}
}

TEST(EvtxBounds, ARecordsStringsStopAtOneMebibyte)
{
	// A text copied through templates that fan out five ways: the
	// record reads while its strings stay within 1 MiB, and is
	// unreadable once they would pass it.
	const struct {
		int levels, chars;
		bool readable;
	} cases[] = {
	    {1, 30000, true},   // 25 copies, 750 000 bytes
	    {2, 8000, true},    // 125 copies, 1 000 000 bytes
	    {2, 8400, false},   // 1 050 000 bytes
	    {5, 30000, false},  // 15 625 copies, 468 750 000 bytes
	};
	for (auto &c : cases) {
		Bytes file = fixture::fan_out_evtx(c.levels, c.chars);
		Log log{platform::Bytes(file)};
		Event ev;
		ASSERT_EQ(log.read(1, ev), c.readable) << c.levels << " levels of " << c.chars;
		if (c.readable) {
			// Five Data elements, each holding 5^levels copies.
			size_t copies = 1;
			for (int i = 0; i < c.levels; i++) copies *= 5;
			ASSERT_EQ(ev.num_strings(), 5u);
			EXPECT_EQ(ev.string(4), std::string(copies * static_cast<size_t>(c.chars), 'x'));
		}
	}
}

// A Reader renders as the log's own reads do, and Log::charge keeps the
// log's allowance as they would: read again and again, a record of 750 000
// bytes of strings reads until the allowance left could change it, and
// from there on fails, in both ways of reading, at the same read.
TEST(EvtxBounds, AReaderChargedToTheLogFailsWhereTheLogsReadsFail)
{
	Bytes file = fixture::fan_out_evtx(1, 30000);
	Log alone{platform::Bytes(file)}, charged{platform::Bytes(file)};
	platform::evtx::Reader reader(charged);
	Event a, b;
	int read = 0, by_reader = 0;
	bool failed = false;
	for (int i = 0; i < 60; i++) {
		bool ok_alone = alone.read_at(0, a);
		uint64_t cost = 0;
		bool ok = reader.read_at(0, b, cost);
		ASSERT_TRUE(ok) << "a reader has no allowance to run out of";
		if (charged.charge(0, cost)) by_reader++;
		else ok = charged.read_at(0, b);
		ASSERT_EQ(ok, ok_alone) << "read " << i;
		if (ok) {
			ASSERT_FALSE(failed) << "a read after a failed one";
			read++;
			EXPECT_EQ(a.strings, b.strings);
			EXPECT_EQ(a.record_number, b.record_number);
		}
		failed = failed || !ok;
	}
	EXPECT_TRUE(failed);
	EXPECT_GT(read, 10);
	EXPECT_GT(by_reader, 10);
}

// A Reader gives each record's bytes as the log does, from a source read
// a chunk at a time as from bytes in memory, whichever chunk it read last.
TEST(EvtxBounds, AReaderGivesTheRecordsBytesAsTheLogDoes)
{
	Bytes file = fixture::hostile_evtx("forged-first"); // 1001 records over several chunks
	platform::evtx::BytesSource in_memory{platform::Bytes(file)};
	// The same bytes, but never looked at where they lie.
	struct Copied final : platform::evtx::Source {
		explicit Copied(const platform::evtx::Source &s) : s_(s) {}
		uint64_t size() const override { return s_.size(); }
		size_t read(uint64_t at, uint8_t *out, size_t n) const noexcept override { return s_.read(at, out, n); }
		const platform::evtx::Source &s_;
	} copied(in_memory);
	platform::evtx::Log log{platform::Bytes(file)}, read_in_chunks(copied);
	platform::evtx::Reader reader(read_in_chunks);
	ASSERT_GT(log.records(), 1000u);
	EXPECT_NE(log.chunk_of(0), log.chunk_of(log.records() - 2)); // the forged number lies in the first
	for (size_t place : {size_t(0), log.records() - 2, size_t(1), log.records() - 1, size_t(500), log.records() - 2}) {
		auto a = log.record_bytes(place), b = reader.record_bytes(place);
		ASSERT_EQ(a.size, b.size) << place;
		ASSERT_EQ(a.offset, b.offset) << place;
		ASSERT_TRUE(b.chunk.has(b.offset, b.size));
		EXPECT_EQ(0, std::memcmp(a.chunk.data() + a.offset, b.chunk.data() + b.offset, a.size)) << place;
		EXPECT_EQ(log.number_at(place), read_in_chunks.number_at(place));
	}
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
	EXPECT_EQ(ev.event_id, 0x40001B7Cu);
	EXPECT_EQ(ev.category, 3);
	EXPECT_EQ(ev.source, "SCM");
	EXPECT_EQ(ev.computer, "WKS.example");
	EXPECT_EQ(ev.time_written, utc(2012, 3, 14, 4, 17, 38));
	EXPECT_EQ(ev.time_generated, utc(2012, 3, 14, 4, 17, 37));
	EXPECT_EQ(hex(ev.sid), "010500000000000515000000010000000200000003000000F4010000");
	EXPECT_EQ(hex(ev.data), "540072");
	ASSERT_TRUE(log.read(8, ev));
	EXPECT_EQ(ev.event_id, 12u);
	EXPECT_EQ(ev.source, "Microsoft-Windows-Kernel-General");
	EXPECT_TRUE(ev.sid.empty());
	EXPECT_TRUE(ev.data.empty());
	// The header's identifier is the number, whatever EventRecordID says.
	ASSERT_TRUE(log.read(4294967305ULL, ev));
	EXPECT_EQ(ev.record_number, 9u);
	EXPECT_FALSE(log.read(99, ev));
}

TEST(EvtxFields, EventTypeFromKeywordsThenLevel)
{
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
	n = 1;
	for (auto &c : cases) {
		ASSERT_TRUE(log.read(n++, ev));
		EXPECT_EQ(ev.event_type, c.type) << std::hex << c.keywords << " level " << std::dec << c.level;
	}
}

} // namespace
