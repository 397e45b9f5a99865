// Records carved from raw bytes: chunks and .Evt records among junk,
// found wherever they lie and handed out once, fragments read as far as
// they go, templates borrowed from other chunks, and hostile bytes kept
// within the scan's bounds.
#include "evtlog_writer.h"
#include "evtx_writer.h"
#include "formats/carve/carve.h"
#include "formats/evt/evt.h"
#include "formats/evtx/evtx.h"
#include "formats/evtx/tree.h"
#include "formats/evtx/xml.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace platform;
using carve::Format;
using Blob = std::vector<uint8_t>;

Blob write_evtx(const std::string &list, fixture::EvtxPlacement *at = nullptr)
{
	return fixture::write_evtx(fixture::parse_evtx_list(list), fixture::parse_evtx_layout(list), at);
}

// Records of one shape, numbered from first, every `per` a chunk of its own.
std::string records(int first, int count, int per = 1000, const std::string &tag = "r")
{
	std::string list;
	for (int i = first; i < first + count; i++) {
		if (i > first && (i - first) % per == 0) list += "@chunk\n";
		list += std::to_string(i) + "|written=2011-04-01 10:00:00|provider=Demo|id=" + std::to_string(i % 7) +
		        "|Data.who=string:" + tag + std::to_string(i) + "|Data.n=uint32:" + std::to_string(i * 3) + "\n";
	}
	return list;
}

std::string xml_of(Bytes chunk, uint32_t offset, uint32_t size)
{
	evtx::Tree tree;
	evtx::TreeScratch ts;
	evtx::XmlScratch xs;
	std::string out;
	if (!evtx::append_xml_record(chunk, offset, size, tree, ts, out, xs)) return "(unreadable)";
	return out;
}

struct Record {
	Blob bytes;
	std::string xml;
};

// A log's records by number, as the reader of live logs reads them.
std::map<uint64_t, Record> live_records(const Blob &file)
{
	std::map<uint64_t, Record> out;
	evtx::Log log{Bytes(file)};
	for (size_t p = 0; p < log.records(); p++) {
		auto r = log.record_bytes(p);
		Record rec;
		rec.bytes.assign(r.chunk.data() + r.offset, r.chunk.data() + r.offset + r.size);
		rec.xml = xml_of(r.chunk, r.offset, r.size);
		out[log.number_at(p)] = rec;
	}
	return out;
}

struct Got {
	Format format;
	uint64_t at, number, chunk_at;
	bool borrowed;
	Blob bytes;
	std::string xml;
};

class Collect : public carve::Sink {
public:
	void found(const carve::Found &f) override
	{
		Got g{f.format, f.at, f.number, f.chunk_at, f.borrowed,
		      Blob(f.chunk.data() + f.offset, f.chunk.data() + f.offset + f.size), ""};
		if (f.format == Format::evtx) g.xml = xml_of(f.chunk, f.offset, f.size);
		got.push_back(g);
	}
	void unreadable(const carve::Unreadable &u) override { lost.push_back(u); }
	std::vector<Got> got;
	std::vector<carve::Unreadable> lost;
};

// Bytes that are none of the signatures looked for.
Blob junk(size_t n, uint32_t seed = 1)
{
	Blob b(n);
	for (size_t i = 0; i < n; i++) {
		seed = seed * 1103515245 + 12345;
		b[i] = static_cast<uint8_t>(seed >> 16);
	}
	return b;
}

void put(Blob &into, size_t at, const uint8_t *p, size_t n)
{
	std::memcpy(into.data() + at, p, n);
}
// Chunk k of an .evtx file.
const uint8_t *chunk(const Blob &file, size_t k) { return file.data() + 4096 + k * 65536; }

// The bytes in memory, counting what is read of them.
class Counting final : public evtx::Source {
public:
	explicit Counting(const Blob &b) : b_(b) {}
	uint64_t size() const override { return b_.size(); }
	size_t read(uint64_t at, uint8_t *out, size_t n) const noexcept override
	{
		if (at >= b_.size()) return 0;
		n = std::min<size_t>(n, b_.size() - at);
		std::memcpy(out, b_.data() + at, n);
		read_ += n;
		return n;
	}
	mutable std::atomic<uint64_t> read_{0};

private:
	const Blob &b_;
};

carve::Totals scan(const Blob &blob, Collect &c, carve::Seen &seen, std::vector<carve::Range> ranges = {},
                   unsigned threads = 1, size_t window = 1 << 20, uint64_t *read = nullptr)
{
	if (ranges.empty()) ranges.push_back({0, blob.size()});
	carve::Options o;
	o.threads = threads;
	o.window = window;
	Counting src(blob);
	auto t = carve::scan(src, ranges, seen, c, o);
	if (read) *read = src.read_;
	return t;
}

TEST(CarveHash, SipHashKnownAnswers)
{
	uint8_t m[15];
	for (int i = 0; i < 15; i++) m[i] = static_cast<uint8_t>(i);
	EXPECT_EQ(carve::siphash(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, m, 0), 0x726fdb47dd0e0e31ULL);
	EXPECT_EQ(carve::siphash(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, m, 15), 0xa129ca6149be45e5ULL);
}

// Three chunks of a log and an .Evt log's records among junk: every
// record found where it lies, as the live readers read it, in the order
// of the bytes, whatever the threads and windows.
TEST(Carve, EveryRecordOfChunksAndEvtRecordsAmongJunk)
{
	Blob file = write_evtx(records(1, 90, 30));
	auto want = live_records(file);
	ASSERT_EQ(want.size(), 90u);
	fixture::LogPlacement lp;
	Blob evt = fixture::write_event_log(
	    fixture::parse_record_list("7|2001-01-01 00:00:00|4|0x40000001|Demo|A|B\n8|2001-01-01 00:00:01|1|7|Other|C\n"),
	    fixture::LogLayout(), &lp);
	Blob blob = junk(3 << 20);
	const size_t at[] = {512 * 3, 512 * 1001, 3 * 1048576 - 65536 - 512 * 7};
	for (size_t k = 0; k < 3; k++) put(blob, at[k], chunk(file, k), 65536);
	const size_t evt_at = 2 * 1048576 + 4 * 1001; // a 4-byte step, no 512-byte one
	put(blob, evt_at, evt.data(), evt.size());
	for (unsigned threads : {1u, 4u})
		for (size_t window : {size_t(1) << 20, size_t(70000), size_t(4096)}) {
			SCOPED_TRACE(std::to_string(threads) + " threads, window " + std::to_string(window));
			Collect c;
			carve::Seen seen;
			auto t = scan(blob, c, seen, {}, threads, window);
			EXPECT_EQ(t.chunks, 3u);
			EXPECT_EQ(t.records, 92u);
			EXPECT_EQ(t.evt_records, 2u);
			EXPECT_EQ(t.bytes, blob.size());
			EXPECT_TRUE(c.lost.empty());
			ASSERT_EQ(c.got.size(), 92u);
			size_t evtx_seen = 0;
			uint64_t last_at = 0;
			for (const Got &g : c.got) {
				EXPECT_GE(g.at, last_at);
				last_at = g.at;
				if (g.format == Format::evt) {
					uint32_t k = g.number == 7 ? 0 : 1;
					EXPECT_EQ(g.at, evt_at + lp.record_offsets[k]);
					Blob rec(evt.begin() + lp.record_offsets[k], evt.begin() + lp.record_offsets[k] + g.bytes.size());
					EXPECT_EQ(g.bytes, rec);
					continue;
				}
				evtx_seen++;
				ASSERT_TRUE(want.count(g.number)) << g.number;
				EXPECT_EQ(g.bytes, want[g.number].bytes) << g.number;
				EXPECT_EQ(g.xml, want[g.number].xml) << g.number;
				EXPECT_FALSE(g.borrowed);
				size_t k = (g.number - 1) / 30;
				EXPECT_EQ(g.chunk_at, at[k]);
			}
			EXPECT_EQ(evtx_seen, 90u);
		}
}

// The same chunk twice, and a chunk whose records are live: each record
// once, none of the live ones.
TEST(Carve, ARecordFoundTwiceIsHandedOutOnceALiveOneNever)
{
	Blob file = write_evtx(records(1, 20, 10));
	Blob blob = junk(1 << 20);
	put(blob, 0, chunk(file, 0), 65536);
	put(blob, 512 * 300, chunk(file, 0), 65536);
	put(blob, 512 * 1000, chunk(file, 1), 65536);
	carve::Seen seen;
	auto want = live_records(file);
	for (uint64_t n = 11; n <= 20; n++) seen.add(n, seen.hash(false, Bytes(want[n].bytes)), true);
	// A record of the same number but other bytes (a log cleared and
	// begun again) is no copy.
	Blob other = write_evtx(records(11, 5, 10, "after clearing "));
	put(blob, 512 * 1500, chunk(other, 0), 65536);
	Collect c;
	auto t = scan(blob, c, seen, {}, 3, 100000);
	EXPECT_EQ(t.records, 15u);
	EXPECT_EQ(t.repeated, 10u);
	EXPECT_EQ(t.live, 10u);
	std::vector<uint64_t> numbers;
	for (auto &g : c.got) numbers.push_back(g.number);
	EXPECT_EQ(numbers, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
	EXPECT_NE(c.got[10].xml.find("after clearing 11"), std::string::npos);
	// Every record of the log in use taken as live: only the other log's.
	carve::Seen fresh;
	evtx::Log live_log{Bytes(file)};
	carve::take_as_live(fresh, live_log);
	Collect others;
	auto t3 = scan(blob, others, fresh);
	EXPECT_EQ(t3.records, 5u);
	EXPECT_EQ(t3.live, 30u);
	// A second scan with the same set finds nothing new.
	Collect again;
	auto t2 = scan(blob, again, seen);
	EXPECT_EQ(t2.records, 0u);
	EXPECT_TRUE(again.got.empty());
}

// A chunk cut short by the end of its range: the records that lie
// wholly before the cut, none past it.
TEST(Carve, AFragmentGivesTheRecordsThatLieWhollyInIt)
{
	fixture::EvtxPlacement pl;
	Blob file = write_evtx(records(1, 40, 100), &pl);
	Blob blob = junk(1 << 20);
	put(blob, 8192, chunk(file, 0), 65536);
	const size_t cut = pl.offset_of[25] - 4096 + 8192 + 10; // inside record 26
	Collect c;
	carve::Seen seen;
	auto t = scan(blob, c, seen, {{0, cut}, {cut + 4096, blob.size()}});
	EXPECT_EQ(t.chunks, 1u);
	EXPECT_EQ(t.fragments, 1u);
	EXPECT_EQ(t.chunks_bad_crc, 1u);
	ASSERT_EQ(c.got.size(), 25u);
	auto want = live_records(file);
	for (auto &g : c.got) EXPECT_EQ(g.xml, want[g.number].xml);
	EXPECT_EQ(c.got.back().number, 25u);
}

// A chunk whose first record, which held the template definition, is
// overwritten: the records after it borrow the definition of their
// identifier from another chunk and read as they did; with no other
// chunk, each is named as unreadable.
TEST(Carve, RecordsWhoseTemplateIsGoneBorrowOneOfItsIdentifier)
{
	fixture::EvtxPlacement pl;
	Blob file = write_evtx(records(1, 30, 15), &pl);
	auto want = live_records(file);
	Blob lost_first(chunk(file, 0), chunk(file, 0) + 65536);
	const size_t first = pl.offset_of[0] - 4096, second = pl.offset_of[1] - 4096;
	Blob j = junk(second - first, 9);
	std::memcpy(lost_first.data() + first, j.data(), j.size());
	for (bool donor : {true, false}) {
		SCOPED_TRACE(donor ? "with a donor" : "alone");
		Blob blob = junk(1 << 20);
		put(blob, 65536, lost_first.data(), 65536);
		if (donor) put(blob, 512 * 1500, chunk(file, 1), 65536);
		Collect c;
		carve::Seen seen;
		auto t = scan(blob, c, seen, {}, 2, 65536);
		size_t borrowed = 0;
		for (auto &g : c.got) {
			EXPECT_EQ(g.xml, want[g.number].xml) << g.number;
			if (g.borrowed) {
				borrowed++;
				EXPECT_LE(g.number, 15u);
				EXPECT_EQ(g.at, 65536 + pl.offset_of[g.number - 1] - 4096);
			}
		}
		EXPECT_EQ(t.borrowed, borrowed);
		if (donor) {
			EXPECT_EQ(borrowed, 14u);
			EXPECT_EQ(c.got.size(), 29u);
			EXPECT_TRUE(c.lost.empty());
		} else {
			EXPECT_TRUE(c.got.empty());
			ASSERT_EQ(c.lost.size(), 14u);
			for (size_t i = 0; i < 14; i++) {
				EXPECT_EQ(c.lost[i].number, i + 2);
				EXPECT_EQ(c.lost[i].why, carve::Unreadable::no_template);
			}
		}
	}
}

// Records of two shapes in turn, whose top templates are one and whose
// values hold templates of their own (the binary XML values of EventData),
// all defined in the first two records, which are gone: each borrows from
// a chunk that lends both its templates, and reads as it did.
TEST(Carve, BorrowersOfTemplatesTheirValuesHold)
{
	std::string list;
	for (int i = 1; i <= 120; i++)
		list += std::to_string(i) + "|written=2011-04-01 10:00:00|provider=Demo|" +
		        (i % 2 ? "Data.a=uint8:" + std::to_string(i % 200) : "Data.b=string:b" + std::to_string(i)) + "\n";
	fixture::EvtxPlacement pl;
	Blob file = write_evtx(list, &pl);
	auto want = live_records(file);
	Blob c(chunk(file, 0), chunk(file, 0) + 65536);
	Blob j = junk(pl.offset_of[2] - pl.offset_of[0], 3);
	std::memcpy(c.data() + pl.offset_of[0] - 4096, j.data(), j.size());
	Blob blob = junk(1 << 20);
	put(blob, 0, c.data(), c.size());
	const std::string one = "|written=2011-04-01 10:00:00|provider=Demo|";
	Blob lenders = write_evtx("@chunk\n1" + one + "Data.b=string:x\n@chunk\n2" + one + "Data.a=uint8:7\n");
	put(blob, 512 * 1000, chunk(lenders, 0), 65536);
	put(blob, 512 * 1500, chunk(lenders, 1), 65536);
	Collect col;
	carve::Seen seen;
	auto t = scan(blob, col, seen);
	EXPECT_EQ(t.borrowed, 118u);
	EXPECT_TRUE(col.lost.empty());
	size_t checked = 0;
	for (auto &g : col.got) {
		if (!g.borrowed) continue;
		EXPECT_EQ(g.xml, want[g.number].xml) << g.number;
		checked++;
	}
	EXPECT_EQ(checked, 118u);
}

// A chunk used again after its log was cleared: the new records from its
// header on, the old ones after them past the free space offset, whose
// template lay where the new records now are, borrowed from the new ones'
// definition of the same identifier.
TEST(Carve, LeftoversOfAReusedChunkAreFound)
{
	fixture::EvtxPlacement old_at, new_at;
	Blob old_log = write_evtx(records(1, 40, 100, "old "), &old_at);
	Blob new_log = write_evtx(records(1, 5, 100, "new "), &new_at);
	auto old_records = live_records(old_log);
	auto new_records = live_records(new_log);
	Blob reused(chunk(old_log, 0), chunk(old_log, 0) + 65536);
	uint32_t free_off = 0;
	std::memcpy(&free_off, chunk(new_log, 0) + 48, 4);
	std::memcpy(reused.data(), chunk(new_log, 0), free_off);
	Blob blob = junk(256 << 10);
	put(blob, 4096, reused.data(), reused.size());
	Collect c;
	carve::Seen seen;
	auto t = scan(blob, c, seen);
	EXPECT_EQ(t.chunks_bad_crc, 0u);
	size_t olds = 0, news = 0;
	for (auto &g : c.got) {
		bool is_new = g.xml.find(">new ") != std::string::npos;
		(is_new ? news : olds)++;
		EXPECT_EQ(g.xml, (is_new ? new_records : old_records)[g.number].xml) << g.number;
	}
	EXPECT_EQ(news, 5u);
	// The old records that the new ones left whole.
	size_t left = 0;
	for (uint32_t off : old_at.offset_of)
		if (off - 4096 >= free_off) left++;
	EXPECT_GT(left, 20u);
	EXPECT_EQ(olds, left);
	EXPECT_TRUE(c.lost.empty());
}

// Bytes an attacker wrote: chunk signatures at every step, a chunk whose
// header and records claim huge sizes, .Evt lengths that reach far: the
// scan ends, finds nothing it should not and reads nothing past its
// ranges.
TEST(Carve, HostileBytesStayWithinBounds)
{
	Blob sigs(4 << 20, 0);
	for (size_t o = 0; o < sigs.size(); o += 512) std::memcpy(sigs.data() + o, "ElfChnk\0", 8);
	Blob huge = junk(1 << 20);
	{
		Blob file = write_evtx(records(1, 10));
		Blob c(chunk(file, 0), chunk(file, 0) + 65536);
		uint32_t big = 0xFFFFFFF0;
		std::memcpy(c.data() + 48, &big, 4); // free space offset
		for (size_t at = 512; at + 8 < c.size(); at += 8)
			if (!std::memcmp(c.data() + at, "\x2a\x2a\0\0", 4)) std::memcpy(c.data() + at + 4, &big, 4);
		put(huge, 0, c.data(), c.size());
	}
	Blob lengths(1 << 20);
	for (size_t o = 0; o < lengths.size(); o += 8) {
		uint32_t len = 0x80000; // its trailing copy would fall on a signature
		std::memcpy(lengths.data() + o, &len, 4);
		std::memcpy(lengths.data() + o + 4, "LfLe", 4);
	}
	// A real .Evt record with another's frame inside its strings: the
	// outer one alone.
	fixture::EventRecord inner_rec;
	inner_rec.number = 5;
	inner_rec.source = "Inner";
	Blob inner = fixture::encode_record(inner_rec);
	fixture::EventRecord outer_rec;
	outer_rec.number = 4;
	outer_rec.source = "Outer";
	outer_rec.data = inner;
	Blob outer = fixture::encode_record(outer_rec);
	Blob nested = junk(64 << 10);
	put(nested, 1024, outer.data(), outer.size());

	// Small records of two templates in turn, whose definitions are
	// gone, and two chunks that lend them: each lender is read once, not
	// once a borrower.
	Blob orphans = junk(1 << 20);
	uint64_t borrowers = 0;
	{
		std::string list;
		for (int i = 1; i <= 400; i++)
			list += std::to_string(i) + "|written=2011-04-01 10:00:00|provider=Demo|" +
			        (i % 2 ? "Data.a=uint8:1" : "Data.b=uint16:2") + "\n";
		fixture::EvtxPlacement pl;
		Blob file = write_evtx(list, &pl);
		Blob c(chunk(file, 0), chunk(file, 0) + 65536);
		Blob j = junk(pl.offset_of[2] - pl.offset_of[0], 3);
		std::memcpy(c.data() + pl.offset_of[0] - 4096, j.data(), j.size());
		for (uint32_t off : pl.offset_of) borrowers += off - 4096 < 65536 && off >= pl.offset_of[2];
		put(orphans, 0, c.data(), c.size());
		Blob lenders = write_evtx("@chunk\n1|written=2011-04-01 10:00:00|provider=Demo|Data.a=uint8:7\n@chunk\n"
		                          "2|written=2011-04-01 10:00:00|provider=Demo|Data.b=uint16:8\n");
		put(orphans, 512 * 1000, chunk(lenders, 0), 65536);
		put(orphans, 512 * 1500, chunk(lenders, 1), 65536);
	}

	const struct {
		const char *name;
		const Blob &bytes;
		uint64_t chunks, records;
	} cases[] = {
	    {"a chunk signature every 512 bytes", sigs, 8192, 0},
	    {"a chunk whose free space offset and record sizes are huge", huge, 1, 0},
	    {".Evt lengths of a MiB at every 8 bytes", lengths, 0, 0},
	    {"an .Evt record inside another's data", nested, 0, 1},
	    {"borrowers of two templates in turn", orphans, 3, borrowers + 2},
	};
	for (auto &k : cases) {
		SCOPED_TRACE(k.name);
		Collect c;
		carve::Seen seen;
		uint64_t read = 0;
		auto t = scan(k.bytes, c, seen, {}, 4, 256 << 10, &read);
		EXPECT_EQ(t.chunks, k.chunks);
		EXPECT_EQ(t.records, k.records);
		EXPECT_FALSE(t.short_read);
		EXPECT_FALSE(t.out_of_memory);
		// Each window once with what follows it, the records that wait
		// again, each lender once.
		EXPECT_LE(read, 2 * k.bytes.size() + 4 * 65536) << read;
	}
}

} // namespace
