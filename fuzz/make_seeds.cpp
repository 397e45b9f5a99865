// Writes the seed corpora of the fuzz targets, from the tests' fixture
// writers (record lists, key lists), the windmc-built test modules and
// the performance provider, in the framing each target reads.
//
//   make_seeds SEEDS_DIR MODULES_DIR [IMAGES_DIR]
//
// SEEDS_DIR gets one folder per target; MODULES_DIR holds the test
// modules (tests/support/modules in a build of the project); IMAGES_DIR
// the small disk images that fuzz/make-seeds writes with mkimages.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "evtlog_writer.h"
#include "evtx_hostile.h"
#include "evtx_writer.h"
#include "harness.h"
#include "hive_writer.h"
#include "vhdx_log_writer.h"
#include "internal.h"
#include "manifest_writer.h"
#include "run.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// Set by main before any writer runs, since seed and event_logs build their paths from it.
fs::path seeds;

// Stores one input as SEEDS_DIR/target/name, making the target's folder on first use. Names must
// differ within a target, because a second seed of the same name goes to the same path.
void seed(const std::string &target, const std::string &name, const Bytes &bytes)
{
	fs::create_directories(seeds / target);
	write_file((seeds / target / name).string(), bytes);
}

// Reads a whole file, with no translation of line ends. A file that cannot be opened throws, which
// ends the run through main's handler.
Bytes read_bytes(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in) throw std::runtime_error("cannot read " + path);
	return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Record lists in the writer's text form; the first lines give the layout.
const struct {
	const char *name, *records;
} logs[] = {
    {"plain", "@maxsize 1024\n"
              "1|2000-01-10 08:15:00|4|0x40000001|Demo|A|B\n"
              "2|2000-01-10 08:16:00|1|7|Demo\n"
              "3|2000-01-10 08:17:00|2|0xC0000010|Disk||second string after an empty one\n"},
    {"wrapped", "@maxsize 640\n@start 400\n"
                "41|2026-12-01 08:00:00|4|0x40001775|EventLog\n"
                "42|2026-12-01 08:00:05|4|0x40001B7C|Service Control Manager|DHCP Client|running\n"
                "43|2026-12-01 08:01:00|1|0xC000000B|Disk|\\\\Device\\\\Harddisk0\\\\DR0\n"
                "44|2026-12-01 17:45:00|4|0x40001776|EventLog\n"},
    {"dirty", "@maxsize 768\n@dirty\n@lag 2\n"
              "7|2001-05-01 00:00:00|4|1|Caf\xc3\xa9|na\xc3\xafve|\\x01\\xff\n"
              "8|2001-05-01 00:00:01|8|2|Audit|x\n"
              "9|2001-05-01 00:00:02|16|3|Audit|y|z\n"},
    {"no-eof", "@maxsize 512\n@noeof\n"
               "100|2010-01-01 00:00:00|4|5|Demo|only|records\n"
               "101|2010-01-01 00:00:01|4|6|Demo\n"},
    {"empty", "@maxsize 256\n"},
};

// Works in two stages: it writes the .Evt files as seeds of their own, then puts two of them in
// place as the System log and reads their records back through the event log calls. The second
// stage needs the installation that SystemRoot names, so make_installation must have run.
void event_logs(const std::string &root)
{
	for (auto &l : logs) {
		// The same text is parsed twice, once for its records and once for the layout its lines
		// beginning with @ describe.
		Bytes file = fixture::write_event_log(fixture::parse_record_list(l.records),
		                                      fixture::parse_layout(l.records));
		seed("eventlog", l.name, file);
	}
	// A record with a SID and data, whose ANSI form is what recwalk reads.
	fixture::EventRecord r;
	r.number = 5;
	r.time_generated = r.time_written = 1700000000;
	r.event_id = 0x40000002;
	r.source = "Demo";
	r.strings = {"one", "two", "three"};
	r.sid = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
	r.data = {0xde, 0xad, 0xbe, 0xef, 0x01};
	fixture::LogLayout layout;
	layout.max_size = 512;
	Bytes file = fixture::write_event_log({r}, layout);
	seed("eventlog", "sid-and-data", file);

	// The ANSI records of the logs, as the service hands them to recwalk.
	const std::string log = root + "/System32/config/SysEvent.Evt";
	// Counts across both logs, so that record names do not collide: the first log gives record-1,
	// the three records of "plain" give record-2 to record-4.
	int n = 0;
	// The second log is read back from the seed folder, so the loop over logs must have written
	// "plain" before this.
	for (const Bytes &f : {file, read_bytes((seeds / "eventlog" / "plain").string())}) {
		// The file must be in place before the log is opened, as the handle is opened by the log's
		// name and not by a path.
		write_file(log, f);
		HANDLE h = OpenEventLogA(nullptr, "System");
		DWORD count = 0, oldest = 0;
		if (!h || !GetNumberOfEventLogRecords(h, &count) || !GetOldestEventLogRecord(h, &oldest))
			throw std::runtime_error("the service cannot read its own fixture");
		// Counting up from the oldest number works because the records of each of these two logs
		// are numbered without gaps: 5 alone, then 1 to 3.
		for (DWORD i = 0; i < count; i++) {
			// Room for any record of these two logs. A larger one would make the read fail and
			// stop the run, not be cut.
			Bytes rec(4096);
			DWORD read = 0, need = 0;
			if (!ReadEventLogA(h, EVENTLOG_SEEK_READ | EVENTLOG_BACKWARDS_READ, oldest + i,
			                   rec.data(), rec.size(), &read, &need))
				throw std::runtime_error("cannot read a fixture record");
			// Drops the unused end of the buffer, so the seed holds the bytes the read returned
			// and no padding.
			rec.resize(read);
			// result() refers into the temporary Output, which lives until the end of this whole
			// expression. seed may therefore use the bytes during the call but must not keep the
			// reference.
			seed("record", "record-" + std::to_string(++n),
			     fuzz::Output().u32(UINT32_MAX).bytes(rec).result());
			// n has already been raised, so 1 means the record with the SID and data, the only one
			// in the first log. All its bytes are still written; only the number in front is 8
			// less than their count.
			if (n == 1) // the read returning less than the record
				seed("record", "cut", fuzz::Output().u32(read - 8).bytes(rec).result());
		}
		CloseEventLog(h);
	}
}

// One row for each seed of the modules target. The numbers are written in front of the module
// file's bytes in the order modules() gives them, not in the order of these fields.
const struct {
	const char *file, *name;
	uint32_t id;
	uint16_t language, size;
	uint8_t flags;
	const char *inserts; // '|' separates them
} messages[] = {
    {"messages.dll", "plain", 1, 0, 1000, 0, "Spooler|running"},
    {"messages.dll", "ignored-inserts", 0xC, 0, 1000, 1, "x"},
    {"messages_ansi.dll", "number-formats", 4, 0, 1000, 0, ""},
    {"messages32.dll", "lines", 8, 0, 1000, 0, ""},
    {"crlf.dll", "neutral", 1, 0, 1000, 0, "n"},
    {"foreign.dll", "any-language", 1, 0, 1000, 0, ""},
    {"nomsg.dll", "no-table", 1, 0, 1000, 0, ""},
};

// Each seed is 11 bytes of numbers (4 + 2 + 2 + 1 + 2), the inserts, then the module up to the end
// of the input. Only the inserts carry a length, since the module takes whatever is left.
void modules(const std::string &dir)
{
	for (auto &m : messages) {
		Bytes inserts;
		// Zero bytes stand between inserts and none follows the last: "Spooler|running" becomes 7
		// + 1 + 7 = 15 bytes. An empty string gives a length of 0.
		for (const char *p = m.inserts; *p; p++) inserts.push_back(*p == '|' ? 0 : *p);
		seed("modules", m.name,
		     fuzz::Output()
		         .u32(m.id)
		         .u16(m.language)
		         .u16(m.size)
		         .u8(m.flags)
		         .u16(static_cast<uint16_t>(inserts.size()))
		         .bytes(inserts)
		         .bytes(read_bytes(dir + "/" + m.file))
		         .result());
	}
}

// The registry target's lines: a record's source, then key|value queries.
const char *const queries =
    "Demo\n"
    "SYSTEM\\Select|Current\n"
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System|File\n"
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Demo|EventMessageFile\n"
    "SYSTEM\\ControlSet001\\Types|Multi\n"
    "SYSTEM\\ControlSet001\\Types|Raw\n"
    "SYSTEM\\ControlSet001\\Types|Odd\n"
    "SYSTEM\\ControlSet001\\Types|NoNul\n"
    "SYSTEM\\ControlSet001\\Types|\n";

// All of these hives meet the same queries, so some lookups find their value and others end at a
// missing key. In "no-current-set", Current is 2 while the only control set present is
// ControlSet001.
const struct {
	const char *name, *keys;
} hives[] = {
    {"eventlog", "[Select]\n\"Current\"=dword:1\n"
                 "[ControlSet001\\Services\\EventLog\\System]\n"
                 "\"File\"=expand:\"%SystemRoot%\\\\System32\\\\config\\\\SysEvent.Evt\"\n"
                 "[ControlSet001\\Services\\EventLog\\System\\Demo]\n"
                 "\"EventMessageFile\"=expand:\"%SystemRoot%\\\\System32\\\\demo.dll\"\n"},
    {"types", "[Select]\n\"Current\"=dword:1\n"
              "[ControlSet001\\Types]\n"
              "\"Multi\"=multi:\"one\",\"two\"\n\"Raw\"=hex:01,02,ff\n\"Odd\"=hex(1):41,00,42\n"
              "\"NoNul\"=sz-nonul:\"no terminating NUL\"\n\"\"=\"the default value\"\n"},
    {"no-current-set", "[Select]\n\"Current\"=dword:2\n"
                       "[ControlSet001\\Services\\EventLog\\System\\Demo]\n"
                       "\"EventMessageFile\"=\"C:\\\\nowhere\\\\stale.dll\"\n"},
    {"empty", ""},
};

// Builds each hive as a file under top, then frames it behind the query text. The text has a
// 16-bit length in front; the hive has none and runs to the end of the seed.
void registry(const std::string &top)
{
	std::string text = queries;
	for (auto &h : hives) {
		std::string path = top + "/hive-" + h.name;
		fixture::write_hive(path, h.keys);
		seed("registry", h.name,
		     fuzz::Output()
		         .u16(static_cast<uint16_t>(text.size()))
		         .bytes(Bytes(text.begin(), text.end()))
		         .bytes(read_bytes(path))
		         .result());
	}
}

// The language-file target's installations: which language files lie
// where, and what the SYSTEM hive says of the languages.
const char *const select_current = "[Select]\n\"Current\"=dword:1\n";
// The value is text holding hexadecimal digits without a prefix. 0407 is the same number as the
// LCID 0x407 that ui_languages gives to de-DE, so the two keys agree on the language.
const char *const install_german = "[ControlSet001\\Control\\Nls\\Language]\n"
                                   "\"InstallLanguage\"=\"0407\"\n";
const char *const ui_languages = "[ControlSet001\\Control\\MUI\\UILanguages\\en-US]\n"
                                 "\"LCID\"=dword:0x409\n"
                                 "[ControlSet001\\Control\\MUI\\UILanguages\\de-DE]\n"
                                 "\"LCID\"=dword:0x407\n";

// files lists paths separated by line ends, with none after the last. module and language_file
// name files in MODULES_DIR, and hive tells whether the shared SYSTEM hive is part of the seed.
const struct {
	const char *name, *files, *module, *language_file;
	bool hive;
} installations[] = {
    {"install-language", "en-US/x.dll.mui\nde-DE/x.dll.mui\nx.dll.mui", "muionly.dll",
     "language_de.mui", true},
    {"folders", "fr-FR/x.dll.mui\nDE-de/X.DLL.MUI\nconfig2/other", "muionly.dll",
     "language_fr.mui", false},
    {"beside", "x.dll.mui\nen-US/x.dll.mui/inside", "nomsg.dll", "language_beside.mui", false},
    {"two-tables", "en-US/x.dll.mui", "muionly.dll", "messages.dll", true},
    {"own-table", "en-US/x.dll.mui", "messages.dll", "language_en.mui", true},
};

// Writes the file list, the hive and the module each behind its length, then the language file as
// the unmeasured rest. The order matters, because only the last piece can do without a length.
void languages(const std::string &dir, const std::string &top)
{
	const std::string keys = std::string(select_current) + install_german + ui_languages;
	const std::string path = top + "/hive-languages";
	fixture::write_hive(path, keys);
	// One hive serves all the rows that want one. The others write a length of 0 and no bytes,
	// which keeps the framing the same for both kinds.
	const Bytes hive = read_bytes(path);
	for (auto &i : installations) {
		const std::string files = i.files;
		const Bytes module = read_bytes(dir + "/" + i.module);
		seed("languages", i.name,
		     fuzz::Output()
		         .u16(static_cast<uint16_t>(files.size()))
		         .bytes(Bytes(files.begin(), files.end()))
		         .u32(i.hive ? static_cast<uint32_t>(hive.size()) : 0)
		         .bytes(i.hive ? hive : Bytes())
		         .u32(static_cast<uint32_t>(module.size()))
		         .bytes(module)
		         .bytes(read_bytes(dir + "/" + i.language_file))
		         .result());
	}
}

// Asks the performance provider for the objects that value names and returns exactly the bytes of
// its answer. Any result but 0 throws, and that includes an answer too large for the buffer.
Bytes snapshot(const char *value = "2")
{
	// size goes in as the buffer's capacity and comes back as the length of the answer, which is
	// why the buffer is cut to it only after the call succeeds.
	Bytes b(100000);
	DWORD size = b.size(), type = 0;
	if (RegQueryValueExA(HKEY_PERFORMANCE_DATA, value, nullptr, &type, b.data(), &size) != 0)
		throw std::runtime_error("no performance data");
	b.resize(size);
	return b;
}

// The first snapshot's length goes in front, and the second takes the rest. fuzz_sample reduces
// that length modulo the bytes present plus one, which leaves an honest length as it is: in
// "block-only", 96 % 193 is 96, and 96 bytes remain for the second.
void samples()
{
	Bytes first = snapshot(), second = snapshot();
	seed("sample", "two-snapshots",
	     fuzz::Output().u32(first.size()).bytes(first).bytes(second).result());
	// A snapshot that shrinks, and the block alone with no object, as
	// Wine answers.
	Bytes cut(second.begin(), second.begin() + second.size() / 2);
	// The second snapshot is shorter than the first, so positions found in the first can lie past
	// the end of the second when system_path reuses them.
	seed("sample", "shrinks", fuzz::Output().u32(first.size()).bytes(first).bytes(cut).result());
	Bytes block(first.begin(), first.begin() + 96);
	// Offsets 20 and 28 are TotalByteLength and NumObjectTypes in a PERF_DATA_BLOCK. Both are
	// changed so that the header agrees with what remains: 96 bytes and no objects.
	platform::put_u32(block, 20, 96);
	platform::put_u32(block, 28, 0);
	seed("sample", "block-only", fuzz::Output().u32(96).bytes(block).bytes(block).result());
	// Two answers of the Processor object.
	Bytes processor1 = snapshot("238"), processor2 = snapshot("238");
	seed("sample", "processor-object",
	     fuzz::Output().u32(processor1.size()).bytes(processor1).bytes(processor2).result());
}

// .evtx files from record lists; the zeros after the last record are
// left off, the reader taking a short last chunk as it comes.
const struct {
	// Lines that begin with @ set the layout, the others are records. In "forged", 4294967301 is
	// 2^32 + 5, so its low 32 bits read as 5, the number that would follow the last record's 4.
	const char *name, *records;
} evtx_logs[] = {
    {"values", "1|written=2010-11-21 03:56:03.2612334|provider=Demo|source=Src|qualifiers=16384"
               "|id=7036|sid=S-1-5-18|Data.a=string:x|Data.b=int8:-1|Data.c=uint64:7"
               "|Data.d=real64:0.5|Data.e=bool:true|Data.f=guid:{12345678-9abc-def0-1234-56789abcdef0}"
               "|Data.g=size:16|Data.h=filetime:2010-11-21 03:56:03|Data.i=systemtime:2010-11-21 03:56:03"
               "|Data.j=sid:S-1-5-32-544|Data.k=hex32:31|Data.l=hex64:999|Data.m=binary:0A0B"
               "|Data.n=string[]:p,q|Data.o=uint16[]:1,2|Data.p=null:|Data.q=ansi:z"
               "|Data.r=xml:a&amp;b&#65;<![CDATA[c]]>|Binary=0102\n"
               "2|written=2010-11-21 03:56:04|provider=Demo|Data.a=string:y\n"},
    {"inline", "1|written=2012-03-14 04:17:38|form=inline|provider=P|Data=string[]:a,b|Binary=00\n"
               "2|written=2012-03-14 04:17:39|form=inline|provider=P|Data=string[]:\n"},
    {"raw-and-user", "1|written=2012-03-14 04:17:38|form=raw|Data.a=string:x|Data=xml:&lt;\n"
                     "2|written=2012-03-14 04:17:39|User.Backup.Channel=string:System"
                     "|User.Backup.Path=string:C:\\\\x\n"},
    {"document", "1|written=2012-03-14 04:17:38|form=document|source=S|qualifiers=16384"
                 "|sid=S-1-5-18|Data.a=xml:x&amp;y<?pi d?>|Binary=0A\n"
                 "2|written=2012-03-14 04:17:39|User.Ev.A=string:1|User.Ev.G/B=uint8:2\n"},
    // Plain elements where they stand without a dependency id: a whole
    // record, a value without a fragment header, one around a template.
    {"plain-elements", "1|written=2012-03-14 04:17:38|form=document|provider=P|Data.a=string:x\n"
                       "2|written=2012-03-14 04:17:39|form=bare|Data.a=string:y|Data=string:z\n"
                       "3|written=2012-03-14 04:17:40|form=mixed|Data.a=string:w|Binary=0A\n"},
    // A number past 32 bits among small ones, and a last record cut.
    {"forged", "@cut 4\n4294967301|written=2012-03-14 04:17:38|Data=string:odd\n"
               "1|written=2012-03-14 04:17:39|Data=string:a\n2|written=2012-03-14 04:17:40|Data=string:b\n"
               "3|written=2012-03-14 04:17:41|Data=string:c\n4|written=2012-03-14 04:17:42|Data=string:d\n"},
    {"damaged", "@dirty\n@header-chunks 1\n@bad-crc 1\n@cut 3\n"
                "1|written=2012-03-14 04:17:38|Data=string:a\n"
                "2|written=2012-03-14 04:17:39|Data=string:b\n@chunk\n"
                "3|written=2012-03-14 04:17:40|Data=string:c\n"
                "5|written=2012-03-14 04:17:41|Data=string:e\n"
                "5|written=2012-03-14 04:17:42|Data=string:f\n"},
};

// Writes the logs of the table first, then the hostile forms, all into one folder. The prefix on
// the latter's names keeps the two groups apart.
void evtx()
{
	for (auto &l : evtx_logs) {
		Bytes file = fixture::write_evtx(fixture::parse_evtx_list(l.records),
		                                 fixture::parse_evtx_layout(l.records));
		while (!file.empty() && file.back() == 0) file.pop_back();
		// Rounds the length up to a multiple of 8, to which .evtx records are aligned: 69 bytes
		// become 72, and 72 stay 72. The bytes added are zeros, so they put back the high bytes of
		// a little-endian size that the loop above took away.
		file.resize((file.size() + 7) / 8 * 8); // the last size field ends in zeros
		seed("evtx", l.name, file);
	}
	// The hostile forms that fit a seed: a fan-out, a value of fragment
	// headers, empty fragments, records lost at either end, names and
	// texts no XML or JSON can carry as they are, a definition read anew.
	for (const char *name : {"fan-out", "fragment-headers", "empty-fragment", "lost-newest", "lost-oldest",
	                         "forged-names", "instance-in-definition"}) {
		// The name picks the form to build and also names the seed, so a new form needs only
		// another entry in the list.
		Bytes file = fixture::hostile_evtx(name);
		while (!file.empty() && file.back() == 0) file.pop_back();
		file.resize((file.size() + 7) / 8 * 8);
		seed("evtx", std::string("hostile-") + name, file);
	}
}

// Manifests in fuzz_manifest's framing, as modules and as bare blocks:
// each kind of table, CRIM 3 and 5, several providers.
const char *const manifest_sources[][2] = {
    {"security", "manifest 5\n"
                 "provider {54849625-5478-4994-A5BA-3E3B0328C30D} name Microsoft-Windows-Security-Auditing "
                 "message 0x90000001\n"
                 "channel 10 Security message 0x90000002\nlevel 4 win:Informational message 0x50000004\n"
                 "task 12544 Logon message 0x70003100\nopcode 0 win:Info message 0x30000000\n"
                 "opcode 1/12544 Special\nkeyword 0x0020000000000000 win:AuditSuccess message 0x10000036\n"
                 "template T0 eventdata SubjectUserSid:sid TargetUserName:string LogonType:uint32\n"
                 "event 4624 0 channel 10 level 4 task 12544 keywords 0x8020000000000000 template T0\n"
                 "event 4624 1 channel 10 template T0\nevent 4624 2 message 0x1210 template T0\n"
                 "messages 0x409\n0xB0001210 Logged on: %1 %2 %3.\n"},
    {"two-providers", "manifest 5\n"
                      "provider {A68CA8B7-004F-D7B6-A698-07E2DE0F1F5D} name Microsoft-Windows-Kernel-General\n"
                      "task 1 SystemStart\nkeyword 0x80 BootPerformance\n"
                      "template S eventdata MajorVersion:uint32 StartTime:filetime\n"
                      "event 12 0 message 0x0100000C channel 8 level 4 task 1 template S\n"
                      "provider {FC65DDD8-D6EF-4962-83D5-6E5CFE9CE148} name Microsoft-Windows-Eventlog\n"
                      "template C userdata/LogFileCleared SubjectUserSid:sid SubjectUserName:string\n"
                      "event 1102 0 message 0x44E channel 10 task 104 template C\n"},
    {"crim3", "manifest 3\nprovider {5770385F-C22A-43E0-BF4C-06F5698FFBD9}\n"
              "channel 16 Microsoft-Windows-Sysmon/Operational\nlevel 4 win:Informational message 0x50000004\n"
              "template P eventdata RuleName:string ProcessId:uint32 CommandLine:string\n"
              "event 1 5 channel 16 level 4 task 1 template P\n"},
};

// Makes two seeds of each source, one with the manifest inside a module and one with the block
// alone. Both start with 12 bytes of numbers, whose first byte is 1 for a module and 0 for a bare
// block.
void manifests()
{
	for (auto &m : manifest_sources) {
		fuzz::Output head;
		// 4624, 4 and 12544 appear together in an event line of the "security" source; 12, 4 and 1
		// below do so in "two-providers". The same numbers go before every source, so with the
		// others they name an event that the manifest does not define.
		head.u8(1).u16(4624).u8(1).u8(4).u16(12544).u8(0).u32(0x00200000);
		Bytes module = fixture::write_module(m[1]).module;
		// bytes() appends to the object it is called on, so it works on a copy and head keeps just
		// the numbers.
		seed("manifest", std::string(m[0]) + "-module", fuzz::Output(head).bytes(module).result());
		fuzz::Output bare;
		bare.u8(0).u16(12).u8(0).u8(4).u16(1).u8(0).u32(0x80);
		seed("manifest", std::string(m[0]) + "-block", bare.bytes(fixture::write_manifest(m[1])).result());
	}
}

} // namespace

namespace {

// A disk image in fuzz_image's framing: runs of one byte as fills (none
// for zeros), everything else as pieces of bytes.
void image(const std::string &name, const std::string &path)
{
	Bytes disk = read_bytes(path);
	// Checked before any framing, and thrown rather than skipped, so an oversized image stops the
	// run instead of leaving a gap in the corpus.
	if (disk.size() > (128u << 20)) throw std::runtime_error(path + " is too large for a seed");
	fuzz::Output out;
	// The size has to be stated because zeros are left out: without it, a disk that ends in a long
	// run of them would lose its tail.
	out.u32(uint32_t(disk.size()));
	size_t i = 0, literal = 0; // bytes from literal on are not written yet
	// Writes the pending bytes from literal up to the given offset as pieces, each with its
	// offset, a 0 for its kind, a length and the bytes. It moves literal along, so a call with
	// nothing pending writes nothing.
	auto flush = [&](size_t to) {
		while (literal < to) {
			// A piece's length is a 16-bit number, so longer stretches are split: 70000 bytes
			// become pieces of 65535 and 4465.
			size_t n = std::min<size_t>(to - literal, 65535);
			out.u32(uint32_t(literal)).u8(0).u16(uint16_t(n));
			out.bytes(Bytes(disk.begin() + long(literal), disk.begin() + long(literal + n)));
			literal += n;
		}
	};
	while (i < disk.size()) {
		size_t run = 1;
		while (i + run < disk.size() && disk[i + run] == disk[i]) run++;
		// Shorter runs stay among the pending bytes. A fill takes 10 bytes and the header of a
		// piece resumed after it 7, so from 32 bytes on a fill is smaller even when it splits a
		// piece in two.
		if (run >= 32) {
			// The bytes before the run must go out first, since literal is about to jump past
			// them. With 10 mixed bytes, 40 of 0xFF and 50 zeros, this writes a piece at 0, then a
			// fill of 40 at 10, and nothing for the zeros.
			flush(i);
			if (disk[i] != 0) out.u32(uint32_t(i)).u8(1).u32(uint32_t(run)).u8(disk[i]);
			literal = i + run;
		}
		i += run;
	}
	// Writes what follows the last long run. When the disk ends in such a run, literal already
	// equals the size and nothing is added.
	flush(disk.size());
	seed("image", name, out.result());
}

// Logs of a VHDX: two entries of a sequence (data and zeros), an older
// one before them, and one entry of many descriptors; as far as they
// reach of the 1 MiB log.
void vhdx_logs()
{
	// Every entry carries this one GUID. fuzz_vhdx_log takes the log's GUID from the first entry,
	// so entries with another would not count as the log's.
	const uint8_t guid[16] = {0x5A, 0x17, 0x0C, 0x9E, 0x44, 0x21, 0x4B, 0x6D,
	                          0x8F, 0x3A, 0x90, 0x12, 0x7C, 0xE5, 0x61, 0xB8};
	auto data_at = [](uint64_t offset, uint8_t fill) {
		vhdx_log::Write w;
		w.offset = offset;
		w.data.assign(4096, fill);
		return w;
	};
	// Describes a range to be zeroed: it has a length and no data, unlike the 4096 bytes that
	// data_at carries.
	auto zeros_at = [](uint64_t offset, uint64_t n) {
		vhdx_log::Write w;
		w.offset = offset;
		w.zero_length = n;
		return w;
	};
	auto entry = [](uint64_t sequence, uint32_t tail, std::vector<vhdx_log::Write> writes) {
		vhdx_log::Entry e;
		e.sequence = sequence;
		e.tail = tail;
		// The two file sizes, 8 and 9 MiB, are above everything the entries write; the highest
		// write ends at 4 MiB + 4096.
		e.flushed = 8 << 20;
		e.last = 9 << 20;
		e.writes = std::move(writes);
		return e;
	};
	std::vector<uint8_t> log(1 << 20, 0);
	uint32_t at = vhdx_log::put(log, 0, guid, entry(2, 0, {data_at(0, 0xEE)}));
	// The sequence starts here, where entry 5 goes, and both 5 and 6 name this offset as their
	// tail. Entry 2 lies before it and its number does not lead up to 5, so it is not part of the
	// sequence.
	uint32_t tail = at;
	at = vhdx_log::put(log, at, guid, entry(5, tail, {data_at(3 << 20, 1), zeros_at(1 << 20, 8192)}));
	// Writes the block at 3 MiB again, with 2 over the 1 of entry 5, so the outcome shows whether
	// the entries are applied in order of their numbers.
	at = vhdx_log::put(log, at, guid, entry(6, tail, {data_at(3 << 20, 2), data_at(4 << 20, 3)}));
	// The zeros after the last entry can be left off because the target lays its input over a
	// zeroed log.
	seed("vhdx_log", "sequence", Bytes(log.begin(), log.begin() + at));
	std::vector<vhdx_log::Write> many;
	// Every tenth write carries data and the others are zeros, 13 and 117 of the 130. An entry's
	// first 4096-byte sector has room for 126 descriptors of 32 bytes after its 64-byte header, so
	// this entry needs a second descriptor sector.
	for (uint64_t i = 0; i < 130; i++) many.push_back(i % 10 ? zeros_at(i << 12, 4096) : data_at(i << 12, uint8_t(i)));
	// The buffer still holds the three entries of the first seed; the new entry starts from a
	// zeroed log as they did.
	std::fill(log.begin(), log.end(), 0);
	at = vhdx_log::put(log, 0, guid, entry(1, 0, many));
	seed("vhdx_log", "many", Bytes(log.begin(), log.begin() + at));
}

// The small disks of fuzz/make-seeds, every kind the reader opens.
void images(const std::string &dir)
{
	// The file name with its extension becomes the seed's name, which keeps disk.vmdk, disk.vhd
	// and the other disks apart.
	for (const char *f : {"mbr.raw", "gpt.raw", "ntfs.raw", "disk.vmdk", "disk.vhd", "fixed.vhd", "one.E01",
	                      "disk.vhdx", "fixed.vhdx", "diff.vhdx", "disk.qcow2", "v2.qcow2", "packed.qcow2",
	                      "backed.qcow2"})
		image(f, dir + "/" + f);
}

} // namespace

// Returns 2 for a wrong number of arguments and 1 when a step throws. Seeds written before a
// failure stay in SEEDS_DIR.
int main(int argc, char **argv)
{
	if (argc != 3 && argc != 4) {
		std::fprintf(stderr, "usage: %s SEEDS_DIR MODULES_DIR [IMAGES_DIR]\n", argv[0]);
		return 2;
	}
	try {
		seeds = argv[1];
		// Comes before the steps that use the installation: event_logs reads its log through it,
		// and the hive files are built beside it.
		const std::string root = fuzz::make_installation();
		event_logs(root);
		modules(argv[2]);
		// The parent of the WINDOWS folder is the temporary folder itself, so the hives built
		// there are removed with it at exit.
		registry(fs::path(root).parent_path().string());
		languages(argv[2], fs::path(root).parent_path().string());
		samples();
		evtx();
		manifests();
		vhdx_logs();
		if (argc == 4) images(argv[3]);
	} catch (const std::exception &e) {
		std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
		return 1;
	}
	return 0;
}
