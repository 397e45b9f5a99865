// evtcat's messages of modern events end to end: the publisher of each
// record by its Provider Guid, its manifest's text for its own version,
// names of its level, task, opcode, keywords and channel in every form,
// the RenderingInfo of JSON Lines and of -o xml --rendered, a forwarded
// event's own rendering, values by name where no text is found, and
// loose logs read with another installation's modules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
	return run_program(EVTCAT_EXE, args, opts);
}

std::vector<std::string> lines(const std::string &s)
{
	std::vector<std::string> out;
	std::istringstream in(s);
	for (std::string l; std::getline(in, l);) out.push_back(l);
	return out;
}

const char audit_guid[] = "{54849625-5478-4994-A5BA-3E3B0328C30D}";

// Security-Auditing as Windows 10 has it: version 0 and 1 texts by the
// compiler's ids, version 2's its own, 4625 with no text, a task of
// blanks; its %%n codes through the publisher's ParameterFileName.
const char *const audit_source = R"(
manifest 5
provider {54849625-5478-4994-A5BA-3E3B0328C30D} name Microsoft-Windows-Security-Auditing message 0x90000001
channel 10 Security message 0x90000002
level 0 win:LogAlways message 0x50000000
task 12544 Logon message 0x70003100
task 12546 AccountLockout message 0x70003102
opcode 0 win:Info message 0x30000000
keyword 0x0020000000000000 win:AuditSuccess message 0x10000035
keyword 0x0010000000000000 win:AuditFailure message 0x10000036
template T0 eventdata SubjectUserSid:sid TargetUserName:string LogonType:uint32
template T1 eventdata SubjectUserSid:sid TargetUserName:string LogonType:uint32 ImpersonationLevel:string
template T2 eventdata SubjectUserSid:sid TargetUserName:string LogonType:uint32 ImpersonationLevel:string ElevatedToken:string
template F eventdata TargetUserName:string Status:hex32 WorkstationName:string ProcessName:string Note:string
event 4624 0 channel 10 level 0 task 12544 keywords 0x8020000000000000 template T0
event 4624 1 channel 10 level 0 task 12544 keywords 0x8020000000000000 template T1
event 4624 2 message 0x1210 channel 10 level 0 task 12544 keywords 0x8020000000000000 template T2
event 4625 0 message 0xFFFFFFFF channel 10 level 0 task 12546 template F
messages 0x409
0x90000001 Microsoft Windows security auditing.
0x90000002 Security
0x50000000 Information
0x70003100 Logon
0x70003102 Account Lockout
0x30000000 Info
0x10000035 Audit Success
0x10000036 Audit Failure
0xB0001210 v0: %1 logged on as %2 (type %3).
0xB0011210 v1: %1 logged on as %2 (type %3),\nimpersonation %4.
0x1210 v2: %1 logged on as %2 (type %3), impersonation %4, elevated %5.
)";

// A provider no registry names, found by scanning the modules: a
// template whose first value is an array, a level of its own.
const char *const tool_source = R"(
manifest 3
provider {0DEB1B2B-0000-4000-8000-000000000001} message 0x91000001
channel 16 Tool/Operational message 0x91000002
level 16 Forensic message 0x51000010
task 1 Process_Create message 0x71000001
template P eventdata Hashes:string Image:string CommandLine:string
event 1 5 channel 16 level 16 task 1 template P
template Q eventdata User:string Reason:string
event 2 0 message 0xFFFFFFFF channel 16 level 4 template Q
template R eventdata First:string Middle:string Last:string
event 3 0 channel 16 level 4 template R
messages 0x409
0x91000001 Example Tool
0x91000002 Tool/Operational
0x51000010 Forensic Detail
0x71000001 Process Create (rule: ProcessCreate)
0xB0050001 Process created:%nHashes: %1%nImage: %2%nCommandLine: %3
0xB0000003 %1/%2/%3
)";

const char *const system_hive = R"([Select]
"Current"=dword:1
[ControlSet001\Services\EventLog\Security\Microsoft-Windows-Security-Auditing]
"ProviderGuid"="{54849625-5478-4994-a5ba-3e3b0328c30d}"
[ControlSet001\Control\MUI\UILanguages\en-US]
"LCID"=dword:0x409
)";

std::vector<unsigned char> bytes_of(const std::vector<uint8_t> &v) { return {v.begin(), v.end()}; }

void put_module(const Installation &inst, const std::string &path, const std::string &source)
{
	inst.put(path, bytes_of(fixture::write_module(source).module));
}

const std::string security_fields = std::string("|provider=Microsoft-Windows-Security-Auditing|guid=") + audit_guid +
                                    "|channel=Security|level=0|keywords=0x8020000000000000|computer=DC";

// Version 0, 1 and 2 of 4624, and a 4625 whose event has no text.
const std::string security_records =
    "1|written=2020-03-01 10:00:00|version=0|id=4624|task=12544" + security_fields +
    "|Data.SubjectUserSid=sid:S-1-5-18|Data.TargetUserName=string:bob|Data.LogonType=uint32:3\n"
    "2|written=2020-03-01 10:00:01|version=1|id=4624|task=12544" + security_fields +
    "|Data.SubjectUserSid=sid:S-1-5-18|Data.TargetUserName=string:bob|Data.LogonType=uint32:3"
    "|Data.ImpersonationLevel=string:%%1833\n"
    "3|written=2020-03-01 10:00:02|version=2|id=4624|task=12544" + security_fields +
    "|Data.SubjectUserSid=sid:S-1-5-18|Data.TargetUserName=string:bob|Data.LogonType=uint32:10"
    "|Data.ImpersonationLevel=string:%%1833|Data.ElevatedToken=string:%%1842\n"
    "4|written=2020-03-01 10:00:03|version=0|id=4625|task=12546|provider=Microsoft-Windows-Security-Auditing|guid=" +
    audit_guid + "|channel=Security|level=0|keywords=0x8010000000000000|computer=DC"
                 "|Data.TargetUserName=string:eve|Data.Status=hex32:0xc000006d|Data.WorkstationName=string:WS 7"
                 "|Data.ProcessName=string:a=b \"c\"\n";

const std::string tool_records =
    "1|written=2021-05-05 05:05:05|provider=Example-Tool|guid={0DEB1B2B-0000-4000-8000-000000000001}|version=5"
    "|channel=Tool/Operational|id=1|level=16|task=1|keywords=0|computer=WS"
    "|Data.Hashes=string[]:MD5=1,SHA256=2|Data.Image=string:C:\\\\cmd.exe|Data.CommandLine=string:cmd /c x\n"
    // No text, and values the record does not name: the manifest names them.
    "2|written=2021-05-05 05:05:06|provider=Example-Tool|guid={0DEB1B2B-0000-4000-8000-000000000001}|version=0"
    "|channel=Tool/Operational|id=2|level=4|keywords=0|computer=WS|Data=string:ann|Data=string:not here\n";

Installation installation(const std::string &tag)
{
	Installation inst = Installation::temp(tag);
	put_module(inst, "System32/adtschema.dll", audit_source);
	put_module(inst, "System32/msobjs.dll", "messages 0x409\n1833 Impersonation\n1842 Yes\n");
	put_module(inst, "System32/tool.exe", tool_source);
	inst.hive(system_hive);
	std::string pub = std::string("[Microsoft\\Windows\\CurrentVersion\\WINEVT\\Publishers\\") + audit_guid + "]\n";
	for (const char *v : {"ResourceFileName", "MessageFileName"})
		pub += std::string("\"") + v + "\"=expand:\"%SystemRoot%\\\\System32\\\\adtschema.dll\"\n";
	pub += "\"ParameterFileName\"=expand:\"%SystemRoot%\\\\System32\\\\msobjs.dll\"\n";
	inst.software_hive(pub);
	inst.evtx_text("System32/winevt/Logs/Security.evtx", security_records);
	inst.evtx_text("System32/winevt/Logs/Tool%4Operational.evtx", tool_records);
	// An optional value of none: its element left out, its insert empty.
	inst.evtx_text("System32/winevt/Logs/Tool%4Debug.evtx",
	               "1|written=2021-05-05 05:05:07|provider=Example-Tool|guid={0DEB1B2B-0000-4000-8000-000000000001}"
	               "|version=0|channel=Tool/Debug|id=3|level=4|keywords=0|computer=WS|Data.First=string:a"
	               "|Data.Middle=null:|Data.Last=string:c\n");
	// A forwarded event: its source's rendering, for a provider this
	// installation has no modules of.
	inst.evtx_text("System32/winevt/Logs/ForwardedEvents.evtx",
	               "1|written=2021-06-01 00:00:00|form=document|provider=Far-Away|guid={11111111-2222-3333-4444-555555555555}"
	               "|version=0|channel=Far/Operational|id=9|computer=FAR|Data.Who=string:ann"
	               "|Rendering.Culture=fr-FR|Rendering.Message=Ann est venue.|Rendering.Level=Information"
	               "|Rendering.Task=Arrivée|Rendering.Channel=Far/Operational|Rendering.Provider=Far Away"
	               "|Rendering.Keyword=Audit Success\n");
	return inst;
}

const char v0[] = "v0: S-1-5-18 logged on as bob (type 3).";
const char v1[] = "v1: S-1-5-18 logged on as bob (type 3),\nimpersonation Impersonation.";
const char v2[] = "v2: S-1-5-18 logged on as bob (type 10), impersonation Impersonation, elevated Yes.";

// Each version its own text, every insert in place; the task's name a
// column of the text form and of CSV; the values by name where the event
// has no text, quoted where they hold blanks, '=' or quotes.
TEST(EvtcatRendering, TheTextFormsWithTheManifestsTexts)
{
	Installation inst = installation("rendering-text");
	RunResult r = evtcat(inst.root(), {"Security"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	const std::string head = " 4624 AuditSuccess Logon Microsoft-Windows-Security-Auditing DC: ";
	EXPECT_EQ(r.out, "2020-03-01T10:00:00.0000000Z Security 1" + head + v0 +
	                     "\n"
	                     "2020-03-01T10:00:01.0000000Z Security 2" + head +
	                     "v1: S-1-5-18 logged on as bob (type 3),\n\timpersonation Impersonation.\n"
	                     "2020-03-01T10:00:02.0000000Z Security 3" + head + v2 +
	                     "\n"
	                     "2020-03-01T10:00:03.0000000Z Security 4 4625 AuditFailure Account_Lockout "
	                     "Microsoft-Windows-Security-Auditing DC: TargetUserName=eve  Status=0xc000006d  "
	                     "WorkstationName=\"WS 7\"  ProcessName=\"a=b \"\"c\"\"\"\n");
	// The same values stand alone without messages, named by the record.
	r = evtcat(inst.root(), {"--no-messages", "--id", "4625", "Security"});
	EXPECT_EQ(r.out, "2020-03-01T10:00:03.0000000Z Security 4 4625 AuditFailure - Microsoft-Windows-Security-Auditing "
	                 "DC: TargetUserName=eve  Status=0xc000006d  WorkstationName=\"WS 7\"  "
	                 "ProcessName=\"a=b \"\"c\"\"\"\n");
	r = evtcat(inst.root(), {"-o", "csv", "-n", "2", "Security"});
	auto l = lines(r.out);
	ASSERT_EQ(l.size(), 3u) << r.out;
	EXPECT_EQ(l[0], "Time,Log,RecordID,EventID,Level,Provider,Computer,UserID,Message,Channel,File,Data,Task\r");
	const std::string file = ",Security,%SystemRoot%\\System32\\winevt\\Logs\\Security.evtx,";
	EXPECT_EQ(l[1], std::string("2020-03-01T10:00:02.0000000Z,Security,3,4624,AuditSuccess,"
	                            "Microsoft-Windows-Security-Auditing,DC,,\"") + v2 + "\"" + file +
	                    "\"{\"\"SubjectUserSid\"\":\"\"S-1-5-18\"\",\"\"TargetUserName\"\":\"\"bob\"\",\"\"LogonType\"\":10,"
	                    "\"\"ImpersonationLevel\"\":\"\"%%1833\"\",\"\"ElevatedToken\"\":\"\"%%1842\"\"}\",Logon\r");
	// CSV's message cell keeps the bare strings, as before.
	EXPECT_EQ(l[2], "2020-03-01T10:00:03.0000000Z,Security,4,4625,AuditFailure,"
	                "Microsoft-Windows-Security-Auditing,DC,,\"eve 0xc000006d WS 7 a=b \"\"c\"\"\"" + file +
	                "\"{\"\"TargetUserName\"\":\"\"eve\"\",\"\"Status\"\":\"\"0xc000006d\"\",\"\"WorkstationName\"\":\"\"WS 7\"\","
	                "\"\"ProcessName\"\":\"\"a=b \\\"\"c\\\"\"\"\"}\",Account Lockout\r");
}

// A provider the registry does not name, its manifest found in the
// modules: its level's own name, a task of blanks and parentheses, and
// an array value that keeps the values after it in their places.
TEST(EvtcatRendering, ScannedManifestsLevelsOfTheirOwnAndArrays)
{
	Installation inst = installation("rendering-scan");
	RunResult r = evtcat(inst.root(), {"Tool/Operational"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "2021-05-05T05:05:05.0000000Z Tool/Operational 1 1 Forensic_Detail "
	                 "Process_Create_(rule:_ProcessCreate) Example-Tool WS: Process created:\n"
	                 "\tHashes: MD5=1, SHA256=2\n"
	                 "\tImage: C:\\cmd.exe\n"
	                 "\tCommandLine: cmd /c x\n"
	                 "2021-05-05T05:05:06.0000000Z Tool/Operational 2 2 Information - Example-Tool WS: "
	                 "User=ann  Reason=\"not here\"\n");
	r = evtcat(inst.root(), {"-o", "xml", "--rendered", "Tool/Debug"});
	EXPECT_NE(r.out.find("<Data Name='First'>a</Data><Data Name='Last'>c</Data></EventData><RenderingInfo "
	                     "Culture='en-US'><Message>a//c</Message>"),
	          std::string::npos)
	    << r.out;
	r = evtcat(inst.root(), {"-o", "jsonl", "Tool/Operational"});
	EXPECT_NE(r.out.find(",\"RenderingInfo\":{\"Culture\":\"en-US\",\"Message\":\"Process created:\\nHashes: MD5=1, "
	                     "SHA256=2\\nImage: C:\\\\cmd.exe\\nCommandLine: cmd /c x\",\"Level\":\"Forensic Detail\","
	                     "\"Task\":\"Process Create (rule: ProcessCreate)\",\"Opcode\":\"Info\","
	                     "\"Channel\":\"Tool/Operational\",\"Provider\":\"Example Tool\"}}\n"),
	          std::string::npos)
	    << r.out;
}

// JSON Lines: RenderingInfo beside Message, every name the manifest and
// the platform give, keywords as a list; XML with --rendered: the same
// as the last child of Event; a forwarded event keeps its own.
TEST(EvtcatRendering, RenderingInfoInJsonAndXml)
{
	Installation inst = installation("rendering-docs");
	RunResult r = evtcat(inst.root(), {"-o", "jsonl", "Security", "ForwardedEvents"});
	EXPECT_EQ(r.status, 0) << r.err;
	auto l = lines(r.out);
	ASSERT_EQ(l.size(), 5u) << r.out;
	EXPECT_NE(l[0].find(std::string("},\"Log\":\"Security\",\"Message\":\"") + v0 +
	                    "\",\"RenderingInfo\":{\"Culture\":\"en-US\",\"Message\":\"" + v0 +
	                    "\",\"Level\":\"Information\",\"Task\":\"Logon\",\"Opcode\":\"Info\",\"Channel\":\"Security\","
	                    "\"Provider\":\"Microsoft Windows security auditing.\",\"Keywords\":[\"Audit Success\"]}}"),
	          std::string::npos)
	    << l[0];
	// No text: no Message, the names all the same.
	EXPECT_EQ(l[3].find("\"Message\""), std::string::npos) << l[3];
	EXPECT_NE(l[3].find("\"RenderingInfo\":{\"Culture\":\"en-US\",\"Level\":\"Information\",\"Task\":\"Account Lockout\","
	                    "\"Opcode\":\"Info\",\"Channel\":\"Security\",\"Provider\":\"Microsoft Windows security auditing.\","
	                    "\"Keywords\":[\"Audit Failure\"]}}"),
	          std::string::npos)
	    << l[3];
	EXPECT_NE(l[4].find(",\"Message\":\"Ann est venue.\",\"RenderingInfo\":{\"Culture\":\"fr-FR\",\"Message\":\"Ann est "
	                    "venue.\",\"Level\":\"Information\",\"Task\":\"Arrivée\",\"Channel\":\"Far/Operational\","
	                    "\"Provider\":\"Far Away\",\"Keywords\":[\"Audit Success\"]}}"),
	          std::string::npos)
	    << l[4];

	r = evtcat(inst.root(), {"-o", "xml", "--rendered", "Security", "ForwardedEvents"});
	EXPECT_EQ(r.status, 0) << r.err;
	l = lines(r.out);
	ASSERT_EQ(l.size(), 5u) << r.out;
	EXPECT_NE(l[1].find("</EventData><RenderingInfo Culture='en-US'><Message>v1: S-1-5-18 logged on as bob (type 3),"
	                    "&#xA;impersonation Impersonation.</Message><Level>Information</Level><Task>Logon</Task>"
	                    "<Opcode>Info</Opcode><Channel>Security</Channel><Provider>Microsoft Windows security "
	                    "auditing.</Provider><Keywords><Keyword>Audit Success</Keyword></Keywords></RenderingInfo>"
	                    "</Event>"),
	          std::string::npos)
	    << l[1];
	EXPECT_NE(l[3].find("</EventData><RenderingInfo Culture='en-US'><Level>"), std::string::npos) << l[3];
	// The forwarded event's own, once.
	EXPECT_NE(l[4].find("<RenderingInfo Culture='fr-FR'><Message>Ann est venue.</Message>"), std::string::npos) << l[4];
	EXPECT_EQ(l[4].find("<RenderingInfo"), l[4].rfind("<RenderingInfo")) << l[4];
	// Every line a well-formed document.
	const std::string file = inst.top() + "/rendered.xml";
	write_file(file, r.out);
	RunResult py = run_program("/usr/bin/env", {"python3", "-c",
	                                            "import sys, xml.etree.ElementTree as ET\n"
	                                            "for l in open(sys.argv[1], encoding='utf-8'): ET.fromstring(l)\n"
	                                            "print('ok')",
	                                            file});
	EXPECT_EQ(py.out, "ok\n") << py.err;
	// Without --rendered the XML view is the record's alone.
	r = evtcat(inst.root(), {"-o", "xml", "Security"});
	EXPECT_EQ(r.out.find("RenderingInfo"), std::string::npos);
	// The text form of the forwarded event is its own text and names,
	// under its own channel.
	r = evtcat(inst.root(), {"ForwardedEvents"});
	EXPECT_EQ(r.out, "2021-06-01T00:00:00.0000000Z Far/Operational 1 9 Information Arrivée Far-Away FAR: Ann est venue.\n");
}

// Loose logs of another machine with its installation's modules: the
// registry's publishers and the scanned manifests alike; a folder that
// is no installation is a usage error that says why.
TEST(EvtcatRendering, LooseLogsWithAnotherInstallationsModules)
{
	Installation inst = installation("rendering-from");
	const std::string loose = inst.top() + "/Security.evtx", tool = inst.top() + "/tool.evtx";
	fs::copy_file(inst.root() + "/System32/winevt/Logs/Security.evtx", loose);
	fs::copy_file(inst.root() + "/System32/winevt/Logs/Tool%4Operational.evtx", tool);
	RunResult bare = evtcat("", {"-n", "1", loose});
	EXPECT_EQ(bare.status, 0) << bare.err;
	EXPECT_NE(bare.out.find("DC: TargetUserName=eve  Status=0xc000006d"), std::string::npos) << bare.out;
	// The last four of the run: two of each log.
	RunResult r = evtcat("", {"--messages-from", inst.root(), "-n", "4", loose, tool});
	EXPECT_EQ(r.status, 0) << r.err;
	auto l = lines(r.out);
	ASSERT_EQ(l.size(), 7u) << r.out;
	EXPECT_EQ(l[0], std::string("2020-03-01T10:00:02.0000000Z Security 3 4624 AuditSuccess Logon "
	                            "Microsoft-Windows-Security-Auditing DC: ") + v2);
	EXPECT_EQ(l[2], "2021-05-05T05:05:05.0000000Z Tool/Operational 1 1 Forensic_Detail Process_Create_(rule:_ProcessCreate) "
	                "Example-Tool WS: Process created:");
	// Named as SystemRoot is, and refused as it is.
	r = evtcat("", {"--messages-from", inst.top() + "/nowhere/Windows", loose});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_NE(r.err.find("evtcat: --messages-from " + inst.top() + "/nowhere/Windows: SystemRoot " + inst.top() +
	                     "/nowhere/Windows: " + inst.top() + "/nowhere does not exist"),
	          std::string::npos)
	    << r.err;
	r = evtcat("", {"--messages-from", inst.root(), "--no-messages", loose});
	EXPECT_EQ(r.status, 2);
	r = evtcat("", {"--rendered", loose});
	EXPECT_EQ(r.status, 2);
	EXPECT_NE(r.err.find("--rendered is for -o xml"), std::string::npos) << r.err;
}

// plaso's test module, found by scanning another installation's
// System32 for a loose log's provider.
TEST(EvtcatRendering, PlasosTestModule)
{
	const std::string sample = std::string(SAMPLES_DIR) + "/wrc-test-wevt_template.dll";
	if (!std::ifstream(sample)) GTEST_SKIP() << "no " << sample;
	Installation inst = Installation::temp("rendering-plaso");
	inst.hive("[Select]\n\"Current\"=dword:1\n");
	inst.copy("System32/wrc.dll", sample);
	const std::string loose = inst.top() + "/test.evtx";
	std::vector<uint8_t> file = fixture::write_evtx(
	    fixture::parse_evtx_list("1|written=2020-03-01 10:00:00|provider=Test|guid={67883BBC-D592-4D02-8E29-66907FCB07D6}"
	                             "|version=1|channel=Application|id=1|computer=PC|Data.name=string:x|Data.value=uint32:7\n"),
	    {});
	write_file(loose, std::string(file.begin(), file.end()));
	RunResult r = evtcat("", {"--messages-from", inst.root(), loose});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "2020-03-01T10:00:00.0000000Z Application 1 1 Information - Test PC: A test value\n");
}

} // namespace
