// The message stage's publishers: a record's message and names from the
// manifests of an installation our writers make, as the pipeline will
// ask for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "evtx_writer.h"
#include "fields.h"
#include "formats/common/text.h"
#include "formats/evtx/evtx.h"
#include "formats/evtx/tree.h"
#include "host.h"
#include "installation.h"
#include "internal.h"
#include "manifest_writer.h"
#include "message_step.h"
#include "publishers.h"

namespace {

using evtcat::Publishers;
using evtcat::RecordKey;
using evtcat::Rendering;

const char *const audit_source = R"(
manifest 5
provider {54849625-5478-4994-A5BA-3E3B0328C30D} name Microsoft-Windows-Security-Auditing message 0x90000001
channel 10 Security message 0x90000002
level 4 win:Informational message 0x50000004
task 12544 Logon message 0x70003100
opcode 0 win:Info message 0x30000000
keyword 0x0020000000000000 win:AuditSuccess
template T0 eventdata SubjectUserSid:sid TargetUserName:string LogonType:uint32
template T1 eventdata SubjectUserSid:sid TargetUserName:string LogonType:uint32 ImpersonationLevel:string
template T2 eventdata SubjectUserSid:sid TargetUserName:string LogonType:uint32 ImpersonationLevel:string ElevatedToken:string
event 4624 0 channel 10 level 4 keywords 0x8020000000000000 template T0
event 4624 1 channel 10 level 4 keywords 0x8020000000000000 template T1
event 4624 2 message 0x1210 channel 10 level 4 template T2
event 4625 0 message 0xFFFFFFFF template T0
messages 0x409
0x90000001 Microsoft Windows security auditing.
0x90000002 Security
0x50000004 Information
0x70003100 Logon
0x30000000 Info
0xB0001210 v0: %1 logged on as %2 (type %3).
0xB0011210 v1: %1 logged on as %2 (type %3),\nimpersonation %4.
0x1210 v2: %1 logged on as %2 (type %3), impersonation %4, elevated %5.
)";

// Windows 11's way: the module a stub, its manifest in SystemResources,
// its texts in its language file; a second provider beside the first.
const char *const kernel_source = R"(
manifest 5
provider {A68CA8B7-004F-D7B6-A698-07E2DE0F1F5D} name Microsoft-Windows-Kernel-General message 0x91000001
channel 8 System message 0x91000002
task 1 SystemStart
opcode 15 Create message 0x3000000F
opcode 15/102 CreateCommand message 0x30660000
keyword 0x80 BootPerformance
template Start eventdata MajorVersion:uint32 MinorVersion:uint32 StartTime:filetime
event 12 0 message 0x0100000C channel 8 level 4 task 1 keywords 0x8000000000000080 template Start
provider {22FB2CD6-0E7B-422B-A0C7-2FAD1FD0E716} name Microsoft-Windows-Kernel-Process message 0x92000001
event 1 0 message 0xB2000001
)";

const char *const kernel_texts = R"(
mui
language en-US 0x409
0x91000001 Microsoft-Windows-Kernel-General
0x91000002 System
0x3000000F On create calls
0x30660000 On command create calls
0x0100000C The operating system started at system time %3 (%1.%2).
0x92000001 Microsoft-Windows-Kernel-Process
0xB2000001 Process %1 frozen.
)";

const char *const system_hive = R"([Select]
"Current"=dword:1
[ControlSet001\Services\EventLog\Application\Classic]
"EventMessageFile"=expand:"%SystemRoot%\\System32\\classic.dll"
"CategoryMessageFile"=expand:"%SystemRoot%\\System32\\classic.dll"
[ControlSet001\Services\EventLog\Security\Microsoft-Windows-Security-Auditing]
"ProviderGuid"="{54849625-5478-4994-a5ba-3e3b0328c30d}"
[ControlSet001\Control\Nls\Language]
"InstallLanguage"="0407"
[ControlSet001\Control\MUI\UILanguages\en-US]
"LCID"=dword:0x409
[ControlSet001\Control\MUI\UILanguages\de-DE]
"LCID"=dword:0x407
)";

std::string publisher(const std::string &guid, const std::string &resource, const std::string &messages,
                      const std::string &parameters = "")
{
	std::string s = "[Microsoft\\Windows\\CurrentVersion\\WINEVT\\Publishers\\" + guid + "]\n";
	auto value = [&](const char *name, const std::string &file) {
		if (!file.empty()) s += std::string("\"") + name + "\"=expand:\"%SystemRoot%\\\\System32\\\\" + file + "\"\n";
	};
	value("ResourceFileName", resource);
	value("MessageFileName", messages);
	value("ParameterFileName", parameters);
	return s;
}

std::vector<unsigned char> bytes_of(const std::vector<uint8_t> &v) { return {v.begin(), v.end()}; }

void put_module(const Installation &inst, const std::string &path, const std::string &source)
{
	fixture::ModuleFiles f = fixture::write_module(source);
	inst.put(path, bytes_of(f.module));
	const size_t cut = path.find_last_of('/');
	for (auto &l : f.languages)
		inst.put(path.substr(0, cut) + "/" + l.first + "/" + path.substr(cut + 1) + ".mui", bytes_of(l.second));
}

Installation installation()
{
	Installation inst = Installation::temp("publishers");
	put_module(inst, "System32/audit.dll", audit_source);
	put_module(inst, "System32/params.dll", "messages 0x409\n1833 Impersonation\n1842 Yes\n");
	put_module(inst, "System32/kgen.dll", kernel_texts);
	put_module(inst, "SystemResources/kgen.dll.mun", kernel_source);
	put_module(inst, "System32/classic.dll", "messages 0x409\n0x40000064 Classic %1 happened.\n3 Disk\n");
	// Registered nowhere: found by the scan.
	put_module(inst, "System32/scanned.dll",
	           "manifest 5\nprovider {00000000-0000-0000-0000-0000000000F1} name Scanned-Provider\n"
	           "level 2 win:Error message 0x50000002\nevent 7 1\nmessages 0x409\n0xB0010007 Scanned %1.\n"
	           "0x50000002 Error\n");
	inst.hive(system_hive);
	inst.software_hive(publisher("{54849625-5478-4994-A5BA-3E3B0328C30D}", "audit.dll", "audit.dll", "params.dll") +
	                   publisher("{a68ca8b7-004f-d7b6-a698-07e2de0f1f5d}", "kgen.dll", "kgen.dll") +
	                   publisher("{22FB2CD6-0E7B-422B-A0C7-2FAD1FD0E716}", "kgen.dll", "kgen.dll"));
	setenv("SystemRoot", inst.root().c_str(), 1);
	platform::forget_everything();
	return inst;
}

RecordKey security(uint8_t version, uint16_t id = 4624)
{
	RecordKey r;
	r.log = "Security";
	r.provider = r.source = "Microsoft-Windows-Security-Auditing";
	r.guid = "{54849625-5478-4994-A5BA-3E3B0328C30D}";
	r.channel = "Security";
	r.id = id;
	r.version = version;
	r.level = 0;
	r.task = 12544;
	r.keywords = 0x8020000000000000ull;
	return r;
}

std::vector<std::string> names(const std::vector<std::string> *v) { return v ? *v : std::vector<std::string>{"(none)"}; }

// Security 4624 in each version: its own version's text, every insert in
// place, the %%n codes replaced; the legacy id where no event matches;
// no text where the event has none.  (Texts end with a line end, as
// message compilers end them.)
TEST(Publishers, EachVersionItsOwnText)
{
	Installation inst = installation();
	Publishers pubs;
	const std::vector<std::string> values = {"S-1-5-18", "bob", "3", "%%1833", "%%1842"};
	const struct {
		uint8_t version;
		uint16_t id;
		const char *message; // "" none
		uint32_t message_id;
		bool from_manifest;
		std::vector<std::string> value_names;
	} cases[] = {
	    {0, 4624, "v0: S-1-5-18 logged on as bob (type 3).\n", 0xB0001210, true,
	     {"SubjectUserSid", "TargetUserName", "LogonType"}},
	    {1, 4624, "v1: S-1-5-18 logged on as bob (type 3),\nimpersonation Impersonation.\n", 0xB0011210, true,
	     {"SubjectUserSid", "TargetUserName", "LogonType", "ImpersonationLevel"}},
	    {2, 4624, "v2: S-1-5-18 logged on as bob (type 3), impersonation Impersonation, elevated Yes.\n", 0x1210,
	     true, {"SubjectUserSid", "TargetUserName", "LogonType", "ImpersonationLevel", "ElevatedToken"}},
	    // 0x1210 is 4624: the legacy id finds the newest version's text,
	    // as the legacy calls do.
	    {9, 4624, "v2: S-1-5-18 logged on as bob (type 3), impersonation Impersonation, elevated Yes.\n", 4624,
	     false, {"(none)"}},
	    {0, 4625, "", 0xFFFFFFFF, true, {"SubjectUserSid", "TargetUserName", "LogonType"}},
	};
	for (int round = 0; round < 2; round++) // the second from what was kept
		for (auto &c : cases) {
			SCOPED_TRACE(std::to_string(c.id) + " v" + std::to_string(c.version));
			Rendering out;
			pubs.render(security(c.version, c.id), values, out);
			EXPECT_EQ(out.has_message, *c.message != 0);
			EXPECT_EQ(out.message, c.message);
			EXPECT_EQ(out.message_id, c.message_id);
			EXPECT_EQ(out.from_manifest, c.from_manifest);
			EXPECT_EQ(names(out.value_names), c.value_names);
			EXPECT_EQ(out.level, "Information"); // level 0, as the viewer shows it
			EXPECT_EQ(out.task, "Logon");
			EXPECT_EQ(out.opcode, "Info");
			EXPECT_EQ(out.channel, "Security");
			EXPECT_EQ(out.provider, "Microsoft Windows security auditing.");
			EXPECT_EQ(*out.keywords, std::vector<std::string>{"Audit Success"});
			EXPECT_EQ(out.culture, "de-DE");
		}
	// Inserts past the values stand as the platform leaves them.
	Rendering out;
	pubs.render(security(2), {"S-1-5-18"}, out);
	EXPECT_EQ(out.message, "v2: S-1-5-18 logged on as %2 (type %3), impersonation %4, elevated %5.\n");
	// A record without a Guid finds the publisher through its source's
	// ProviderGuid.
	RecordKey no_guid = security(1);
	no_guid.guid = "";
	pubs.render(no_guid, values, out);
	EXPECT_EQ(out.message, "v1: S-1-5-18 logged on as bob (type 3),\nimpersonation Impersonation.\n");
	// Names only: no message looked for.
	pubs.render(security(1), values, out, Publishers::names);
	EXPECT_FALSE(out.has_message);
	EXPECT_EQ(out.task, "Logon");
}

// The manifest in SystemResources, the texts in the module's language
// file, names the provider gives texts for and those it does not.
TEST(Publishers, ResourceModulesLanguageFilesAndNames)
{
	Installation inst = installation();
	Publishers pubs;
	RecordKey r;
	r.log = r.channel = "System";
	r.provider = r.source = "Microsoft-Windows-Kernel-General";
	r.guid = "{A68CA8B7-004F-D7B6-A698-07E2DE0F1F5D}";
	r.id = 12;
	r.level = 4;
	r.task = 1;
	r.keywords = 0x8000000000000080ull;
	Rendering out;
	pubs.render(r, {"10", "0", "2020-03-01T10:00:00.0000000Z"}, out);
	EXPECT_EQ(out.message, "The operating system started at system time 2020-03-01T10:00:00.0000000Z (10.0).\n");
	EXPECT_EQ(out.provider, "Microsoft-Windows-Kernel-General");
	EXPECT_EQ(out.channel, "System");
	EXPECT_EQ(out.level, "Information"); // no LEVL entry: the standard name
	EXPECT_EQ(out.task, "");             // SystemStart has no text
	EXPECT_EQ(out.opcode, "Info");
	EXPECT_TRUE(out.keywords->empty()); // BootPerformance has no text
	EXPECT_EQ(names(out.value_names), (std::vector<std::string>{"MajorVersion", "MinorVersion", "StartTime"}));
	// Opcodes of a task, and of any task.
	r.opcode = 15;
	pubs.render(r, {}, out, Publishers::names);
	EXPECT_EQ(out.opcode, "On create calls");
	r.task = 102;
	pubs.render(r, {}, out, Publishers::names);
	EXPECT_EQ(out.opcode, "On command create calls");
	// The module's second provider, by its own Guid.
	RecordKey p;
	p.log = p.channel = "Microsoft-Windows-Kernel-Process/Analytic";
	p.provider = p.source = "Microsoft-Windows-Kernel-Process";
	p.guid = "{22FB2CD6-0E7B-422B-A0C7-2FAD1FD0E716}";
	p.id = 1;
	pubs.render(p, {"42"}, out);
	EXPECT_EQ(out.message, "Process 42 frozen.\n");
	EXPECT_EQ(out.provider, "Microsoft-Windows-Kernel-Process");
	EXPECT_EQ(out.channel, "Microsoft-Windows-Kernel-Process/Analytic");
	EXPECT_EQ(pubs.counts().manifests, 1u);
}

// A classic source: its message module by the legacy id, its category
// from CategoryMessageFile, the standard names.
TEST(Publishers, ClassicSourcesAsEver)
{
	Installation inst = installation();
	Publishers pubs;
	RecordKey r;
	r.log = r.channel = "Application";
	r.provider = r.source = "Classic";
	r.id = 100;
	r.qualifiers = 0x4000;
	r.level = 2;
	r.task = 3;
	r.keywords = 0x0080000000000000ull;
	Rendering out;
	pubs.render(r, {"x"}, out);
	EXPECT_EQ(out.message, "Classic x happened.\n");
	EXPECT_EQ(out.message_id, 0x40000064u);
	EXPECT_FALSE(out.from_manifest);
	EXPECT_EQ(out.value_names, nullptr);
	EXPECT_EQ(out.level, "Error");
	EXPECT_EQ(out.task, "Disk");
	EXPECT_EQ(out.opcode, "Info");
	EXPECT_EQ(*out.keywords, std::vector<std::string>{"Classic"});
	EXPECT_EQ(out.channel, "Application");
	EXPECT_EQ(out.provider, "Classic");
	// A source nothing names: no text, the record's own names.
	r.provider = r.source = "Nobody";
	r.guid = "{00000000-0000-0000-0000-00000000DEAD}";
	pubs.render(r, {"x"}, out);
	EXPECT_FALSE(out.has_message);
	EXPECT_EQ(out.provider, "Nobody");
	EXPECT_EQ(out.task, "");
}

// A name a hostile module gives at any length is cut at its bound, on a
// character's boundary.
TEST(Publishers, NamesStaySmall)
{
	Installation inst = Installation::temp("publishers-names");
	std::string wordy;
	for (int i = 0; i < 1000; i++) wordy += "\xC3\xA9t\xC3\xA9 "; // "été " in UTF-8
	put_module(inst, "System32/wordy.dll", "messages 0x409\n0x40000001 Text.\n5 " + wordy + "\n");
	inst.hive(R"([Select]
"Current"=dword:1
[ControlSet001\Services\EventLog\Application\Wordy]
"EventMessageFile"=expand:"%SystemRoot%\\System32\\wordy.dll"
"CategoryMessageFile"=expand:"%SystemRoot%\\System32\\wordy.dll"
)");
	setenv("SystemRoot", inst.root().c_str(), 1);
	platform::forget_everything();
	Publishers pubs;
	RecordKey r;
	r.log = r.channel = "Application";
	r.provider = r.source = "Wordy";
	r.id = 1;
	r.qualifiers = 0x4000;
	r.task = 5;
	Rendering out;
	pubs.render(r, {}, out);
	EXPECT_EQ(out.message, "Text.\n");
	ASSERT_LE(out.task.size(), Publishers::most_name);
	EXPECT_GT(out.task.size(), Publishers::most_name - 4);
	EXPECT_EQ(std::string(out.task), wordy.substr(0, out.task.size()));
	EXPECT_EQ(platform::valid_utf8(std::string(out.task)), out.task);
}

// Where the registry names no publisher, the module whose manifest holds
// the provider, by Guid or by name.
TEST(Publishers, ProvidersTheRegistryDoesNotName)
{
	Installation inst = installation();
	Publishers pubs;
	RecordKey r;
	r.log = r.channel = "Scanned/Operational";
	r.provider = r.source = "Scanned-Provider";
	r.guid = "{00000000-0000-0000-0000-0000000000F1}";
	r.id = 7;
	r.version = 1;
	r.level = 2;
	for (const char *guid : {"{00000000-0000-0000-0000-0000000000F1}", ""}) {
		r.guid = guid;
		Rendering out;
		pubs.render(r, {"well"}, out);
		EXPECT_EQ(out.message, "Scanned well.\n") << guid;
		EXPECT_EQ(out.level, "Error");
	}
	// Another installation's modules from now on.
	Installation other = Installation::temp("publishers-other");
	put_module(other, "System32/scanned.dll",
	           "manifest 3\nprovider {00000000-0000-0000-0000-0000000000F1}\nevent 7 1\nmessages 0x409\n"
	           "0xB0010007 Elsewhere %1.\n");
	std::string why;
	ASSERT_TRUE(evtcat::use_modules_of(other.root(), why)) << why;
	Publishers again;
	Rendering out;
	r.guid = "{00000000-0000-0000-0000-0000000000F1}";
	again.render(r, {"too"}, out);
	EXPECT_EQ(out.message, "Elsewhere too.\n");
	EXPECT_FALSE(evtcat::use_modules_of(other.top() + "/nowhere", why));
	EXPECT_NE(why, "");
	EXPECT_EQ(std::getenv("SystemRoot"), other.root());
}

// A log our writer makes, read as the pipeline reads one: each record's
// version from its System element picks its text.
TEST(Publishers, RecordsOfALogEachByItsVersion)
{
	Installation inst = installation();
	const std::string sec = "|provider=Microsoft-Windows-Security-Auditing|guid={54849625-5478-4994-A5BA-3E3B0328C30D}"
	                        "|channel=Security|id=4624|level=0|task=12544|keywords=0x8020000000000000|computer=DC"
	                        "|Data.SubjectUserSid=sid:S-1-5-18|Data.TargetUserName=string:bob|Data.LogonType=uint32:3";
	std::vector<uint8_t> file = fixture::write_evtx(
	    fixture::parse_evtx_list("1|written=2020-03-01 10:00:00|version=0" + sec + "\n" +
	                             "2|written=2020-03-01 10:00:01|version=1" + sec +
	                             "|Data.ImpersonationLevel=string:%%1833\n"
	                             "3|written=2020-03-01 10:00:02|version=2|opcode=0" + sec +
	                             "|Data.ImpersonationLevel=string:%%1833|Data.ElevatedToken=string:%%1842\n"
	                             "4|written=2020-03-01 10:00:03|provider=Classic|id=100|qualifiers=16384|"
	                             "Data=string:y\n"),
	    {});
	platform::evtx::Log log{platform::Bytes(file)};
	platform::evtx::TreeScratch scratch;
	platform::evtx::Tree tree;
	evtcat::Fields f;
	Publishers pubs;
	std::vector<std::string> messages;
	for (size_t place = 0; place < log.records(); place++) {
		auto r = log.record_bytes(place);
		ASSERT_TRUE(platform::evtx::read_tree(r.chunk, r.offset, r.size, tree, scratch));
		evtcat::read_fields(tree, f);
		const uint32_t sys = tree.child(tree.child(0, "Event"), "System");
		auto text = [&](const char *name) {
			std::string out;
			if (uint32_t e = tree.child(sys, name))
				for (uint32_t c = tree.node(e).first; c; c = tree.node(c).next) tree.append_text(c, out);
			return out;
		};
		const std::string version = text("Version"), channel = text("Channel");
		const std::string log_name = channel.empty() ? "Application" : channel;
		RecordKey k;
		k.log = log_name;
		k.channel = channel;
		k.provider = f.provider;
		k.source = f.source;
		k.guid = f.guid;
		k.id = uint16_t(f.event_id);
		k.qualifiers = uint16_t(f.qualifiers);
		k.version = uint8_t(std::atoi(version.c_str()));
		k.level = f.level;
		Rendering out;
		pubs.render(k, f.strings, out);
		messages.push_back(out.message);
	}
	EXPECT_EQ(messages, (std::vector<std::string>{
	                        "v0: S-1-5-18 logged on as bob (type 3).\n",
	                        "v1: S-1-5-18 logged on as bob (type 3),\nimpersonation Impersonation.\n",
	                        "v2: S-1-5-18 logged on as bob (type 3), impersonation Impersonation, elevated Yes.\n",
	                        "Classic y happened.\n",
	                    }));
}

// What the step keeps of the names it found (their sets by what they
// depend on, their JSON and XML by the set's number) gives each record
// what a step that has seen no other record gives it: records of two
// publishers whose names change from one to the next, again after the
// tables past their bound were let go.
TEST(Publishers, NamesKeptAreEachRecordsOwn)
{
	Installation inst = installation();
	evtcat::MessageStep step;
	auto check = [&](const evtcat::Fields &f) {
		SCOPED_TRACE(f.provider + " level " + std::to_string(f.level) + " task " + std::to_string(f.task) +
		             " opcode " + std::to_string(f.opcode) + " channel " + f.channel);
		evtcat::Rendered kept, once;
		step.run(f, "", Publishers::everything, kept);
		evtcat::MessageStep fresh;
		fresh.run(f, "", Publishers::everything, once);
		EXPECT_EQ(kept.message, once.message);
		EXPECT_EQ(kept.level, once.level);
		EXPECT_EQ(kept.task, once.task);
		EXPECT_EQ(kept.opcode, once.opcode);
		EXPECT_EQ(kept.channel, once.channel);
		EXPECT_EQ(kept.provider, once.provider);
		EXPECT_EQ(*kept.keywords, *once.keywords);
		std::string a, b;
		step.append_json(a, kept);
		evtcat::append_rendering_json(b, once);
		EXPECT_EQ(a, b);
		a.clear();
		b.clear();
		step.append_xml(a, kept);
		evtcat::append_rendering_xml(b, once);
		EXPECT_EQ(a, b);
		return kept.names;
	};
	evtcat::Fields classic;
	classic.provider = classic.source = "Classic";
	classic.channel = "Application";
	classic.event_id = 100;
	classic.qualifiers = 0x4000;
	classic.has_qualifiers = true;
	classic.strings = {"x"};
	evtcat::Fields audit;
	audit.provider = audit.source = "Microsoft-Windows-Security-Auditing";
	audit.guid = "{54849625-5478-4994-A5BA-3E3B0328C30D}";
	audit.channel = "Security";
	audit.event_id = 4624;
	audit.strings = {"S-1-5-18", "bob", "3"};
	std::vector<evtcat::Fields> records;
	const struct {
		int level;
		uint16_t task;
		uint8_t opcode;
		uint64_t keywords;
		const char *channel; // "" the record's own
	} changes[] = {
	    {2, 3, 0, 0x0080000000000000ull, ""},  {4, 3, 0, 0x0080000000000000ull, ""},
	    {2, 0, 0, 0x0080000000000000ull, ""},  {2, 3, 1, 0x0080000000000000ull, ""},
	    {2, 3, 0, 0x0090000000000000ull, ""},  {2, 3, 0, 0x0080000000000000ull, "Elsewhere"},
	    {0, 12544, 0, 0x0020000000000000ull, ""}, {-1, 7, 2, 0, ""},
	};
	for (const evtcat::Fields &base : {classic, audit})
		for (auto &c : changes) {
			evtcat::Fields f = base;
			f.level = c.level;
			f.task = c.task;
			f.opcode = c.opcode;
			f.keywords = c.keywords;
			if (*c.channel) f.channel = c.channel;
			records.push_back(f);
		}
	std::vector<uint64_t> numbers;
	for (int round = 0; round < 2; round++)
		for (size_t i = 0; i < records.size(); i++) {
			const uint64_t n = check(records[i]);
			EXPECT_NE(n, 0u);
			if (round == 0) numbers.push_back(n);
			else EXPECT_EQ(n, numbers[i]); // the same names, the same number
		}
	std::sort(numbers.begin(), numbers.end());
	EXPECT_EQ(std::unique(numbers.begin(), numbers.end()), numbers.end());
	// More keywords than a publisher keeps (each set named "Classic"):
	// its tables let go, then every record again.
	evtcat::Fields many = classic;
	evtcat::Rendered rd;
	for (uint64_t k = 1; k <= 5000; k++) {
		many.keywords = 0x0080000000000000ull | k;
		step.run(many, "", Publishers::everything, rd);
	}
	for (const evtcat::Fields &f : records) check(f);
	for (uint64_t k = 3900; k <= 5000; k++) {
		many.keywords = 0x0080000000000000ull | k;
		check(many);
	}
}

// A classic source's records: the texts recwalk's way gives them, codes
// nested and self-naming among them (the codes of a source through the
// log's PrimaryModule stand: it has no ParameterMessageFile of its own).
TEST(Publishers, ClassicSourcesAsTheMessageStepGivesThem)
{
	Installation inst = Installation::temp("publishers-classic");
	inst.hive(R"([Select]
"Current"=dword:1
[ControlSet001\Services\EventLog\System\Svc]
"EventMessageFile"=expand:"%SystemRoot%\\System32\\events.dll"
"ParameterMessageFile"=expand:"%SystemRoot%\\System32\\params.dll"
[ControlSet001\Services\EventLog\System]
"PrimaryModule"="Svc"
)");
	inst.copy("System32/events.dll", EVENTS_DLL);
	inst.copy("System32/params.dll", PARAMS_DLL);
	setenv("SystemRoot", inst.root().c_str(), 1);
	platform::forget_everything();
	std::string again;
	for (int i = 0; i < Publishers::max_rounds; i++) again += "again ";
	const struct {
		const char *source;
		uint32_t id, qualifiers;
		std::vector<std::string> strings;
		std::string message; // "" none
	} cases[] = {
	    {"Svc", 1, 0x4000, {"C:\\x", "%%1833"}, "Access to C:\\x was Granted.\n"},
	    {"Svc", 1, 0x4000, {"x", "%%1834, %%1900 and %%4242"},
	     "Access to x was Granted in part, " + again + "%%1900 and %%4242.\n"},
	    {"Svc", 1, 0x4000, {"only one"}, "Access to only one was %2.\n"},
	    {"Svc", 2, 0xC000, {"Spooler"}, "First line for Spooler.\nSecond line.\nThird.\n"},
	    {"Svc", 3, 0, {"none"}, ""},
	    // through the log's PrimaryModule
	    {"Other", 4663, 0, {"C:\\y", "%%1833"}, "An attempt was made to access C:\\y: %%1833.\n"},
	};
	Publishers pubs;
	for (auto &c : cases) {
		SCOPED_TRACE(std::string(c.source) + " " + std::to_string(c.id));
		RecordKey r;
		r.log = r.channel = "System";
		r.provider = r.source = c.source;
		r.id = uint16_t(c.id);
		r.qualifiers = uint16_t(c.qualifiers);
		Rendering out;
		pubs.render(r, c.strings, out);
		EXPECT_EQ(out.has_message, !c.message.empty());
		EXPECT_EQ(out.message, c.message);
	}
}

// plaso's test module as a publisher's.
TEST(Publishers, PlasosTestModule)
{
	const std::string sample = std::string(SAMPLES_DIR) + "/wrc-test-wevt_template.dll";
	if (!std::ifstream(sample)) GTEST_SKIP() << "no " << sample;
	Installation inst = installation();
	inst.copy("System32/wrc.dll", sample);
	inst.software_hive(publisher("{67883BBC-D592-4D02-8E29-66907FCB07D6}", "wrc.dll", "wrc.dll") +
	                   "\"\"=\"Plaso-Test-Provider\"\n");
	platform::forget_everything();
	Publishers pubs;
	RecordKey r;
	r.log = r.channel = "Application";
	r.provider = r.source = "Test";
	r.guid = "{67883BBC-D592-4D02-8E29-66907FCB07D6}";
	r.id = 1;
	r.version = 1;
	Rendering out;
	pubs.render(r, {"x", "7"}, out);
	EXPECT_EQ(out.message, "A test value\n");
	EXPECT_EQ(out.message_id, 0xB0010001u);
	EXPECT_EQ(names(out.value_names), (std::vector<std::string>{"name", "value"}));
	// Its manifest names no display name: the publisher's registered one.
	EXPECT_EQ(out.provider, "Plaso-Test-Provider");
}

} // namespace
