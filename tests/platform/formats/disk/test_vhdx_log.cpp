// A VHDX's log replayed from logs written here by the log writer: the
// active sequence found (the newest entry whole, from its tail), its
// writes laid over the file in order, and every log that breaks a rule of
// the format refused with the rule, quickly, whatever it claims.
#include "formats/disk/vhdx_log.h"
#include "vhdx_log_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using platform::Bytes;
using platform::VhdxHeader;
using platform::VhdxReplay;

constexpr uint32_t mib = 1 << 20, sector = 4096;
const uint8_t guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

VhdxHeader header_of(uint32_t log_length = mib)
{
	VhdxHeader h;
	std::memcpy(h.log_guid, guid, 16);
	h.log_length = log_length;
	h.log_offset = mib;
	return h;
}

vhdx_log::Write data_at(uint64_t offset, uint8_t fill)
{
	vhdx_log::Write w;
	w.offset = offset;
	w.data.assign(sector, fill);
	// The first 8 and last 4 bytes travel in the descriptor: make them
	// differ from the rest.
	for (int i = 0; i < 8; i++) w.data[size_t(i)] = uint8_t(fill + 1 + i);
	for (int i = 0; i < 4; i++) w.data[sector - 4 + size_t(i)] = uint8_t(fill + 0x40 + i);
	return w;
}

vhdx_log::Write zeros_at(uint64_t offset, uint64_t n)
{
	vhdx_log::Write w;
	w.offset = offset;
	w.zero_length = n;
	return w;
}

vhdx_log::Entry entry(uint64_t sequence, uint32_t tail, std::vector<vhdx_log::Write> writes)
{
	vhdx_log::Entry e;
	e.sequence = sequence;
	e.tail = tail;
	e.flushed = 8 * mib;
	e.last = 9 * mib;
	e.writes = std::move(writes);
	return e;
}

// What the replay makes of [0, n) of a file of bytes all 0xAA.
std::vector<uint8_t> replayed(const VhdxReplay &r, size_t n)
{
	std::vector<uint8_t> file(n, 0xAA);
	r.apply(0, file.data(), file.size());
	return file;
}

std::vector<uint8_t> expected(size_t n, const std::vector<vhdx_log::Write> &writes)
{
	std::vector<uint8_t> file(n, 0xAA);
	for (auto &w : writes) {
		if (w.data.empty()) std::fill(file.begin() + long(w.offset), file.begin() + long(w.offset + w.zero_length), 0);
		else std::copy(w.data.begin(), w.data.end(), file.begin() + long(w.offset));
	}
	return file;
}

TEST(VhdxLog, TheCurrentHeaderIsTheWholeOneOfTheHigherNumber)
{
	const uint8_t none[16] = {};
	auto pending = vhdx_log::header(7, guid, mib, mib), older = vhdx_log::header(6, none, mib, mib);
	auto h = platform::vhdx_header(Bytes(older), Bytes(pending));
	ASSERT_TRUE(h);
	EXPECT_EQ(h->sequence, 7u);
	EXPECT_TRUE(h->log_pending());
	EXPECT_EQ(h->log_offset, mib);
	EXPECT_EQ(h->log_length, mib);
	// A header whose checksum fails is not one: the older is current, and
	// its log holds nothing to replay.
	pending[100] ^= 1;
	h = platform::vhdx_header(Bytes(pending), Bytes(older));
	ASSERT_TRUE(h);
	EXPECT_EQ(h->sequence, 6u);
	EXPECT_FALSE(h->log_pending());
	older[0] = 'X';
	EXPECT_FALSE(platform::vhdx_header(Bytes(pending), Bytes(older)));
	EXPECT_FALSE(platform::vhdx_header(Bytes(pending.data(), 100), Bytes()));
}

// Logs that hold: what the replay writes, in order, is what the active
// sequence holds, and nothing else of the log.
TEST(VhdxLog, TheActiveSequenceIsReplayedInOrder)
{
	struct Case {
		const char *what;
		// Entries written one after the other from start (wrapping at the
		// ring's end), each with the tail given; those marked stale are
		// written but not expected to apply.
		uint32_t start;
		std::vector<vhdx_log::Entry> entries;
		std::vector<size_t> applied; // indices of entries whose writes apply
		size_t torn = SIZE_MAX;      // an entry whose last byte is then changed
	};
	const uint32_t end = mib - sector;
	std::vector<Case> cases = {
	    {"one entry", 0, {entry(5, 0, {data_at(0, 0x10), zeros_at(3 * sector, 2 * sector)})}, {0}},
	    {"later writes win, zeros over data and data over zeros",
	     0,
	     {entry(5, 0, {data_at(sector, 0x10), zeros_at(0, 4 * sector), data_at(2 * sector, 0x20)}),
	      entry(6, 0, {zeros_at(sector / 1, sector), data_at(0, 0x30), data_at(sector * 3, 0x40)})},
	     {0, 1}},
	    {"entries round the ring's end", end, {entry(9, end, {data_at(0, 0x11), data_at(sector, 0x12)}),
	                                          entry(10, end, {data_at(2 * sector, 0x13)})}, {0, 1}},
	    {"the tail past entries already flushed", 0,
	     {entry(3, 0, {data_at(0, 0x50)}), entry(4, 0, {data_at(0, 0x51)}), entry(5, 2 * sector, {data_at(sector, 0x52)}),
	      entry(6, 2 * sector, {data_at(2 * sector, 0x53), data_at(sector, 0x54)})},
	     {1, 2, 3}},
	    {"a newest entry torn by the writer's stop", 0,
	     {entry(5, 0, {data_at(0, 0x60)}), entry(6, 0, {data_at(sector, 0x61)})}, {0}, 1},
	    {"many descriptors, in several sectors", 0,
	     {[] {
		     std::vector<vhdx_log::Write> w;
		     for (uint64_t i = 0; i < 300; i++) w.push_back(i % 3 ? zeros_at(i * sector, sector) : data_at(i * sector, uint8_t(i)));
		     return entry(2, 0, w);
	     }()},
	     {0}},
	};
	for (Case &c : cases) {
		std::vector<uint8_t> log(mib, 0);
		// A stale entry of an older sequence and one of another log,
		// neither of which may apply.
		uint32_t stale_at = 64 * sector;
		uint32_t after = vhdx_log::put(log, stale_at, guid, entry(1, stale_at, {data_at(0, 0xEE)}));
		const uint8_t other[16] = {9, 9, 9};
		vhdx_log::put(log, after, other, entry(100, after, {data_at(sector, 0xEF)}));
		uint32_t place = c.start;
		std::vector<uint32_t> at;
		for (auto &e : c.entries) {
			at.push_back(place);
			place = vhdx_log::put(log, place, guid, e);
		}
		if (c.torn != SIZE_MAX) log[(at[c.torn] + 2 * sector - 1) % mib] ^= 0xFF;
		std::string why;
		auto r = platform::vhdx_replay(header_of(), Bytes(log), &why);
		ASSERT_TRUE(r) << c.what << ": " << why;
		std::vector<vhdx_log::Write> writes;
		for (size_t i : c.applied) writes.insert(writes.end(), c.entries[i].writes.begin(), c.entries[i].writes.end());
		EXPECT_EQ(replayed(*r, 2 * mib), expected(2 * mib, writes)) << c.what;
		EXPECT_EQ(r->flushed_size, 8u * mib) << c.what;
		EXPECT_EQ(r->last_size, 9u * mib) << c.what;
		// A read of a piece lays over just that piece.
		std::vector<uint8_t> piece(sector + 10, 0xAA);
		r->apply(sector - 5, piece.data(), piece.size());
		auto whole = expected(2 * mib, writes);
		EXPECT_TRUE(std::equal(piece.begin(), piece.end(), whole.begin() + sector - 5)) << c.what;
	}
}

// The entry at place of n bytes given its checksum again, once changed.
void reseal(std::vector<uint8_t> &log, size_t place, size_t n)
{
	std::memset(&log[place + 4], 0, 4);
	uint32_t crc = vhdx_log::crc32c(&log[place], n);
	for (int i = 0; i < 4; i++) log[place + 4 + size_t(i)] = uint8_t(crc >> 8 * i);
}

TEST(VhdxLog, ALogThatBreaksTheRulesIsRefused)
{
	struct Case {
		const char *what, *why;
		std::vector<uint8_t> log;
		uint32_t length = mib;
	};
	std::vector<Case> cases;
	auto one = [](uint32_t tail) {
		std::vector<uint8_t> log(mib, 0);
		vhdx_log::put(log, 8 * sector, guid, entry(5, tail, {data_at(0, 1)}));
		return log;
	};
	cases.push_back({"empty", "no entry", std::vector<uint8_t>(mib, 0)});
	cases.push_back({"a tail that is no entry", "names a tail", one(0)});
	{
		// The tail entry damaged: the newest cannot be replayed alone.
		std::vector<uint8_t> log(mib, 0);
		uint32_t next = vhdx_log::put(log, 0, guid, entry(5, 0, {data_at(0, 1)}));
		vhdx_log::put(log, next, guid, entry(6, 0, {data_at(0, 2)}));
		log[100] ^= 1;
		cases.push_back({"a damaged tail entry", "names a tail", log});
	}
	{
		// Numbers that do not follow on from the tail.
		std::vector<uint8_t> log(mib, 0);
		uint32_t next = vhdx_log::put(log, 0, guid, entry(5, 0, {data_at(0, 1)}));
		vhdx_log::put(log, next, guid, entry(7, 0, {data_at(0, 2)}));
		cases.push_back({"a gap in the numbers", "names a tail", log});
	}
	{
		// A data descriptor whose number is not its entry's.
		std::vector<uint8_t> log(mib, 0);
		vhdx_log::put(log, 0, guid, entry(5, 0, {data_at(0, 1)}));
		log[64 + 24] ^= 1;
		reseal(log, 0, 2 * sector);
		cases.push_back({"a descriptor of another entry", "no entry", log});
	}
	cases.push_back({"a length that is not the log's", "length", one(8 * sector), mib / 2});
	{
		// Every sector claims an entry as long as the log, none whole: the
		// search gives up rather than check each.
		std::vector<uint8_t> log(mib, 0);
		for (uint32_t at = 0; at < mib; at += sector) {
			std::memcpy(&log[at], "loge", 4);
			log[at + 10] = 0x10; // 1 MiB
			log[at + 16] = 1;
			std::memcpy(&log[at + 32], guid, 16);
		}
		cases.push_back({"entries everywhere", "cost more", log});
	}
	for (Case &c : cases) {
		std::string why;
		EXPECT_FALSE(platform::vhdx_replay(header_of(c.length), Bytes(c.log), &why)) << c.what;
		EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
	}
}

} // namespace
