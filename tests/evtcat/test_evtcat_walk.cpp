// evtcat's record pipeline end to end: one reading of a record's fields
// for every form and filter, and the walk the same byte for byte on any
// number of threads, on damaged logs, on logs whose reading runs out of
// what the log allows, on the hostile recipes and on the samples, with
// the messages of classic sources and of manifests found on the threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "evtx_hostile.h"
#include "evtx_writer.h"
#include "installation.h"
#include "manifest_writer.h"
#include "run.h"

namespace fs = std::filesystem;

namespace {

RunResult evtcat(const std::string &root, const std::vector<std::string> &args)
{
	RunOptions opts;
	if (root.empty())
		opts.env["SystemRoot"] = std::nullopt;
	else
		opts.env["SystemRoot"] = root;
	opts.env["TZ"] = "UTC";
	return run_program(EVTCAT_EXE, args, opts);
}

// The markers (r1, r2...) a run's output holds, in the order met: the
// first of each line (a CSV row has its record's in its Message and in
// its Data).
std::vector<std::string> markers(const std::string &out)
{
	std::vector<std::string> got;
	for (size_t at = 0; (at = out.find("mark-r", at)) != std::string::npos;) {
		size_t end = out.find_first_not_of("0123456789", at + 6);
		got.push_back(out.substr(at + 5, end - at - 5));
		at = out.find('\n', end);
		if (at == std::string::npos) break;
	}
	return got;
}

// Each filter chooses the same records in every form: by the Provider's
// Name as well as by its EventSourceName (the legacy view knows the
// latter alone), before anything is written, and -n takes the last of
// those chosen.
TEST(EvtcatPipeline, FiltersChooseTheSameRecordsInEveryForm)
{
	const std::string list =
	    "1|written=2020-03-01 10:00:01|provider=Microsoft-Windows-X|source=XSvc|id=7|level=2|Data=string:mark-r1\n"
	    "2|written=2020-03-01 10:00:02|provider=XSvc|id=8|level=4|Data=string:mark-r2\n"
	    "3|written=2020-03-01 10:00:03|provider=Other|guid={54849625-5478-4994-a5ba-3e3b0328c30d}|id=7|"
	    "level=3|Data=string:mark-r3\n"
	    "4|written=2020-03-02 00:00:00|provider=Microsoft-Windows-X|source=XSvc|id=9|level=4|"
	    "keywords=0x8010000000000000|Data=string:mark-r4\n";
	const std::string dir = make_temp_dir("evtcat-choose");
	const std::string path = dir + "/Choose.evtx";
	auto bytes = fixture::write_evtx(fixture::parse_evtx_list(list), fixture::parse_evtx_layout(list));
	write_file(path, std::vector<unsigned char>(bytes.begin(), bytes.end()));
	const struct {
		std::vector<std::string> args;
		std::vector<std::string> records;
	} cases[] = {
	    {{}, {"r1", "r2", "r3", "r4"}},
	    {{"--provider", "microsoft-windows-x"}, {"r1", "r4"}},
	    {{"--provider", "xsvc"}, {"r1", "r2", "r4"}},
	    {{"--provider", "Other"}, {"r3"}},
	    {{"--id", "7"}, {"r1", "r3"}},
	    {{"--level", "audit-failure"}, {"r4"}},
	    {{"--level", "information"}, {"r2"}},
	    {{"--since", "2020-03-01T10:00:02", "--until", "2020-03-01T10:00:03"}, {"r2", "r3"}},
	    {{"--provider", "Microsoft-Windows-X", "-n", "1"}, {"r4"}},
	    {{"--id", "7,8", "-n", "2", "-r"}, {"r3", "r2"}},
	    {{"-n", "3"}, {"r2", "r3", "r4"}},
	};
	for (auto &c : cases) {
		for (const char *form : {"text", "jsonl", "xml", "csv"}) {
			std::vector<std::string> args = c.args;
			args.insert(args.end(), {"-o", form, path});
			RunResult r = evtcat("", args);
			std::string shown;
			for (auto &a : args) shown += a + " ";
			EXPECT_EQ(r.status, 0) << shown << r.err;
			EXPECT_EQ(markers(r.out), c.records) << shown;
		}
	}
}

// A log of many chunks with the damage a reader must number around: two
// chunks whose CRCs fail, records cut short, a chunk written over by a
// copy of an earlier one (its records lost, the copy's repeated) and
// another copy past the last chunk, and a slot of garbage.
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
	fixture::EvtxLayout layout;
	layout.bad_crc = {2, 6};
	layout.cut = {700, 1900, 1901, 3333};
	fixture::EvtxPlacement where;
	std::vector<uint8_t> file = fixture::write_evtx(recs, layout, &where);
	const size_t chunk = 65536, head = 4096;
	EXPECT_GE(where.chunks, 12u);
	auto slot = [&](size_t i) { return file.begin() + static_cast<std::ptrdiff_t>(head + i * chunk); };
	std::copy(slot(3), slot(4), slot(9));
	file.insert(file.end(), slot(1), slot(2));
	file.insert(file.end(), chunk, 0x2a);
	return file;
}

// Records that each cost more than their share of what the log allows
// (a small instance of a large definition): the log's allowance runs out
// partway, so which records are read depends on what was charged before
// them, in the walk's order.
std::vector<uint8_t> costly_records()
{
	std::string list;
	const std::string big(9000, 'x');
	for (int n = 1; n <= 3000; n++)
		list += std::to_string(n) + "|written=2020-03-01 10:00:01|provider=Svc|id=" + std::to_string(n % 5) +
		        "|Data.A=xml:" + big + "|Data.B=string:n" + std::to_string(n) + "\n";
	return fixture::write_evtx(fixture::parse_evtx_list(list), fixture::parse_evtx_layout(list));
}

// Every form and order of each log with -j 1 (no thread), 2, 3 and 8:
// the same output, errors and status from all.
void same_with_any_threads(const std::vector<std::pair<std::string, std::vector<uint8_t>>> &logs,
                           const std::vector<std::vector<std::string>> &variants)
{
	const std::string dir = make_temp_dir("evtcat-threads");
	for (auto &[name, bytes] : logs) {
		SCOPED_TRACE(name);
		const std::string path = dir + "/" + name + ".evtx";
		write_file(path, std::vector<unsigned char>(bytes.begin(), bytes.end()));
		for (const auto &variant : variants) {
			std::string shown;
			for (auto &a : variant) shown += a + " ";
			SCOPED_TRACE(shown);
			std::vector<std::string> args = variant;
			args.insert(args.end(), {"-j", "1", path});
			RunResult alone = evtcat("", args);
			EXPECT_FALSE(alone.out.empty() && alone.err.empty());
			for (const char *threads : {"2", "3", "8"}) {
				SCOPED_TRACE(std::string("-j ") + threads);
				args[args.size() - 2] = threads;
				RunResult r = evtcat("", args);
				EXPECT_EQ(r.status, alone.status);
				EXPECT_TRUE(r.out == alone.out) << "stdout differs";
				EXPECT_EQ(r.err, alone.err);
			}
		}
	}
}

const std::vector<std::vector<std::string>> all_variants = {
    {"-o", "text"}, {"-o", "jsonl"}, {"-o", "xml"}, {"-o", "csv"},
    {"-r", "-o", "jsonl"}, {"-n", "300", "-o", "xml"}, {"--id", "2", "-o", "jsonl"},
    {"-r", "-n", "1000", "--level", "error", "-o", "csv"},
};

// scripts/test runs this one under ThreadSanitizer too.
TEST(EvtcatThreads, TheSameWalkOfDamagedAndCostlyLogs)
{
	std::vector<std::pair<std::string, std::vector<uint8_t>>> logs;
	logs.emplace_back("damaged", damaged_many_chunks());
	logs.emplace_back("costly", costly_records());
	same_with_any_threads(logs, all_variants);
	// The allowance runs out partway, and what it cost is reported.
	const std::string path = make_temp_dir("evtcat-costly") + "/costly.evtx";
	write_file(path, std::vector<unsigned char>(logs[1].second.begin(), logs[1].second.end()));
	RunResult r = evtcat("", {"-o", "jsonl", "-j", "3", path});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find(" to 3000 of "), std::string::npos) << r.err;
	EXPECT_GT(r.out.size(), 0u);
}

TEST(EvtcatThreads, TheSameWalkOfHostileLogsAndSamples)
{
	std::vector<std::pair<std::string, std::vector<uint8_t>>> logs;
	for (const auto &name : fixture::hostile_evtx_names()) logs.emplace_back(name, fixture::hostile_evtx(name));
	for (const char *sample : {"system.evtx", "security.evtx"}) {
		std::string path = std::string(SAMPLES_DIR) + "/" + sample;
		if (!fs::exists(path)) continue;
		std::ifstream in(path, std::ios::binary);
		logs.emplace_back(sample, std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
	}
	same_with_any_threads(logs, {{"-o", "text"}, {"-o", "jsonl"}, {"-o", "xml"}, {"-r", "-n", "100", "-o", "csv"}});
}

// With an installation, the messages are found on the threads that read
// the records, each looking up its sources and loading its modules: the
// same lines whatever the threads (and under ThreadSanitizer, no race).
// Two sources, one of a list of modules the first of which is missing,
// and a parameter file.
TEST(EvtcatThreads, MessagesAreTheSameWithAnyThreads)
{
	auto inst = Installation::temp("evtcat-threads-messages");
	inst.hive(R"([Select]
"Current"=dword:1
[ControlSet001\Services\EventLog\System]
"File"=expand:"%SystemRoot%\\System32\\winevt\\Logs\\System.evtx"
[ControlSet001\Services\EventLog\System\Svc]
"EventMessageFile"=expand:"%SystemRoot%\\System32\\events.dll"
[ControlSet001\Services\EventLog\System\Other]
"EventMessageFile"=expand:"%SystemRoot%\\System32\\missing.dll;%SystemRoot%\\System32\\events2.dll"
"ParameterMessageFile"=expand:"%SystemRoot%\\System32\\params.dll"
)");
	inst.copy("System32/events.dll", EVENTS_DLL);
	inst.copy("System32/events2.dll", EVENTS_DLL);
	inst.copy("System32/params.dll", PARAMS_DLL);
	auto bytes = damaged_many_chunks();
	inst.put("System32/winevt/Logs/System.evtx", std::vector<unsigned char>(bytes.begin(), bytes.end()));
	for (const char *form : {"text", "jsonl", "csv"}) {
		SCOPED_TRACE(form);
		RunResult alone = evtcat(inst.root(), {"-o", form, "-j", "1", "System"});
		EXPECT_NE(alone.out.find("Access to service"), std::string::npos);
		if (std::string(form) == "text") {
			// The second source's messages come from the second module of its list.
			size_t other = 0, with = 0;
			std::istringstream lines(alone.out);
			for (std::string line; std::getline(lines, line);)
				if (line.find(" Other ") != std::string::npos) {
					other++;
					with += line.find("Access to service") != std::string::npos;
				}
			// (Those of event 1, a quarter: the module has no other.)
			EXPECT_GT(other, 1000u);
			EXPECT_GT(with, other / 5);
		}
		for (const char *threads : {"2", "5"}) {
			RunResult r = evtcat(inst.root(), {"-o", form, "-j", threads, "System"});
			EXPECT_EQ(r.status, alone.status);
			EXPECT_TRUE(r.out == alone.out) << "-j " << threads << ": stdout differs";
			EXPECT_EQ(r.err, alone.err);
		}
	}
}

// A manifest's publisher on the threads: each thread finds it by the
// records' Guid, reads its manifest, names the level, task, opcode and
// keywords and formats each version's text; the same lines whatever the
// threads, in every form that shows them (and under ThreadSanitizer, no
// race).
TEST(EvtcatThreads, ManifestMessagesAreTheSameWithAnyThreads)
{
	const std::string guid = "{6E3D1A52-0000-4000-8000-00000000CAFE}";
	auto inst = Installation::temp("evtcat-threads-manifest");
	inst.put("System32/svc.dll", [&] {
		auto m = fixture::write_module("manifest 5\nprovider " + guid +
		                               " name Example-Svc message 0x90000001\n"
		                               "channel 16 Example/Operational message 0x90000002\n"
		                               "level 4 win:Informational message 0x50000004\n"
		                               "task 7 Work message 0x70000007\n"
		                               "opcode 1 win:Start message 0x30000001\n"
		                               "keyword 0x1 Busy message 0x10000001\n"
		                               "template T0 eventdata Who:string Count:uint32\n"
		                               "template T1 eventdata Who:string Count:uint32 Where:string\n"
		                               "event 1 0 channel 16 level 4 task 7 template T0\n"
		                               "event 1 1 channel 16 level 4 task 7 template T1\n"
		                               "event 2 0 message 0xFFFFFFFF channel 16 level 4 template T0\n"
		                               "messages 0x409\n"
		                               "0x90000001 Example Service\n"
		                               "0x90000002 Example Operational\n"
		                               "0x50000004 Informational\n"
		                               "0x70000007 Work\n"
		                               "0x30000001 Start\n"
		                               "0x10000001 Busy\n"
		                               "0xB0000001 v0: %1 counted %2.\n"
		                               "0xB0010001 v1: %1 counted %2 at %3.\n")
		             .module;
		return std::vector<unsigned char>(m.begin(), m.end());
	}());
	inst.hive("[Select]\n\"Current\"=dword:1\n[ControlSet001\\Control\\MUI\\UILanguages\\en-US]\n"
	          "\"LCID\"=dword:0x409\n");
	std::string pub = "[Microsoft\\Windows\\CurrentVersion\\WINEVT\\Publishers\\" + guid + "]\n";
	for (const char *v : {"ResourceFileName", "MessageFileName"})
		pub += std::string("\"") + v + "\"=expand:\"%SystemRoot%\\\\System32\\\\svc.dll\"\n";
	inst.software_hive(pub);
	std::string list;
	for (int n = 1; n <= 3000; n++) {
		const int version = n % 3 == 0 ? 1 : 0, id = n % 5 == 0 ? 2 : 1;
		list += std::to_string(n) + "|written=2021-05-05 05:05:05|provider=Example-Svc|guid=" + guid +
		        "|channel=Example/Operational|level=4|task=" + (id == 1 ? "7" : "0") + "|opcode=" +
		        std::to_string(n % 2) + "|keywords=" + std::to_string(n % 2) + "|version=" +
		        std::to_string(id == 1 ? version : 0) + "|id=" + std::to_string(id) + "|computer=WS" +
		        "|Data.Who=string:user" + std::to_string(n % 11) + "|Data.Count=uint32:" + std::to_string(n);
		if (id == 1 && version == 1) list += "|Data.Where=string:host" + std::to_string(n % 7);
		list += "\n";
	}
	inst.evtx_text("System32/winevt/Logs/Example%4Operational.evtx", list);
	const std::vector<std::vector<std::string>> forms = {
	    {"-o", "text"}, {"-o", "jsonl"}, {"-o", "csv"}, {"-o", "xml", "--rendered"}};
	for (const auto &form : forms) {
		SCOPED_TRACE(form[1]);
		std::vector<std::string> args = form;
		args.insert(args.end(), {"-j", "1", "Example/Operational"});
		RunResult alone = evtcat(inst.root(), args);
		EXPECT_EQ(alone.status, 0) << alone.err;
		EXPECT_NE(alone.out.find("v0: user1 counted 1."), std::string::npos);
		EXPECT_NE(alone.out.find("v1: user3 counted 3 at host3."), std::string::npos);
		EXPECT_NE(alone.out.find("Work"), std::string::npos);
		if (form[1] == "jsonl" || form[1] == "xml") {
			EXPECT_NE(alone.out.find("Busy"), std::string::npos);
		}
		for (const char *threads : {"2", "5"}) {
			args[args.size() - 2] = threads;
			RunResult r = evtcat(inst.root(), args);
			EXPECT_EQ(r.status, alone.status);
			EXPECT_TRUE(r.out == alone.out) << "-j " << threads << ": stdout differs";
			EXPECT_EQ(r.err, alone.err);
		}
	}
}

} // namespace
