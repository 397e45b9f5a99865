// Logs written into a temporary installation, and the checks that read
// them back through the event log service.
#ifndef TESTS_PLATFORM_EVENTLOG_TEST_H
#define TESTS_PLATFORM_EVENTLOG_TEST_H

#include "evtlog_writer.h"
#include "hive_writer.h"
#include "internal.h"
#include "run.h"
#include "win32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>

using fixture::EventRecord;
using fixture::LogLayout;
using fixture::LogPlacement;

namespace evtest {

// ReadEventLog wants one of seek or sequential together with one direction. Only the seek form
// uses the record number passed to it; the sequential form goes on from where the handle stands.
inline constexpr DWORD seek_back = EVENTLOG_SEEK_READ | EVENTLOG_BACKWARDS_READ;
inline constexpr DWORD seq_back = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ;

// An offset outside b fails the test without stopping it, since a function that returns a value
// can use EXPECT but not ASSERT.
inline uint32_t u32_at(const std::vector<uint8_t> &b, size_t off)
{
	uint32_t x = 0;
	EXPECT_TRUE(platform::Bytes(b).u32(off, x)) << "offset " << off << " outside " << b.size();
	return x;
}

inline uint16_t u16_at(const std::vector<uint8_t> &b, size_t off)
{
	uint16_t x = 0;
	EXPECT_TRUE(platform::Bytes(b).u16(off, x)) << "offset " << off << " outside " << b.size();
	return x;
}

// An ANSI record taken apart the way a reader of EVENTLOGRECORD would,
// with every offset and the layout between them checked.
struct Ansi {
	uint32_t number = 0, time_generated = 0, time_written = 0, event_id = 0;
	uint16_t type = 0, category = 0;
	std::string source, computer;
	std::vector<std::string> strings;
	std::vector<uint8_t> sid, data;
};

// A NUL-ended string of b at pos, ending before limit; pos moves past it.
inline ::testing::AssertionResult take(const std::vector<uint8_t> &b, size_t &pos, size_t limit,
                                std::string &out)
{
	// The bound is tested before the byte, so b is not read at limit or past it. On failure pos
	// and out keep their old values.
	size_t nul = pos;
	while (nul < limit && b[nul]) nul++;
	if (nul >= limit) return ::testing::AssertionFailure() << "no NUL after offset " << pos;
	out.assign(b.begin() + pos, b.begin() + nul);
	pos = nul + 1;
	return ::testing::AssertionSuccess();
}

// Rounds up to a multiple of 4: 58 becomes 60, and 60 stays 60.
inline size_t align4(size_t n) { return (n + 3) & ~size_t(3); }

// Walks the record in layout order, carrying pos from one variable part to the next, so that a gap
// or an overlap between parts is reported where it starts. A failure leaves a partly filled.
inline ::testing::AssertionResult decode(const std::vector<uint8_t> &b, Ansi &a)
{
	using ::testing::AssertionFailure;
	// 64 is the smallest record: 56 fixed bytes and two empty names end at 58, padding takes that
	// to 60, and the closing length adds 4. The test also keeps the fixed-offset reads below
	// inside b.
	if (b.size() < 64 || b.size() % 4) return AssertionFailure() << "size " << b.size();
	uint32_t length = u32_at(b, 0);
	if (length != b.size() || u32_at(b, length - 4) != length)
		return AssertionFailure() << "Length " << length << " for " << b.size() << " bytes";
	if (u32_at(b, 4) != 0x654c664c) return AssertionFailure() << "no LfLe";
	a.number = u32_at(b, 8);
	a.time_generated = u32_at(b, 12);
	a.time_written = u32_at(b, 16);
	a.event_id = u32_at(b, 20);
	a.type = u16_at(b, 24);
	a.category = u16_at(b, 28);
	uint16_t num_strings = u16_at(b, 26);
	uint32_t string_offset = u32_at(b, 36), sid_length = u32_at(b, 40),
	         sid_offset = u32_at(b, 44), data_length = u32_at(b, 48), data_offset = u32_at(b, 52);
	// Leaves out the closing copy of the length, so no name, string or data may run into it.
	size_t limit = length - 4;
	size_t pos = 56;
	if (auto r = take(b, pos, limit, a.source); !r) return r << " (source)";
	if (auto r = take(b, pos, limit, a.computer); !r) return r << " (computer)";
	// The equality is tested first. It puts sid_offset at or below limit, itself a multiple of 4,
	// so the unsigned subtraction cannot wrap.
	if (sid_offset != align4(pos) || sid_length > limit - sid_offset)
		return AssertionFailure() << "UserSidOffset " << sid_offset << " after names ending at "
		                          << pos << ", length " << sid_length;
	a.sid.assign(b.begin() + sid_offset, b.begin() + sid_offset + sid_length);
	// No padding separates the SID from the strings. With no SID, both offsets are the same.
	if (string_offset != sid_offset + sid_length)
		return AssertionFailure() << "StringOffset " << string_offset << " not after the SID";
	pos = string_offset;
	a.strings.resize(num_strings);
	for (auto &s : a.strings)
		if (auto r = take(b, pos, limit, s); !r) return r << " (a string)";
	// As with the SID, equality with pos comes first and keeps the subtraction from wrapping. With
	// no strings, pos is still string_offset.
	if (data_offset != pos || data_length > limit - data_offset)
		return AssertionFailure() << "DataOffset " << data_offset << " where strings end at " << pos;
	a.data.assign(b.begin() + data_offset, b.begin() + data_offset + data_length);
	// Data ending at 135 is padded to 136, and the closing length makes the record 140 bytes.
	if (length != align4(data_offset + data_length) + 4)
		return AssertionFailure() << "Length " << length << " not just past the padded data";
	return ::testing::AssertionSuccess();
}

inline void expect_same(const Ansi &a, const EventRecord &e)
{
	EXPECT_EQ(a.number, e.number);
	EXPECT_EQ(a.time_generated, e.time_generated);
	EXPECT_EQ(a.time_written, e.time_written);
	EXPECT_EQ(a.event_id, e.event_id);
	EXPECT_EQ(a.type, e.type);
	EXPECT_EQ(a.category, e.category);
	EXPECT_EQ(a.source, e.source);
	EXPECT_EQ(a.computer, e.computer);
	EXPECT_EQ(a.strings, e.strings);
	EXPECT_EQ(a.sid, e.sid);
	EXPECT_EQ(a.data, e.data);
}

// What one read gave back; record stays empty unless ok is set.
struct Read {
	BOOL ok = FALSE;
	DWORD error = 0, bytes_read = 0, needed = 0;
	std::vector<uint8_t> record;
};

// Allocates 16 bytes more than it tells the call about, filled with 0xEE, to catch writes past the
// size given. A size of 0 passes a null buffer.
inline Read read_record(HANDLE h, DWORD number, DWORD size = 0x10000, DWORD flags = seek_back)
{
	Read r;
	std::vector<uint8_t> buf(size + 16, 0xEE);
	// Unlikely values, so that a test can tell a count the call set from one it left alone.
	r.bytes_read = r.needed = 0xDEADBEEF;
	SetLastError(0);
	r.ok = ReadEventLogA(h, flags, number, size ? buf.data() : nullptr, size, &r.bytes_read,
	                     &r.needed);
	r.error = GetLastError();
	// The copy is capped at size, so a bytes_read that claims more cannot take guard bytes into
	// the record.
	if (r.ok) r.record.assign(buf.begin(), buf.begin() + std::min<DWORD>(r.bytes_read, size));
	for (size_t i = size; i < buf.size(); i++)
		EXPECT_EQ(buf[i], 0xEE) << "written past the buffer at " << i;
	return r;
}

// Backward sequential reads from where the handle stands to the first
// that fails: the numbers read, and that read's error.
struct Sequence {
	std::vector<uint32_t> numbers;
	DWORD error = 0;
};

inline Sequence read_on(HANDLE h, size_t at_most = 100000)
{
	Sequence s;
	// The bound ends the loop even if no read fails; error is then still 0.
	for (size_t i = 0; i <= at_most; i++) {
		Read r = read_record(h, 0, 0x10000, seq_back);
		if (!r.ok) {
			s.error = r.error;
			break;
		}
		s.numbers.push_back(u32_at(r.record, 8));
	}
	return s;
}

inline DWORD count_of(HANDLE h)
{
	DWORD n = 0xDEADBEEF;
	EXPECT_TRUE(GetNumberOfEventLogRecords(h, &n));
	return n;
}

inline DWORD oldest_of(HANDLE h)
{
	DWORD n = 0xDEADBEEF;
	EXPECT_TRUE(GetOldestEventLogRecord(h, &n));
	return n;
}

// Records that differ from one another in every field that has a place
// of its own in the layout.
inline std::vector<EventRecord> make_records(uint32_t first, size_t n)
{
	std::vector<EventRecord> recs(n);
	for (size_t i = 0; i < n; i++) {
		EventRecord &r = recs[i];
		// Numbers run on from first without gaps, as expect_holds needs for its count.
		r.number = first + static_cast<uint32_t>(i);
		r.time_generated = 946684800 + static_cast<uint32_t>(i) * 61;
		r.time_written = r.time_generated + static_cast<uint32_t>(i % 3);
		r.event_id = 0x40000000u + static_cast<uint32_t>(i);
		r.type = static_cast<uint16_t>(1u << (i % 5));
		r.category = static_cast<uint16_t>(i % 7);
		r.source = "Source" + std::to_string(i % 4);
		r.computer = i % 2 ? "HOST" : "MACHINE-" + std::to_string(i);
		// The periods differ so that the optional parts meet in many combinations. Index 7 has
		// strings s70 to s72, 8 data bytes and a SID; index 0 has none of the three.
		for (size_t k = 0; k < i % 4; k++) r.strings.push_back("s" + std::to_string(i * 10 + k));
		if (i % 3 == 1) r.data.assign(i % 9 + 1, static_cast<uint8_t>(i));
		if (i % 5 == 2) r.sid = {1, 1, 0, 0, 0, 0, 0, 5, 0x12, 0, 0, 0};
	}
	return recs;
}

// Points SystemRoot at a temporary tree for the length of each test. The variable belongs to the
// whole process, so tests using this fixture cannot overlap in one process.
class EventLogTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		base_ = make_temp_dir("eventlog");
		root_ = base_ + "/WINDOWS";
		config_ = root_ + "/System32/config";
		std::filesystem::create_directories(config_);
		const char *old = std::getenv("SystemRoot");
		// Copied at once, because the setenv below may invalidate the pointer from getenv.
		if (old) saved_root_ = old;
		setenv("SystemRoot", root_.c_str(), 1);
	}
	void TearDown() override
	{
		for (HANDLE h : open_) CloseEventLog(h);
		// An empty optional means the variable was not set, which differs from set but empty, so
		// it is removed again.
		if (saved_root_)
			setenv("SystemRoot", saved_root_->c_str(), 1);
		else
			unsetenv("SystemRoot");
		std::filesystem::remove_all(base_);
	}

	void install(const std::vector<uint8_t> &bytes, const std::string &name = "SysEvent.Evt")
	{
		write_file(config_ + "/" + name, bytes);
	}
	void install(const std::vector<EventRecord> &recs, const LogLayout &layout = {},
	             LogPlacement *where = nullptr)
	{
		install(fixture::write_event_log(recs, layout, where));
	}
	// Opens a log; closed at the end of the test.
	HANDLE open(const char *log = "System", const char *server = "")
	{
		HANDLE h = OpenEventLogA(server, log);
		// A failed open is returned but not kept, so tests can check for null without TearDown
		// closing it.
		if (h) open_.push_back(h);
		return h;
	}

	// h must be null or a handle from open() that is not yet closed. It is taken off the list so
	// that TearDown does not close it twice.
	void close(HANDLE h)
	{
		if (!h) return;
		CloseEventLog(h);
		open_.erase(std::find(open_.begin(), open_.end(), h));
	}

	// The log holds exactly recs: the count and oldest number say so,
	// every record reads back whole, and the numbers around them fail.
	void expect_holds(HANDLE h, const std::vector<EventRecord> &recs)
	{
		ASSERT_NE(h, nullptr);
		uint32_t first = recs.empty() ? 0 : recs.front().number;
		// Taken from the numbers, not recs.size(), so recs must be ascending and without gaps: 5
		// to 9 gives 5.
		EXPECT_EQ(count_of(h), recs.empty() ? 0 : recs.back().number + 1 - first);
		EXPECT_EQ(oldest_of(h), first);
		for (auto &e : recs) {
			SCOPED_TRACE("record " + std::to_string(e.number));
			Read r = read_record(h, e.number);
			ASSERT_TRUE(r.ok) << "error " << r.error;
			EXPECT_EQ(r.bytes_read, r.record.size());
			Ansi a;
			ASSERT_TRUE(decode(r.record, a));
			expect_same(a, e);
		}
		// For records 5 to 9 these are 4 and 10. For an empty log, first is 0, so they are
		// 0xFFFFFFFF and 1.
		for (DWORD n : {first - 1, recs.empty() ? 1 : recs.back().number + 1}) {
			Read r = read_record(h, n);
			EXPECT_FALSE(r.ok) << "record " << n;
			EXPECT_EQ(r.error, DWORD(ERROR_INVALID_PARAMETER)) << "record " << n;
		}
	}

	std::string base_, root_, config_;
	std::optional<std::string> saved_root_;
	std::vector<HANDLE> open_;
};

} // namespace evtest

#endif
