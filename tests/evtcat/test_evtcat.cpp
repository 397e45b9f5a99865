// evtcat end to end: logs found by name and by path in installations
// written by the tests, every form, the filters, messages with their
// parameter codes, and every error with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "evtx_hostile.h"
#include "evtx_writer.h"
#include "installation.h"
#include "pe_writer.h"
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
	opts.env["TZ"] = "Asia/Tokyo"; // nothing depends on the local time
	return run_program(EVTCAT_EXE, args, opts);
}

// Whether every line of a form's output is a document a reader takes:
// JSON that python's json reads with no key twice in an object (and jq,
// where it is installed), or XML 1.0 with its namespaces that python's
// xml.etree (expat) reads.  "ok N" for N lines, else the first fault.
std::string parse_lines(const std::string &form, const std::string &out, const std::string &dir)
{
	const std::string file = dir + "/lines." + form;
	write_file(file, out);
	const char *script = R"(import json, sys, xml.etree.ElementTree as ET
def once(pairs):
    keys = [k for k, _ in pairs]
    if len(set(keys)) != len(keys):
        raise ValueError('a key twice: %r' % keys)
    return dict(pairs)
n = 0
for line in open(sys.argv[2], encoding='utf-8', newline='\n'):
    line = line.rstrip('\n')
    if sys.argv[1] == 'jsonl':
        json.loads(line, object_pairs_hook=once)
    else:
        ET.fromstring(line)
    n += 1
print('ok', n)
)";
	RunResult py = run_program("/usr/bin/env", {"python3", "-c", script, form, file});
	if (py.status != 0) return py.err;
	if (form == "jsonl" && fs::exists("/usr/bin/jq")) {
		RunResult jq = run_program("/usr/bin/jq", {"-c", ".", file});
		if (jq.status != 0) return "jq: " + jq.err;
	}
	return py.out.substr(0, py.out.find('\n'));
}

std::vector<std::string> lines(const std::string &s)
{
	std::vector<std::string> out;
	std::istringstream in(s);
	for (std::string l; std::getline(in, l);) out.push_back(l);
	return out;
}

const char *system_records =
    R"(7|written=2020-03-01 10:00:01.1234567|provider=Svc|source=Svc|id=1|qualifiers=16384|computer=PC|Data.param1=string:C:\\x|Data.param2=string:%%1833
8|written=2020-03-01 10:00:02|provider=Svc|source=Svc|id=2|qualifiers=49152|level=2|computer=PC|sid=S-1-5-18|Data=string:Spooler
9|written=2020-03-02 11:00:00|provider=Microsoft-Windows-Kernel-General|id=12|level=3|computer=PC|Data.A=string:one|Data.B=hex32:0x1f
)";

const char *system_hive = R"([Select]
"Current"=dword:1
[ControlSet001\Services\EventLog\System]
"File"=expand:"%SystemRoot%\\System32\\winevt\\Logs\\System.evtx"
[ControlSet001\Services\EventLog\System\Svc]
"EventMessageFile"=expand:"%SystemRoot%\\System32\\events.dll"
"ParameterMessageFile"=expand:"%SystemRoot%\\System32\\params.dll"
[ControlSet001\Services\EventLog\Windows PowerShell]
"File"=expand:"%SystemRoot%\\System32\\winevt\\Logs\\Windows PowerShell.evtx"
[ControlSet001\Services\EventLog\Old]
"File"=expand:"%SystemRoot%\\System32\\config\\OldEvent.Evt"
)";

const char *software_hive = R"([Microsoft\Windows\CurrentVersion\WINEVT\Channels\Microsoft-Windows-Sysmon/Operational]
"Enabled"=dword:1
[Microsoft\Windows\CurrentVersion\WINEVT\Channels\Moved/Operational]
"File"=expand:"%SystemRoot%\\Logs\\Moved.evtx"
[Microsoft\Windows\CurrentVersion\WINEVT\Channels\Never/Written]
"Enabled"=dword:0
)";

Installation installation(const std::string &tag)
{
	auto inst = Installation::temp(tag);
	inst.hive(system_hive);
	inst.software_hive(software_hive);
	inst.copy("System32/events.dll", EVENTS_DLL);
	inst.copy("System32/params.dll", PARAMS_DLL);
	inst.evtx_text("System32/winevt/Logs/System.evtx", system_records);
	inst.evtx_text("System32/winevt/Logs/Windows PowerShell.evtx",
	               "3|written=2020-01-01 00:00:00|provider=PowerShell|id=400|computer=PC|Data=string:ps\n");
	inst.evtx_text("System32/winevt/Logs/Microsoft-Windows-Sysmon%4Operational.evtx",
	               "5|written=2021-05-05 05:05:05.5|provider=Microsoft-Windows-Sysmon|id=1|computer=PC|"
	               "Data.Image=string:C:\\\\cmd.exe|Data.CommandLine=string:cmd /c \"echo\"\n");
	inst.evtx_text("Logs/Moved.evtx", "1|written=2021-01-01 00:00:00|provider=M|id=2|computer=PC|Data=string:moved\n");
	inst.evtx_text("System32/winevt/Logs/Stray.evtx", "1|written=2021-01-01 00:00:00|provider=S|id=3|computer=PC\n");
	inst.log_text("OldEvent.Evt", "10|2001-09-09 01:46:40|2|0x40000007|Legacy|alpha|beta\n");
	return inst;
}

TEST(Evtcat, TheTextFormWithMessagesAndParameterCodes)
{
	auto inst = installation("text");
	RunResult r = evtcat(inst.root(), {"System"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out,
	          "2020-03-01T10:00:01.1234567Z System 7 1 Information Svc PC: Access to C:\\x was Granted.\n"
	          "2020-03-01T10:00:02.0000000Z System 8 2 Error Svc PC S-1-5-18: First line for Spooler.\n"
	          "\tSecond line.\n"
	          "\tThird.\n"
	          "2020-03-02T11:00:00.0000000Z System 9 12 Warning Microsoft-Windows-Kernel-General PC: one 0x1f\n");
	r = evtcat(inst.root(), {"--no-messages", "-n", "1", "System"});
	EXPECT_EQ(r.out, "2020-03-02T11:00:00.0000000Z System 9 12 Warning Microsoft-Windows-Kernel-General PC: one 0x1f\n");
}

// A code's text may hold further codes: replaced in turn, and a text that
// names itself ends after a few rounds with its code left standing.
TEST(Evtcat, ParameterCodesNestAndEnd)
{
	auto inst = installation("params");
	inst.evtx_text("System32/winevt/Logs/System.evtx",
	               "1|written=2020-03-01 10:00:01|provider=Svc|source=Svc|id=1|qualifiers=16384|computer=PC|"
	               "Data.param1=string:x|Data.param2=string:%%1834, %%1900 and %%4242\n");
	RunResult r = evtcat(inst.root(), {"System"});
	std::string again;
	for (int i = 0; i < 8; i++) again += "again ";
	EXPECT_EQ(r.out, "2020-03-01T10:00:01.0000000Z System 1 1 Information Svc PC: Access to x was Granted in part, " +
	                     again + "%%1900 and %%4242.\n");
}

// A manifest provider's source key has a message module and no
// ParameterMessageFile, as the Security log's has: its codes come from its
// publisher's ParameterFileName, found by the record's Provider Guid
// whatever the case of the key; where nothing resolves a code it stands.
TEST(Evtcat, ParameterCodesFromThePublisher)
{
	auto inst = installation("publisher");
	inst.hive(std::string(system_hive) + R"([ControlSet001\Services\EventLog\Security]
"File"=expand:"%SystemRoot%\\System32\\winevt\\Logs\\Security.evtx"
[ControlSet001\Services\EventLog\Security\Microsoft-Windows-Security-Auditing]
"EventMessageFile"=expand:"%SystemRoot%\\System32\\events.dll"
)");
	const std::string publishers = "[Microsoft\\Windows\\CurrentVersion\\WINEVT\\Publishers\\";
	inst.software_hive(std::string(software_hive) +
	                   publishers + "{54849625-5478-4994-a5ba-3e3b0328c30d}]\n"
	                   "\"\"=\"Microsoft-Windows-Security-Auditing\"\n"
	                   "\"MessageFileName\"=expand:\"%SystemRoot%\\\\System32\\\\events.dll\"\n"
	                   "\"ParameterFileName\"=expand:\"%SystemRoot%\\\\System32\\\\params.dll\"\n" +
	                   publishers + "{00000000-0000-0000-0000-0000000000A1}]\n"
	                   "\"ParameterFileName\"=expand:\"%SystemRoot%\\\\System32\\\\missing.dll\"\n" +
	                   publishers + "{00000000-0000-0000-0000-0000000000A2}]\n"
	                   "\"MessageFileName\"=expand:\"%SystemRoot%\\\\System32\\\\params.dll\"\n");
	const struct {
		const char *guid; // the record's Provider Guid, "" none
		const char *access;
		const char *message;
	} cases[] = {
	    {"{54849625-5478-4994-A5BA-3E3B0328C30D}", "%%1833", "An attempt was made to access C:\\x: Granted."},
	    {"{54849625-5478-4994-A5BA-3E3B0328C30D}", "%%1834 or %%4242",
	     "An attempt was made to access C:\\x: Granted in part or %%4242."},
	    {"{00000000-0000-0000-0000-0000000000A1}", "%%1833", "An attempt was made to access C:\\x: %%1833."},
	    {"{00000000-0000-0000-0000-0000000000A2}", "%%1833", "An attempt was made to access C:\\x: %%1833."},
	    {"{00000000-0000-0000-0000-0000000000A3}", "%%1833", "An attempt was made to access C:\\x: %%1833."},
	    {"", "%%1833", "An attempt was made to access C:\\x: %%1833."},
	};
	std::string records, expect;
	int n = 1;
	for (auto &c : cases) {
		records += std::to_string(n) + "|written=2020-03-01 10:00:00|provider=Microsoft-Windows-Security-Auditing|" +
		           (*c.guid ? std::string("guid=") + c.guid + "|" : "") +
		           "id=4663|computer=PC|Data.ObjectName=string:C:\\\\x|Data.AccessList=string:" + c.access + "\n";
		expect += "2020-03-01T10:00:00.0000000Z Security " + std::to_string(n++) +
		          " 4663 Information Microsoft-Windows-Security-Auditing PC: " + c.message + "\n";
	}
	inst.evtx_text("System32/winevt/Logs/Security.evtx", records);
	RunResult r = evtcat(inst.root(), {"Security"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, expect);
	// The Guid as the record holds it, and the message with it.
	r = evtcat(inst.root(), {"-o", "jsonl", "-n", "6", "Security"});
	auto l = lines(r.out);
	ASSERT_EQ(l.size(), 6u) << r.err;
	EXPECT_NE(l[0].find("\"Provider\":{\"#attributes\":{\"Name\":\"Microsoft-Windows-Security-Auditing\","
	                    "\"Guid\":\"{54849625-5478-4994-A5BA-3E3B0328C30D}\"}}"),
	          std::string::npos) << l[0];
	EXPECT_NE(l[0].find("\"AccessList\":\"%%1833\"}},\"Log\":\"Security\","
	                    "\"Message\":\"An attempt was made to access C:\\\\x: Granted.\"}"),
	          std::string::npos) << l[0];
	EXPECT_NE(l[5].find("\"Provider\":{\"#attributes\":{\"Name\":\"Microsoft-Windows-Security-Auditing\"}}"),
	          std::string::npos) << l[5];
}

// The log by each kind of name, case-insensitively, and by path.
TEST(Evtcat, LogsFoundByNameAndByPath)
{
	auto inst = installation("names");
	const struct {
		const char *operand;
		const char *expect; // the first line's start after the time
	} cases[] = {
	    {"system", " System 7 1 "},
	    {"windows powershell", " Windows\\x20PowerShell 3 400 Information PowerShell PC: ps"},
	    {"Microsoft-Windows-Sysmon/Operational", " Microsoft-Windows-Sysmon/Operational 5 1 "},
	    {"microsoft-windows-sysmon/operational", " microsoft-windows-sysmon/operational 5 1 "},
	    {"Moved/Operational", " Moved/Operational 1 2 Information M PC: moved"},
	    {"Stray", " Stray 1 3 "},
	    {"Old", " Old 10 7 Warning Legacy "},
	};
	for (auto &c : cases) {
		RunResult r = evtcat(inst.root(), {c.operand});
		EXPECT_EQ(r.status, 0) << c.operand << ": " << r.err;
		auto l = lines(r.out);
		ASSERT_FALSE(l.empty()) << c.operand << ": " << r.err;
		EXPECT_EQ(l[0].find(c.expect), l[0].find(' ')) << c.operand << ": " << l[0];
	}
	// A loose file needs no installation.  Its records name no channel:
	// the text form's log is the file's name, the JSON's the path given.
	std::string loose = inst.root() + "/System32/winevt/Logs/System.evtx";
	RunResult r = evtcat("", {"--no-messages", loose});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(lines(r.out).size(), 3u);
	EXPECT_NE(r.out.find(" System 8 2 Error Svc PC S-1-5-18: Spooler\n"), std::string::npos) << r.out;
	r = evtcat("", {"--no-messages", "-o", "jsonl", "-n", "1", loose});
	EXPECT_NE(r.out.find(",\"Log\":\"" + loose + "\"}"), std::string::npos) << r.out;
	// .Evt by its signature whatever its name; its records' channel is
	// the file's name.
	fs::copy_file(inst.root() + "/System32/config/OldEvent.Evt", inst.top() + "/copy.evtx");
	r = evtcat("", {inst.top() + "/copy.evtx"});
	EXPECT_EQ(r.out, "2001-09-09T01:46:40Z copy 10 7 Warning Legacy HOST: alpha beta\n");
}

TEST(Evtcat, TheListOfLogs)
{
	auto inst = installation("list");
	RunResult r = evtcat(inst.root(), {"-l"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	auto l = lines(r.out);
	std::vector<std::string> names;
	for (auto &x : l) names.push_back(x.substr(0, x.find('\t')));
	EXPECT_EQ(names, (std::vector<std::string>{"Old", "System", "Windows PowerShell",
	                                           "Microsoft-Windows-Sysmon/Operational", "Moved/Operational",
	                                           "Stray"}));
	ASSERT_GE(l.size(), 2u);
	EXPECT_EQ(l[1].substr(l[1].find('\t')),
	          "\tevtx\t%SystemRoot%\\System32\\winevt\\Logs\\System.evtx\t69632\t3\t"
	          "2020-03-01T10:00:01.1234567Z\t2020-03-02T11:00:00.0000000Z");
	EXPECT_EQ(l[0].substr(l[0].find('\t')).substr(0, 46), "\tEvt\t%SystemRoot%\\System32\\config\\OldEvent.Evt");
}

TEST(Evtcat, Filters)
{
	auto inst = installation("filters");
	const struct {
		std::vector<std::string> args;
		std::vector<int> records;
	} cases[] = {
	    {{}, {7, 8, 9}},
	    {{"-r"}, {9, 8, 7}},
	    {{"--since", "2020-03-01T10:00:02"}, {8, 9}},
	    {{"--until", "2020-03-01T19:00:01.5+09:00"}, {7}},
	    {{"--since", "2020-03-02"}, {9}},
	    {{"--id", "2,12"}, {8, 9}},
	    {{"--provider", "svc"}, {7, 8}},
	    {{"--level", "error"}, {8}},
	    {{"--level", "warning,information"}, {7, 9}},
	    {{"-n", "2"}, {8, 9}},
	    {{"-n", "2", "-r"}, {9, 8}},
	    {{"-n", "0"}, {}},
	    {{"--provider", "Svc", "--since", "2020-03-01T10:00:02", "--level", "error", "--id", "2"}, {8}},
	    {{"--provider", "Svc", "-n", "1"}, {8}},
	    {{"--id", "9999"}, {}},
	};
	for (auto &c : cases) {
		std::vector<std::string> args = c.args;
		args.insert(args.end(), {"--no-messages", "-o", "csv", "System"});
		RunResult r = evtcat(inst.root(), args);
		EXPECT_EQ(r.status, 0) << r.err;
		std::vector<int> got;
		auto l = lines(r.out);
		for (size_t i = 1; i < l.size(); i++) {
			std::string rest = l[i].substr(l[i].find(',') + 1);
			rest = rest.substr(rest.find(',') + 1);
			got.push_back(std::stoi(rest));
		}
		std::string shown;
		for (auto &a : c.args) shown += a + " ";
		EXPECT_EQ(got, c.records) << shown;
	}
}

TEST(Evtcat, JsonLinesAndXml)
{
	auto inst = installation("json");
	RunResult r = evtcat(inst.root(), {"-o", "jsonl", "System", "Microsoft-Windows-Sysmon/Operational"});
	EXPECT_EQ(r.status, 0) << r.err;
	auto l = lines(r.out);
	ASSERT_EQ(l.size(), 4u);
	EXPECT_NE(l[0].find("\"EventID\":{\"#attributes\":{\"Qualifiers\":16384},\"#text\":1}"), std::string::npos);
	EXPECT_NE(l[0].find("\"EventData\":{\"param1\":\"C:\\\\x\",\"param2\":\"%%1833\"}"), std::string::npos) << l[0];
	EXPECT_EQ(l[0].substr(l[0].size() - 58), "},\"Log\":\"System\",\"Message\":\"Access to C:\\\\x was Granted.\"}");
	EXPECT_NE(l[1].find(",\"Message\":\"First line for Spooler.\\nSecond line.\\nThird.\"}"), std::string::npos) << l[1];
	EXPECT_EQ(l[2].find("\"Message\""), std::string::npos);
	EXPECT_NE(l[3].find("\"CommandLine\":\"cmd /c \\\"echo\\\"\"}},\"Log\":\"Microsoft-Windows-Sysmon/Operational\"}"),
	          std::string::npos) << l[3];
	// Every line is JSON: python reads each.
	std::string file = inst.top() + "/out.jsonl";
	write_file(file, r.out);
	RunResult py = run_program("/usr/bin/env", {"python3", "-c",
	    "import json,sys\nfor l in open(sys.argv[1], encoding='utf-8'): json.loads(l)\nprint('ok')", file});
	EXPECT_EQ(py.out, "ok\n") << py.err;

	r = evtcat(inst.root(), {"-o", "xml", "Old"});
	EXPECT_EQ(r.out,
	          "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider Name='Legacy'/>"
	          "<EventID Qualifiers='16384'>7</EventID><Level>3</Level><Task>0</Task><Keywords>0x80000000000000</Keywords>"
	          "<TimeCreated SystemTime='2001-09-09T01:46:40.000000000Z'/><EventRecordID>10</EventRecordID>"
	          "<Channel>Old</Channel><Computer>HOST</Computer><Security/></System><EventData><Data>alpha</Data>"
	          "<Data>beta</Data></EventData></Event>\n");
}

TEST(Evtcat, CsvIsRfc4180)
{
	auto inst = installation("csv");
	RunResult r = evtcat(inst.root(), {"-o", "csv", "System"});
	const std::string file = ",System,%SystemRoot%\\System32\\winevt\\Logs\\System.evtx,";
	EXPECT_EQ(r.out,
	          "Time,Log,RecordID,EventID,Level,Provider,Computer,UserID,Message,Channel,File,Data\r\n"
	          "2020-03-01T10:00:01.1234567Z,System,7,1,Information,Svc,PC,,Access to C:\\x was Granted." + file +
	          "\"{\"\"param1\"\":\"\"C:\\\\x\"\",\"\"param2\"\":\"\"%%1833\"\"}\"\r\n"
	          "2020-03-01T10:00:02.0000000Z,System,8,2,Error,Svc,PC,S-1-5-18,\"First line for Spooler.\n"
	          "Second line.\nThird.\"" + file + "\"{\"\"Data\"\":{\"\"#text\"\":\"\"Spooler\"\"}}\"\r\n"
	          "2020-03-02T11:00:00.0000000Z,System,9,12,Warning,Microsoft-Windows-Kernel-General,PC,,one 0x1f" + file +
	          "\"{\"\"A\"\":\"\"one\"\",\"\"B\"\":\"\"0x1f\"\"}\"\r\n");
	// The same columns without messages, where the workers write the rows.
	RunResult plain = evtcat(inst.root(), {"-o", "csv", "--no-messages", "System"});
	auto got = lines(plain.out), with = lines(r.out);
	ASSERT_EQ(got.size(), 4u);
	EXPECT_EQ(got[0], with[0]);
	EXPECT_EQ(got[1], "2020-03-01T10:00:01.1234567Z,System,7,1,Information,Svc,PC,,C:\\x %%1833" + file +
	                      "\"{\"\"param1\"\":\"\"C:\\\\x\"\",\"\"param2\"\":\"\"%%1833\"\"}\"\r");
	EXPECT_EQ(got[3], with[5]);
}

// Each error says what failed in one line, and the run goes on.
TEST(Evtcat, ErrorsAndStatus)
{
	auto inst = installation("errors");
	const std::string root = inst.root();
	auto bare = Installation::temp("errors-bare");
	const struct {
		std::string root;
		std::vector<std::string> args;
		int status;
		std::string err;
	} cases[] = {
	    {"", {"System"}, 1,
	     "evtcat: cannot look for the log System: SystemRoot is not set: set it to the Windows folder of an "
	     "installation, or to that folder inside a disk image\n"},
	    {inst.top() + "/nowhere/WINDOWS", {"System"}, 1,
	     "evtcat: cannot look for the log System: SystemRoot " + inst.top() + "/nowhere/WINDOWS: " + inst.top() +
	         "/nowhere does not exist\n"},
	    {root, {"Nothing"}, 1,
	     "evtcat: no log named Nothing: no key SYSTEM\\CurrentControlSet\\Services\\EventLog\\Nothing, no key "
	     "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT\\Channels\\Nothing, and no file "
	     "%SystemRoot%\\System32\\winevt\\Logs\\Nothing.evtx\n"},
	    {bare.root(), {"Nothing"}, 1,
	     "evtcat: no log named Nothing: no SYSTEM hive (System32\\config\\SYSTEM), no key "
	     "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT\\Channels\\Nothing, and no file "
	     "%SystemRoot%\\System32\\winevt\\Logs\\Nothing.evtx\n"},
	    {root, {"Never/Written"}, 1,
	     "evtcat: cannot open %SystemRoot%\\System32\\winevt\\Logs\\Never%4Written.evtx: no such file in the "
	     "installation\n"},
	    {root, {inst.top() + "/missing/x.evtx"}, 1,
	     "evtcat: cannot open " + inst.top() + "/missing/x.evtx: " + inst.top() + "/missing does not exist\n"},
	    {root, {inst.root() + "/System32/events.dll"}, 1,
	     "evtcat: " + inst.root() + "/System32/events.dll: neither an .evtx nor an .Evt log (its first bytes "
	     "are no log's signature)\n"},
	    {root, {"Nothing", "Stray"}, 1, "evtcat: no log named Nothing: no key SYSTEM\\CurrentControlSet\\Services\\EventLog\\Nothing, no key SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT\\Channels\\Nothing, and no file %SystemRoot%\\System32\\winevt\\Logs\\Nothing.evtx\n"},
	    {root, {"-o"}, 2, "evtcat: option -o needs a form: text, jsonl, xml or csv\nTry 'evtcat --help'.\n"},
	    {root, {"Stray"}, 0, ""},
	};
	for (auto &c : cases) {
		RunResult r = evtcat(c.root, c.args);
		EXPECT_EQ(r.status, c.status) << c.args[0];
		EXPECT_EQ(r.err, c.err);
	}
	// The run went on past the first log.
	RunResult r = evtcat(root, {"Nothing", "Stray"});
	EXPECT_EQ(lines(r.out).size(), 1u);
}

// On a terminal the texts of the installation cannot drive it: controls
// are escaped in every field, as recwalk escapes them; elsewhere every
// byte goes out as it is.
TEST(Evtcat, TextsCannotDriveATerminal)
{
	auto inst = installation("terminal");
	inst.evtx_text("System32/winevt/Logs/Stray.evtx",
	               "1|written=2021-01-01 00:00:00|provider=Bad\\x1b]0;owned\\x07|id=3|computer=PC\\x1b[2J|"
	               "Data=string:red \\x1b[31m|Data=string:c1 \\xc2\\x9b\n");
	RunOptions opts;
	opts.env["SystemRoot"] = inst.root();
	opts.terminal = true;
	RunResult shown = run_program(EVTCAT_EXE, {"Stray"}, opts);
	EXPECT_EQ(shown.status, 0) << shown.err;
	EXPECT_EQ(shown.out, "2021-01-01T00:00:00.0000000Z Stray 1 3 Information Bad\\x1b]0;owned\\x07 "
	                     "PC\\x1b[2J: red \\x1b[31m c1 \\xc2\\x9b\n");
	RunResult piped = evtcat(inst.root(), {"Stray"});
	EXPECT_EQ(piped.out, "2021-01-01T00:00:00.0000000Z Stray 1 3 Information Bad\x1b]0;owned\x07 "
	                     "PC\x1b[2J: red \x1b[31m c1 \xc2\x9b\n");
}

// Logs built to attack the reader: every form's output stays within
// what the manual names (16 times the log's size, and 1 MiB), those of
// the first recipes within a few times their size, every JSON and XML
// line parses, and what cannot be read is said.
TEST(Evtcat, HostileLogsCostTheirSize)
{
	const std::string dir = make_temp_dir("evtcat-hostile");
	const std::vector<std::string> first = {"fan-out",     "fragment-headers", "repeated-text", "forged-first",
	                                        "forged-last", "lost-newest",      "lost-oldest",   "empty-fragment"};
	for (const std::string &name : fixture::hostile_evtx_names()) {
		std::vector<uint8_t> bytes = fixture::hostile_evtx(name);
		const std::string path = dir + "/" + name + ".evtx";
		write_file(path, std::vector<unsigned char>(bytes.begin(), bytes.end()));
		const bool early = std::find(first.begin(), first.end(), name) != first.end();
		for (const char *form : {"text", "jsonl", "xml", "csv"}) {
			RunResult r = evtcat("", {"-o", form, path});
			EXPECT_LE(r.out.size(), 16 * bytes.size() + (1 << 20)) << name << " " << form;
			if (early) {
				EXPECT_LE(r.out.size(), 8 * bytes.size()) << name << " " << form;
			}
			EXPECT_TRUE(r.status == 0 || r.status == 1) << name << " " << form << ": " << r.err;
			if (r.status == 1) {
				EXPECT_NE(r.err.find("Event Log is damaged"), std::string::npos) << name;
			}
			if (std::string(form) == "jsonl" || std::string(form) == "xml") {
				const std::string parsed = parse_lines(form, r.out, dir);
				EXPECT_EQ(parsed, "ok " + std::to_string(lines(r.out).size())) << name << " " << form;
			}
		}
	}
}

// A record that names its provider twice is the first's in every form
// and filter; a NUL inside its strings hides nothing.
TEST(Evtcat, OneProviderAndEveryCharacterInEveryForm)
{
	auto inst = installation("twice");
	inst.evtx_text("System32/winevt/Logs/Stray.evtx",
	               "1|written=2021-01-01 00:00:00|provider=Good|provider-again=Evil|id=3|computer=PC"
	               "|Data=string:a\\x00b|Data=string:c\\x03d\n");
	RunResult text = evtcat(inst.root(), {"Stray"});
	EXPECT_EQ(text.out, "2021-01-01T00:00:00.0000000Z Stray 1 3 Information Good PC: a\xef\xbf\xbd" "b c\x03" "d\n");
	RunResult csv = evtcat(inst.root(), {"-o", "csv", "Stray"});
	EXPECT_NE(csv.out.find(",Good,PC,,"), std::string::npos) << csv.out;
	RunResult json = evtcat(inst.root(), {"-o", "jsonl", "Stray"});
	EXPECT_NE(json.out.find("\"Provider\":{\"#attributes\":{\"Name\":\"Good\"}}"), std::string::npos) << json.out;
	EXPECT_NE(json.out.find("\"Data\":{\"#text\":[\"a\\u0000b\",\"c\\u0003d\"]}"), std::string::npos) << json.out;
	RunResult xml = evtcat(inst.root(), {"-o", "xml", "Stray"});
	EXPECT_NE(xml.out.find("<Provider Name='Good'/>"), std::string::npos) << xml.out;
	EXPECT_NE(xml.out.find("<Data>a\xef\xbf\xbd" "b</Data><Data>c\xef\xbf\xbd" "d</Data>"), std::string::npos) << xml.out;
	for (const char *form : {"text", "jsonl", "xml", "csv"}) {
		EXPECT_EQ(lines(evtcat(inst.root(), {"-o", form, "--provider", "Evil", "Stray"}).out).size(),
		          std::string(form) == "csv" ? 1u : 0u) << form;
		EXPECT_EQ(lines(evtcat(inst.root(), {"-o", form, "--provider", "Good", "Stray"}).out).size(),
		          std::string(form) == "csv" ? 2u : 1u) << form;
	}
}

TEST(Evtcat, DamageIsReportedPerLog)
{
	auto inst = installation("damage");
	inst.evtx_text("System32/winevt/Logs/System.evtx", std::string("@cut 8\n") + system_records +
	               "12|written=2020-03-03 00:00:00|provider=P|id=1\n");
	RunResult r = evtcat(inst.root(), {"--no-messages", "System", "Stray"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "Error:  cannot read record 8 of System Event Log.\n"
	                 "Error:  cannot read records 10 to 11 of System Event Log.\n"
	                 "Error:  System Event Log is damaged; records may be missing.\n");
	EXPECT_EQ(lines(r.out).size(), 4u);
}

// The runs of lost numbers that a program's error lines name, lowest
// first: "8" for one record, "9-11" for a run.
std::vector<std::string> runs_named(const std::string &err)
{
	static const std::regex one("cannot read record ([0-9]+) of"), run("cannot read records ([0-9]+) to ([0-9]+) of");
	std::vector<std::pair<uint64_t, std::string>> found;
	for (const std::string &l : lines(err)) {
		std::smatch m;
		if (std::regex_search(l, m, one)) found.emplace_back(std::stoull(m[1]), m[1]);
		else if (std::regex_search(l, m, run)) found.emplace_back(std::stoull(m[1]), std::string(m[1]) + "-" + std::string(m[2]));
	}
	std::sort(found.begin(), found.end());
	std::vector<std::string> out;
	for (auto &f : found) out.push_back(f.second);
	return out;
}

// Both programs name the records a log has lost by one rule, the layer's:
// every number of the span that no record carries, a lost record at
// either end by the number its header gives, and nothing for a forged
// number's gap or for older copies outside the span.
TEST(Evtcat, LostRecordsAreNamedAsRecwalkNamesThem)
{
	const std::string seven_to_nine = "7|written=2020-03-01 10:00:07|Data=string:a\n"
	                                  "8|written=2020-03-01 10:00:08|Data=string:b\n"
	                                  "9|written=2020-03-01 10:00:09|Data=string:c\n";
	std::string wrapped;
	for (int n = 1000; n < 1010; n++) wrapped += std::to_string(n) + "|written=2020-03-01 10:00:00|Data=string:x\n";
	const struct {
		const char *name;
		bool evt;
		std::string list;
		std::vector<std::string> runs;
	} cases[] = {
	    {"a record cut between", false, "@cut 8\n" + seven_to_nine, {"8"}},
	    {"the newest record unfinished", false, "@unfinished 9\n" + seven_to_nine, {"9"}},
	    {"the oldest record cut", false, "@cut 7\n" + seven_to_nine, {"7"}},
	    {"numbers missing", false, seven_to_nine + "12|written=2020-03-01 10:00:12|Data=string:d\n", {"10-11"}},
	    {"old copies past an unfinished newest record", false,
	     "@unfinished 9\n" + seven_to_nine + "@slack\n788|written=2019-01-01 00:00:00|Data=string:old\n", {"9"}},
	    {"a copy that fills a hole", false,
	     seven_to_nine + "@slack\n11|written=2020-03-01 10:00:11|Data=string:e\n@chunk\n"
	                     "12|written=2020-03-01 10:00:12|Data=string:f\n",
	     {"10"}},
	    {"a forged number whose low bits wrap", false, "4294967301|written=2020-03-01 10:00:00|Data=string:f\n" + wrapped,
	     {}},
	    {"an .Evt log's numbers missing", true,
	     "10|2001-09-09 01:46:40|4|1|S|a\n11|2001-09-09 01:46:41|4|1|S|b\n14|2001-09-09 01:46:44|4|1|S|c\n",
	     {"12-13"}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto inst = Installation::temp("lost");
		std::string file = inst.root() + (c.evt ? "/System32/config/SysEvent.Evt" : "/System32/winevt/Logs/System.evtx");
		if (c.evt) inst.log_text("SysEvent.Evt", c.list);
		else inst.evtx_text("System32/winevt/Logs/System.evtx", c.list);
		RunOptions opts;
		opts.env["SystemRoot"] = inst.root();
		opts.env["TZ"] = "UTC";
		RunResult walked = run_program(RECWALK_EXE, {"System"}, opts);
		RunResult shown = evtcat("", {"--no-messages", file});
		EXPECT_EQ(runs_named(walked.err), c.runs) << walked.err;
		EXPECT_EQ(runs_named(shown.err), c.runs) << shown.err;
		EXPECT_EQ(walked.status, 255);
		EXPECT_EQ(shown.status, 1);
		EXPECT_NE(shown.err.find("Event Log is damaged; records may be missing."), std::string::npos);
		// The same records shown by both.
		EXPECT_EQ(lines(walked.out).size(), lines(shown.out).size());
	}
}

// --recover: the older records that reused chunks hold, outside the log's
// span, in number order among the others and marked in every form.
TEST(Evtcat, RecoveredRecordsAreMarked)
{
	const std::string dir = make_temp_dir("evtcat-recover");
	const std::string path = dir + "/Old.evtx";
	auto bytes = fixture::write_evtx(fixture::parse_evtx_list("5|written=2020-03-01 10:00:05|provider=P|id=1|Data=string:a\n"
	                                                          "6|written=2020-03-01 10:00:06|provider=P|id=1|Data=string:b\n"
	                                                          "@slack\n"
	                                                          "2|written=2019-01-01 00:00:00|provider=P|id=2|Data=string:old\n"
	                                                          "@chunk\n"
	                                                          "7|written=2020-03-01 10:00:07|provider=P|id=1|Data=string:c\n"),
	                                 {});
	write_file(path, std::vector<unsigned char>(bytes.begin(), bytes.end()));
	RunResult plain = evtcat("", {"--no-messages", path});
	EXPECT_EQ(plain.status, 0);
	EXPECT_EQ(plain.err, "");
	EXPECT_EQ(lines(plain.out).size(), 3u);
	RunResult r = evtcat("", {"--no-messages", "--recover", path});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, "2019-01-01T00:00:00.0000000Z Old 2 recovered 2 Information P HOST: old\n"
	                 "2020-03-01T10:00:05.0000000Z Old 5 - 1 Information P HOST: a\n"
	                 "2020-03-01T10:00:06.0000000Z Old 6 - 1 Information P HOST: b\n"
	                 "2020-03-01T10:00:07.0000000Z Old 7 - 1 Information P HOST: c\n");
	r = evtcat("", {"--no-messages", "--recover", "-r", "-o", "csv", path});
	auto rows = lines(r.out);
	ASSERT_EQ(rows.size(), 5u);
	EXPECT_EQ(rows[0], "Time,Log,RecordID,Recovered,EventID,Level,Provider,Computer,UserID,Message,Channel,File,Data\r");
	EXPECT_EQ(rows[4], "2019-01-01T00:00:00.0000000Z," + path + ",2,true,2,Information,P,HOST,,old,Old," + path +
	                       ",\"{\"\"Data\"\":{\"\"#text\"\":\"\"old\"\"}}\"\r");
	EXPECT_NE(rows[1].find(",7,false,1,"), std::string::npos);
	EXPECT_NE(rows[4].find(",2,true,2,"), std::string::npos);
	r = evtcat("", {"--no-messages", "--recover", "-o", "jsonl", path});
	auto objs = lines(r.out);
	ASSERT_EQ(objs.size(), 4u);
	EXPECT_NE(objs[0].find("\"EventRecordID\":2"), std::string::npos);
	EXPECT_EQ(objs[0].substr(objs[0].size() - 18), ",\"Recovered\":true}");
	for (size_t i = 1; i < 4; i++) EXPECT_EQ(objs[i].find("Recovered"), std::string::npos) << objs[i];
	r = evtcat("", {"--no-messages", "--recover", "-o", "xml", path});
	auto docs = lines(r.out);
	ASSERT_EQ(docs.size(), 4u);
	EXPECT_EQ(docs[0].substr(0, 23), "<!--recovered--><Event ");
	EXPECT_EQ(docs[1].substr(0, 7), "<Event ");
	// Chosen as any record is, and counted among the last N.
	r = evtcat("", {"--no-messages", "--recover", "-n", "1", "--id", "2", path});
	EXPECT_EQ(lines(r.out).size(), 1u);
	EXPECT_NE(r.out.find(" 2 recovered 2 "), std::string::npos);
}

} // namespace

namespace {

// A parameter text may be long and may name itself: what the codes put
// into one record's text stays within a multiple of the record's strings
// (growth_base, growth_factor), so 2,000 records of "%%2" cannot write
// gigabytes.  A code whose text would pass that stays as it stands, and
// every code after it; the codes before it are replaced.
TEST(Evtcat, ParameterTextsCannotMultiplyTheOutput)
{
	auto inst = installation("amplified");
	inst.hive(std::string(system_hive) + "[ControlSet001\\Services\\EventLog\\System\\Amp]\n"
	                                     "\"ParameterMessageFile\"=\"amp.dll\"\n");
	fixture::TableBytes t(2);
	std::string self;
	while (self.size() < 16000) self += "%%2 ";
	t.block(0, 2, 2, t.entry(self, true));
	t.block(1, 1833, 1833, t.entry("Granted", true));
	std::vector<uint8_t> module = fixture::message_module({{0x409, t.bytes}});
	inst.put("System32/amp.dll", std::vector<unsigned char>(module.begin(), module.end()));
	std::string records;
	for (int n = 1; n <= 4; n++)
		records += std::to_string(n) + "|written=2020-03-01 10:00:00|provider=Amp|id=1|computer=PC|Data=string:%%2\n";
	records += "5|written=2020-03-01 10:00:00|provider=Amp|id=1|computer=PC|Data=string:%%1833 %%2 %%1833\n";
	inst.evtx_text("System32/winevt/Logs/System.evtx", records);
	RunResult r = evtcat(inst.root(), {"System"});
	EXPECT_EQ(r.status, 0) << r.err;
	auto l = lines(r.out);
	ASSERT_EQ(l.size(), 5u);
	EXPECT_EQ(l[0], "2020-03-01T10:00:00.0000000Z System 1 1 Information Amp PC: %%2");
	EXPECT_EQ(l[4], "2020-03-01T10:00:00.0000000Z System 5 1 Information Amp PC: Granted %%2 %%1833");
}

// The Security log's messages since Vista write some inserts "%6!S!",
// which the platform reads as UTF-16 strings, and a message may give an
// insert any printf letter: each is the record's string, whole.
TEST(Evtcat, InsertsAreTheRecordsStringsWhateverTheirLetter)
{
	auto inst = installation("letters");
	inst.hive(std::string(system_hive) + R"([ControlSet001\Services\EventLog\Security]
"File"=expand:"%SystemRoot%\\System32\\winevt\\Logs\\Security.evtx"
[ControlSet001\Services\EventLog\Security\Microsoft-Windows-Security-Auditing]
"EventMessageFile"="audit.dll"
)");
	inst.copy("System32/audit.dll", TEST_MODULES_DIR "/audit.dll");
	std::string data;
	for (const char *s : {"S-1-5-18", "SYSTEM", "NT", "0x3e7", "0x1", "C:\\\\Windows\\\\System32\\\\conhost.exe",
	                      "%%1936", "0x0", "\\\\??\\\\C:\\\\Windows\\\\system32\\\\conhost.exe 0xffffffff -ForceV1",
	                      "S-1-0-0", "-", "-", "0x0", "C:\\\\Windows\\\\System32\\\\csrss.exe"})
		data += std::string("|Data=string:") + s;
	inst.evtx_text("System32/winevt/Logs/Security.evtx",
	               "1|written=2020-03-01 10:00:00|provider=Microsoft-Windows-Security-Auditing|id=4688|computer=PC" +
	                   data + "\n2|written=2020-03-01 10:00:00|provider=Microsoft-Windows-Security-Auditing|"
	                          "id=4689|computer=PC|Data=string:one|Data=string:two|Data=string:three|"
	                          "Data=string:four|Data=string:five|Data=string:six|Data=string:seven|"
	                          "Data=string:eight|Data=string:nine|Data=string:ten\n");
	RunResult r = evtcat(inst.root(), {"Security"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out,
	          "2020-03-01T10:00:00.0000000Z Security 1 4688 Information Microsoft-Windows-Security-Auditing PC: "
	          "A new process has been created.\n\t\n\tCreator Subject:\n\t\tAccount Name:\t\tSYSTEM\n\t\n\t"
	          "Process Information:\n\t\tNew Process Name:\tC:\\Windows\\System32\\conhost.exe\n\t"
	          "\tToken Elevation Type:\t%%1936\n\t\tCreator Process Name:\tC:\\Windows\\System32\\csrss.exe\n\t"
	          "\tProcess Command Line:\t\\??\\C:\\Windows\\system32\\conhost.exe 0xffffffff -ForceV1\n"
	          "2020-03-01T10:00:00.0000000Z Security 2 4689 Information Microsoft-Windows-Security-Auditing PC: "
	          "[one][two][three][ four][five ][si][seven][eight][nine][ten]\n");
}

// A message is formatted whole up to the most the platform's formatter
// gives, 32,766 characters, as recwalk prints it; past that the strings
// stand for it.
TEST(Evtcat, MessagesAreWholeUpToTheFormattersLimit)
{
	auto inst = installation("long");
	inst.hive(std::string(system_hive) + "[ControlSet001\\Services\\EventLog\\System\\Long]\n"
	                                     "\"EventMessageFile\"=\"long.dll\"\n");
	inst.copy("System32/long.dll", TEST_MODULES_DIR "/long.dll");
	// 20,000 characters and the rest of the text come to 23,082; 29,800 to
	// 32,882, more than the formatter gives.
	const std::string a(20000, 'a'), b(29800, 'b');
	inst.evtx_text("System32/winevt/Logs/System.evtx",
	               "1|written=2020-03-01 10:00:00|provider=Long|id=1|qualifiers=16384|computer=PC|Data=string:" + a +
	                   "|Data=string:B\n@chunk\n"
	                   "2|written=2020-03-01 10:00:00|provider=Long|id=1|qualifiers=16384|computer=PC|Data=string:" +
	                   b + "|Data=string:B\n");
	RunResult r = evtcat(inst.root(), {"-o", "jsonl", "System"});
	EXPECT_EQ(r.status, 0) << r.err;
	auto l = lines(r.out);
	ASSERT_EQ(l.size(), 2u);
	EXPECT_NE(l[0].find("\"Message\":\"An account was logged on: " + a + ".\\nLine 01:"), std::string::npos);
	EXPECT_NE(l[0].find("\\nLogged off: B.\"}"), std::string::npos);
	EXPECT_EQ(l[1].find("\"Message\""), std::string::npos);
}

} // namespace

namespace {

// A time that no calendar has and an empty provider are usage errors,
// not filters that choose something else.
TEST(Evtcat, ImpossibleTimesAndAnEmptyProviderAreRefused)
{
	auto inst = installation("impossible");
	const std::vector<std::string> cases[] = {
	    {"--since", "2020-02-30"}, {"--until", "2019-02-29"}, {"--since", "2020-04-31T00:00"},
	    {"--since", "2020-03-01T00:00+99:99"}, {"--since", "2020-03-01T00:00-24:00"},
	    {"--until", "2020-03-01T00:00+05:"}, {"--provider", ""},
	};
	for (auto &c : cases) {
		std::vector<std::string> args = c;
		args.push_back("System");
		RunResult r = evtcat(inst.root(), args);
		EXPECT_EQ(r.status, 2) << c[0] << " " << c[1];
		EXPECT_EQ(r.out, "");
		EXPECT_NE(r.err.find("Try 'evtcat --help'."), std::string::npos) << r.err;
	}
	// The last day of February in a leap year is a day.
	RunResult r = evtcat(inst.root(), {"--since", "2020-02-29T23:00:02-11:00", "--no-messages", "-o", "csv", "System"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(lines(r.out).size(), 3u) << r.out;
}

} // namespace

namespace {

const char csv_header_line[] = "Time,Log,RecordID,EventID,Level,Provider,Computer,UserID,Message,Channel,File,Data\r\n";

// evtcat with the given options beside the usual ones.
RunResult evtcat_with(const std::string &root, const std::vector<std::string> &args, RunOptions opts)
{
	opts.env["SystemRoot"] = root;
	opts.env["TZ"] = "Asia/Tokyo";
	return run_program(EVTCAT_EXE, args, opts);
}

// A record's line of the text form that a name would forge: what an
// attacker puts after a line feed in a provider's or a computer's name.
const char forged[] = "2021-01-01T00:00:00.0000000Z Security 9 4624 AuditSuccess "
                      "Microsoft-Windows-Security-Auditing PC: An account was successfully logged on.";

// A line feed or a carriage return in a provider's, a computer's or a
// log's name cannot begin a line of its own, which would pass for a
// record: the names stay on their record's line, escaped, in a file as
// on a terminal, where what would hide or reorder text is escaped too.
TEST(Evtcat, NamesCannotForgeLines)
{
	auto inst = installation("forged");
	inst.evtx_text("System32/winevt/Logs/Stray.evtx",
	               std::string("1|written=2021-01-01 00:00:00|provider=Svc\\n") + forged +
	                   "|id=3|computer=PC|Data=string:one\n"
	                   "2|written=2021-01-01 00:00:01|provider=Svc|id=3|computer=PC\\r\\n" + forged +
	                   "|Data=string:two\n"
	                   "3|written=2021-01-01 00:00:02|provider=invoice\\xe2\\x80\\xaefdp.exe|id=3|"
	                   "computer=zero\\xe2\\x80\\x8bwidth\\x1b]0;owned\\x07|Data=string:three\n");
	const std::string loose = inst.top() + "/evil\n" + forged + ".evtx";
	fs::copy_file(inst.root() + "/System32/winevt/Logs/Stray.evtx", loose);
	const std::string escaped_forged = std::string("\\x0a") + forged;
	RunResult r = evtcat(inst.root(), {"--no-messages", "Stray", loose});
	EXPECT_EQ(r.status, 0) << r.err;
	// The loose file's records name no channel: its name stands for it,
	// its line breaks escaped as a name's, its blanks as the log's.
	std::string shown_loose = "evil";
	for (char c : escaped_forged) shown_loose += c == ' ' ? std::string("\\x20") : std::string(1, c);
	std::string expect;
	for (const std::string &log : {std::string("Stray"), shown_loose})
		expect += "2021-01-01T00:00:00.0000000Z " + log + " 1 3 Information Svc" + escaped_forged + " PC: one\n"
		          "2021-01-01T00:00:01.0000000Z " + log + " 2 3 Information Svc PC\\x0d" + escaped_forged +
		          ": two\n"
		          "2021-01-01T00:00:02.0000000Z " + log + " 3 3 Information invoice\u202efdp.exe "
		          "zero\u200bwidth\x1b]0;owned\x07: three\n";
	EXPECT_EQ(r.out, expect);

	RunOptions tty;
	tty.terminal = true;
	r = evtcat_with(inst.root(), {"--no-messages", "Stray"}, tty);
	EXPECT_EQ(r.status, 0) << r.err;
	auto l = lines(r.out);
	ASSERT_EQ(l.size(), 3u) << r.out;
	EXPECT_EQ(l[1], "2021-01-01T00:00:01.0000000Z Stray 2 3 Information Svc PC\\x0d" + escaped_forged + ": two");
	EXPECT_EQ(l[2], "2021-01-01T00:00:02.0000000Z Stray 3 3 Information invoice\\u202efdp.exe "
	                "zero\\u200bwidth\\x1b]0;owned\\x07: three");
}

// -l keeps one log a line and each field in its column, whatever a name
// holds; on a terminal nothing in a name drives it.
TEST(Evtcat, TheListKeepsOneLogALine)
{
	auto inst = installation("list-forged");
	const std::string evil = "Evil\nForged\tx\x1b]0;owned\x07";
	inst.evtx_text("System32/winevt/Logs/" + evil + ".evtx",
	               "1|written=2021-01-01 00:00:00|provider=S|id=3|computer=PC\n");
	const std::string rest = "\tevtx\t%SystemRoot%\\System32\\winevt\\Logs\\";
	RunResult r = evtcat(inst.root(), {"-l"});
	EXPECT_EQ(r.status, 0) << r.err;
	auto l = lines(r.out);
	ASSERT_EQ(l.size(), 7u) << r.out;
	EXPECT_EQ(l[5].substr(0, l[5].find("\t69632")), "Evil\\x0aForged\\x09x\x1b]0;owned\x07" + rest +
	                                                      "Evil\\x0aForged\\x09x\x1b]0;owned\x07.evtx");
	RunOptions tty;
	tty.terminal = true;
	r = evtcat_with(inst.root(), {"-l"}, tty);
	l = lines(r.out);
	ASSERT_EQ(l.size(), 7u) << r.out;
	EXPECT_EQ(l[5].substr(0, l[5].find("\t69632")), "Evil\\x0aForged\\x09x\\x1b]0;owned\\x07" + rest +
	                                                      "Evil\\x0aForged\\x09x\\x1b]0;owned\\x07.evtx");
}

// An error line says what it says on one line, whatever the names in it
// hold; where standard error is a terminal nothing in them drives it.
TEST(Evtcat, ErrorLinesStayOneLine)
{
	auto inst = installation("error-lines");
	// File = "%SystemRoot%\Missing<LF><ESC>[2JForged.evtx", in UTF-16LE.
	std::string file = "%SystemRoot%\\Missing\n\x1b[2JForged.evtx", hex;
	for (char c : file) {
		char b[8];
		snprintf(b, sizeof b, "%02x,00,", static_cast<unsigned char>(c));
		hex += b;
	}
	inst.hive(std::string(system_hive) + "[ControlSet001\\Services\\EventLog\\Hostile]\n\"File\"=hex(2):" + hex +
	          "00,00\n");
	inst.evtx_text("System32/winevt/Logs/Stray.evtx", "@cut 2\n1|written=2021-01-01 00:00:00|provider=S|id=3\n"
	                                                   "2|written=2021-01-01 00:00:01|provider=S|id=3\n"
	                                                   "3|written=2021-01-01 00:00:02|provider=S|id=3\n");
	const std::string loose = inst.top() + "/cut\nlog.evtx";
	fs::copy_file(inst.root() + "/System32/winevt/Logs/Stray.evtx", loose);
	const std::vector<std::string> args = {"--no-messages", "Hostile", "no\nthing", loose};
	const std::string piped =
	    "evtcat: cannot open %SystemRoot%\\Missing\\x0a\x1b[2JForged.evtx: no such file in the installation\n"
	    "evtcat: no log named no\\x0athing: no key SYSTEM\\CurrentControlSet\\Services\\EventLog\\no\\x0athing, "
	    "no key SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT\\Channels\\no\\x0athing, and no file "
	    "%SystemRoot%\\System32\\winevt\\Logs\\no\\x0athing.evtx\n"
	    "Error:  cannot read record 2 of " + inst.top() + "/cut\\x0alog.evtx Event Log.\n"
	    "Error:  " + inst.top() + "/cut\\x0alog.evtx Event Log is damaged; records may be missing.\n";
	RunResult r = evtcat(inst.root(), args);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, piped);
	RunOptions tty;
	tty.error_terminal = true;
	r = evtcat_with(inst.root(), args, tty);
	EXPECT_EQ(r.status, 1);
	auto l = lines(r.err);
	ASSERT_EQ(l.size(), 4u) << r.err;
	EXPECT_EQ(l[0], "evtcat: cannot open %SystemRoot%\\Missing\\x0a\\x1b[2JForged.evtx: no such file in the "
	                "installation");
}

// A name from the host that is not UTF-8 (a loose file's, a file's in
// the logs' folder) comes out as the JSON writes it, U+FFFD for each
// byte of no character, in every form: the output stays UTF-8.
TEST(Evtcat, NamesThatAreNotUtf8AreShownAlikeInEveryForm)
{
	auto inst = installation("not-utf8");
	inst.evtx_text("System32/winevt/Logs/Latin\xe9.evtx",
	               "1|written=2021-01-01 00:00:00|provider=S|id=3|computer=PC\n");
	const std::string loose = inst.top() + "/caf\xe9.evtx", shown = inst.top() + "/caf\ufffd.evtx";
	fs::copy_file(inst.root() + "/System32/winevt/Logs/Stray.evtx", loose);
	const struct {
		const char *form;
		std::string shown;
	} cases[] = {{"text", " caf\ufffd 1 3 "},
	             {"csv", "," + shown + ",1,3,"},
	             {"csv", ",caf\ufffd," + shown + ",{}\r\n"},
	             {"jsonl", "\"Log\":\"" + shown}};
	for (auto &c : cases) {
		RunResult r = evtcat(inst.root(), {"-o", c.form, "--no-messages", loose});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_NE(r.out.find(c.shown), std::string::npos) << c.form << ": " << r.out;
		EXPECT_EQ(r.out.find('\xe9'), std::string::npos) << c.form;
	}
	RunResult r = evtcat(inst.root(), {"-l"});
	EXPECT_NE(r.out.find("\nLatin\ufffd\tevtx\t%SystemRoot%\\System32\\winevt\\Logs\\Latin\ufffd.evtx\t"),
	          std::string::npos) << r.out;
	EXPECT_EQ(r.out.find('\xe9'), std::string::npos);
}

// A write that fails is a failure, whatever was written: the help, the
// list, the records, and after an error.
TEST(Evtcat, AWriteThatFailsIsAFailure)
{
	if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
	auto inst = installation("full");
	const std::vector<std::string> cases[] = {
	    {"--help"}, {"-l"}, {"System"}, {"-o", "jsonl", "System"}, {"-o", "csv", "Nothing", "Stray"},
	};
	for (auto &args : cases) {
		RunOptions opts;
		opts.stdout_path = "/dev/full";
		RunResult r = evtcat_with(inst.root(), args, opts);
		EXPECT_EQ(r.status, 1) << args[0];
		EXPECT_NE(r.err.find("evtcat: cannot write output: No space left on device\n"), std::string::npos)
		    << args[0] << ": " << r.err;
	}
}

bool sanitized()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
	return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
	return true;
#else
	return false;
#endif
#else
	return false;
#endif
}

// A sparse 4 GiB log of one chunk costs memory for what is read, not
// for its size: under a 1 GB address space it is read, in -l too.
TEST(Evtcat, ASparseLogIsReadInFlatMemory)
{
	if (sanitized()) GTEST_SKIP() << "the sanitizer needs the address space";
	auto inst = installation("memory");
	const std::string big = inst.root() + "/System32/winevt/Logs/Big.evtx";
	fs::copy_file(inst.root() + "/System32/winevt/Logs/Stray.evtx", big);
	fs::resize_file(big, uint64_t(1) << 32);
	RunOptions opts;
	opts.address_space_limit = 1000000000;
	RunResult r = evtcat_with(inst.root(), {"--no-messages", big, "Stray"}, opts);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "2021-01-01T00:00:00.0000000Z Big 1 3 Information S PC:\n"
	                 "2021-01-01T00:00:00.0000000Z Stray 1 3 Information S PC:\n");
	r = evtcat_with(inst.root(), {"-l"}, opts);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("Big\tevtx\t%SystemRoot%\\System32\\winevt\\Logs\\Big.evtx\t4294967296\t1\t"),
	          std::string::npos)
	    << r.out;
}

// A log that the memory does not suffice for (here one whose room, of
// its own odd size, cannot be had) is one error line naming it, and the
// run goes on with the next, in -l too.
TEST(Evtcat, ALogTheMemoryDoesNotSufficeForIsOneError)
{
	if (sanitized()) GTEST_SKIP() << "the sanitizer owns malloc";
	auto inst = installation("memory");
	const std::string big = inst.root() + "/System32/winevt/Logs/Big.evtx";
	fs::copy_file(inst.root() + "/System32/winevt/Logs/Stray.evtx", big);
	const uint64_t odd = fs::file_size(big) + 12345;
	fs::resize_file(big, odd);
	RunOptions opts;
	opts.env["LD_PRELOAD"] = FAILMALLOC_SO;
	opts.env["FAIL_MALLOC_SIZE"] = std::to_string(odd);
	RunResult r = evtcat_with(inst.root(), {"--no-messages", big, "Stray"}, opts);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "evtcat: " + big + ": not enough memory to read the log\n");
	EXPECT_EQ(r.out, "2021-01-01T00:00:00.0000000Z Stray 1 3 Information S PC:\n");
	r = evtcat_with(inst.root(), {"-l"}, opts);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "evtcat: Big: %SystemRoot%\\System32\\winevt\\Logs\\Big.evtx: not enough memory to read the log\n");
	EXPECT_EQ(lines(r.out).size(), 6u) << r.out;
}

// A CSV cell that a spreadsheet would take for a formula (CWE-1236) gets
// a ' before it, inside its quotes where it has them, and so does one
// that begins with a ' of its own; --csv-raw keeps every cell as it is.
TEST(Evtcat, CsvCellsThatASpreadsheetWouldEvaluate)
{
	auto inst = installation("formulas");
	inst.evtx_text("System32/winevt/Logs/Stray.evtx",
	               "1|written=2021-01-01 00:00:00|provider==HYPERLINK(\"http://x\")|id=3|computer=+1+1|"
	               "Data=string:-2+3\n"
	               "2|written=2021-01-01 00:00:00|provider=@SUM(A1)|id=3|computer=\\tTab|Data=string:\\rcr\n"
	               "3|written=2021-01-01 00:00:00|provider=a=b|id=3|computer='quoted|Data=string:a -1\n");
	RunResult r = evtcat(inst.root(), {"-o", "csv", "--no-messages", "Stray"});
	EXPECT_EQ(r.status, 0) << r.err;
	const std::string file = ",Stray,%SystemRoot%\\System32\\winevt\\Logs\\Stray.evtx,";
	auto data = [](const std::string &json_text) { return "\"{\"\"Data\"\":{\"\"#text\"\":\"\"" + json_text + "\"\"}}\"\r\n"; };
	EXPECT_EQ(r.out, std::string(csv_header_line) +
	                     "2021-01-01T00:00:00.0000000Z,Stray,1,3,Information,\"'=HYPERLINK(\"\"http://x\"\")\",'+1+1,"
	                     ",'-2+3" + file + data("-2+3") +
	                     "2021-01-01T00:00:00.0000000Z,Stray,2,3,Information,'@SUM(A1),'\tTab,,\"'\rcr\"" + file +
	                     data("\\rcr") +
	                     "2021-01-01T00:00:00.0000000Z,Stray,3,3,Information,a=b,''quoted,,a -1" + file + data("a -1"));
	r = evtcat(inst.root(), {"-o", "csv", "--csv-raw", "--no-messages", "Stray"});
	EXPECT_EQ(r.out, std::string(csv_header_line) +
	                     "2021-01-01T00:00:00.0000000Z,Stray,1,3,Information,\"=HYPERLINK(\"\"http://x\"\")\",+1+1,"
	                     ",-2+3" + file + data("-2+3") +
	                     "2021-01-01T00:00:00.0000000Z,Stray,2,3,Information,@SUM(A1),\tTab,,\"\rcr\"" + file +
	                     data("\\rcr") +
	                     "2021-01-01T00:00:00.0000000Z,Stray,3,3,Information,a=b,'quoted,,a -1" + file + data("a -1"));
	// The new columns keep the rule: a channel that a spreadsheet would
	// evaluate gets its ' too.
	const std::string dir = make_temp_dir("evtcat-formula-names");
	const std::string path = dir + "/=cmd.evtx";
	auto bytes = fixture::write_evtx(fixture::parse_evtx_list("1|written=2021-01-01 00:00:00|provider=P|id=3|"
	                                                          "channel=@evil|Data=string:x\n"),
	                                 {});
	write_file(path, std::vector<unsigned char>(bytes.begin(), bytes.end()));
	r = evtcat("", {"-o", "csv", "--no-messages", path});
	EXPECT_EQ(lines(r.out).at(1), "2021-01-01T00:00:00.0000000Z," + path + ",1,3,Information,P,HOST,,x,'@evil," + path +
	                                  ",\"{\"\"Data\"\":{\"\"#text\"\":\"\"x\"\"}}\"\r");
}

} // namespace
