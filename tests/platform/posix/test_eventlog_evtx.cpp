// The event log service on .evtx logs: which file it opens, and the
// records it hands back in the legacy ANSI form, through the same calls
// and walk as .Evt logs.
#include "eventlog_test.h"
#include "evtx_writer.h"

using namespace evtest;

namespace {

// The same text is parsed twice, once for the records and once for the layout, so a single string
// can hold record lines and directives such as "@chunk" or "@cut 12".
std::vector<uint8_t> evtx_of(const std::string &list)
{
	return fixture::write_evtx(fixture::parse_evtx_list(list), fixture::parse_evtx_layout(list));
}

// n records whose source names the file they came from.
std::vector<uint8_t> evtx_named(const std::string &tag, int n)
{
	std::string list;
	// The number is pasted behind a literal 0 in the seconds, so n has to stay below 10: i = 3
	// gives 00:00:03, while i = 10 would give 00:00:010.
	for (int i = 1; i <= n; i++)
		list += std::to_string(i) + "|written=2020-01-01 00:00:0" + std::to_string(i) +
		        "|provider=" + tag + "|id=1\n";
	return evtx_of(list);
}

// The .Evt counterpart of evtx_named: the tag replaces the source of every generated record, so
// whichever record is read back names its file.
std::vector<uint8_t> evt_named(const std::string &tag, int n)
{
	auto recs = make_records(1, n);
	for (auto &r : recs) r.source = tag;
	return fixture::write_event_log(recs, {});
}

class EvtxLogTest : public EventLogTest {
protected:
	void put(const std::string &rel, const std::vector<uint8_t> &bytes)
	{
		std::string path = root_ + "/" + rel;
		// The folders have to be made here, since a test may have removed the whole System32 tree
		// and brought back only config_.
		std::filesystem::create_directories(std::filesystem::path(path).parent_path());
		write_file(path, bytes);
	}
	// The source of the newest record of a log, or "" when it does not open.
	std::string source_of(const char *log)
	{
		HANDLE h = open(log);
		if (!h) return "";
		// A backward sequential read on a handle just opened starts at the newest record, so the
		// record number passed is 0.
		Read r = read_record(h, 0, 0x10000, seq_back);
		Ansi a;
		// EXPECT rather than ASSERT: the fatal form returns without a value, which a function
		// returning a string can't do, and the handle below would stay open.
		EXPECT_TRUE(r.ok && decode(r.record, a));
		close(h);
		return a.source;
	}
};

// Each case plants files whose records carry a different source, so the source read back tells
// which file was opened. An empty source means that the open has to fail.
TEST_F(EvtxLogTest, WithoutAFileValueTakesConfigThenWinevtLogs)
{
	struct Case {
		const char *what;
		std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
		const char *hive; // nullptr: none
		const char *log, *source;
	};
	// The key exists but holds only MaxSize, which sets "no File value" apart from "no key" and
	// "no hive".
	const char *no_file = "[Select]\n\"Current\"=dword:1\n[ControlSet001\\Services\\EventLog\\System]\n"
	                      "\"MaxSize\"=dword:1\n";
	const char *names_evtx = "[Select]\n\"Current\"=dword:1\n[ControlSet001\\Services\\EventLog\\System]\n"
	                         "\"File\"=expand:\"%SystemRoot%\\\\System32\\\\Winevt\\\\Logs\\\\Other.evtx\"\n";
	const char *names_missing = "[Select]\n\"Current\"=dword:1\n[ControlSet001\\Services\\EventLog\\System]\n"
	                            "\"File\"=expand:\"%SystemRoot%\\\\nowhere.evtx\"\n";
	const std::vector<Case> cases = {
	    {"no hive, only winevt", {{"System32/winevt/Logs/System.evtx", evtx_named("X", 1)}}, nullptr,
	     "System", "X"},
	    {"no hive, both: the .Evt first",
	     {{"System32/winevt/Logs/System.evtx", evtx_named("X", 1)},
	      {"System32/config/SysEvent.Evt", evt_named("E", 1)}},
	     nullptr, "System", "E"},
	    {"a key without File", {{"System32/winevt/Logs/System.evtx", evtx_named("X", 1)}}, no_file,
	     "System", "X"},
	    {"Security", {{"System32/winevt/Logs/Security.evtx", evtx_named("S", 1)}}, nullptr, "Security",
	     "S"},
	    {"Application, folders in any case",
	     {{"System32/WINEVT/logs/application.EVTX", evtx_named("A", 1)}}, nullptr, "Application", "A"},
	    {"the File value's .evtx",
	     {{"System32/winevt/Logs/Other.evtx", evtx_named("O", 1)},
	      {"System32/winevt/Logs/System.evtx", evtx_named("X", 1)}},
	     names_evtx, "System", "O"},
	    {"a File value naming nothing is not replaced",
	     {{"System32/winevt/Logs/System.evtx", evtx_named("X", 1)}}, names_missing, "System", ""},
	    {"an .evtx by the name of an .Evt", {{"System32/config/SysEvent.Evt", evtx_named("X", 1)}},
	     nullptr, "System", "X"},
	    {"an .Evt by the name of an .evtx", {{"System32/winevt/Logs/System.evtx", evt_named("E", 1)}},
	     nullptr, "System", "E"},
	    {"no log of that name", {{"System32/winevt/Logs/Setup.evtx", evtx_named("X", 1)}}, nullptr,
	     "Setup", ""},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		// All cases share one root, so files left from the case before could be found in place of
		// this one's. config_ is made again because the hive is written straight into it.
		std::filesystem::remove_all(root_ + "/System32");
		std::filesystem::create_directories(config_);
		platform::forget_everything();
		if (c.hive) fixture::write_hive(config_ + "/SYSTEM", c.hive);
		for (auto &[rel, bytes] : c.files) put(rel, bytes);
		// Cleared so that an error left by an earlier case can't satisfy the check for
		// ERROR_FILE_NOT_FOUND below.
		SetLastError(0);
		EXPECT_EQ(source_of(c.log), c.source);
		if (!*c.source) {
			EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
		}
	}
}

// Each field of the legacy view from its place in the new record, and
// the ANSI record's offsets and lengths consistent around them.
TEST_F(EvtxLogTest, ReadsEachRecordInTheLegacyView)
{
	// In a raw string \xc3\xbc stays eight plain characters, which the fixture has to turn into
	// bytes; the expected string for record 6 holds the two bytes themselves.
	install(evtx_of(R"(5|written=2020-01-02 03:04:05.9|created=2020-01-02 03:04:00.5|provider=Microsoft-Windows-Kernel-General|id=12|level=4|task=3|computer=PC1|sid=S-1-5-18|Data.A=string:one|Data.B=uint32:7
6|written=2020-01-02 03:04:06|provider=Service Control Manager|source=Service Control Manager|id=7036|qualifiers=16384|level=2|Data.param1=string:Sp\xc3\xbcler|Data.param2=null:|Binary=0102030405
7|written=2020-01-02 03:04:07|provider=Microsoft-Windows-Security-Auditing|id=4624|level=0|keywords=0x8020000000000000|Data=string[]:a,b,c
8|written=2020-01-02 03:04:08|provider=Microsoft-Windows-Security-Auditing|id=4625|level=0|keywords=0x8010000000000000|User.Ev.X=string:x1|User.Ev.Y=uint8:9
9|written=2020-01-02 03:04:09|provider=P|id=1|level=3|form=raw|Data=string:plain
)"),
	        "System.evtx");
	std::filesystem::create_directories(root_ + "/System32/winevt/Logs");
	// install() leaves the log in config_; it is moved before the open, so that the log is found
	// in the winevt folder.
	std::filesystem::rename(config_ + "/System.evtx", root_ + "/System32/winevt/Logs/System.evtx");
	HANDLE h = open();
	ASSERT_NE(h, nullptr) << GetLastError();
	EXPECT_EQ(count_of(h), 5u);
	EXPECT_EQ(oldest_of(h), 5u);
	struct Want {
		uint32_t number, generated, written, id;
		uint16_t type, category;
		std::string source, computer;
		std::vector<std::string> strings;
		std::vector<uint8_t> sid, data;
	};
	const uint32_t t = 1577934240; // 2020-01-02 03:04:00
	// Record 5 was created at 03:04:00.5 and written at 03:04:05.9, giving t and t + 5: fractions
	// are dropped, not rounded. The others have no created time, so both times are the written
	// one. Record 6 has its qualifiers in the high half of the id: 16384 is 0x4000 and 7036 is
	// 0x1B7C, together 0x40001B7C. Records 7 and 8 share level 0, and their keywords alone decide
	// between audit success and failure. HOST stands where a record names no computer.
	const std::vector<Want> want = {
	    {5, t, t + 5, 12, EVENTLOG_INFORMATION_TYPE, 3, "Microsoft-Windows-Kernel-General", "PC1",
	     {"one", "7"}, {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}, {}},
	    {6, t + 6, t + 6, 0x40001B7C, EVENTLOG_ERROR_TYPE, 0, "Service Control Manager", "HOST",
	     {"Sp\xc3\xbcler", ""}, {}, {1, 2, 3, 4, 5}},
	    {7, t + 7, t + 7, 4624, EVENTLOG_AUDIT_SUCCESS, 0, "Microsoft-Windows-Security-Auditing", "HOST",
	     {"a", "b", "c"}, {}, {}},
	    {8, t + 8, t + 8, 4625, EVENTLOG_AUDIT_FAILURE, 0, "Microsoft-Windows-Security-Auditing", "HOST",
	     {"x1", "9"}, {}, {}},
	    {9, t + 9, t + 9, 1, EVENTLOG_WARNING_TYPE, 0, "P", "HOST", {"plain"}, {}, {}},
	};
	for (auto &w : want) {
		SCOPED_TRACE("record " + std::to_string(w.number));
		Read r = read_record(h, w.number);
		ASSERT_TRUE(r.ok) << "error " << r.error;
		Ansi a;
		ASSERT_TRUE(decode(r.record, a));
		EXPECT_EQ(a.number, w.number);
		EXPECT_EQ(a.time_generated, w.generated);
		EXPECT_EQ(a.time_written, w.written);
		EXPECT_EQ(a.event_id, w.id);
		EXPECT_EQ(a.type, w.type);
		EXPECT_EQ(a.category, w.category);
		EXPECT_EQ(a.source, w.source);
		EXPECT_EQ(a.computer, w.computer);
		EXPECT_EQ(a.strings, w.strings);
		EXPECT_EQ(a.sid, w.sid);
		EXPECT_EQ(a.data, w.data);
		// Too small a buffer: the size needed, the record not taken as read.
		Read small = read_record(h, w.number, r.bytes_read - 1);
		// The buffer was one byte shorter than the record just read, the tightest size that must
		// still fail.
		EXPECT_FALSE(small.ok);
		EXPECT_EQ(small.error, DWORD(ERROR_INSUFFICIENT_BUFFER));
		EXPECT_EQ(small.needed, r.bytes_read);
	}
	// The log holds 5 to 9, so these are the nearest numbers outside it on either side.
	for (DWORD n : {4u, 10u}) EXPECT_EQ(read_record(h, n).error, DWORD(ERROR_INVALID_PARAMETER));
}

// Seek and backward sequential reads, the end of a sound log and of a
// damaged one, as for .Evt.
TEST_F(EvtxLogTest, WalksAsAnEvtLogDoes)
{
	struct Case {
		const char *what, *layout;
		std::vector<uint32_t> numbers; // read sequentially from the newest
		DWORD count, oldest, end;
	};
	// A cut record is skipped and the walk goes on to the older ones; the corruption is reported
	// only at the end, in place of end of file. The count stays 5 even then, because it comes from
	// the range of numbers and not from the records that can be read.
	const std::vector<Case> cases = {
	    {"sound", "", {14, 13, 12, 11, 10}, 5, 10, ERROR_HANDLE_EOF},
	    {"a cut record", "@cut 12\n", {14, 13, 11, 10}, 5, 10, ERROR_EVENTLOG_FILE_CORRUPT},
	    // A record lost at the oldest end keeps its number in the range.
	    {"the oldest cut", "@cut 10\n", {14, 13, 12, 11}, 5, 10, ERROR_EVENTLOG_FILE_CORRUPT},
	    {"a dirty header counting too few chunks", "@dirty\n@header-chunks 1\n",
	     {14, 13, 12, 11, 10}, 5, 10, ERROR_HANDLE_EOF},
	    {"a chunk whose CRC fails", "@bad-crc 1\n", {14, 13, 12, 11, 10}, 5, 10, ERROR_HANDLE_EOF},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		platform::forget_everything();
		std::string list = c.layout;
		for (int n = 10; n <= 14; n++) {
			// Records 10 and 11 go in the first chunk and 12 to 14 in the second, so a header that
			// counts one chunk leaves out the newest three.
			if (n == 12) list += "@chunk\n";
			list += std::to_string(n) + "|written=2020-01-01 00:00:00|id=" + std::to_string(n) +
			        "|Data=string:r" + std::to_string(n) + "\n";
		}
		// The name is that of an .Evt file while the bytes are .evtx, so the format has to be told
		// from the content.
		install(evtx_of(list), "SysEvent.Evt");
		HANDLE h = open();
		ASSERT_NE(h, nullptr);
		EXPECT_EQ(count_of(h), c.count);
		EXPECT_EQ(oldest_of(h), c.oldest);
		Sequence s = read_on(h);
		EXPECT_EQ(s.numbers, c.numbers);
		EXPECT_EQ(s.error, c.end);
		// A seek read moves where the sequential reads go on from.
		ASSERT_TRUE(read_record(h, 13).ok);
		// Every case must keep 13 and at least one older record, or this would point past the
		// list. The next number is 12 for the sound log and 11 where 12 is cut.
		auto below = std::find(c.numbers.begin(), c.numbers.end(), 13u) + 1;
		// The record number lies at byte 8 of the legacy record, after the length and the
		// signature. The handle had already run to its end, so this also shows that a seek lets it
		// read on.
		EXPECT_EQ(u32_at(read_record(h, 0, 0x10000, seq_back).record, 8), *below);
		close(h);
	}
}

} // namespace
