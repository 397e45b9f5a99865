// The event log service on logs written into a temporary installation.
#include "eventlog_test.h"

using namespace evtest;

namespace {

// Writes event log files with known records into a temporary installation and reads them back
// through the Win32 event log calls. Records come from make_records or are built by hand,
// fixture::write_event_log lays them out as a LogLayout asks, and install puts the file where the
// service looks for it. Tests then open a handle and compare what it gives, by single reads or
// with expect_holds. A log is read once at open, so a file must be installed before the handle
// that should see it. Beyond layouts, the tests cover error codes, name lookup through the
// registry, and the place each handle keeps for sequential reads.
TEST_F(EventLogTest, ReadsEachRecordInAnsiForm)
{
	struct Case {
		const char *what;
		EventRecord rec;
	};
	// Starts from a default record with a source, so each case states only the fields it is about.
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
		     // In ANSI form the names take 3 and 2 bytes with their NULs; after the 56-byte fixed
		     // part that ends at 61, so the SID needs three bytes of padding to start at 64.
		     r.source = "AB";
		     r.computer = "C";
		     // Two subauthorities make 8 + 2 * 4 = 16 bytes; the second byte must agree with that
		     // count.
		     r.sid = {1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0, 0};
		     r.strings = {"after the SID"};
	     })},
	    {"data of odd length to be padded",
	     rec([](EventRecord &r) {
		     r.strings = {"x"};
		     // Five bytes leave the trailing Length off a 4-byte boundary unless padding comes
		     // between them.
		     r.data = {1, 2, 3, 4, 5};
	     })},
	    {"SID, strings and data together",
	     rec([](EventRecord &r) {
		     r.sid = {1, 1, 0, 0, 0, 0, 0, 5, 0x12, 0, 0, 0};
		     r.strings = {"one", "two", "three"};
		     // Zero bytes inside the data show that it is copied by length and not as a string.
		     r.data = {0, 0xFF, 0, 0xFF, 0, 0xFF, 0};
	     })},
	    {"text beyond ASCII grows in UTF-8",
	     rec([](EventRecord &r) {
		     r.source = "Dienst\xC3\xBC";                   // ü
		     r.computer = "\xD0\x9F\xD0\x9A";               // ПК
		     // The size changes differently per character: the euro sign is one UTF-16 unit and
		     // three UTF-8 bytes, the emoji two units and four bytes. A converted record's size
		     // therefore cannot be had by halving the stored text.
		     r.strings = {"\xE2\x82\xAC", "\xF0\x9F\x98\x80"}; // € and an emoji (a surrogate pair)
	     })},
	    {"fields at their extremes",
	     rec([](EventRecord &r) {
		     // The top bit is set and the time lies after time_written, so it has to pass through
		     // as unsigned and without ordering the two.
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
		// Taken after the push, so the numbers run from 1 in the order of the cases.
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
	auto layout = [](uint32_t max, uint32_t start, bool dirty, uint32_t lag, bool eof) {
		LogLayout l;
		l.max_size = max;
		l.start_offset = start;
		l.dirty = dirty;
		l.header_lag = lag;
		l.eof_record = eof;
		return l;
	};
	// An offset of 48 is right behind the file header. With a size of 16384 and a start of 12000,
	// 4384 bytes remain before the end, and whatever does not fit goes on at offset 48. A lag of
	// 50 with five records covers a header that knows of none of them.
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
	// The sizes are measured from the encoded records, so the split points below stay right if
	// make_records changes its contents.
	uint32_t before_last = 0; // bytes of all records but the last
	for (size_t i = 0; i + 1 < recs.size(); i++)
		before_last += static_cast<uint32_t>(fixture::encode_record(recs[i]).size());
	uint32_t last = static_cast<uint32_t>(fixture::encode_record(recs.back()).size());

	struct Split {
		const char *what;
		uint32_t head; // bytes before the wrap
		bool eof_split;
	};
	// A record opens with 4 bytes of Length and 4 of signature and has a 56-byte fixed part, so 59
	// cuts the source name in the middle of a UTF-16 unit. The end-of-file record has 40 bytes,
	// hence 36 and 39 for its last cuts.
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
	struct Variant {
		const char *what;
		bool dirty;
		uint32_t lag;
		bool eof;
		// With the neighbour damaged, the split record has to be found without stepping to it from
		// the record before.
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
			// Solved backwards from the wanted split: the start plus all bytes before the split
			// item must equal max - head. With a head of 4 the item starts at 4092, leaves its
			// Length there and continues at offset 48. The subtraction is unsigned, so the records
			// together must stay well below max.
			l.start_offset = max - before_last - (s.eof_split ? last : 0) - s.head;
			l.dirty = v.dirty;
			l.header_lag = v.lag;
			l.eof_record = v.eof;
			LogPlacement where;
			auto file = fixture::write_event_log(recs, l, &where);
			uint32_t split_at = s.eof_split ? where.eof_offset : where.record_offsets.back();
			// Makes sure the writer really put the split where the case says; otherwise the checks
			// below could pass on an ordinary layout.
			ASSERT_EQ(split_at, max - s.head);
			auto expect = recs;
			if (v.break_previous) {
				// Byte 4 is the first of the signature, right after Length. The record keeps its
				// size but no longer counts as one.
				file[where.record_offsets[recs.size() - 2] + 4] = 'X';
				// Removes the same second-to-last record from the expectation; the last one, which
				// is split, must still be found.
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
	// A complete 40-byte end-of-file record, low byte first: length, four signature words, start
	// and end offset both 48, next number 5000, oldest number 1, and the length again. Taken for
	// the real one, it would describe an empty log.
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
	// Header, records and end-of-file record, plus 1002 spare bytes so that the wrapped end does
	// not run into the oldest record.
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
	// Runs from 7001 + 5000 - 1 = 12000 down to 7001. The unsigned counter stops at 7000, so it
	// cannot pass below zero.
	for (DWORD k = oldest_of(h) + n - 1; k >= 7001; k--) {
		Read r = read_record(h, k, 1000);
		ASSERT_TRUE(r.ok) << "record " << k << " error " << r.error;
		Ansi a;
		ASSERT_TRUE(decode(r.record, a)) << "record " << k;
		ASSERT_EQ(a.number, k);
		// insert reports false for a number already seen, which catches a record returned twice.
		EXPECT_TRUE(seen.insert(a.number).second);
		expect_same(a, recs[k - 7001]);
	}
	EXPECT_EQ(seen.size(), recs.size());
	EXPECT_FALSE(read_record(h, 7000).ok);
}

TEST_F(EventLogTest, MissingNumbersFailAndTheOthersRead)
{
	auto recs = make_records(1, 8);
	// The gaps mean a number cannot be turned into a position by subtracting the oldest, and the
	// last value is beyond the signed 32-bit range.
	const uint32_t numbers[] = {1, 2, 5, 6, 7, 1000, 1001, 4000000000u};
	for (size_t i = 0; i < recs.size(); i++) recs[i].number = numbers[i];
	install(recs);
	HANDLE h = open();
	expect_holds(h, recs);
	// Most of these lie directly beside an existing number, so a lookup that settles for the
	// nearest record would be caught.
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
	// A first read with the default buffer gives the exact ANSI size, from which the cases take
	// their exact fit and their one byte short.
	DWORD need = read_record(h, 2).bytes_read;
	ASSERT_GT(need, 600u);

	struct Case {
		const char *what;
		DWORD number, size, flags;
		BOOL ok;
		DWORD error;
	};
	// A seek needs exactly one direction, and either one reads the same record. Sequential reading
	// is accepted only backwards, and it cannot be combined with a seek.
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
	    {"sequential forwards", 2, need, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, FALSE,
	     ERROR_INVALID_PARAMETER},
	    {"sequential without direction", 2, need, EVENTLOG_SEQUENTIAL_READ, FALSE,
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
		EXPECT_EQ(r.bytes_read, 0u);
		// The needed size is reported only when the buffer was too small; for a bad parameter it
		// stays 0, so a caller must look at the error before resizing.
		EXPECT_EQ(r.needed, c.error == ERROR_INSUFFICIENT_BUFFER ? need : 0u);
	}
}

TEST_F(EventLogTest, HandlesAreChecked)
{
	install(make_records(1, 2));
	DWORD n = 0;
	std::vector<uint8_t> buf(1000);
	DWORD got = 0, need = 0;
	// A non-null address that no open has returned, so the handle must be looked up among the open
	// ones before it is used.
	HANDLE made_up = reinterpret_cast<HANDLE>(&n);
	for (HANDLE bad : {HANDLE(nullptr), made_up}) {
		// Cleared before each call so that the error checked comes from this call and not from an
		// earlier one.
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
	HANDLE h = OpenEventLogA(nullptr, "System");
	ASSERT_NE(h, nullptr);
	EXPECT_TRUE(CloseEventLog(h));
	EXPECT_FALSE(GetNumberOfEventLogRecords(h, &n)); // closed
	// A second close must fail as an unknown handle and not release the log twice.
	EXPECT_FALSE(CloseEventLog(h));
	EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(EventLogTest, OpensTheLocalLogsByName)
{
	// The three files hold 1, 2 and 3 records, so the count alone tells which file an open
	// reached.
	install(fixture::write_event_log(make_records(1, 1), {}), "SysEvent.Evt");
	install(fixture::write_event_log(make_records(1, 2), {}), "SecEvent.Evt");
	install(fixture::write_event_log(make_records(1, 3), {}), "AppEvent.Evt");
	struct Case {
		const char *server, *log;
		DWORD count; // 0: the open fails with error
		DWORD error;
	};
	// A null or empty server means the local machine and any other name is refused. The log name
	// ignores case, but a trailing space is not trimmed: "System " is an unknown log.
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
	// Current is 2, so the ControlSet001 entry must be ignored. Application has a key without File
	// and falls back to its default file. Security gives a plain path whose C:\WINDOWS has to lead
	// to the installation's root, with the case of the rest ignored.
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
	auto log_of = [](size_t n) { return fixture::write_event_log(make_records(1, n), {}); };
	write_file(root_ + "/Logs/Sys.evt", log_of(1));
	write_file(root_ + "/Logs/sec.evt", log_of(2));
	write_file(root_ + "/Logs/custom.evt", log_of(4));
	install(log_of(3), "AppEvent.Evt");
	// Nine records mark the default file; a count of 9 would mean that the registry entry was
	// passed over.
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
		// Gone has an entry whose file does not exist, and that fails like a missing log instead
		// of opening another one.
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
		// No value means the variable is unset, which is tested apart from one that is set but
		// empty.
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
		// The last case sets the proper root again, so its failure comes from the absent
		// Application file and not from the root.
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
	// The usual folder is removed first; on a case-sensitive file system both spellings could
	// exist side by side and the proper one would be found.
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
	// The new file has nine records, yet the open handle must still show its three, even after the
	// file is deleted below.
	install(make_records(1, 9));
	expect_holds(h, before);
	std::filesystem::remove(config_ + "/SysEvent.Evt");
	expect_holds(h, before);
}

TEST_F(EventLogTest, RejectsFilesThatAreNoLog)
{
	auto log = fixture::write_event_log(make_records(1, 2), {});
	auto no_sig = log;
	// Byte 4 begins the header's signature, after its 4-byte size.
	no_sig[4] = 'X';
	auto bad_size = log;
	// Changes the header size from 48 (0x30) to 49.
	bad_size[0] = 0x31;
	// Besides the two damaged headers: an empty file, one shorter than a header, and a large one
	// of zeros.
	for (auto &bytes : {std::vector<uint8_t>{}, std::vector<uint8_t>(7, 0x30), no_sig, bad_size,
	                    std::vector<uint8_t>(70000, 0)}) {
		SCOPED_TRACE(bytes.size());
		install(bytes);
		SetLastError(0);
		EXPECT_EQ(open(), nullptr);
		EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_CORRUPT));
	}
}

// A backward sequential read goes on below the last record read, by
// number among those found: from the newest after open, from wherever a
// seek put it, and a read that fails moves nothing.
TEST_F(EventLogTest, SequentialReadsGoOnBelowTheLastRecordRead)
{
	auto recs = make_records(1, 6);
	// File order and number order now differ. Reading must follow the numbers, so 9 comes first
	// although 5 and 6 stand behind it in the file.
	recs[3].number = 9; // numbers 1, 2, 3, 9, 5, 6 in the file
	recs[2].strings = {std::string(3000, 's')};
	install(recs);
	HANDLE h = open();
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(read_on(h).numbers, (std::vector<uint32_t>{9, 6, 5, 3, 2, 1}));

	HANDLE fresh = open();
	// A seek moves the place to 5. The two failing reads after it, a missing number and a
	// sequential read without direction, must leave it there, so the next one down is 3.
	ASSERT_TRUE(read_record(fresh, 5).ok);
	EXPECT_FALSE(read_record(fresh, 4).ok);
	EXPECT_FALSE(read_record(fresh, 2, 0x10000, EVENTLOG_SEQUENTIAL_READ).ok);
	Read small = read_record(fresh, 0, 100, seq_back);
	EXPECT_EQ(small.error, DWORD(ERROR_INSUFFICIENT_BUFFER));
	// Retrying with the size just reported must give record 3 again; had the failed read moved the
	// place, this would be record 2.
	Read whole = read_record(fresh, 0, small.needed, seq_back);
	ASSERT_TRUE(whole.ok);
	// RecordNumber is the third 32-bit field of an EVENTLOGRECORD, at offset 8.
	EXPECT_EQ(u32_at(whole.record, 8), 3u);
	// Each handle keeps its own place.
	EXPECT_EQ(read_on(fresh).numbers, (std::vector<uint32_t>{2, 1}));
	// This handle has already read down to record 1. A sequential read with nothing left below
	// ends in this error, and so does one after a seek to record 1.
	EXPECT_EQ(read_on(h).error, DWORD(ERROR_EVENTLOG_FILE_CORRUPT));
	ASSERT_TRUE(read_record(h, 1).ok);
	EXPECT_EQ(read_on(h).error, DWORD(ERROR_EVENTLOG_FILE_CORRUPT));
	// Seeking upwards makes the handle usable again: from 2, just record 1 is left.
	ASSERT_TRUE(read_record(h, 2).ok);
	EXPECT_EQ(read_on(h).numbers, std::vector<uint32_t>{1});
}

} // namespace
