// Indexing .evtx files: chunks and their templates, and damaged or lying
// files, which records are served and what is believed.
#include "evtx_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

using namespace evtx_test;

// ------------------------------------------------- templates and chunks

TEST(EvtxLayout, TemplatesAndNamesAreSharedWithinAChunkAndRepeatedInTheNext)
{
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
	EXPECT_EQ(at.offset_of[3], 4096u + 65536u + 512u);
	Log log{platform::Bytes(file)};
	EXPECT_EQ(log.oldest(), 1u);
	EXPECT_EQ(log.count(), 5u);
	EXPECT_FALSE(log.damaged());
	Event ev;
	for (int i = 1; i <= 5; i++) {
		ASSERT_TRUE(log.read(i, ev)) << i;
		EXPECT_EQ(strings_of(ev), std::vector<std::string>{"x" + std::to_string(i)});
	}
}

TEST(EvtxLayout, ManyChunksReadInAnyOrder)
{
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
	for (int i = 3000; i >= 1; i -= 7) {
		ASSERT_TRUE(log.read(i, ev)) << i;
		ASSERT_EQ(ev.num_strings(), 2u);
		EXPECT_EQ(ev.string(0), std::to_string(i));
		EXPECT_EQ(ev.string(1).size(), static_cast<size_t>(i % 50));
	}
	EXPECT_FALSE(log.read(0, ev));
	EXPECT_FALSE(log.read(3001, ev));
}

// ---------------------------------------------------------------- damage

TEST(EvtxDamage, WhatTheIndexBelievesAndWhatItServes)
{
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
	    {"the first record of the file cut", "@cut 1\n", true, true, 0, {1}},
	    {"the last record unfinished", "@unfinished 5\n", true, true, 0, {5}},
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
		// The range is what was found, a lost record at either end
		// counted by its header's number.
		EXPECT_EQ(log.oldest(), 1u) << c.name;
		EXPECT_EQ(log.newest(), 5u) << c.name;
	}
}

TEST(EvtxDamage, GapsRepeatsAndTruncation)
{
	{
		Bytes file = write("1" + head("|Data=string:a") + "3" + head("|Data=string:c"));
		Log log{platform::Bytes(file)};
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
		uint32_t chunk1 = 4096 + 65536;
		uint32_t free_off = 0;
		std::memcpy(&free_off, &file[chunk1 + 48], 4);
		// Record 1 carries its definitions inline, so the copy is a
		// sound record of number 1 in every way but where it stands.
		uint32_t rec1 = at.offset_of[0], len1 = at.offset_of[1] - at.offset_of[0];
		uint32_t to = chunk1 + free_off + 64;
		ASSERT_LT(to + len1, file.size());
		std::copy(file.begin() + rec1, file.begin() + rec1 + len1, file.begin() + to);
		Log log{platform::Bytes(file)};
		Event ev;
		ASSERT_TRUE(log.read(1, ev)) << layout;
		EXPECT_EQ(ev.string(0), "a") << layout;
		EXPECT_FALSE(log.damaged()) << layout;
		EXPECT_EQ(log.stats().repeated, 0u) << layout;
	}
}

TEST(EvtxDamage, LeftoversOfAChunksEarlierUseAreNotRecords)
{
	// Copies of records 13 and 14 put back into chunk 1, renumbered: as
	// old records that the chunk held before it was reused.
	const struct {
		const char *name, *layout;
		bool at_free;          // the copies right at the free space offset, else past a gap
		uint64_t first, second; // their numbers
		bool damaged;
		uint64_t oldest, newest;
	} cases[] = {
	    // The chain goes on past a stale free space offset (the chunk's
	    // CRC fails) into copies numbered below the chunk's first record.
	    {"stale copies in the chain, numbered below", "@bad-crc 1\n", true, 1, 2, false, 10, 14},
	    // Past an unfinished last record, copies found by the search
	    // numbered past the last one the chunk header names: the
	    // unfinished record is one lost record, the copies nothing.
	    {"copies past the header's last, after an unfinished record", "@bad-crc 1\n@unfinished 14\n", false,
	     788, 789, true, 10, 14},
	    // What rises in the chain past a stale offset is a record.
	    {"records in the chain past a stale offset that rise", "@bad-crc 1\n", true, 15, 16, false, 10, 16},
	};
	for (auto &c : cases) {
		fixture::EvtxPlacement at;
		std::string list = c.layout;
		for (int n = 10; n <= 14; n++)
			list += (n == 13 ? "@chunk\n" : "") + std::to_string(n) + head("|Data=string:r" + std::to_string(n));
		Bytes file = write(list, &at);
		const uint32_t chunk1 = 4096 + 65536;
		uint32_t free_off = 0;
		std::memcpy(&free_off, &file[chunk1 + 48], 4);
		uint32_t to = chunk1 + free_off + (c.at_free ? 0 : 64);
		uint32_t from = at.offset_of[3], len = at.offset_of[4] - at.offset_of[3];
		len += len; // records 13 and 14, the same size
		ASSERT_LT(to + len, file.size()) << c.name;
		std::copy(file.begin() + from, file.begin() + from + len, file.begin() + to);
		for (int k = 0; k < 2; k++) {
			uint64_t number = k ? c.second : c.first;
			for (int b = 0; b < 8; b++) file[to + k * (len / 2) + 8 + b] = static_cast<uint8_t>(number >> (8 * b));
		}
		Log log{platform::Bytes(file)};
		EXPECT_EQ(log.damaged(), c.damaged) << c.name;
		EXPECT_EQ(log.oldest(), c.oldest) << c.name;
		EXPECT_EQ(log.newest(), c.newest) << c.name;
		EXPECT_EQ(log.stats().repeated, 0u) << c.name;
		Event ev;
		for (uint64_t n : {c.first, c.second})
			EXPECT_EQ(log.read(n, ev), n >= 10 && n <= c.newest) << c.name << ": " << n;
		ASSERT_TRUE(log.read(13, ev)) << c.name;
		EXPECT_EQ(ev.string(0), "r13") << c.name;
	}
}

TEST(EvtxDamage, SizesAndOffsetsThatLie)
{
	fixture::EvtxPlacement at;
	const std::string list = "1" + head("|Data=string:a") + "2" + head("|Data=string:b|Data=string:c");
	Bytes clean = write(list, &at);
	const uint32_t rec = at.offset_of[1];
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
		for (int i = 0; i < 4; i++) file[c.at + i] = static_cast<uint8_t>(c.value >> (8 * i));
		Log log{platform::Bytes(file)};
		Event ev;
		EXPECT_TRUE(log.read(1, ev)) << c.name;
		EXPECT_FALSE(log.read(2, ev)) << c.name;
		EXPECT_TRUE(log.damaged()) << c.name;
	}
	// Not an .evtx file at all, or hardly one: a chunk cut within its
	// first record holds no record but the number of that lost one.
	for (size_t n : {0, 7, 8, 4096, 4096 + 511, 4096 + 600}) {
		Bytes file(clean.begin(), clean.begin() + std::min(n, clean.size()));
		Log log{platform::Bytes(file)};
		EXPECT_EQ(log.count(), n == 4096 + 600 ? 1u : 0u) << n;
		EXPECT_EQ(log.records(), 0u) << n;
		EXPECT_EQ(platform::evtx::is_evtx(platform::Bytes(file)), n >= 8) << n;
	}
}

} // namespace

namespace {

using namespace evtx_test;

// ------------------------------------------------------------- copies

// A record list line: number n with the string s.
std::string rec(uint64_t n, const std::string &s) { return std::to_string(n) + head("|Data=string:" + s); }

// The numbers and strings of the records a log serves, of those it
// recovers (in number order with the others), and the runs it loses.
struct Seen {
	std::vector<std::string> served, recovered, all;
	std::vector<std::pair<uint64_t, uint64_t>> lost;
};

Seen seen(Log &log)
{
	Seen s;
	Event ev;
	auto text = [&](size_t place) {
		return log.read_at(place, ev) ? std::to_string(log.number_at(place)) + ":" + std::string(ev.string(0))
		                              : std::to_string(log.number_at(place)) + ":?";
	};
	for (size_t p = 0; p < log.records(); p++) s.served.push_back(text(p));
	for (size_t p = log.records(); p < log.records() + log.recovered(); p++) s.recovered.push_back(text(p));
	for (size_t i = 0; i < log.records() + log.recovered(); i++) s.all.push_back(text(log.in_order(i)));
	std::vector<platform::LostRun> runs;
	EXPECT_TRUE(log.lost(runs));
	for (auto &r : runs) s.lost.emplace_back(r.low, r.high);
	return s;
}

TEST(EvtxCopies, WhichCopiesFillHolesAndWhichAreRecovered)
{
	using V = std::vector<std::string>;
	using Runs = std::vector<std::pair<uint64_t, uint64_t>>;
	const struct {
		const char *name;
		std::string list;
		V served, recovered;
		Runs lost;
		bool damaged;
		uint32_t filled;
	} cases[] = {
	    {"a sound chunk's slack, in a hole of the chain: served where its number falls",
	     rec(1, "r1") + rec(2, "r2") + "@slack\n" + rec(4, "c4") + "@chunk\n" + rec(5, "r5") + rec(6, "r6"),
	     {"1:r1", "2:r2", "4:c4", "5:r5", "6:r6"}, {}, {{3, 3}}, true, 1},
	    {"copies above the chain's span: recovered, and the log sound",
	     rec(1, "r1") + rec(2, "r2") + "@slack\n" + rec(900, "c900") + rec(901, "c901") + "@chunk\n" + rec(3, "r3"),
	     {"1:r1", "2:r2", "3:r3"}, {"900:c900", "901:c901"}, {}, false, 0},
	    {"copies below it, as a wrapped log's newest chunk holds them",
	     rec(10, "r10") + rec(11, "r11") + "@slack\n" + rec(3, "c3") + rec(4, "c4"), {"10:r10", "11:r11"},
	     {"3:c3", "4:c4"}, {}, false, 0},
	    {"a copy of a number the chain carries: the chain's record, and no damage",
	     rec(1, "r1") + rec(2, "r2") + "@slack\n" + rec(2, "c2") + rec(1, "c1") + "@chunk\n" + rec(3, "r3"),
	     {"1:r1", "2:r2", "3:r3"}, {}, {}, false, 0},
	    {"the chain's record wins wherever it lies, before the copy or after",
	     rec(1, "r1") + "@slack\n" + rec(3, "c3") + "@chunk\n" + rec(2, "r2") + rec(3, "r3"),
	     {"1:r1", "2:r2", "3:r3"}, {}, {}, false, 0},
	    // As where a copy of a live log mixes blocks of several times: a
	    // record written over, then newer records, numbered past what the
	    // chunk's header names, that no other chunk holds.
	    {"records after an overwritten one, in a chunk whose CRC fails",
	     "@bad-crc 0\n@cut 12\n" + rec(10, "r10") + rec(11, "r11") + rec(12, "r12") + "@slack\n" + rec(40, "c40") +
	         rec(41, "c41") + "@chunk\n" + rec(38, "r38") + rec(39, "r39") + rec(42, "r42"),
	     {"10:r10", "11:r11", "38:r38", "39:r39", "40:c40", "41:c41", "42:r42"}, {}, {{12, 37}}, true, 2},
	    {"the same in a chunk whose CRCs hold, past its free space offset",
	     "@cut 12\n" + rec(10, "r10") + rec(11, "r11") + rec(12, "r12") + "@slack\n" + rec(40, "c40") +
	         rec(41, "c41") + "@chunk\n" + rec(38, "r38") + rec(39, "r39") + rec(42, "r42"),
	     {"10:r10", "11:r11", "38:r38", "39:r39", "40:c40", "41:c41", "42:r42"}, {}, {{12, 37}}, true, 2},
	    // The 17th record unfinished, then old copies: one record lost,
	    // and no gap up to the copies' numbers.
	    {"old copies past an unfinished newest record",
	     "@unfinished 3\n" + rec(1, "r1") + rec(2, "r2") + rec(3, "r3") + "@slack\n" + rec(788, "c788") +
	         rec(789, "c789"),
	     {"1:r1", "2:r2"}, {"788:c788", "789:c789"}, {{3, 3}}, true, 0},
	    {"two copies of one number: the later", rec(1, "r1") + "@slack\n" + rec(3, "c3a") + "@chunk\n" + rec(2, "r2") +
	                                                 "@slack\n" + rec(3, "c3b") + "@chunk\n" + rec(4, "r4"),
	     {"1:r1", "2:r2", "3:c3b", "4:r4"}, {}, {}, false, 1},
	};
	for (auto &c : cases) {
		Bytes file = write(c.list);
		Log log{platform::Bytes(file)};
		Seen s = seen(log);
		EXPECT_EQ(s.served, c.served) << c.name;
		EXPECT_EQ(s.recovered, c.recovered) << c.name;
		EXPECT_EQ(s.lost, c.lost) << c.name;
		EXPECT_EQ(log.damaged(), c.damaged) << c.name;
		EXPECT_EQ(log.stats().filled, c.filled) << c.name;
		EXPECT_EQ(log.stats().recovered, c.recovered.size()) << c.name;
		EXPECT_EQ(log.stats().repeated, 0u) << c.name;
		// The range is the chain's, whatever the copies hold, and in
		// number order the copies recovered stand at either end.
		std::vector<std::string> all = s.served;
		all.insert(all.end(), s.recovered.begin(), s.recovered.end());
		std::sort(all.begin(), all.end(), [](const std::string &a, const std::string &b) {
			return std::stoull(a) < std::stoull(b);
		});
		EXPECT_EQ(s.all, all) << c.name;
		for (const std::string &r : s.recovered) {
			uint64_t n = std::stoull(r);
			EXPECT_TRUE(n < log.oldest() || n > log.newest()) << c.name << ": " << r;
			EXPECT_FALSE(log.place_of(n)) << c.name << ": " << r;
		}
	}
}

TEST(EvtxCopies, ACopyWhoseDefinitionIsAnotherTemplateIsNoRecord)
{
	// Record 3, a copy in chunk 0's slack, of record 1's shape: its
	// template instance names record 1's template.  A later use of the
	// chunk can leave another definition where that one stood: record
	// 2's here, whose values would be read as record 3's.
	const std::string list = "1" + head("|form=inline|Data=string:a") + "2" + head("|form=inline|Data.x=uint32:5") +
	                         "@slack\n3" + head("|form=inline|Data=string:c") + "@chunk\n4" +
	                         head("|form=inline|Data=string:d");
	fixture::EvtxPlacement at;
	Bytes file = write(list, &at);
	{
		Log log{platform::Bytes(file)};
		Event ev;
		ASSERT_TRUE(log.read(3, ev));
		EXPECT_EQ(ev.string(0), "c");
	}
	// Past the record header and the fragment header: the instance's
	// token, a byte, the template's id and its definition's offset.
	const size_t def_at = 24 + 4 + 6;
	std::copy(file.begin() + at.offset_of[1] + def_at, file.begin() + at.offset_of[1] + def_at + 4,
	          file.begin() + at.offset_of[2] + def_at);
	Log log{platform::Bytes(file)};
	Event ev;
	EXPECT_FALSE(log.read(3, ev));
	EXPECT_EQ(log.records(), 3u);
	EXPECT_EQ(log.recovered(), 0u);
	std::vector<platform::LostRun> lost;
	ASSERT_TRUE(log.lost(lost));
	EXPECT_EQ(lost, (std::vector<platform::LostRun>{{3, 3}}));
}

} // namespace
