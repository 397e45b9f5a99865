// recwalk end to end on installations of Vista and later: .evtx logs in
// winevt\Logs, found through the registry or by default, and the two
// real logs walked and compared with libevtx's reading of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "evtx_hostile.h"
#include "evtx_writer.h"
#include "installation.h"
#include "libevtx.h"
#include "run.h"

namespace {

RunResult recwalk(const Installation &inst, const std::string &log)
{
	RunOptions opts;
	opts.env["SystemRoot"] = inst.root();
	opts.env["TZ"] = "UTC";
	opts.argv0 = "recwalk";
	return run_program(RECWALK_EXE, {log}, opts);
}

// Three records of a System log, with messages from events.dll and one
// source without a module.
const char *records = R"(7|written=2020-03-01 10:00:01|provider=Svc|source=Svc|id=1|qualifiers=16384|Data.param1=string:Spooler|Data.param2=string:running
8|written=2020-03-01 10:00:02|provider=Svc|source=Svc|id=2|qualifiers=49152|level=2|Data=string:C:|Data=string:bad|Data=uint32:5
9|written=2020-03-01 10:00:03.9|created=2020-03-01 10:00:02.5|provider=Microsoft-Windows-Kernel-General|id=12|level=3|Data.A=string:one|Data.B=hex32:0x1f
)";
const char *walked = "Sun Mar  1 10:00:02 Microsoft-Windows-Kernel-General Warning:  one 0x1f \n"
                     "Sun Mar  1 10:00:02 Svc Error:  Disk C: failed: bad (5).\n"
                     "Sun Mar  1 10:00:01 Svc Info:  Service Spooler entered the running state.\n";

const char *modules = R"(
[ControlSet001\Services\EventLog\System\Svc]
"EventMessageFile"=expand:"%SystemRoot%\\System32\\events.dll"
)";

TEST(RecwalkEvtx, TheLogTheFileValueNames)
{
	auto inst = Installation::temp("evtx-file");
	inst.hive(std::string("[Select]\n\"Current\"=dword:1\n[ControlSet001\\Services\\EventLog\\System]\n"
	                      "\"File\"=expand:\"%SystemRoot%\\\\System32\\\\Winevt\\\\Logs\\\\Sys.evtx\"\n") +
	          modules);
	inst.copy("System32/events.dll", EVENTS_DLL);
	inst.evtx_text("System32/winevt/Logs/Sys.evtx", records);
	inst.evtx_text("System32/winevt/Logs/System.evtx", "1|written=2020-01-01 00:00:00|id=1\n");
	RunResult r = recwalk(inst, "System");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, walked);
}

TEST(RecwalkEvtx, WithoutAHiveTheLogInWinevtLogs)
{
	auto inst = Installation::temp("evtx-nohive");
	inst.evtx_text("System32/winevt/Logs/System.evtx", records);
	RunResult r = recwalk(inst, "System");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, "Sun Mar  1 10:00:02 Microsoft-Windows-Kernel-General Warning:  one 0x1f \n"
	                 "Sun Mar  1 10:00:02 Svc Error:  C: bad 5 \n"
	                 "Sun Mar  1 10:00:01 Svc Info:  Spooler running \n");
}

TEST(RecwalkEvtx, ALostRecordIsReportedAndTheLogCalledDamaged)
{
	auto inst = Installation::temp("evtx-lost");
	inst.evtx_text("System32/winevt/Logs/System.evtx", std::string("@cut 8\n") + records);
	RunResult r = recwalk(inst, "System");
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(r.err, "Error:  cannot read record 8 of System Event Log.\n"
	                 "Error:  System Event Log is damaged; records may be missing.\n");
	EXPECT_EQ(r.out, "Sun Mar  1 10:00:02 Microsoft-Windows-Kernel-General Warning:  one 0x1f \n"
	                 "Sun Mar  1 10:00:01 Svc Info:  Spooler running \n");
}

TEST(RecwalkEvtx, ALostRecordAtEitherEndIsNamedToo)
{
	// Its number is in its header, whatever became of the rest.
	const struct {
		const char *layout, *err, *out;
	} cases[] = {
	    {"@cut 9\n", "Error:  cannot read record 9 of System Event Log.\n",
	     "Sun Mar  1 10:00:02 Svc Error:  C: bad 5 \n"
	     "Sun Mar  1 10:00:01 Svc Info:  Spooler running \n"},
	    {"@unfinished 9\n", "Error:  cannot read record 9 of System Event Log.\n",
	     "Sun Mar  1 10:00:02 Svc Error:  C: bad 5 \n"
	     "Sun Mar  1 10:00:01 Svc Info:  Spooler running \n"},
	    {"@cut 7\n", "Error:  cannot read record 7 of System Event Log.\n",
	     "Sun Mar  1 10:00:02 Microsoft-Windows-Kernel-General Warning:  one 0x1f \n"
	     "Sun Mar  1 10:00:02 Svc Error:  C: bad 5 \n"},
	};
	for (auto &c : cases) {
		auto inst = Installation::temp("evtx-ends");
		inst.evtx_text("System32/winevt/Logs/System.evtx", std::string(c.layout) + records);
		RunResult r = recwalk(inst, "System");
		EXPECT_EQ(r.status, 255) << c.layout;
		EXPECT_EQ(r.err, std::string(c.err) + "Error:  System Event Log is damaged; records may be missing.\n")
		    << c.layout;
		EXPECT_EQ(r.out, c.out) << c.layout;
	}
}

TEST(RecwalkEvtx, HostileLogsCostWhatTheyHoldAndHideNothing)
{
	const std::string damaged = "Error:  System Event Log is damaged; records may be missing.\n";
	const struct {
		const char *name;
		size_t lines; // printed
		std::string err;
	} cases[] = {
	    // Five to the sixth copies of a 30 000-character text would pass
	    // the bound on a record's strings: the record is unreadable.
	    {"fan-out", 0, "Error:  cannot read record 1 of System Event Log.\n" + damaged},
	    // Translating 1 200 times 40 000 bytes passes each record's budget.
	    {"fragment-headers", 0, "Error:  cannot read records 1 to 80 of System Event Log.\n" + damaged},
	    // 1 280 small records, each naming a template that writes a text
	    // of 40 000 bytes 1 200 times: each passes the bound, and all of
	    // them together the log's allowance.
	    {"repeated-text", 0, "Error:  cannot read records 1 to 1280 of System Event Log.\n" + damaged},
	    // The odd number is brought next to the others: every record is
	    // printed, the odd one as the newest, and the log is damaged.
	    {"forged-first", 1001, damaged},
	    {"forged-last", 1001, damaged},
	    {"lost-newest", 5, "Error:  cannot read record 6 of System Event Log.\n" + damaged},
	    {"lost-oldest", 5, "Error:  cannot read record 1 of System Event Log.\n" + damaged},
	    {"empty-fragment", 4, ""},
	};
	for (auto &c : cases) {
		auto inst = Installation::temp("evtx-hostile");
		inst.put("System32/winevt/Logs/System.evtx", fixture::hostile_evtx(c.name));
		RunResult r = recwalk(inst, "System");
		EXPECT_EQ(r.status, c.err.empty() ? 0 : 255) << c.name;
		EXPECT_EQ(r.err, c.err) << c.name;
		EXPECT_EQ(static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n')), c.lines) << c.name;
	}
	// The odd record is printed first, as the newest; the real ones all
	// follow, newest first.
	auto inst = Installation::temp("evtx-forged");
	inst.put("System32/winevt/Logs/System.evtx", fixture::hostile_evtx("forged-first"));
	RunResult r = recwalk(inst, "System");
	EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Sun Apr  1 00:00:00 Demo Info:  r4294967301 ");
	EXPECT_NE(r.out.find("Demo Info:  r1000 \nSun Apr  1 00:00:00 Demo Info:  r999 \n"), std::string::npos);
	EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1), "Sun Apr  1 00:00:00 Demo Info:  r1 \n");
}

// A number forged among sound ones whose low 32 bits wrap: 1000 records
// numbered from 1000 (and from just below 2^32) and one numbered 2^32 + 5,
// first, in the middle or last in the file.  Its low bits (5) would fall
// below the others, and the walk would lose them all; the gap to it is
// closed instead, and every record is printed, the forged one newest.
TEST(RecwalkEvtx, AForgedNumberWhoseLowBitsWrapHidesNoRecord)
{
	const uint64_t two32 = uint64_t(1) << 32;
	for (uint64_t from : {uint64_t(1000), two32 - 1000}) {
		for (size_t at : {size_t(0), size_t(500), size_t(1000)}) {
			SCOPED_TRACE("from " + std::to_string(from) + ", forged at " + std::to_string(at));
			std::vector<std::string> lines;
			for (uint64_t n = from; n < from + 1000; n++)
				lines.push_back(std::to_string(n) + "|written=2018-04-01 00:00:00|Data=string:r" + std::to_string(n) + "\n");
			lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at),
			             std::to_string(two32 + 5) + "|written=2018-04-01 00:00:00|Data=string:forged\n");
			std::string list;
			for (auto &l : lines) list += l;
			auto inst = Installation::temp("evtx-wrap");
			inst.evtx_text("System32/winevt/Logs/System.evtx", list);
			RunResult r = recwalk(inst, "System");
			EXPECT_EQ(r.status, 255);
			EXPECT_EQ(r.err, "Error:  System Event Log is damaged; records may be missing.\n");
			EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1001);
			EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Sun Apr  1 00:00:00 Demo Info:  forged ");
			EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1),
			          "Sun Apr  1 00:00:00 Demo Info:  r" + std::to_string(from) + " \n");
		}
	}
}

// Sound records that other chunks hold (a reused chunk's slack, blocks of
// a copy taken while the log was written) fill the holes of the chain;
// those outside its span are not the log's, and nothing is said of them.
TEST(RecwalkEvtx, CopiesFillHolesAndOlderOnesAreLeftOut)
{
	auto inst = Installation::temp("evtx-copies");
	inst.evtx_text("System32/winevt/Logs/System.evtx",
	               "@cut 3\n"
	               "1|written=2018-04-01 00:00:01|Data=string:r1\n"
	               "2|written=2018-04-01 00:00:02|Data=string:r2\n"
	               "3|written=2018-04-01 00:00:03|Data=string:r3\n"
	               "@slack\n"
	               "5|written=2018-04-01 00:00:05|Data=string:c5\n"
	               "900|written=2017-04-01 00:00:00|Data=string:old\n"
	               "@chunk\n"
	               "6|written=2018-04-01 00:00:06|Data=string:r6\n");
	RunResult r = recwalk(inst, "System");
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(r.err, "Error:  cannot read records 3 to 4 of System Event Log.\n"
	                 "Error:  System Event Log is damaged; records may be missing.\n");
	EXPECT_EQ(r.out, "Sun Apr  1 00:00:06 Demo Info:  r6 \n"
	                 "Sun Apr  1 00:00:05 Demo Info:  c5 \n"
	                 "Sun Apr  1 00:00:02 Demo Info:  r2 \n"
	                 "Sun Apr  1 00:00:01 Demo Info:  r1 \n");
}

// The module holds no message table, only its MUI resource; the texts
// are in en-US\events.dll.mui.
TEST(RecwalkEvtx, MessagesFromALanguageFile)
{
	auto inst = Installation::temp("evtx-mui");
	inst.hive(std::string("[Select]\n\"Current\"=dword:1\n") + modules);
	inst.copy("System32/events.dll", MUI_ONLY_DLL);
	inst.copy("System32/en-US/events.dll.mui", EVENTS_DLL);
	inst.evtx_text("System32/winevt/Logs/System.evtx", records);
	RunResult r = recwalk(inst, "System");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, walked);
}

std::string label(uint16_t type)
{
	switch (type) {
	case 0x0001: return "Error:  ";
	case 0x0002: return "Warning:  ";
	case 0x0004: return "Info:  ";
	case 0x0008: return "Audit Success:  ";
	case 0x0010: return "Audit Failure:  ";
	default: return "??????? ";
	}
}

std::string ctime_text(long long t)
{
	time_t tt = static_cast<time_t>(t);
	std::tm tm{};
	gmtime_r(&tt, &tm);
	char buf[64];
	std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S ", &tm);
	return buf;
}

std::string joined(const std::vector<std::string> &strings, size_t n)
{
	std::string s;
	for (size_t i = 0; i < n; i++) s += strings[i] + " ";
	return s;
}

// The first n strings as the words they hold, each in libevtx's normal
// form.
std::vector<std::string> words(const std::vector<std::string> &strings, size_t n)
{
	std::vector<std::string> out;
	for (size_t i = 0; i < n; i++) {
		std::string w;
		for (char c : strings[i] + " ") {
			if (c != ' ') {
				w += c;
				continue;
			}
			out.push_back(libevtx::normal(w));
			w.clear();
		}
	}
	return out;
}

bool is_hex(const std::string &s)
{
	return !s.empty() && s.size() % 2 == 0 && s.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// Every record of a real log, newest first, as libevtx reads it: the
// time created, the source, the type and the strings.  libevtx lists the
// Binary element as a last string in hex and writes some numbers in
// forms of its own, which the comparison allows for.
void walk_and_compare(const std::string &sample, const char *log, const char *file, size_t records,
                      size_t complex_records)
{
	std::string path = std::string(SAMPLES_DIR) + "/" + sample;
	if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is absent";
	if (!libevtx::have_evtxexport()) GTEST_SKIP() << "evtxexport (libevtx-utils) is not installed";
	auto theirs = libevtx::evtxexport(path, "");
	ASSERT_EQ(theirs.size(), records);
	auto inst = Installation::temp("evtx-sample");
	inst.copy(std::string("System32/winevt/Logs/") + file, path);
	RunResult r = recwalk(inst, log);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	// Each record's text begins where its head does, newest first.
	size_t pos = 0, checked = 0, complex = 0;
	for (auto it = theirs.rbegin(); it != theirs.rend(); ++it) {
		const libevtx::Theirs &t = it->second;
		SCOPED_TRACE("record " + std::to_string(t.number));
		std::string head = ctime_text(t.created) + t.source + " " +
		                   label(libevtx::legacy_type(t.level, t.keywords));
		ASSERT_EQ(r.out.compare(pos, head.size(), head), 0)
		    << "expected " << head << "\ngot " << r.out.substr(pos, head.size());
		pos += head.size();
		auto next = std::next(it);
		size_t end = r.out.size();
		if (next != theirs.rend()) {
			std::string next_head = "\n" + ctime_text(next->second.created) + next->second.source + " ";
			end = r.out.find(next_head, pos);
			ASSERT_NE(end, std::string::npos);
			end++;
		}
		std::string ours = r.out.substr(pos, end - pos);
		pos = end;
		// Word by word in libevtx's normal form, which allows for its
		// hex with leading zeros and its reals.  Theirs in full, or less
		// the Binary element (a last string in hex), or less the one Data
		// of a record written with no strings; ComplexData items, which
		// only libevtx lists as strings, are counted.
		// Ours: each string and a space, then the line's end.
		std::string text = ours.substr(0, ours.size() - 1);
		if (!text.empty()) text.pop_back();
		auto ours_words = text.empty() && ours == "\n" ? std::vector<std::string>() : words({text}, 1);
		size_t n = t.strings.size();
		bool same = ours_words == words(t.strings, n);
		if (!same && n && is_hex(t.strings.back())) same = ours_words == words(t.strings, n - 1);
		if (!same && n == 1 && t.strings[0].empty()) same = ours == "\n";
		if (!same) {
			for (size_t k = n; k-- > 1 && !same;) same = ours_words == words(t.strings, k);
			if (same) complex++;
		}
		EXPECT_TRUE(same) << "ours: " << ours << "\ntheirs: " << joined(t.strings, n);
		checked++;
	}
	EXPECT_EQ(pos, r.out.size());
	EXPECT_EQ(checked, records);
	EXPECT_EQ(complex, complex_records);
}

TEST(RecwalkEvtx, TheSystemSampleAgreesWithLibevtx)
{
	walk_and_compare("system.evtx", "System", "System.evtx", 1601, 5);
}

TEST(RecwalkEvtx, TheDirtySecuritySampleAgreesWithLibevtx)
{
	walk_and_compare("security.evtx", "Security", "Security.evtx", 2261, 0);
}

} // namespace

namespace {

// A log of many chunks with the damage a reader must number around: two
// chunks whose CRCs fail, records cut short (two of them found again in
// the last chunk's slack, beside an older record outside the span), a
// chunk written over by a copy of an earlier one (its records lost, the
// copy's repeated) and another copy past the last chunk, and a slot of
// garbage.
std::vector<uint8_t> damaged_many_chunks()
{
	std::vector<fixture::EvtxRecord> recs;
	for (uint64_t n = 1; n <= 4000; n++) {
		fixture::EvtxRecord r;
		r.number = n;
		r.written = 132000000000000000ULL + n * 10000000ULL;
		r.provider = r.source = n % 3 ? "Svc" : "Other";
		r.event_id = static_cast<uint16_t>(n % 4 + 1);
		r.qualifiers = 16384;
		r.level = static_cast<uint8_t>(n % 5 ? 4 : 2);
		r.data = {{"param1", {"string", {"service" + std::to_string(n % 9)}}},
		          {"param2", {"string", {std::string(n % 17 * 13, 'x')}}}};
		recs.push_back(r);
	}
	for (uint64_t n : {1900, 1901, 5000}) {
		fixture::EvtxRecord r = recs[n % 4000 - 1];
		r.number = n;
		r.slack = true;
		recs.push_back(r);
	}
	fixture::EvtxLayout layout;
	layout.bad_crc = {2, 6};
	layout.cut = {700, 3333};
	fixture::EvtxPlacement where;
	std::vector<uint8_t> file = fixture::write_evtx(recs, layout, &where);
	// 1900 and 1901 cut where the chain holds them, not in the slack.
	for (size_t i : {1899, 1900}) {
		uint32_t at = where.offset_of[i], size = 0;
		std::memcpy(&size, &file[at + 4], 4);
		file[at + size - 4] ^= 0xff;
	}
	const size_t chunk = 65536, head = 4096;
	EXPECT_GE(where.chunks, 12u);
	auto slot = [&](size_t i) { return file.begin() + static_cast<std::ptrdiff_t>(head + i * chunk); };
	std::copy(slot(3), slot(4), slot(9));
	file.insert(file.end(), slot(1), slot(2));
	file.insert(file.end(), chunk, 0x2a);
	return file;
}

} // namespace

// recwalk System on each log with RECWALK_THREADS at 1 (no threads), 2,
// 7 and unset (one a core): the same output, errors and status from all.
// Each log is padded past 8 MiB with empty slots, which hold no chunk:
// a smaller one is read without threads whatever RECWALK_THREADS says.
void same_walk_with_any_threads(std::vector<std::pair<std::string, std::vector<uint8_t>>> logs)
{
	for (auto &[name, bytes] : logs) {
		SCOPED_TRACE(name);
		bytes.resize(std::max<size_t>(bytes.size(), 9 << 20));
		auto inst = Installation::temp("evtx-threads");
		inst.put("System32/winevt/Logs/System.evtx", bytes);
		RunResult alone;
		for (const char *threads : {"1", "2", "7", ""}) {
			SCOPED_TRACE(std::string("RECWALK_THREADS=") + threads);
			RunOptions opts;
			opts.env["SystemRoot"] = inst.root();
			opts.env["TZ"] = "UTC";
			if (*threads) opts.env["RECWALK_THREADS"] = std::string(threads);
			else opts.env["RECWALK_THREADS"] = std::nullopt;
			opts.argv0 = "recwalk";
			RunResult r = run_program(RECWALK_EXE, {"System"}, opts);
			if (std::string(threads) == "1") {
				alone = r;
				EXPECT_FALSE(r.out.empty() && r.err.empty());
				if (name == "many damaged chunks") {
					EXPECT_NE(r.err.find("cannot read record 700 "), std::string::npos) << r.err;
					EXPECT_EQ(r.err.find(" 1900"), std::string::npos) << r.err;
					EXPECT_NE(r.err.find("cannot read record 3333 "), std::string::npos) << r.err;
				}
				continue;
			}
			EXPECT_EQ(r.status, alone.status);
			EXPECT_TRUE(r.out == alone.out) << "stdout differs";
			EXPECT_EQ(r.err, alone.err);
		}
	}
}

// The walk comes out the same, byte for byte, whether it is rendered on
// the caller's thread alone or ahead on others: on a log of many damaged
// chunks and on the real logs (scripts/test runs this one under
// ThreadSanitizer too)...
TEST(RecwalkEvtxThreads, TheSameWalkOfDamagedAndRealLogs)
{
	std::vector<std::pair<std::string, std::vector<uint8_t>>> logs;
	logs.emplace_back("many damaged chunks", damaged_many_chunks());
	for (const char *sample : {"system.evtx", "security.evtx"}) {
		std::string path = std::string(SAMPLES_DIR) + "/" + sample;
		if (!std::filesystem::exists(path)) continue;
		std::ifstream in(path, std::ios::binary);
		logs.emplace_back(sample, std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
	}
	same_walk_with_any_threads(logs);
}

// ... and on the hostile logs, whose records fail partway through
// what they claim.
TEST(RecwalkEvtx, TheSameWalkOfHostileLogsWithAnyThreads)
{
	std::vector<std::pair<std::string, std::vector<uint8_t>>> logs;
	for (const auto &name : fixture::hostile_evtx_names()) logs.emplace_back(name, fixture::hostile_evtx(name));
	same_walk_with_any_threads(logs);
}
