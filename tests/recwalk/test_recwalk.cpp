// recwalk end to end: the built program on installations written by the
// tests from readable record lists.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "installation.h"
#include "win32.h"
#include "run.h"

using fixture::EventRecord;
using fixture::LogLayout;

namespace {

RunResult recwalk(const Installation &inst, const std::vector<std::string> &args,
                  RunOptions opts = {})
{
	opts.env["SystemRoot"] = inst.root();
	opts.env["TZ"] = "UTC";
	if (opts.argv0.empty()) opts.argv0 = "recwalk";
	return run_program(RECWALK_EXE, args, opts);
}

EventRecord rec(uint32_t number, std::vector<std::string> strings = {},
                const std::string &source = "Demo")
{
	EventRecord r;
	r.number = number;
	r.time_generated = r.time_written = 947492100 + number; // Jan 10 2000, 08:15 UTC on
	r.event_id = 1000 + number;
	r.type = EVENTLOG_INFORMATION_TYPE;
	r.source = source;
	r.strings = std::move(strings);
	return r;
}

std::vector<std::string> lines(const std::string &text)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	for (std::string l; std::getline(in, l);) out.push_back(l);
	return out;
}

// The number each line was made from: its first string is "r<number>".
std::vector<uint32_t> numbers(const std::string &text)
{
	std::vector<uint32_t> out;
	for (auto &l : lines(text)) {
		size_t p = l.find("Info:  r");
		out.push_back(p == std::string::npos ? 0 : std::stoul(l.substr(p + 8)));
	}
	return out;
}

std::vector<EventRecord> numbered(uint32_t first, uint32_t count, size_t pad = 0)
{
	std::vector<EventRecord> recs;
	for (uint32_t n = first; n < first + count; n++)
		recs.push_back(rec(n, {"r" + std::to_string(n), std::string(pad, 'x')}));
	return recs;
}

std::vector<uint32_t> newest_first(uint32_t first, uint32_t count)
{
	std::vector<uint32_t> out;
	for (uint32_t n = first + count; n-- > first;) out.push_back(n);
	return out;
}

TEST(RecwalkArguments, AnythingButOneOfTheThreeNamesIsUsage)
{
	auto inst = Installation::temp("args");
	inst.log("SysEvent.Evt", numbered(1, 1));
	std::vector<std::vector<std::string>> cases = {
	    {}, {"System", "Security"}, {"system"}, {"SYSTEM"}, {"application"},
	    {"Application "}, {""}, {"Sys"}, {"Systems"},
	};
	for (auto &args : cases) {
		RunResult r = recwalk(inst, args);
		EXPECT_EQ(r.status, 255);
		EXPECT_EQ(r.err, "Usage: recwalk [System|Security|Application]\n");
		EXPECT_EQ(r.out, "");
	}
}

TEST(RecwalkArguments, CannotOpen)
{
	auto inst = Installation::temp("open");
	inst.log("SysEvent.Evt", numbered(1, 1));
	struct {
		const char *log;
		std::optional<std::string> root;
	} cases[] = {
	    {"Security", inst.root()},          // no file for this log
	    {"System", std::nullopt},           // SystemRoot unset
	    {"System", inst.root() + "/nope"}, // not a directory
	};
	for (auto &c : cases) {
		RunOptions o;
		o.argv0 = "recwalk";
		o.env["SystemRoot"] = c.root;
		RunResult r = run_program(RECWALK_EXE, {c.log}, o);
		EXPECT_EQ(r.status, 255);
		EXPECT_EQ(r.err, std::string("Error:  cannot open ") + c.log + " Event Log.\n");
		EXPECT_EQ(r.out, "");
	}
}

bool sanitized()
{
#if defined(__SANITIZE_ADDRESS__)
	return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
	return true;
#endif
#endif
	return false;
}

TEST(RecwalkArguments, AllocationFailsBeforeTheArgumentsAreLookedAt)
{
	if (sanitized()) GTEST_SKIP() << "the sanitizer owns malloc";
	auto inst = Installation::temp("alloc");
	RunOptions o;
	o.env["LD_PRELOAD"] = FAILMALLOC_SO;
	o.env["FAIL_MALLOC_SIZE"] = "1000";
	RunResult r = recwalk(inst, {"not-a-log"}, o);
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(r.err, "recwalk error:  malloc() failed.\n");
}

TEST(RecwalkWalk, NewestFirstExactText)
{
	auto inst = Installation::temp("walk");
	std::vector<EventRecord> recs = {rec(1, {"A", "B"}), rec(2), rec(3, {"", ""})};
	recs[1].type = EVENTLOG_ERROR_TYPE;
	recs[2].source = "Other";
	inst.log("SysEvent.Evt", recs);
	RunResult r = recwalk(inst, {"System"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, "Mon Jan 10 08:15:03 Other Info:    \n"
	                 "Mon Jan 10 08:15:02 Demo Error:  \n"
	                 "Mon Jan 10 08:15:01 Demo Info:  A B \n");
}

TEST(RecwalkWalk, EmptyLogPrintsNothing)
{
	auto inst = Installation::temp("empty");
	inst.log("AppEvent.Evt", {});
	RunResult r = recwalk(inst, {"Application"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
}

// Several thousand records in a log that has wrapped (so a record is split
// across the end of the file), whose oldest number is far above its
// count, and whose header was not brought up to date.
TEST(RecwalkWalk, WrappedDirtyLogPrintsEveryRecordOnceNewestFirst)
{
	auto inst = Installation::temp("wrapped");
	const uint32_t first = 4000000000u, count = 6000;
	auto recs = numbered(first, count);
	LogLayout layout;
	layout.max_size = 1000000;
	layout.start_offset = 600000;
	layout.dirty = true;
	layout.header_lag = 25;
	inst.log("SysEvent.Evt", recs, layout);
	RunResult r = recwalk(inst, {"System"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(numbers(r.out), newest_first(first, count));
}

TEST(RecwalkWalk, RecordsOver1000BytesArePrintedWhole)
{
	auto inst = Installation::temp("long");
	std::vector<EventRecord> recs = numbered(1, 5);
	recs[1].strings[1] = std::string(1500, 'y');
	recs[3].strings[1] = std::string(70000, 'z'); // grows the buffer again
	inst.log("SysEvent.Evt", recs);
	RunResult r = recwalk(inst, {"System"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(numbers(r.out), newest_first(1, 5));
	auto l = lines(r.out);
	ASSERT_EQ(l.size(), 5u);
	EXPECT_NE(l[1].find("r4 " + std::string(70000, 'z') + " "), std::string::npos);
	EXPECT_NE(l[3].find("r2 " + std::string(1500, 'y') + " "), std::string::npos);
}

TEST(RecwalkWalk, AllocationFailsWhileGrowing)
{
	if (sanitized()) GTEST_SKIP() << "the sanitizer owns malloc";
	auto inst = Installation::temp("grow");
	std::vector<EventRecord> recs = numbered(1, 3);
	recs[1].strings[1] = std::string(5000, 'y');
	inst.log("SysEvent.Evt", recs);

	// The size the read asks for, as the log reports it.
	setenv("SystemRoot", inst.root().c_str(), 1);
	HANDLE h = OpenEventLogA("", "System");
	ASSERT_NE(h, nullptr);
	char small[1000];
	DWORD got = 0, need = 0;
	ASSERT_FALSE(ReadEventLogA(h, EVENTLOG_SEEK_READ | EVENTLOG_BACKWARDS_READ, 2, small,
	                           sizeof small, &got, &need));
	ASSERT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
	CloseEventLog(h);

	RunOptions o;
	o.env["LD_PRELOAD"] = FAILMALLOC_SO;
	o.env["FAIL_MALLOC_SIZE"] = std::to_string(need);
	RunResult r = recwalk(inst, {"System"}, o);
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(r.err, "recwalk error:  malloc() failed.\n");
	EXPECT_EQ(numbers(r.out), std::vector<uint32_t>{3});
}

TEST(RecwalkWalk, AMissingNumberIsReportedAndTheWalkGoesOn)
{
	auto inst = Installation::temp("gap");
	std::vector<EventRecord> recs = numbered(1, 6);
	recs.erase(recs.begin() + 2); // no record 3
	inst.log("SysEvent.Evt", recs);
	RunResult r = recwalk(inst, {"System"});
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(r.err, "Error:  cannot read record 3 of System Event Log.\n"
	                 "Error:  System Event Log is damaged; records may be missing.\n");
	EXPECT_EQ(numbers(r.out), (std::vector<uint32_t>{6, 5, 4, 2, 1}));
}

void put32(std::vector<uint8_t> &b, size_t at, uint32_t x)
{
	for (int i = 0; i < 4; i++) b.at(at + i) = static_cast<uint8_t>(x >> (8 * i));
}

// Logs whose header, end-of-file record or numbers lie, as real and
// hostile copies do: the records there are printed once each, newest
// first; the numbers between them come as one line per run, and a log
// that lost records says so once, after the walk.
TEST(RecwalkWalk, WhatTheLogLostIsReportedOnceAndTheRestPrinted)
{
	auto inst = Installation::temp("damage");
	fixture::LogPlacement where;
	const auto recs = numbered(1, 10);
	const auto log = fixture::write_event_log(recs, {}, &where);
	const size_t eof = where.eof_offset;
	auto patched = [&](std::vector<std::pair<size_t, uint32_t>> words) {
		auto b = log;
		for (auto &w : words) put32(b, w.first, w.second);
		return b;
	};
	auto cleared = fixture::write_event_log({}, {});
	put32(cleared, 48 + 24, 0x2000);
	put32(cleared, 48 + 28, 26);
	put32(cleared, 48 + 32, 1);
	auto twice = numbered(1, 4);
	twice.insert(twice.begin() + 2, rec(2, {"r2", "newer"}));
	auto gaps = numbered(1, 10);
	gaps.erase(gaps.begin() + 3, gaps.begin() + 6); // 4 to 6
	gaps.erase(gaps.begin() + 1);                    // 2

	const std::string damaged = "Error:  System Event Log is damaged; records may be missing.\n";
	struct Case {
		const char *what;
		std::vector<uint8_t> bytes;
		std::vector<uint32_t> printed;
		std::string err;
		std::string shows = ""; // a text the output holds
	} cases[] = {
	    {"a cleared log with its old end-of-file record", cleared, {}, ""},
	    {"a header and end-of-file record that hide records",
	     patched({{24, 7}, {eof + 28, 7}}), newest_first(1, 10), damaged},
	    {"a copy cut short in a record",
	     std::vector<uint8_t>(log.begin(), log.begin() + where.record_offsets[6] + 30),
	     newest_first(1, 6), damaged},
	    {"runs of missing numbers", fixture::write_event_log(gaps, {}),
	     {10, 9, 8, 7, 3, 1},
	     "Error:  cannot read records 4 to 6 of System Event Log.\n"
	     "Error:  cannot read record 2 of System Event Log.\n" + damaged},
	    {"a number damaged to 4,000,000,000", patched({{where.record_offsets[4] + 8, 4000000000u}}),
	     {5, 10, 9, 8, 7, 6, 4, 3, 2, 1},
	     "Error:  cannot read records 11 to 3999999999 of System Event Log.\n"
	     "Error:  cannot read record 5 of System Event Log.\n" + damaged},
	    {"an end-of-file record naming 4 billion records",
	     patched({{36, 1}, {eof + 28, 4000000001u}}), newest_first(1, 10), damaged},
	    {"two records with one number: the newer", fixture::write_event_log(twice, {}),
	     {4, 3, 2, 1}, damaged, "r2 newer "},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		inst.put("System32/config/SysEvent.Evt", c.bytes);
		RunResult r = recwalk(inst, {"System"});
		EXPECT_EQ(r.status, c.err.empty() ? 0 : 255);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(numbers(r.out), c.printed);
		EXPECT_NE(r.out.find(c.shows), std::string::npos) << r.out;
	}
}

TEST(RecwalkWalk, AnOutputThatCannotBeWrittenIsAFailure)
{
	auto inst = Installation::temp("full");
	inst.log("SysEvent.Evt", numbered(1, 3));
	RunOptions o;
	o.stdout_path = "/dev/full";
	RunResult r = recwalk(inst, {"System"}, o);
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(r.err.rfind("recwalk error:  cannot write output", 0), 0u) << r.err;
}

// The oldest records are read last, and one of them is missing: a walk
// that went on past the failed write would report it.
TEST(RecwalkWalk, TheFirstFailedWriteEndsTheWalk)
{
	auto inst = Installation::temp("stop");
	std::vector<EventRecord> recs = numbered(1, 4000, 40); // far more than one 64 KiB piece
	recs.erase(recs.begin() + 1);                           // no record 2
	inst.log("SysEvent.Evt", recs);

	RunOptions full;
	full.stdout_path = "/dev/full";
	RunResult r = recwalk(inst, {"System"}, full);
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(r.err, "recwalk error:  cannot write output: No space left on device.\n");

	RunOptions closed;
	closed.env["SystemRoot"] = inst.root();
	r = run_program("/bin/sh", {"-c", "exec \"$0\" System >&-", RECWALK_EXE}, closed);
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(r.err, std::string(RECWALK_EXE) + " error:  cannot write output: Bad file descriptor.\n");
}

} // namespace

namespace {

// Sources that name a module in every way the registry allows, and some
// that name none to be had.
const char *hive = R"([Select]
"Current"=dword:2
[ControlSet001\Services\EventLog\System\Svc]
"EventMessageFile"="C:\\nowhere\\stale.dll"
[ControlSet002\Services\EventLog\System\Svc]
"EventMessageFile"=expand:"%SystemRoot%\\System32\\events.dll"
[ControlSet002\Services\EventLog\System\Plain]
"EventMessageFile"="C:\\WINDOWS\\SYSTEM32\\EVENTS.DLL"
[ControlSet002\Services\EventLog\System\Bare]
"EventMessageFile"="events.dll"
[ControlSet002\Services\EventLog\System\EnvRef]
"EventMessageFile"=expand:"%EVENTS_HOME%\\events.dll"
[ControlSet002\Services\EventLog\System\NoNul]
"EventMessageFile"=sz-nonul:"events.dll"
[ControlSet002\Services\EventLog\System\NoValue]
"TypesSupported"=dword:7
[ControlSet002\Services\EventLog\System\Pair]
"EventMessageFile"="events.dll;events.dll"
[ControlSet002\Services\EventLog\System\Two]
"EventMessageFile"=expand:"%SystemRoot%\\System32\\events.dll;%SystemRoot%\\System32\\more.dll"
[ControlSet002\Services\EventLog\System\Reversed]
"EventMessageFile"="more.dll;events.dll"
[ControlSet002\Services\EventLog\System\Three]
"EventMessageFile"="nomsg.dll;notpe.dll;more.dll"
[ControlSet002\Services\EventLog\System\Unloadable]
"EventMessageFile"="missing.dll;events.dll"
[ControlSet002\Services\EventLog\System\Blanks]
"EventMessageFile"=" ;;  events.dll ; ;  more.dll ;"
[ControlSet002\Services\EventLog\System\OnlyBlanks]
"EventMessageFile"=" ; ;"
[ControlSet002\Services\EventLog\System\Spaced]
"EventMessageFile"=" events.dll"
[ControlSet002\Services\EventLog\System\TooLong]
"EventMessageFile"="C:\\WINDOWS\\System32\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\events.dll"
[ControlSet002\Services\EventLog\System\BigExpansion]
"EventMessageFile"=expand:"%EVENTS_BIG%\\events.dll"
)";

struct MessageCase {
	const char *source;
	uint32_t id;
	std::vector<std::string> strings;
	const char *text; // what follows the label
};

TEST(RecwalkMessages, EachRecordGetsItsMessageOrItsStrings)
{
	auto inst = Installation::temp("messages");
	inst.hive(hive);
	inst.copy("System32/events.dll", EVENTS_DLL);
	inst.copy("../extra/events.dll", EVENTS_DLL);
	inst.copy("System32/more.dll", MORE_DLL);
	inst.copy("System32/nomsg.dll", TEST_MODULES_DIR "/nomsg.dll");
	inst.put("System32/notpe.dll", {'n', 'o', 't', ' ', 'a', ' ', 'P', 'E'});
	const std::string long_source(230, 's');
	std::vector<MessageCase> cases = {
	    {"Svc", 0x40000001, {"Spooler", "running"}, "Service Spooler entered the running state.\n"},
	    {"Plain", 0x40000001, {"A", "B"}, "Service A entered the B state.\n"},
	    {"Bare", 0x40000001, {"A", "B"}, "Service A entered the B state.\n"},
	    {"EnvRef", 0x40000001, {"A", "B"}, "Service A entered the B state.\n"},
	    {"NoNul", 0x40000001, {"A", "B"}, "Service A entered the B state.\n"},
	    // Inserts the record lacks show as their placeholders.
	    {"Svc", 0xC0000002, {"C:"}, "Disk C: failed: %2 (%3).\n"},
	    {"Svc", 0xC0000002, {}, "Disk %1 failed: %2 (%3).\n"},
	    // %0 ends the text without a line end; the record still ends its line.
	    {"Svc", 0x80000003, {}, "No line end here.\n"},
	    {"Svc", 0x40000004, {"ab", "cd"}, "Two lines:\nab    |  cd|\n"},
	    // The module lacks the id: the raw line, not an earlier message.
	    {"Svc", 0x40000063, {"x", "y"}, "x y \n"},
	    // A message that does not fit in the largest buffer: the raw line.
	    {"Svc", 0x40000001, {std::string(32737, 'L'), "z"}, nullptr},
	    {"NoValue", 0x40000001, {"A", "B"}, "A B \n"},
	    {"Nobody", 0x40000001, {"A", "B"}, "A B \n"},
	    // Lists of modules: the first that has the id gives the text.
	    {"Pair", 0x40000001, {"A", "B"}, "Service A entered the B state.\n"},
	    {"Two", 0x40000001, {"A", "B"}, "Service A entered the B state.\n"},
	    {"Two", 0x40000005, {"it"}, "Only the second module has it.\n"},
	    {"Two", 0x40000063, {"x", "y"}, "x y \n"},
	    {"Reversed", 0x40000001, {"A", "B"}, "The second module's text for message 1.\n"},
	    // No table, not a module: both passed over.
	    {"Three", 0x40000005, {"it"}, "Only the second module has it.\n"},
	    {"Three", 0x40000001, {"A", "B"}, "The second module's text for message 1.\n"},
	    {"Three", 0x40000063, {"x", "y"}, "x y \n"},
	    {"Unloadable", 0x40000001, {"A", "B"}, "Service A entered the B state.\n"},
	    {"Blanks", 0x40000001, {"A", "B"}, "Service A entered the B state.\n"},
	    {"Blanks", 0x40000005, {"it"}, "Only the second module has it.\n"},
	    {"OnlyBlanks", 0x40000001, {"A", "B"}, "A B \n"},
	    // A failure other than a missing message ends the search, though
	    // the second module's text would fit.
	    {"Two", 0x40000001, {std::string(32737, 'L'), "z"}, nullptr},
	    // A value without ';' is one name, blanks and all.
	    {"Spaced", 0x40000001, {"A", "B"}, "A B \n"},
	    {"TooLong", 0x40000001, {"A", "B"}, "A B \n"},
	    {"BigExpansion", 0x40000001, {"A", "B"}, "A B \n"},
	    {long_source.c_str(), 0x40000001, {"A", "B"}, "A B \n"},
	};
	std::vector<EventRecord> recs;
	for (size_t i = 0; i < cases.size(); i++) {
		EventRecord r = rec(i + 1, cases[i].strings, cases[i].source);
		r.event_id = cases[i].id;
		recs.push_back(r);
	}
	inst.log("SysEvent.Evt", recs);

	RunOptions o;
	o.env["EVENTS_HOME"] = "C:\\extra";
	o.env["EVENTS_BIG"] = "C:\\" + std::string(300, 'b');
	RunResult r = recwalk(inst, {"System"}, o);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	std::string expect;
	for (size_t i = cases.size(); i-- > 0;) {
		char head[64];
		snprintf(head, sizeof head, "Mon Jan 10 08:15:%02zu ", i + 1);
		std::string text = cases[i].text ? cases[i].text : "";
		if (!cases[i].text)
			for (auto &s : cases[i].strings) text += s + " ";
		if (!cases[i].text) text += "\n";
		expect += head + std::string(cases[i].source) + " Info:  " + text;
	}
	EXPECT_EQ(r.out, expect);
}

// The text of long.dll's message 1 with the inserts A and B: 3,084
// characters on 42 lines, as long as the audit messages since Vista.
std::string audit_text()
{
	std::string text = "An account was logged on: A.\n";
	for (int k = 1; k <= 40; k++) {
		char line[100];
		snprintf(line, sizeof line,
		         "Line %02d: the quick brown fox jumps over the lazy dog, for the whole record.\n", k);
		text += line;
	}
	return text + "Logged off: B.\n";
}

// A message past the first buffer's 1000 characters is formatted again
// into the largest buffer the formatter takes, 32767 characters, and
// printed whole; one that does not fit even there prints the strings.
// Newest first: the last case is printed first, before any message has
// needed more room.
TEST(RecwalkMessages, LongMessagesArePrintedWhole)
{
	auto inst = Installation::temp("long-messages");
	inst.hive(R"([Select]
"Current"=dword:1
[ControlSet001\Services\EventLog\System\Long]
"EventMessageFile"="long.dll"
[ControlSet001\Services\EventLog\System\Svc]
"EventMessageFile"="events.dll"
)");
	inst.copy("System32/long.dll", TEST_MODULES_DIR "/long.dll");
	inst.copy("System32/events.dll", EVENTS_DLL);
	const std::string audit = audit_text();
	ASSERT_EQ(audit.size(), 3084u);
	// "Service %1 entered the %2 state.\n": 30 characters and the inserts.
	const std::string most(32766 - 30, 'L'), one_more(32767 - 30, 'L');
	struct {
		const char *source;
		uint32_t id;
		std::vector<std::string> strings;
		std::string text; // what follows the label; empty: the strings
	} cases[] = {
	    {"Long", 0x40000001, {"A", "B"}, audit},
	    {"Svc", 0x40000001, {one_more, "z"}, ""},
	    {"Svc", 0x40000001, {most, "z"}, "Service " + most + " entered the z state.\n"},
	    // Ten inserts of 3,277 characters: 32,770.
	    {"Long", 0x40000002, {std::string(3277, 'x')}, ""},
	    {"Long", 0x40000002, {std::string(3276, 'x')}, std::string(32760, 'x') + "\n"},
	    {"Svc", 0x40000001, {"A", "B"}, "Service A entered the B state.\n"},
	    {"Long", 0x40000001, {"A", "B"}, audit},
	    {"Svc", 0x40000001, {"C", "D"}, "Service C entered the D state.\n"},
	};
	std::vector<EventRecord> recs;
	std::string expect;
	for (size_t i = 0; i < std::size(cases); i++) {
		EventRecord r = rec(i + 1, cases[i].strings, cases[i].source);
		r.event_id = cases[i].id;
		recs.push_back(r);
		std::string text = cases[i].text;
		if (text.empty()) {
			for (auto &s : cases[i].strings) text += s + " ";
			text += "\n";
		}
		char head[64];
		snprintf(head, sizeof head, "Mon Jan 10 08:15:%02zu ", i + 1);
		expect = head + std::string(cases[i].source) + " Info:  " + text + expect;
	}
	inst.log("SysEvent.Evt", recs);
	RunResult r = recwalk(inst, {"System"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, expect);
}

// Where no room can be had for a long message the walk ends as it ends
// where a long record finds none, with no record's line left half done.
TEST(RecwalkMessages, AllocationFailsWhileTheMessageGrows)
{
	if (sanitized()) GTEST_SKIP() << "the sanitizer owns malloc";
	auto inst = Installation::temp("message-alloc");
	inst.hive("[Select]\n\"Current\"=dword:1\n"
	          "[ControlSet001\\Services\\EventLog\\System\\Long]\n"
	          "\"EventMessageFile\"=\"long.dll\"\n");
	inst.copy("System32/long.dll", TEST_MODULES_DIR "/long.dll");
	std::vector<EventRecord> recs = {rec(1, {"A", "B"}, "Long"), rec(2, {"A", "B"}, "Long"),
	                                 rec(3, {"A", "B"}, "Long")};
	recs[0].event_id = recs[1].event_id = 0x40000001;
	recs[2].event_id = 0x40000002;
	inst.log("SysEvent.Evt", recs);
	RunOptions o;
	o.env["LD_PRELOAD"] = FAILMALLOC_SO;
	o.env["FAIL_MALLOC_SIZE"] = "32767";
	RunResult r = recwalk(inst, {"System"}, o);
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(r.err, "recwalk error:  malloc() failed.\n");
	EXPECT_EQ(r.out, "Mon Jan 10 08:15:03 Long Info:  AAAAAAAAAA\n");
}

// The Security log's messages since Vista write some inserts "%6!S!",
// which the platform's formatter reads as UTF-16 strings: each is the
// record's string as it stands, as a plain insert is, and no more of the
// record.  The strings of a process creation (4688) after its message's.
TEST(RecwalkMessages, AnInsertOfAWideConversionIsTheRecordsString)
{
	auto inst = Installation::temp("wide-inserts");
	inst.hive("[Select]\n\"Current\"=dword:1\n"
	          "[ControlSet001\\Services\\EventLog\\Security\\Microsoft-Windows-Security-Auditing]\n"
	          "\"EventMessageFile\"=\"audit.dll\"\n");
	inst.copy("System32/audit.dll", TEST_MODULES_DIR "/audit.dll");
	EventRecord r = rec(1, {"S-1-5-18", "SYSTEM", "NT", "0x3e7", "0x1", "C:\\Windows\\System32\\conhost.exe",
	                        "%%1936", "0x0", "\\??\\C:\\Windows\\system32\\conhost.exe 0xffffffff -ForceV1",
	                        "S-1-0-0", "-", "-", "0x0", "C:\\Windows\\System32\\csrss.exe"},
	                    "Microsoft-Windows-Security-Auditing");
	r.event_id = 0x1250;
	r.type = EVENTLOG_AUDIT_SUCCESS;
	inst.log("SecEvent.Evt", {r});
	RunResult run = recwalk(inst, {"Security"});
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.out, "Mon Jan 10 08:15:01 Microsoft-Windows-Security-Auditing Audit Success:  "
	                   "A new process has been created.\n\nCreator Subject:\n\tAccount Name:\t\tSYSTEM\n\n"
	                   "Process Information:\n\tNew Process Name:\tC:\\Windows\\System32\\conhost.exe\n"
	                   "\tToken Elevation Type:\t%%1936\n"
	                   "\tCreator Process Name:\tC:\\Windows\\System32\\csrss.exe\n"
	                   "\tProcess Command Line:\t\\??\\C:\\Windows\\system32\\conhost.exe 0xffffffff -ForceV1\n");
}

// Modules as Windows since Vista ships them: the texts in a language
// file beside the module.
TEST(RecwalkMessages, FromTheModulesLanguageFile)
{
	auto inst = Installation::temp("languages");
	inst.hive(R"([Select]
"Current"=dword:1
[ControlSet001\Control\Nls\Language]
"InstallLanguage"="0409"
[ControlSet001\Control\MUI\UILanguages\en-US]
"LCID"=dword:0x409
[ControlSet001\Services\EventLog\System\Modern]
"EventMessageFile"=expand:"%SystemRoot%\System32\muionly.dll"
[ControlSet001\Services\EventLog\System\Bare]
"EventMessageFile"="nomsg.dll"
)");
	inst.copy("System32/muionly.dll", TEST_MODULES_DIR "/muionly.dll");
	inst.copy("System32/en-US/muionly.dll.mui", EVENTS_DLL);
	inst.copy("System32/de-DE/muionly.dll.mui", MORE_DLL);
	inst.copy("System32/nomsg.dll", TEST_MODULES_DIR "/nomsg.dll");
	EventRecord modern = rec(1, {"A", "B"}, "Modern"), bare = rec(2, {"A", "B"}, "Bare");
	modern.event_id = bare.event_id = 0x40000001;
	inst.log("SysEvent.Evt", {modern, bare});
	RunResult r = recwalk(inst, {"System"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, "Mon Jan 10 08:15:02 Bare Info:  A B \n"
	                 "Mon Jan 10 08:15:01 Modern Info:  Service A entered the B state.\n");
}

} // namespace

namespace {

// recwalk with its standard output on a pseudo-terminal, as a responder
// at a console runs it; what the terminal was given comes back.
RunResult recwalk_on_terminal(const Installation &inst, const std::vector<std::string> &args)
{
	int master = posix_openpt(O_RDWR | O_NOCTTY);
	if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
		throw std::runtime_error("no pseudo-terminal");
	int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
	if (slave < 0) throw std::runtime_error("no pseudo-terminal");
	// Raw, so that the bytes arrive as written (no CR before each LF).
	struct termios mode;
	tcgetattr(slave, &mode);
	cfmakeraw(&mode);
	tcsetattr(slave, TCSANOW, &mode);
	int errp[2];
	if (pipe(errp) != 0) throw std::runtime_error("pipe");
	pid_t pid = fork();
	if (pid < 0) throw std::runtime_error("fork");
	if (pid == 0) {
		dup2(slave, 1);
		dup2(errp[1], 2);
		close(slave);
		close(master);
		close(errp[0]);
		close(errp[1]);
		setenv("SystemRoot", inst.root().c_str(), 1);
		setenv("TZ", "UTC", 1);
		std::vector<char *> argv{const_cast<char *>("recwalk")};
		for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		execv(RECWALK_EXE, argv.data());
		_exit(127);
	}
	close(slave);
	close(errp[1]);
	RunResult r;
	char chunk[4096];
	ssize_t n;
	// EIO once the program is gone and the terminal has no writer left.
	while ((n = read(master, chunk, sizeof chunk)) > 0) r.out.append(chunk, n);
	while ((n = read(errp[0], chunk, sizeof chunk)) > 0) r.err.append(chunk, n);
	close(master);
	close(errp[0]);
	int st = 0;
	waitpid(pid, &st, 0);
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
	return r;
}

// Texts from the image reach a terminal with their controls escaped, and
// a file or pipe byte for byte: the source name, the strings, and a
// message's own text and its inserts.
TEST(RecwalkTerminal, TheImageTextsCannotDriveATerminal)
{
	auto inst = Installation::temp("terminal");
	inst.hive("[Select]\n\"Current\"=dword:1\n"
	          "[ControlSet001\\Services\\EventLog\\System\\Svc]\n"
	          "\"EventMessageFile\"=\"events.dll\"\n");
	inst.copy("System32/events.dll", EVENTS_DLL);
	std::vector<EventRecord> recs = {
	    rec(1, {"\x1b[2J", "ok\r\n", "\xc2\x9b" "1m caf\xc3\xa9"}, "Bad\x1b]0;owned\x07Name"),
	    rec(2, {"\x1b[31m"}, "Svc"),
	};
	recs[1].event_id = 0x40000006;
	inst.log("SysEvent.Evt", recs);

	RunResult piped = recwalk(inst, {"System"});
	EXPECT_EQ(piped.status, 0);
	EXPECT_EQ(piped.out, "Mon Jan 10 08:15:02 Svc Info:  Carriage\rreturn, and \x1b[31m.\n"
	                     "Mon Jan 10 08:15:01 Bad\x1b]0;owned\x07Name Info:  \x1b[2J ok\r\n "
	                     "\xc2\x9b" "1m caf\xc3\xa9 \n");

	RunResult shown = recwalk_on_terminal(inst, {"System"});
	EXPECT_EQ(shown.status, 0);
	EXPECT_EQ(shown.err, "");
	EXPECT_EQ(shown.out, "Mon Jan 10 08:15:02 Svc Info:  Carriage\\x0dreturn, and \\x1b[31m.\n"
	                     "Mon Jan 10 08:15:01 Bad\\x1b]0;owned\\x07Name Info:  \\x1b[2J ok\r\n "
	                     "\\xc2\\x9b1m caf\xc3\xa9 \n");
}

// The characters that hide or reorder text come to a terminal escaped
// from every text of the image, and to a pipe as they are.
TEST(RecwalkTerminal, TextsCannotPassForOthersOnATerminal)
{
	auto inst = Installation::temp("spoofing");
	inst.hive("[Select]\n\"Current\"=dword:1\n"
	          "[ControlSet001\\Services\\EventLog\\System\\Svc]\n"
	          "\"EventMessageFile\"=\"events.dll\"\n");
	inst.copy("System32/events.dll", EVENTS_DLL);
	std::vector<EventRecord> recs = {
	    rec(1, {"invoice\u202efdp.exe", "\ufeff"}, "Zero\u200bWidth"),
	    rec(2, {"\u2067caf\u00e9", "line\u2028break"}, "Svc"),
	};
	recs[1].event_id = 0x40000001;
	inst.log("SysEvent.Evt", recs);

	RunResult piped = recwalk(inst, {"System"});
	EXPECT_EQ(piped.status, 0);
	EXPECT_EQ(piped.out,
	          "Mon Jan 10 08:15:02 Svc Info:  Service \u2067caf\u00e9 entered the line\u2028break state.\n"
	          "Mon Jan 10 08:15:01 Zero\u200bWidth Info:  invoice\u202efdp.exe \ufeff \n");

	RunResult shown = recwalk_on_terminal(inst, {"System"});
	EXPECT_EQ(shown.status, 0);
	EXPECT_EQ(shown.err, "");
	EXPECT_EQ(shown.out,
	          "Mon Jan 10 08:15:02 Svc Info:  Service \\u2067caf\u00e9 entered the line\\u2028break "
	          "state.\n"
	          "Mon Jan 10 08:15:01 Zero\\u200bWidth Info:  invoice\\u202efdp.exe \\ufeff \n");
}

} // namespace
