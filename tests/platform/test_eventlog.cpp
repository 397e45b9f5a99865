// The event log service on logs written into a temporary installation.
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

namespace {

// A read by record number needs EVENTLOG_SEEK_READ and exactly one direction; ReadFailures checks
// that other combinations are refused. The direction makes no difference to which record a seek
// returns.
constexpr DWORD seek_back = EVENTLOG_SEEK_READ | EVENTLOG_BACKWARDS_READ;

uint32_t u32_at(const std::vector<uint8_t> &b, size_t off)
{
	// An offset outside the bytes is recorded as a test failure and does not read foreign memory.
	// It is an EXPECT because an ASSERT cannot be used in a function that returns a value.
	uint32_t x = 0;
	EXPECT_TRUE(platform::Bytes(b).u32(off, x)) << "offset " << off << " outside " << b.size();
	return x;
}

uint16_t u16_at(const std::vector<uint8_t> &b, size_t off)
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
::testing::AssertionResult take(const std::vector<uint8_t> &b, size_t &pos, size_t limit,
                                std::string &out)
{
	// limit itself is excluded. The callers pass the offset of the trailing Length, whose high
	// bytes are usually zero and would otherwise pass for a terminator. For "Ab", NUL, "C", NUL
	// read from 0, the result is "Ab" and pos becomes 3. When no NUL is found, pos and out keep
	// their values.
	size_t nul = pos;
	while (nul < limit && b[nul]) nul++;
	if (nul >= limit) return ::testing::AssertionFailure() << "no NUL after offset " << pos;
	out.assign(b.begin() + pos, b.begin() + nul);
	pos = nul + 1;
	return ::testing::AssertionSuccess();
}

// Rounds up to a multiple of 4: 66 becomes 68, and 68 stays 68.
size_t align4(size_t n) { return (n + 3) & ~size_t(3); }

::testing::AssertionResult decode(const std::vector<uint8_t> &b, Ansi &a)
{
	using ::testing::AssertionFailure;
	// 64 is the smallest record possible: 56 fixed bytes, two empty names of one NUL each, padding
	// to 60, and the trailing Length.
	if (b.size() < 64 || b.size() % 4) return AssertionFailure() << "size " << b.size();
	uint32_t length = u32_at(b, 0);
	// Length stands at both ends of a record. The first comparison has to come first, as it proves
	// that length - 4 lies inside the bytes.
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
	// Names, SID, strings and data all have to end before the trailing Length.
	size_t limit = length - 4;
	size_t pos = 56;
	if (auto r = take(b, pos, limit, a.source); !r) return r << " (source)";
	if (auto r = take(b, pos, limit, a.computer); !r) return r << " (computer)";
	// The SID's place is the next multiple of 4 after the names, even when the SID is empty. pos
	// is at most limit, and limit is itself a multiple of 4, so once the offset has matched, limit
	// - sid_offset cannot wrap below zero.
	if (sid_offset != align4(pos) || sid_length > limit - sid_offset)
		return AssertionFailure() << "UserSidOffset " << sid_offset << " after names ending at "
		                          << pos << ", length " << sid_length;
	a.sid.assign(b.begin() + sid_offset, b.begin() + sid_offset + sid_length);
	// The strings follow the SID directly, with no padding between them.
	if (string_offset != sid_offset + sid_length)
		return AssertionFailure() << "StringOffset " << string_offset << " not after the SID";
	pos = string_offset;
	a.strings.resize(num_strings);
	for (auto &s : a.strings)
		if (auto r = take(b, pos, limit, s); !r) return r << " (a string)";
	// data_offset has just been compared with pos, which never passes limit, so this subtraction
	// cannot wrap either.
	if (data_offset != pos || data_length > limit - data_offset)
		return AssertionFailure() << "DataOffset " << data_offset << " where strings end at " << pos;
	a.data.assign(b.begin() + data_offset, b.begin() + data_offset + data_length);
	// Padding comes only after the data. Data that ends at 85 is padded to 88, and the trailing
	// Length makes the record 92 bytes long.
	if (length != align4(data_offset + data_length) + 4)
		return AssertionFailure() << "Length " << length << " not just past the padded data";
	return ::testing::AssertionSuccess();
}

// Uses EXPECT throughout, so a single run reports each field that differs and not just the first.
void expect_same(const Ansi &a, const EventRecord &e)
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

// What one ReadEventLogA call left behind. record is filled only on success; bytes_read and needed
// are kept in both cases because the failure tests check them too.
struct Read {
	BOOL ok = FALSE;
	DWORD error = 0, bytes_read = 0, needed = 0;
	std::vector<uint8_t> record;
};

Read read_record(HANDLE h, DWORD number, DWORD size = 0x10000, DWORD flags = seek_back)
{
	Read r;
	// Sixteen guard bytes follow the size that the call is told about. They stay 0xEE unless the
	// call writes too far.
	std::vector<uint8_t> buf(size + 16, 0xEE);
	// Neither count starts at zero, so a test that expects 0 after a failure sees whether the call
	// really stored it.
	r.bytes_read = r.needed = 0xDEADBEEF;
	SetLastError(0);
	r.ok = ReadEventLogA(h, flags, number, size ? buf.data() : nullptr, size, &r.bytes_read,
	                     &r.needed);
	// Fetched at once, before another call can change the thread's last error.
	r.error = GetLastError();
	// Limited to size so that a count that is too high does not copy beyond the buffer.
	// expect_holds then finds that bytes_read and the length of the record differ.
	if (r.ok) r.record.assign(buf.begin(), buf.begin() + std::min<DWORD>(r.bytes_read, size));
	for (size_t i = size; i < buf.size(); i++)
		EXPECT_EQ(buf[i], 0xEE) << "written past the buffer at " << i;
	return r;
}

DWORD count_of(HANDLE h)
{
	// Starts with an unlikely value, so a call that reports success without storing a count is
	// noticed.
	DWORD n = 0xDEADBEEF;
	EXPECT_TRUE(GetNumberOfEventLogRecords(h, &n));
	return n;
}

DWORD oldest_of(HANDLE h)
{
	DWORD n = 0xDEADBEEF;
	EXPECT_TRUE(GetOldestEventLogRecord(h, &n));
	return n;
}

// Records that differ from one another in every field that has a place
// of its own in the layout.
std::vector<EventRecord> make_records(uint32_t first, size_t n)
{
	// Strings, data and SID come and go with periods of 4, 3 and 5, so neighbouring records
	// combine them differently. Index 7 has all of them: three strings "s70" to "s72", eight data
	// bytes of value 7, and a SID. Index 0 has none.
	std::vector<EventRecord> recs(n);
	for (size_t i = 0; i < n; i++) {
		EventRecord &r = recs[i];
		r.number = first + static_cast<uint32_t>(i);
		r.time_generated = 946684800 + static_cast<uint32_t>(i) * 61;
		r.time_written = r.time_generated + static_cast<uint32_t>(i % 3);
		r.event_id = 0x40000000u + static_cast<uint32_t>(i);
		// Sets one bit, so the type runs through 1, 2, 4, 8 and 16.
		r.type = static_cast<uint16_t>(1u << (i % 5));
		r.category = static_cast<uint16_t>(i % 7);
		r.source = "Source" + std::to_string(i % 4);
		r.computer = i % 2 ? "HOST" : "MACHINE-" + std::to_string(i);
		for (size_t k = 0; k < i % 4; k++) r.strings.push_back("s" + std::to_string(i * 10 + k));
		if (i % 3 == 1) r.data.assign(i % 9 + 1, static_cast<uint8_t>(i));
		if (i % 5 == 2) r.sid = {1, 1, 0, 0, 0, 0, 0, 5, 0x12, 0, 0, 0};
	}
	return recs;
}

// Gives each test an empty installation in a temporary folder and makes SystemRoot name it. A test
// writes its logs with install, opens them with open, and leaves closing to TearDown unless it
// calls close itself.
class EventLogTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		base_ = make_temp_dir("eventlog");
		root_ = base_ + "/WINDOWS";
		config_ = root_ + "/System32/config";
		std::filesystem::create_directories(config_);
		const char *old = std::getenv("SystemRoot");
		// Copied before setenv runs, because the pointer from getenv may stop being valid when the
		// variable changes.
		if (old) saved_root_ = old;
		setenv("SystemRoot", root_.c_str(), 1);
	}
	void TearDown() override
	{
		// Holds what open handed out and close has not taken back, so that no handle is closed
		// twice.
		for (HANDLE h : open_) CloseEventLog(h);
		// A variable that was not set before the test is removed again, not left empty;
		// NothingOpensWithoutTheInstallation treats those as two cases.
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
		// Encodes the records and passes them to the overload above, under its default name for
		// the System log. where, if given, receives the offsets of the records in the file.
		install(fixture::write_event_log(recs, layout, where));
	}
	// Opens a log; closed at the end of the test.
	HANDLE open(const char *log = "System", const char *server = "")
	{
		HANDLE h = OpenEventLogA(server, log);
		// A failed open leaves nothing to close.
		if (h) open_.push_back(h);
		return h;
	}

	void close(HANDLE h)
	{
		if (!h) return;
		CloseEventLog(h);
		// h has to come from open: erasing what find did not find is undefined. A handle obtained
		// directly from OpenEventLogA is closed directly as well.
		open_.erase(std::find(open_.begin(), open_.end(), h));
	}

	// The log holds exactly recs: the count and oldest number say so,
	// every record reads back whole, and the numbers around them fail.
	void expect_holds(HANDLE h, const std::vector<EventRecord> &recs)
	{
		ASSERT_NE(h, nullptr);
		uint32_t first = recs.empty() ? 0 : recs.front().number;
		// The count is the span of numbers from the oldest record to the newest, not how many
		// records are readable. Eight records numbered from 1 to 4000000000 give a count of
		// 4000000000. The records therefore have to be in ascending order.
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
		// In an empty log first is 0, so first - 1 wraps to 0xFFFFFFFF, and the other number tried
		// is 1. A log that starts at 1 is asked for record 0.
		for (DWORD n : {first - 1, recs.empty() ? 1 : recs.back().number + 1}) {
			Read r = read_record(h, n);
			EXPECT_FALSE(r.ok) << "record " << n;
			EXPECT_EQ(r.error, DWORD(ERROR_INVALID_PARAMETER)) << "record " << n;
		}
	}

	std::string base_, root_, config_;
	// Empty when SystemRoot was not set at all.
	std::optional<std::string> saved_root_;
	std::vector<HANDLE> open_;
};

TEST_F(EventLogTest, ReadsEachRecordInAnsiForm)
{
	struct Case {
		const char *what;
		EventRecord rec;
	};
	// Each case names only the fields it is about; the others keep the defaults of EventRecord,
	// apart from the source.
	auto rec = [](auto fill) {
		EventRecord r;
		r.source = "Demo";
		fill(r);
		return r;
	};
	std::vector<Case> cases = {
	    {"no strings, no SID, no data", rec([](EventRecord &) {})},
	    {"empty strings among others",
	     rec([](EventRecord &r) { r.strings = {"", "middle", "", ""}; })},
	    {"names that leave the SID to be aligned",
	     rec([](EventRecord &r) {
		     // In the ANSI form the names take 3 and 2 bytes and end at 61, so the SID moves up to
		     // 64. On disk the same names take 6 and 4 bytes and end at 66, which puts it at 68.
		     // Offsets therefore have to be worked out anew and cannot be copied.
		     r.source = "AB";
		     r.computer = "C";
		     r.sid = {1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0, 0};
		     r.strings = {"after the SID"};
	     })},
	    {"data of odd length to be padded",
	     rec([](EventRecord &r) {
		     r.strings = {"x"};
		     r.data = {1, 2, 3, 4, 5};
	     })},
	    {"SID, strings and data together",
	     rec([](EventRecord &r) {
		     r.sid = {1, 1, 0, 0, 0, 0, 0, 5, 0x12, 0, 0, 0};
		     r.strings = {"one", "two", "three"};
		     r.data = {0, 0xFF, 0, 0xFF, 0, 0xFF, 0};
	     })},
	    {"text beyond ASCII grows in UTF-8",
	     rec([](EventRecord &r) {
		     r.source = "Dienst\xC3\xBC";                   // ü
		     r.computer = "\xD0\x9F\xD0\x9A";               // ПК
		     // The euro sign grows from two bytes in UTF-16 to three in UTF-8, so text cannot be
		     // assumed to shrink when it is converted.
		     r.strings = {"\xE2\x82\xAC", "\xF0\x9F\x98\x80"}; // € and an emoji (a surrogate pair)
	     })},
	    {"fields at their extremes",
	     rec([](EventRecord &r) {
		     // The record is written long before it is generated: the two times are passed on as
		     // they stand, with no order between them.
		     r.time_generated = 0xFFFFFFFF;
		     r.time_written = 1;
		     r.event_id = 0xC0000010;
		     r.type = 0x10;
		     r.category = 0xFFFF;
	     })},
	    {"many strings", rec([](EventRecord &r) { r.strings.assign(200, "s"); })},
	};
	std::vector<EventRecord> recs;
	for (auto &c : cases) {
		recs.push_back(c.rec);
		// Numbers follow the order of the cases, starting from 1, so each record can be asked for
		// by its place in the list.
		recs.back().number = static_cast<uint32_t>(recs.size());
	}
	install(recs);
	HANDLE h = open();
	ASSERT_NE(h, nullptr);
	for (size_t i = 0; i < cases.size(); i++) {
		SCOPED_TRACE(cases[i].what);
		Read r = read_record(h, recs[i].number);
		ASSERT_TRUE(r.ok) << "error " << r.error;
		Ansi a;
		ASSERT_TRUE(decode(r.record, a));
		expect_same(a, recs[i]);
	}
}

// Wrapping, dirty headers, missing end-of-file records and numbers far
// above 1 change where the records are found, never what they hold.
TEST_F(EventLogTest, FindsRecordsWhereverTheLayoutPutsThem)
{
	struct Case {
		const char *what;
		uint32_t first;
		size_t n;
		LogLayout layout;
	};
	// Builds a LogLayout in one line for the table below. The arguments are the size of the file,
	// the offset of the oldest record, the dirty flag, how many records the header is behind, and
	// whether an end-of-file record is written.
	auto layout = [](uint32_t max, uint32_t start, bool dirty, uint32_t lag, bool eof) {
		LogLayout l;
		l.max_size = max;
		l.start_offset = start;
		l.dirty = dirty;
		l.header_lag = lag;
		l.eof_record = eof;
		return l;
	};
	std::vector<Case> cases = {
	    {"plain", 1, 40, layout(0, 48, false, 0, true)},
	    {"oldest far above the count, wrapped", 90001, 60, layout(16384, 12000, false, 0, true)},
	    {"oldest record not at the start of the area", 3, 20, layout(0, 1000, false, 0, true)},
	    {"dirty header lagging", 1, 40, layout(0, 48, true, 5, true)},
	    {"dirty header lagging, wrapped", 7001, 60, layout(16384, 14000, true, 9, true)},
	    {"header lagging by more than all records", 10, 5, layout(0, 48, true, 50, true)},
	    {"no end-of-file record", 1, 40, layout(0, 48, false, 0, false)},
	    {"no end-of-file record, wrapped", 501, 60, layout(16384, 10000, true, 0, false)},
	    {"no end-of-file record, header lagging", 501, 30, layout(0, 200, true, 4, false)},
	    {"empty", 1, 0, layout(0, 48, false, 0, true)},
	    {"empty, wrapped offsets", 1, 0, layout(4096, 4000, false, 0, true)},
	    {"empty without end-of-file record", 1, 0, layout(0, 48, false, 0, false)},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		// The same generator feeds all the layouts, and expect_holds compares the contents in
		// full, so a layout that changed what is read would show at once.
		auto recs = make_records(c.first, c.n);
		install(recs, c.layout);
		HANDLE h = open();
		expect_holds(h, recs);
		close(h);
	}
}

// A record or the end-of-file record that reaches the end of the area
// goes on at its start, split anywhere, even inside a length.
TEST_F(EventLogTest, ReassemblesRecordsSplitAtTheWrap)
{
	const uint32_t max = 4096;
	auto recs = make_records(201, 12);
	uint32_t before_last = 0; // bytes of all records but the last
	for (size_t i = 0; i + 1 < recs.size(); i++)
		before_last += static_cast<uint32_t>(fixture::encode_record(recs[i]).size());
	uint32_t last = static_cast<uint32_t>(fixture::encode_record(recs.back()).size());

	// Says where the wrap cuts. head counts the bytes of the chosen record that still fit before
	// the end of the file, so a head of 1 even splits the first Length.
	struct Split {
		const char *what;
		uint32_t head; // bytes before the wrap
		bool eof_split;
	};
	const Split splits[] = {
	    {"record: 1 byte of Length", 1, false},
	    {"record: 3 bytes of Length", 3, false},
	    {"record: Length only", 4, false},
	    {"record: half the signature", 6, false},
	    {"record: inside the fixed part", 30, false},
	    {"record: the fixed part exactly", 56, false},
	    {"record: inside the source name", 59, false},
	    {"record: all but the trailing Length", last - 4, false},
	    {"record: all but 1 byte", last - 1, false},
	    {"end-of-file record: 1 byte", 1, true},
	    {"end-of-file record: 4 bytes", 4, true},
	    {"end-of-file record: 21 bytes", 21, true},
	    {"end-of-file record: all but 4 bytes", 36, true},
	    {"end-of-file record: all but 1 byte", 39, true},
	};
	// Each way of finding the records is tried with each split, so the reader cannot rely on the
	// header, the end-of-file record or the preceding record alone.
	struct Variant {
		const char *what;
		bool dirty;
		uint32_t lag;
		bool eof;
		bool break_previous; // the record before the split one unreadable
	};
	const Variant variants[] = {{"clean", false, 0, true, false},
	                            {"dirty, lagging", true, 3, true, false},
	                            {"no end-of-file", true, 0, false, false},
	                            {"record before broken", false, 0, true, true},
	                            {"record before broken, no end-of-file", false, 0, false, true}};
	for (auto &v : variants) {
		for (auto &s : splits) {
			SCOPED_TRACE(std::string(v.what) + ", " + s.what);
			LogLayout l;
			l.max_size = max;
			// Works backwards from the end of the file, so that exactly head bytes of the split
			// record are left there. With one earlier record of 92 bytes and a head of 8, the
			// start is 4096 - 92 - 8 = 3996 and the next record begins at 4088. To split the
			// end-of-file record, the last record has to fit as well.
			l.start_offset = max - before_last - (s.eof_split ? last : 0) - s.head;
			l.dirty = v.dirty;
			l.header_lag = v.lag;
			l.eof_record = v.eof;
			LogPlacement where;
			auto file = fixture::write_event_log(recs, l, &where);
			uint32_t split_at = s.eof_split ? where.eof_offset : where.record_offsets.back();
			// Checks the sum above against where the writer really put the record; otherwise a
			// case could pass without splitting anything.
			ASSERT_EQ(split_at, max - s.head);
			auto expect = recs;
			if (v.break_previous) {
				// Spoils the signature, 4 bytes into the last record but one. The record is
				// dropped from what is expected, but the oldest and newest stay, so the count that
				// expect_holds wants does not change.
				file[where.record_offsets[recs.size() - 2] + 4] = 'X';
				expect.erase(expect.end() - 2);
			}
			install(file);
			HANDLE h = open();
			expect_holds(h, expect);
			if (v.break_previous) {
				EXPECT_FALSE(read_record(h, recs[recs.size() - 2].number).ok);
			}
			close(h);
		}
	}
}

// Behind a lagging header the records lead to the end-of-file record;
// one that a record's data merely contains is not it.
TEST_F(EventLogTest, DirtyHeaderFollowsTheRecordsPastALookalike)
{
	auto recs = make_records(1, 10);
	std::vector<uint8_t> fake;
	// Ten dwords in the shape of an end-of-file record: the size 40 at both ends, the four marker
	// words, two offsets, the next number 5000 and the oldest number 1. If it were believed, the
	// log would seem to hold 4999 records and not 10.
	for (uint32_t w : {40u, 0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u, 48u, 48u, 5000u,
	                   1u, 40u})
		for (int i = 0; i < 4; i++) fake.push_back(static_cast<uint8_t>(w >> (8 * i)));
	recs[3].data = fake;
	LogLayout l;
	l.dirty = true;
	l.header_lag = 3;
	install(recs, l);
	expect_holds(open(), recs);
}

TEST_F(EventLogTest, ThousandsOfRecordsWrappedAndDirtyReadBackOnce)
{
	auto recs = make_records(7001, 5000);
	uint32_t total = 0;
	for (auto &r : recs) total += static_cast<uint32_t>(fixture::encode_record(r).size());
	LogLayout l;
	// The 48 bytes of header, the records, 40 bytes for the end-of-file record, and some room to
	// spare between the newest record and the oldest.
	l.max_size = 48 + total + 40 + 1002;
	l.start_offset = l.max_size - total / 3; // the newest two thirds wrap round to the start
	l.dirty = true;
	l.header_lag = 25;
	install(recs, l);
	HANDLE h = open();
	ASSERT_NE(h, nullptr);
	DWORD n = count_of(h);
	ASSERT_EQ(n, 5000u);
	ASSERT_EQ(oldest_of(h), 7001u);
	std::set<uint32_t> seen;
	// Runs from 12000 down to 7001. The unsigned counter cannot wrap, because the loop ends far
	// above zero.
	for (DWORD k = oldest_of(h) + n - 1; k >= 7001; k--) {
		Read r = read_record(h, k, 1000);
		ASSERT_TRUE(r.ok) << "record " << k << " error " << r.error;
		Ansi a;
		ASSERT_TRUE(decode(r.record, a)) << "record " << k;
		ASSERT_EQ(a.number, k);
		// insert reports false for a number that has been seen before, so a record returned twice
		// fails here.
		EXPECT_TRUE(seen.insert(a.number).second);
		expect_same(a, recs[k - 7001]);
	}
	EXPECT_EQ(seen.size(), recs.size());
	EXPECT_FALSE(read_record(h, 7000).ok);
}

TEST_F(EventLogTest, MissingNumbersFailAndTheOthersRead)
{
	auto recs = make_records(1, 8);
	// Ascending with gaps, since expect_holds takes the first and last as the oldest and newest.
	// The numbers asked for below lie next to existing records, where a search that settles for
	// the nearest one would go wrong.
	const uint32_t numbers[] = {1, 2, 5, 6, 7, 1000, 1001, 4000000000u};
	for (size_t i = 0; i < recs.size(); i++) recs[i].number = numbers[i];
	install(recs);
	HANDLE h = open();
	expect_holds(h, recs);
	for (DWORD gap : {3u, 4u, 8u, 999u, 1002u, 3999999999u}) {
		Read r = read_record(h, gap);
		EXPECT_FALSE(r.ok) << gap;
		EXPECT_EQ(r.error, DWORD(ERROR_INVALID_PARAMETER)) << gap;
	}
}

TEST_F(EventLogTest, ReadFailures)
{
	auto recs = make_records(1, 3);
	recs[1].strings = {std::string(300, 'x'), std::string(300, 'y')};
	install(recs);
	HANDLE h = open();
	ASSERT_NE(h, nullptr);
	// The size needed is learned from a read with ample room, then used to test an exact fit and
	// one byte less.
	DWORD need = read_record(h, 2).bytes_read;
	ASSERT_GT(need, 600u);

	struct Case {
		const char *what;
		DWORD number, size, flags;
		BOOL ok;
		DWORD error;
	};
	const Case cases[] = {
	    {"exact fit", 2, need, seek_back, TRUE, 0},
	    {"forwards", 2, need, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, TRUE, 0},
	    {"one byte short", 2, need - 1, seek_back, FALSE, ERROR_INSUFFICIENT_BUFFER},
	    {"no buffer", 2, 0, seek_back, FALSE, ERROR_INSUFFICIENT_BUFFER},
	    {"record 0", 0, need, seek_back, FALSE, ERROR_INVALID_PARAMETER},
	    {"past the newest", 4, need, seek_back, FALSE, ERROR_INVALID_PARAMETER},
	    {"highest number", 0xFFFFFFFF, need, seek_back, FALSE, ERROR_INVALID_PARAMETER},
	    {"no flags", 2, need, 0, FALSE, ERROR_INVALID_PARAMETER},
	    {"seek without direction", 2, need, EVENTLOG_SEEK_READ, FALSE, ERROR_INVALID_PARAMETER},
	    {"both directions", 2, need, seek_back | EVENTLOG_FORWARDS_READ, FALSE,
	     ERROR_INVALID_PARAMETER},
	    {"sequential", 2, need, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, FALSE,
	     ERROR_INVALID_PARAMETER},
	    {"seek and sequential", 2, need, seek_back | EVENTLOG_SEQUENTIAL_READ, FALSE,
	     ERROR_INVALID_PARAMETER},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		Read r = read_record(h, c.number, c.size, c.flags);
		EXPECT_EQ(r.ok, c.ok);
		if (c.ok) {
			EXPECT_EQ(r.bytes_read, need);
			continue;
		}
		EXPECT_EQ(r.error, c.error);
		// A failed call has to set the count to zero; read_record put another value there
		// beforehand.
		EXPECT_EQ(r.bytes_read, 0u);
		// The size needed is reported only when the buffer was too small. Other errors leave no
		// size to retry with, so it has to be zero.
		EXPECT_EQ(r.needed, c.error == ERROR_INSUFFICIENT_BUFFER ? need : 0u);
	}
}

TEST_F(EventLogTest, HandlesAreChecked)
{
	install(make_records(1, 2));
	DWORD n = 0;
	std::vector<uint8_t> buf(1000);
	DWORD got = 0, need = 0;
	// A real address that was never handed out as a handle, so a test for null alone would not
	// catch it.
	HANDLE made_up = reinterpret_cast<HANDLE>(&n);
	for (HANDLE bad : {HANDLE(nullptr), made_up}) {
		// The last error is cleared before each call so that the code left by the previous one
		// cannot satisfy the check.
		SetLastError(0);
		EXPECT_FALSE(GetNumberOfEventLogRecords(bad, &n));
		EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
		SetLastError(0);
		EXPECT_FALSE(GetOldestEventLogRecord(bad, &n));
		EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
		SetLastError(0);
		EXPECT_FALSE(ReadEventLogA(bad, seek_back, 1, buf.data(), 1000, &got, &need));
		EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
		SetLastError(0);
		EXPECT_FALSE(CloseEventLog(bad));
		EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
	}
	// Opened without the fixture's open, because the test closes it itself and TearDown would
	// close it again.
	HANDLE h = OpenEventLogA(nullptr, "System");
	ASSERT_NE(h, nullptr);
	EXPECT_TRUE(CloseEventLog(h));
	EXPECT_FALSE(GetNumberOfEventLogRecords(h, &n)); // closed
	EXPECT_FALSE(CloseEventLog(h));
	EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(EventLogTest, OpensTheLocalLogsByName)
{
	// The three logs hold different numbers of records, so the count tells which file was opened.
	install(fixture::write_event_log(make_records(1, 1), {}), "SysEvent.Evt");
	install(fixture::write_event_log(make_records(1, 2), {}), "SecEvent.Evt");
	install(fixture::write_event_log(make_records(1, 3), {}), "AppEvent.Evt");
	struct Case {
		const char *server, *log;
		DWORD count; // 0: the open fails with error
		DWORD error;
	};
	// A null or empty server means this machine, and other names are refused. Log names match in
	// any case but otherwise exactly: a trailing space makes "System " an unknown log.
	const Case cases[] = {
	    {"", "System", 1, 0},
	    {nullptr, "System", 1, 0},
	    {"", "Security", 2, 0},
	    {"", "Application", 3, 0},
	    {"", "aPPLICATION", 3, 0},
	    {"\\\\OTHER", "System", 0, ERROR_INVALID_PARAMETER},
	    {"OTHER", "System", 0, ERROR_INVALID_PARAMETER},
	    {"", "", 0, ERROR_INVALID_PARAMETER},
	    {"", nullptr, 0, ERROR_INVALID_PARAMETER},
	    {"", "Setup", 0, ERROR_FILE_NOT_FOUND},
	    {"", "System ", 0, ERROR_FILE_NOT_FOUND},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(std::string(c.server ? c.server : "(null)") + " / " + (c.log ? c.log : "(null)"));
		SetLastError(0);
		HANDLE h = open(c.log, c.server);
		if (!c.count) {
			EXPECT_EQ(h, nullptr);
			EXPECT_EQ(GetLastError(), c.error);
			continue;
		}
		ASSERT_NE(h, nullptr) << "error " << GetLastError();
		EXPECT_EQ(count_of(h), c.count);
	}
}

TEST_F(EventLogTest, TakesTheFileThatTheRegistryNames)
{
	// Current is 2, so the File value in ControlSet001 is a decoy. Security gives a path with a
	// drive letter and capitals, while the file written is sec.evt in the temporary installation.
	// Application has a key without File and falls back to AppEvent.Evt in the config folder.
	// Custom shows that a log may be known through the registry alone.
	fixture::write_hive(config_ + "/SYSTEM", R"(
[Select]
"Current"=dword:2
[ControlSet001\Services\EventLog\System]
"File"=expand:"%SystemRoot%\Logs\not-this-one.evt"
[ControlSet002\Services\EventLog\System]
"File"=expand:"%SystemRoot%\Logs\Sys.evt"
[ControlSet002\Services\EventLog\Security]
"File"="C:\WINDOWS\logs\SEC.EVT"
[ControlSet002\Services\EventLog\Application]
"Sources"=multi:"Demo"
[ControlSet002\Services\EventLog\Custom]
"File"=expand:"%SystemRoot%\Logs\custom.evt"
[ControlSet002\Services\EventLog\Gone]
"File"=expand:"%SystemRoot%\Logs\missing.evt"
)");
	std::filesystem::create_directories(root_ + "/Logs");
	// Each file gets its own number of records, which identifies the file behind a log name. The 9
	// records in SysEvent.Evt would show that the registry had been ignored.
	auto log_of = [](size_t n) { return fixture::write_event_log(make_records(1, n), {}); };
	write_file(root_ + "/Logs/Sys.evt", log_of(1));
	write_file(root_ + "/Logs/sec.evt", log_of(2));
	write_file(root_ + "/Logs/custom.evt", log_of(4));
	install(log_of(3), "AppEvent.Evt");
	install(log_of(9), "SysEvent.Evt"); // not the System log any more
	struct Case {
		const char *log;
		DWORD count; // 0: the open fails
	};
	const Case cases[] = {
	    {"System", 1}, {"Security", 2}, {"Application", 3}, {"Custom", 4}, {"cUSTOM", 4}, {"Gone", 0}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.log);
		SetLastError(0);
		HANDLE h = open(c.log);
		if (!c.count) {
			EXPECT_EQ(h, nullptr);
			EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
			continue;
		}
		ASSERT_NE(h, nullptr) << "error " << GetLastError();
		EXPECT_EQ(count_of(h), c.count);
	}
}

TEST_F(EventLogTest, NothingOpensWithoutTheInstallation)
{
	install(make_records(1, 1));
	struct Case {
		const char *what;
		// No value removes SystemRoot, while an empty string sets it to nothing. The last row
		// keeps the installation and lacks only the log file, yet the error is the same.
		std::optional<std::string> root;
		const char *log;
	};
	const Case cases[] = {
	    {"SystemRoot unset", std::nullopt, "System"},
	    {"SystemRoot empty", "", "System"},
	    {"SystemRoot a file", config_ + "/SysEvent.Evt", "System"},
	    {"SystemRoot missing", base_ + "/nowhere", "System"},
	    {"log file missing", root_, "Application"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.root)
			setenv("SystemRoot", c.root->c_str(), 1);
		else
			unsetenv("SystemRoot");
		SetLastError(0);
		EXPECT_EQ(open(c.log), nullptr);
		EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
	}
}

TEST_F(EventLogTest, FindsTheFileWhateverTheCaseOfItsPath)
{
	// SetUp has made System32/config already. It has to go first, or two folders that differ only
	// in case would stand side by side.
	std::filesystem::remove_all(root_ + "/System32");
	std::filesystem::create_directories(root_ + "/system32/CONFIG");
	auto recs = make_records(1, 4);
	write_file(root_ + "/system32/CONFIG/sysevent.evt", fixture::write_event_log(recs, {}));
	expect_holds(open(), recs);
}

TEST_F(EventLogTest, ReadsTheFileOnceAtOpen)
{
	auto before = make_records(1, 3);
	install(before);
	HANDLE h = open();
	ASSERT_NE(h, nullptr);
	// Replaces the file while the handle is open. The handle has to keep showing the three records
	// it was opened with, and again after the file is deleted.
	install(make_records(1, 9));
	expect_holds(h, before);
	std::filesystem::remove(config_ + "/SysEvent.Evt");
	expect_holds(h, before);
}

TEST_F(EventLogTest, RejectsFilesThatAreNoLog)
{
	auto log = fixture::write_event_log(make_records(1, 2), {});
	auto no_sig = log;
	// The signature stands at offset 4, behind the header's size.
	no_sig[4] = 'X';
	auto bad_size = log;
	// Makes the header's size 49, where a log has 48 (0x30).
	bad_size[0] = 0x31;
	for (auto &bytes : {std::vector<uint8_t>{}, std::vector<uint8_t>(7, 0x30), no_sig, bad_size,
	                    std::vector<uint8_t>(70000, 0)}) {
		SCOPED_TRACE(bytes.size());
		install(bytes);
		SetLastError(0);
		EXPECT_EQ(open(), nullptr);
		EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_CORRUPT));
	}
}

// Damaged logs.  Whatever is damaged, nothing is read outside the file
// (run under the address sanitizer to see it), every record that comes
// back is well formed, and the records the damage did not touch still
// read as written.
class DamagedLogTest : public EventLogTest {
protected:
	void SetUp() override
	{
		EventLogTest::SetUp();
		// Number k is at index k - 1, which expect_survives, at and length_of depend on.
		recs_ = make_records(1, 12);
		// Record 5 is the one most tests damage, so it gets known contents: two strings and a SID
		// but no data. As generated it would have five bytes of data, no strings and no SID.
		recs_[4].strings = {"first", "second"};
		recs_[4].sid = {1, 1, 0, 0, 0, 0, 0, 5, 0x12, 0, 0, 0};
		recs_[4].data.clear();
		// Kept in memory and not installed; each test damages a copy and where_ tells it where to
		// strike.
		log_ = fixture::write_event_log(recs_, {}, &where_);
	}

	// Opens the damaged log (it may fail to open) and checks what reads.
	void expect_survives(const std::vector<uint8_t> &bytes, const std::set<uint32_t> &intact)
	{
		install(bytes);
		HANDLE h = open();
		if (!h) {
			// Refusing to open is acceptable only if the caller promised no intact record.
			EXPECT_TRUE(intact.empty()) << "does not open, error " << GetLastError();
			return;
		}
		DWORD n = 0, oldest = 0;
		EXPECT_TRUE(GetNumberOfEventLogRecords(h, &n));
		EXPECT_TRUE(GetOldestEventLogRecord(h, &oldest));
		// Asks around the range that the log claims and for the numbers that were written. It does
		// not run through the claimed range, because a damaged count may be in the billions.
		std::set<DWORD> asked = {0, 1, 0xFFFFFFFF, oldest, oldest + n, oldest + n - 1};
		for (uint32_t k = 1; k <= recs_.size() + 1; k++) asked.insert(k);
		for (DWORD k : asked) {
			Read r = read_record(h, k);
			if (!r.ok) {
				EXPECT_FALSE(intact.count(k)) << "record " << k << " error " << r.error;
				continue;
			}
			Ansi a;
			EXPECT_TRUE(decode(r.record, a)) << "record " << k;
			EXPECT_EQ(a.number, k);
			// A damaged record may come back with changed fields as long as it is well formed and
			// has the number asked for; only intact ones are compared with the original.
			if (intact.count(k)) expect_same(a, recs_[k - 1]);
		}
		close(h);
	}
	std::set<uint32_t> all_but(std::set<uint32_t> gone) const
	{
		std::set<uint32_t> out;
		for (auto &r : recs_)
			if (!gone.count(r.number)) out.insert(r.number);
		return out;
	}
	// Offset of a field of record number k.
	size_t at(uint32_t k, size_t field) const { return where_.record_offsets[k - 1] + field; }
	uint32_t length_of(uint32_t k) const
	{
		return static_cast<uint32_t>(fixture::encode_record(recs_[k - 1]).size());
	}

	std::vector<EventRecord> recs_;
	std::vector<uint8_t> log_;
	LogPlacement where_;
};

TEST_F(DamagedLogTest, LyingFieldsCostOnlyTheirRecord)
{
	using Damage = std::function<void(std::vector<uint8_t> &)>;
	// Returns the damage as a function to be applied later. The offset and value are captured by
	// copy because put's own arguments are gone by then.
	auto put = [](size_t off, uint32_t x) {
		return [=](std::vector<uint8_t> &b) { platform::put_u32(b, off, x); };
	};
	struct Case {
		const char *what;
		Damage damage;
		std::set<uint32_t> intact;
	};
	const uint32_t eof = where_.eof_offset;
	// The set in each row is what has to survive. Where it is empty the log may lose records or
	// fail to open, but whatever is returned still has to be well formed.
	const Case cases[] = {
	    {"a length beyond the file", put(at(5, 0), 0xFFFFFFF0), all_but({5})},
	    {"a length of zero", put(at(5, 0), 0), all_but({5})},
	    {"a length shorter than the fixed part", put(at(5, 0), 8), all_but({5})},
	    {"a length one dword long", put(at(5, 0), length_of(5) + 4), all_but({5})},
	    {"a trailing length that differs", put(at(5, length_of(5) - 4), 4), all_but({5})},
	    {"a broken signature", put(at(5, 4), 0), all_but({5})},
	    {"header offsets out of range",
	     [&](std::vector<uint8_t> &b) {
		     // Offsets 16 and 20 of the header hold where the oldest record starts and where the
		     // records end.
		     platform::put_u32(b, 16, 0xFFFFFFFF);
		     platform::put_u32(b, 20, 0xFFFFFFF0);
	     },
	     all_but({})},
	    {"header offsets inside a record",
	     [&](std::vector<uint8_t> &b) {
		     // Both offsets now lie inside the file but not at a record, so a range check is not
		     // enough to notice them.
		     platform::put_u32(b, 16, at(3, 10));
		     platform::put_u32(b, 20, at(7, 2));
	     },
	     all_but({})},
	    {"no end-of-file record, header start inside a record",
	     [&](std::vector<uint8_t> &b) {
		     std::fill(b.begin() + eof, b.begin() + eof + 40, 0);
		     platform::put_u32(b, 16, at(3, 10));
	     },
	     all_but({})},
	    {"MaxSize beyond the file", put(32, 0xFFFFFFFF), all_but({})},
	    {"MaxSize zero", put(32, 0), all_but({})},
	    {"MaxSize inside the records", put(32, at(6, 0)), {}},
	    {"end-of-file record beginning outside the file", put(eof + 20, 0xFFFFFFFF), all_but({})},
	    {"end-of-file record beginning inside a record", put(eof + 20, at(3, 8)), {}},
	    {"end-of-file record with numbers reversed",
	     [&](std::vector<uint8_t> &b) {
		     // The two words hold the next number and the oldest number, 13 and 1 in this log.
		     // Exchanged, they describe a range that ends before it begins.
		     platform::put_u32(b, eof + 28, 1);
		     platform::put_u32(b, eof + 32, 13);
	     },
	     {}},
	    {"end-of-file record without its trailing size", put(eof + 36, 0), all_but({})},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		auto bytes = log_;
		c.damage(bytes);
		expect_survives(bytes, c.intact);
	}
}

// With the header's offsets useless, the end-of-file record is looked
// for everywhere; its numbers, not the records that happen to be sound,
// give the count.
TEST_F(DamagedLogTest, EndOfFileRecordFoundWithoutTheHeader)
{
	auto bytes = log_;
	platform::put_u32(bytes, 16, 0xFFFFFFFF);
	platform::put_u32(bytes, 20, 0xFFFFFFFF);
	// Breaks the newest record. Counting sound records would give 11, while the end-of-file
	// record's numbers, next 13 and oldest 1, give 12.
	bytes[at(12, 4)] = 'X';
	expect_survives(bytes, all_but({12}));
	// expect_survives has installed the damaged bytes, so this opens the same log again.
	HANDLE h = open();
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(count_of(h), 12u);
	EXPECT_EQ(oldest_of(h), 1u);
}

TEST_F(DamagedLogTest, StringsAndBlocksStayInsideTheirRecord)
{
	struct Case {
		const char *what;
		size_t field;
		uint32_t value;
		bool is_u16;
		// The record itself still has to be readable. A block that does not fit inside it comes
		// back empty, and a string count that is too high yields just the strings that are there.
		std::function<void(Ansi &)> expect;
	};
	// Record 5 has no data, so its data offset marks where the strings end. A data length of len -
	// data_at reaches exactly to the end of the record and so takes in the trailing Length.
	const uint32_t len = length_of(5), data_at = u32_at(log_, at(5, 52));
	const Case cases[] = {
	    {"NumStrings far above the strings there", 26, 0xFFFF, true,
	     [](Ansi &a) { EXPECT_EQ(a.strings, (std::vector<std::string>{"first", "second"})); }},
	    {"StringOffset beyond the record", 36, 0xFFFFFFFF, false,
	     [](Ansi &a) { EXPECT_TRUE(a.strings.empty()); }},
	    {"StringOffset into the fixed part", 36, 8, false,
	     [](Ansi &a) { EXPECT_TRUE(a.strings.empty()); }},
	    {"StringOffset at the trailing length", 36, len - 4, false,
	     [](Ansi &a) { EXPECT_TRUE(a.strings.empty()); }},
	    {"SID wrapping round the address space", 44, 0xFFFFFFF8, false,
	     [](Ansi &a) { EXPECT_TRUE(a.sid.empty()); }},
	    {"SID longer than the record", 40, len, false, [](Ansi &a) { EXPECT_TRUE(a.sid.empty()); }},
	    {"data longer than the record", 48, 0xFFFFFFFF, false,
	     [](Ansi &a) { EXPECT_TRUE(a.data.empty()); }},
	    {"data over the trailing length", 48, len - data_at, false,
	     [](Ansi &a) { EXPECT_TRUE(a.data.empty()); }},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		auto bytes = log_;
		if (c.is_u16)
			platform::put_u16(bytes, at(5, c.field), static_cast<uint16_t>(c.value));
		else
			platform::put_u32(bytes, at(5, c.field), c.value);
		expect_survives(bytes, all_but({5}));
		HANDLE h = open();
		ASSERT_NE(h, nullptr);
		Read r = read_record(h, 5);
		ASSERT_TRUE(r.ok) << "error " << r.error;
		Ansi a;
		ASSERT_TRUE(decode(r.record, a));
		EXPECT_EQ(a.source, recs_[4].source);
		c.expect(a);
	}
}

TEST_F(DamagedLogTest, TextWithoutItsNulEndsAtTheRecordsEnd)
{
	// Every byte of record 5's variable part a letter: no NUL anywhere.
	auto bytes = log_;
	// Writes UTF-16 letters, low byte first, over names, SID and strings alike, and stops before
	// the trailing Length so that the record still counts as one.
	for (size_t i = at(5, 56); i + 4 < at(5, length_of(5)); i += 2) {
		bytes[i] = 'A';
		bytes[i + 1] = 0;
	}
	expect_survives(bytes, all_but({5}));
	HANDLE h = open();
	Read r = read_record(h, 5);
	ASSERT_TRUE(r.ok);
	Ansi a;
	ASSERT_TRUE(decode(r.record, a));
	// The fixed 56 bytes and the trailing 4 leave length - 60 bytes of letters at two bytes each.
	// They all become the source, and nothing is left for the computer name.
	EXPECT_EQ(a.source, std::string((length_of(5) - 60) / 2, 'A'));
	EXPECT_EQ(a.computer, "");

	// The last string loses its NUL: it runs on to where the data begins.
	bytes = log_;
	// The two bytes before the data offset are the last string's NUL. Changing the low one turns
	// it into the letter Z.
	bytes[at(5, u32_at(log_, at(5, 52))) - 2] = 'Z';
	expect_survives(bytes, all_but({5}));
	h = open();
	r = read_record(h, 5);
	ASSERT_TRUE(r.ok);
	ASSERT_TRUE(decode(r.record, a));
	EXPECT_EQ(a.strings, (std::vector<std::string>{"first", "secondZ"}));
}

TEST_F(DamagedLogTest, TruncatedFiles)
{
	struct Case {
		const char *what;
		size_t keep;
		std::set<uint32_t> intact;
	};
	// A record survives only if it is whole: a cut 60 bytes into record 5 leaves 1 to 4. Losing
	// the end-of-file record in part or completely costs no record.
	const Case cases[] = {
	    {"header only", 48, {}},
	    {"inside the first record", at(1, 30), {}},
	    {"inside record 5", at(5, 60), {1, 2, 3, 4}},
	    {"just before the end-of-file record", where_.eof_offset, all_but({})},
	    {"inside the end-of-file record", where_.eof_offset + 20, all_but({})},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		expect_survives(std::vector<uint8_t>(log_.begin(), log_.begin() + c.keep), c.intact);
	}
}

TEST_F(DamagedLogTest, RandomDamageNeverEscapesTheFile)
{
	LogLayout wrapped;
	wrapped.max_size = 4096;
	wrapped.start_offset = 3000;
	const std::vector<uint8_t> logs[] = {log_, fixture::write_event_log(recs_, wrapped)};
	// The fixed seed gives the same damage in each run, so the round number in a failure message
	// is enough to repeat it.
	std::mt19937 rng(20240611);
	for (auto &log : logs) {
		for (int round = 0; round < 150; round++) {
			auto bytes = log;
			int changes = 1 + rng() % 12;
			for (int i = 0; i < changes; i++) {
				size_t pos = rng() % bytes.size();
				// Mostly inside records and the header, where a change means most.
				if (rng() % 4) pos = rng() % std::min<size_t>(bytes.size(), where_.eof_offset + 40);
				// One time in three the byte becomes 0xFF, which tends to produce very large
				// lengths and offsets.
				bytes[pos] = static_cast<uint8_t>(rng() % 3 == 0 ? 0xFF : rng());
			}
			if (rng() % 5 == 0) bytes.resize(rng() % bytes.size());
			SCOPED_TRACE("round " + std::to_string(round));
			// No record is promised to survive, so only the form and bounds of what comes back are
			// checked.
			expect_survives(bytes, {});
		}
	}
}

// The writer's files, checked field by field against the on-disk layout
// (the tests above would pass if reader and writer shared one mistake).
TEST(EventLogWriter, WritesTheOnDiskLayout)
{
	EventRecord r;
	r.number = 7;
	r.time_generated = 100;
	r.time_written = 101;
	r.event_id = 0xC0000010;
	r.type = 2;
	r.category = 3;
	r.source = "Ab";
	r.computer = "C";
	r.sid = {1, 2, 3, 4, 5, 6, 7, 8};
	r.strings = {"x", ""};
	r.data = {9, 9, 9};
	auto rec = fixture::encode_record(r);
	// 56 fixed, "Ab\0" 6, "C\0" 4: SID at 68 (aligned), strings at 76
	// ("x\0" 4, "\0" 2), data at 82, padded to 88, trailing Length.
	const std::pair<size_t, uint32_t> fields[] = {
	    {0, 92},  {4, 0x654c664c}, {8, 7},   {12, 100}, {16, 101}, {20, 0xC0000010},
	    {36, 76}, {40, 8},         {44, 68}, {48, 3},   {52, 82},  {88, 92}};
	ASSERT_EQ(rec.size(), 92u);
	for (auto &[off, value] : fields) EXPECT_EQ(u32_at(rec, off), value) << "offset " << off;
	EXPECT_EQ(u16_at(rec, 24), 2);
	EXPECT_EQ(u16_at(rec, 26), 2);
	EXPECT_EQ(u16_at(rec, 28), 3);
	EXPECT_EQ(u16_at(rec, 56), 'A');
	EXPECT_EQ(u16_at(rec, 62), 'C');
	EXPECT_EQ(u16_at(rec, 76), 'x');
	EXPECT_EQ(rec[82], 9);

	auto second = r;
	second.number = 8;
	LogLayout l;
	l.max_size = 4096;
	// The first record takes 92 of the last 100 bytes. The second starts at 4088 with 8 bytes
	// before the wrap, and its other 84 go to 48, so the end-of-file record starts at 132.
	l.start_offset = 4096 - 100; // the second record wraps
	l.dirty = true;
	l.header_lag = 1;
	LogPlacement where;
	auto file = fixture::write_event_log({r, second}, l, &where);
	ASSERT_EQ(file.size(), 4096u);
	ASSERT_EQ(where.record_offsets, (std::vector<uint32_t>{3996, 4088}));
	ASSERT_EQ(where.eof_offset, 48u + 92 - 8);
	// The header is one record behind: its end offset 4088 and next number 8 describe the log
	// before the second record was added. The end-of-file record below has the current values, 132
	// and 9.
	const std::pair<size_t, uint32_t> header[] = {
	    {0, 48}, {4, 0x654c664c}, {8, 1}, {12, 1}, {16, 3996}, {20, 4088}, {24, 8}, {28, 7},
	    {32, 4096}, {36, 3}, {44, 48}};
	for (auto &[off, value] : header) EXPECT_EQ(u32_at(file, off), value) << "header " << off;
	const uint32_t eof[] = {40, 0x11111111, 0x22222222, 0x33333333, 0x44444444, 3996, 132, 9, 7, 40};
	for (size_t i = 0; i < 10; i++) EXPECT_EQ(u32_at(file, 132 + 4 * i), eof[i]) << "eof word " << i;
	// The wrapped record: 8 bytes at the end of the file, the rest at 48.
	EXPECT_EQ(u32_at(file, 4088), 92u);
	EXPECT_EQ(u32_at(file, 48), 8u); // its RecordNumber
}

TEST(EventLogWriter, RefusesRecordsThatDoNotFit)
{
	LogLayout l;
	l.max_size = 4096;
	EXPECT_THROW(fixture::write_event_log(make_records(1, 100), l), std::runtime_error);
	// A single small record would fit, so here only the start offset can be refused: first at the
	// very end of the file, then inside the 48 bytes of header.
	l.start_offset = 4096;
	EXPECT_THROW(fixture::write_event_log(make_records(1, 1), l), std::runtime_error);
	l.start_offset = 20;
	EXPECT_THROW(fixture::write_event_log(make_records(1, 1), l), std::runtime_error);
}

TEST(RecordList, ParsesRecordsAndLayout)
{
	// Both parsers get the same text and pick their own lines from it. It mixes in indentation,
	// both kinds of line ending, and a last line without any. Doubled backslashes reach the parser
	// as single ones.
	const std::string text = "# a comment\n"
	                         "\n"
	                         "@maxsize 0x20000\n"
	                         "  @start 1000\n"
	                         "@dirty\n"
	                         "@lag 3\r\n"
	                         "@noeof\n"
	                         "1|2000-01-10 08:15:00|4|0x40000001|Demo|A|B\n"
	                         "2|1970-01-01 00:00:00|1|7|Demo\r\n"
	                         "3|2000-02-29 23:59:59|2|0xC0000010|Disk||after an empty one\n"
	                         "9|2106-02-07 06:28:15|8|0|Esc\\|aped|a\\|b\\\\c\\n\\t\\r|\\x41\\xc3\\xA9|\n"
	                         "   # an indented comment";
	auto recs = fixture::parse_record_list(text);
	ASSERT_EQ(recs.size(), 4u);
	struct Expect {
		uint32_t number, time, event_id;
		uint16_t type;
		std::string source;
		std::vector<std::string> strings;
	};
	// Record 2 has no strings, while record 3 begins with an empty one, and the closing bar of
	// record 9 adds an empty one at the end. The time of record 9 is the last that fits in 32
	// bits.
	const Expect expect[] = {
	    {1, 947492100, 0x40000001, 4, "Demo", {"A", "B"}},
	    {2, 0, 7, 1, "Demo", {}},
	    {3, 951868799, 0xC0000010, 2, "Disk", {"", "after an empty one"}},
	    {9, 0xFFFFFFFF, 0, 8, "Esc|aped", {"a|b\\c\n\t\r", "A\xC3\xA9", ""}},
	};
	for (size_t i = 0; i < recs.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(recs[i].number, expect[i].number);
		EXPECT_EQ(recs[i].time_generated, expect[i].time);
		EXPECT_EQ(recs[i].time_written, expect[i].time);
		EXPECT_EQ(recs[i].event_id, expect[i].event_id);
		EXPECT_EQ(recs[i].type, expect[i].type);
		EXPECT_EQ(recs[i].source, expect[i].source);
		EXPECT_EQ(recs[i].strings, expect[i].strings);
		EXPECT_EQ(recs[i].computer, "HOST");
	}
	LogLayout l = fixture::parse_layout(text);
	EXPECT_EQ(l.max_size, 0x20000u);
	EXPECT_EQ(l.start_offset, 1000u);
	EXPECT_TRUE(l.dirty);
	EXPECT_EQ(l.header_lag, 3u);
	EXPECT_FALSE(l.eof_record);

	// Without directives the layout keeps its defaults, with the oldest record right behind the 48
	// bytes of header.
	LogLayout plain = fixture::parse_layout("1|2000-01-10 08:15:00|4|1|Demo\n");
	EXPECT_EQ(plain.max_size, 0u);
	EXPECT_EQ(plain.start_offset, 48u);
	EXPECT_TRUE(plain.eof_record);
}

TEST(RecordList, RejectsMalformedLines)
{
	// Each line is wrong in one respect, named beside it, so an exception can be put down to that.
	const char *const records[] = {
	    "1|2000-01-10 08:15:00|4|7",               // no source
	    "x|2000-01-10 08:15:00|4|7|Demo",          // number
	    "|2000-01-10 08:15:00|4|7|Demo",           // empty number
	    "4294967296|2000-01-10 08:15:00|4|7|Demo", // number too large
	    "1|2000-01-10 08:15:00|65536|7|Demo",      // type beyond 16 bits
	    "1|2000-01-10 08:15:00|4|0x|Demo",         // hex without digits
	    "1|2000-01-10 08:15:00|4|0xG|Demo",        // hex digit
	    "1|2000-01-10|4|7|Demo",                   // time without clock
	    "1|2000-13-10 08:15:00|4|7|Demo",          // month
	    "1|2001-02-29 08:15:00|4|7|Demo",          // not a leap year
	    "1|2000-01-10 24:00:00|4|7|Demo",          // hour
	    "1|1969-12-31 23:59:59|4|7|Demo",          // before 1970
	    "1|2106-02-07 06:28:16|4|7|Demo",          // past 32 bits
	    "1|2000-01-10 08:15:00|4|7|Demo|\\q",      // unknown escape
	    "1|2000-01-10 08:15:00|4|7|Demo|\\x4",     // short \x
	    "1|2000-01-10 08:15:00|4|7|Demo|end\\",    // lone backslash
	};
	for (const char *line : records) {
		SCOPED_TRACE(line);
		EXPECT_THROW(fixture::parse_record_list(std::string("# ok\n") + line + "\n"),
		             std::runtime_error);
	}
	// In turn: an argument left out, one that is no number, one too many, an unknown name, and a
	// negative number.
	const char *const directives[] = {"@maxsize", "@maxsize big", "@dirty 1", "@wrap", "@lag -1"};
	for (const char *line : directives) {
		SCOPED_TRACE(line);
		EXPECT_THROW(fixture::parse_layout(line), std::runtime_error);
	}
}

} // namespace
