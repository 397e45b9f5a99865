// evtcat --recover on disk images and raw files the tests write (no
// mounting): logs deleted from NTFS and FAT volumes, one half overwritten,
// a cleared log's earlier records in free space, a page file of noise, a
// volume of live data alone and hostile bytes; each recovered record as
// evtcat shows the original file's, marked with where it came from, in
// every form, once, never a live record again, and every lost one named.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "evtlog_writer.h"
#include "evtx_writer.h"
#include "run.h"

namespace fs = std::filesystem;

namespace {

using Blob = std::vector<uint8_t>;
const std::string samples = SAMPLES_DIR;
const std::string logs = "Windows/System32/winevt/Logs";
const std::string config = "Windows/System32/config";

RunResult evtcat(const std::vector<std::string> &args, const std::string &root = "")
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

// Records of a log of its own: tag and channel (none when empty) tell
// its records from every other log's.
std::string records(int first, int count, const std::string &tag, const std::string &channel)
{
	std::string list;
	for (int i = first; i < first + count; i++)
		list += std::to_string(i) + "|written=2012-06-01 10:" + std::to_string(10 + i / 600 % 50) + ":" +
		        std::to_string(10 + i / 10 % 50) + "|provider=Microsoft-Windows-Security-Auditing|id=" +
		        std::to_string(4624 + i % 3) + (channel.empty() ? "" : "|channel=" + channel) +
		        "|Data.TargetUserName=string:" + tag +
		        std::to_string(i) + "|Data.LogonType=uint32:" + std::to_string(i % 11) +
		        "|Data.Note=string:" + std::string(size_t(i % 90), 'n') + "\n";
	return list;
}

Blob evtx_log(const std::string &list)
{
	return fixture::write_evtx(fixture::parse_evtx_list(list), fixture::parse_evtx_layout(list));
}

Blob evt_log(int count, const std::string &tag, fixture::LogPlacement *at = nullptr)
{
	std::string list;
	for (int i = 1; i <= count; i++)
		list += std::to_string(i) + "|2003-05-01 12:00:00|4|0x40000001|Demo|" + tag + " " + std::to_string(i) + "|" +
		        std::string(size_t(i % 40), 'x') + "\n";
	return fixture::write_event_log(fixture::parse_record_list(list), fixture::LogLayout(), at);
}

void save(const std::string &path, const Blob &b)
{
	fs::create_directories(fs::path(path).parent_path());
	write_file(path, std::vector<unsigned char>(b.begin(), b.end()));
}

Blob noise(size_t n, uint32_t seed = 77)
{
	Blob b(n);
	uint32_t x = seed;
	for (auto &c : b) c = static_cast<uint8_t>((x = x * 1664525 + 1013904223) >> 24);
	return b;
}

int sh(const std::string &cmd)
{
	return std::system(("MTOOLS_SKIP_CHECK=1 " + cmd + " >/dev/null 2>&1").c_str());
}

// An NTFS volume of the folder src, then ntfsfill's operations (each an
// argument of its own, whatever it holds).
std::string ntfs_image(const std::string &dir, const std::string &src, const std::vector<std::string> &ops)
{
	const std::string img = dir + "/ntfs.raw";
	EXPECT_EQ(sh("truncate -s 64M " + img + " && mkntfs -q -F -f " + img), 0);
	std::vector<std::string> args = {img, src};
	args.insert(args.end(), ops.begin(), ops.end());
	RunResult r = run_program(NTFSFILL_EXE, args);
	EXPECT_EQ(r.status, 0) << r.err;
	return img;
}

// A JSON line's document, without what evtcat puts beside it (its log,
// the mark of a record recovered): what the original file's record must
// come to, byte for byte.
std::string event_of(const std::string &line)
{
	size_t log = line.rfind(",\"Log\":\"");
	return log == std::string::npos ? line : line.substr(0, log);
}

std::string recovered_of(const std::string &line)
{
	size_t at = line.rfind(",\"Recovered\":\"");
	if (at == std::string::npos) return "";
	at += 14;
	return line.substr(at, line.rfind("\"}") - at);
}

uint64_t record_id(const std::string &line)
{
	size_t at = line.find("\"EventRecordID\":");
	return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + 16, nullptr, 10);
}

// The documents of a log file as evtcat shows them, by number.
std::map<uint64_t, std::string> shown(const std::string &file)
{
	RunResult r = evtcat({"--no-messages", "-o", "jsonl", file});
	EXPECT_EQ(r.status, 0) << r.err;
	std::map<uint64_t, std::string> out;
	for (auto &l : lines(r.out)) out[record_id(l)] = event_of(l);
	return out;
}

// The documents recovered from one origin, by number; each number once.
std::map<uint64_t, std::string> from(const std::string &jsonl, const std::string &origin)
{
	std::map<uint64_t, std::string> out;
	for (auto &l : lines(jsonl))
		if (recovered_of(l) == origin) {
			EXPECT_TRUE(out.emplace(record_id(l), event_of(l)).second) << l;
		}
	return out;
}

// The numbers the error lines name as lost, of one origin.
std::set<uint64_t> lost(const std::string &err, const std::string &origin)
{
	std::set<uint64_t> out;
	const std::regex line(": " + std::regex_replace(origin, std::regex(R"([.^$|()\[\]{}*+?\\/])"), R"(\$&)") +
	                      R"(: cannot read records? (\d+)(?: to (\d+))?: )");
	for (auto &l : lines(err)) {
		std::smatch m;
		if (!std::regex_search(l, m, line)) continue;
		uint64_t a = std::stoull(m[1]), b = m[2].matched ? std::stoull(m[2]) : a;
		for (uint64_t n = a; n <= b && n < a + 100000; n++) out.insert(n);
	}
	return out;
}

// Whether each line is a document a reader takes: JSON with no key twice
// in an object, or XML 1.0 with its namespaces (python's json and
// xml.etree); "ok N" for N lines, else the first fault.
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
	return py.out.substr(0, py.out.find('\n'));
}

const std::string security_file = "deleted-file /" + logs + "/Security.evtx";
const std::string appevent_file = "deleted-file /" + config + "/AppEvent.Evt";
const std::string application_file = "deleted-file /" + logs + "/Application.evtx";

// One NTFS volume of an installation after an intruder: Security.evtx and
// AppEvent.Evt deleted, Application.evtx deleted and its middle half
// overwritten by another file, Setup.evtx cleared in place, System.evtx
// live; a real log deleted too where the samples are.
class RecoverImage : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		dir = new std::string(make_temp_dir("evtcat-recover"));
		const std::string src = *dir + "/src", orig = *dir + "/orig/";
		Blob application = evtx_log(records(1, 4000, "bob", "Application"));
		save(orig + "Security.evtx", evtx_log(records(1, 3000, "alice", "Security")));
		save(orig + "Application.evtx", application);
		save(orig + "Setup.evtx", evtx_log(records(1, 1500, "before clearing ", "Setup")));
		save(orig + "System.evtx", evtx_log(records(1, 500, "carol", "System")));
		save(orig + "AppEvent.Evt", evt_log(300, "dave"));
		// A log whose records name no channel, as some writers' do.
		save(orig + "Windows PowerShell.evtx", evtx_log(records(1, 120, "pat", "")));
		save(orig + "cleared.evtx", evtx_log("1|written=2012-07-01 09:00:00|provider=Microsoft-Windows-Eventlog|"
		                                     "id=1102|channel=Setup|User.LogFileCleared.SubjectUserName=string:mallory\n"));
		fs::create_directories(src + "/" + logs);
		for (const char *f : {"Security.evtx", "Application.evtx", "Setup.evtx", "System.evtx", "Windows PowerShell.evtx"})
			fs::copy_file(orig + f, src + "/" + logs + "/" + f);
		save(src + "/" + config + "/AppEvent.Evt", evt_log(300, "dave"));
		save(*dir + "/quarter.bin", Blob(application.begin(), application.begin() + std::ptrdiff_t(application.size() / 4)));
		save(*dir + "/other.bin", noise(application.size() / 2));
		std::vector<std::string> ops = {"--fill", "filler.bin", "--delete", logs + "/Application.evtx",
		                                "--write", "Windows/pad.bin=" + *dir + "/quarter.bin",
		                                "--write", "Windows/other.bin=" + *dir + "/other.bin",
		                                "--delete", "filler.bin",
		                                "--replace", logs + "/Setup.evtx=" + orig + "cleared.evtx",
		                                "--delete", logs + "/Security.evtx", "--delete", config + "/AppEvent.Evt",
		                                "--delete", logs + "/Windows PowerShell.evtx"};
		if (fs::exists(samples + "/security.evtx")) {
			real = true;
			save(src + "/Users/Public/copy.evtx", [] {
				auto b = read_bytes(samples + "/security.evtx");
				return Blob(b.begin(), b.end());
			}());
			ops.insert(ops.end(), {"--delete", "Users/Public/copy.evtx"});
		}
		image = new std::string(ntfs_image(*dir, src, ops));
		result = new RunResult(evtcat({"--recover", "--no-messages", "-o", "jsonl", "-j", "4", *image}));
	}

	static std::string *dir, *image;
	static RunResult *result;
	static bool real;
};
std::string *RecoverImage::dir, *RecoverImage::image;
RunResult *RecoverImage::result;
bool RecoverImage::real = false;

// Deleted whole: every record, as the original file's is shown, under
// its former name; the real log's too.
TEST_F(RecoverImage, DeletedLogsAreShownAsTheirOriginals)
{
	struct {
		std::string origin, file;
	} deleted[] = {{security_file, "Security.evtx"}, {appevent_file, "AppEvent.Evt"}};
	for (auto &d : deleted) {
		SCOPED_TRACE(d.origin);
		auto want = shown(*dir + "/orig/" + d.file), got = from(result->out, d.origin);
		ASSERT_FALSE(want.empty());
		EXPECT_EQ(got.size(), want.size());
		EXPECT_TRUE(got == want);
		EXPECT_TRUE(lost(result->err, d.origin).empty());
	}
	if (real) {
		EXPECT_TRUE(from(result->out, "deleted-file /Users/Public/copy.evtx") == shown(samples + "/security.evtx"));
	}
	// The XML view the same: each line the original's, after its mark.
	RunResult xml = evtcat({"--recover", "--no-messages", "-o", "xml", *image});
	RunResult orig = evtcat({"--no-messages", "-o", "xml", *dir + "/orig/Security.evtx"});
	std::vector<std::string> got;
	const std::string mark = "<!--recovered " + security_file + "-->";
	for (auto &l : lines(xml.out))
		if (l.compare(0, mark.size(), mark) == 0) got.push_back(l.substr(mark.size()));
	EXPECT_EQ(got, lines(orig.out));
	EXPECT_EQ(parse_lines("xml", xml.out, *dir), "ok " + std::to_string(lines(xml.out).size()));
	EXPECT_EQ(parse_lines("jsonl", result->out, *dir), "ok " + std::to_string(lines(result->out).size()));
}

// Half overwritten: what the other file left, as the original's, and
// every other record named in an error line; the run says it lost some.
TEST_F(RecoverImage, AHalfOverwrittenLogGivesWhatIsLeftAndNamesTheRest)
{
	auto want = shown(*dir + "/orig/Application.evtx");
	auto got = from(result->out, application_file);
	auto named = lost(result->err, application_file);
	EXPECT_GT(got.size(), want.size() / 5);
	EXPECT_LT(got.size(), want.size() * 3 / 4);
	for (auto &[n, doc] : want) {
		if (got.count(n)) {
			EXPECT_EQ(got[n], doc) << n;
			EXPECT_EQ(named.count(n), 0u) << n;
		} else {
			EXPECT_EQ(named.count(n), 1u) << n << " is neither shown nor named";
		}
	}
	EXPECT_EQ(result->status, 1);
}

// Cleared: the earlier records from free space, each marked with the
// offset in the volume where it lies; never the cleared log's own.
TEST_F(RecoverImage, AClearedLogsEarlierRecordsComeFromFreeSpace)
{
	auto old_records = shown(*dir + "/orig/Setup.evtx");
	FILE *f = std::fopen(image->c_str(), "rb");
	ASSERT_TRUE(f);
	size_t found = 0;
	const std::regex carved(R"(carved volume 1 offset 0x([0-9A-F]+))");
	for (auto &l : lines(result->out)) {
		EXPECT_EQ(l.find("mallory"), std::string::npos) << l;
		std::smatch m;
		const std::string origin = recovered_of(l);
		if (!std::regex_match(origin, m, carved)) continue;
		auto it = old_records.find(record_id(l));
		ASSERT_NE(it, old_records.end()) << l;
		EXPECT_EQ(it->second, event_of(l));
		found++;
		// The volume is the whole image: the record's signature lies at
		// the offset named.
		char sig[4] = {};
		ASSERT_EQ(fseeko(f, off_t(std::stoull(m[1], nullptr, 16)), SEEK_SET), 0);
		ASSERT_EQ(std::fread(sig, 1, 4, f), 4u);
		EXPECT_EQ(std::memcmp(sig, "**\0\0", 4), 0) << origin;
	}
	std::fclose(f);
	EXPECT_GT(found, old_records.size() * 3 / 4);
	EXPECT_TRUE(from(result->out, "deleted-file /" + logs + "/Setup.evtx").empty());
}

// A live log's records are never shown as recovered, and nothing twice.
TEST_F(RecoverImage, LiveRecordsAreNotShownAndNoneTwice)
{
	std::set<std::string> docs;
	for (auto &l : lines(result->out)) {
		EXPECT_EQ(l.find("carol"), std::string::npos) << l;
		EXPECT_NE(recovered_of(l), "") << l;
		EXPECT_TRUE(docs.insert(event_of(l)).second) << l;
	}
}

// Every form marks where a record came from: the text form in a column
// after the record number, one word as the log is, CSV in its Recovered
// column; on any number of threads the same.
TEST_F(RecoverImage, EveryFormMarksTheOriginAndThreadsChangeNothing)
{
	RunResult text = evtcat({"--recover", "--no-messages", "-j", "1", "--grep", "^alice2995$", *image});
	EXPECT_EQ(text.out, "2012-06-01T10:14:59.0000000Z Security 2995 deleted-file:/" + logs +
	                        "/Security.evtx 4625 Information - Microsoft-Windows-Security-Auditing HOST: "
	                        "TargetUserName=alice2995  LogonType=3  Note=" +
	                        std::string(2995 % 90, 'n') + "\n");
	// The fields up to the level in their places, whatever a former name
	// holds; a record that names no channel is of its deleted log.
	text = evtcat({"--recover", "--no-messages", "--grep", "^pat7$", *image});
	EXPECT_EQ(text.out.substr(0, text.out.find(" Information ")),
	          "2012-06-01T10:10:10.0000000Z Windows\\x20PowerShell 7 deleted-file:/" + logs +
	              "/Windows\\x20PowerShell.evtx 4625");
	text = evtcat({"--recover", "--no-messages", "--grep", "^before clearing 1000$", *image});
	EXPECT_TRUE(std::regex_match(text.out, std::regex("2012-06-01T10:11:10.0000000Z Setup 1000 carved:volume:1:offset:0x[0-9A-F]+ "
	                                                  "4625 Information .*\n")))
	    << text.out;
	RunResult csv = evtcat({"--recover", "--no-messages", "-o", "csv", "--grep", "^alice2995$", *image});
	auto rows = lines(csv.out);
	ASSERT_EQ(rows.size(), 2u);
	EXPECT_EQ(rows[0], "Time,Log,RecordID,Recovered,EventID,Level,Provider,Computer,UserID,Message,Channel,File,Data,Task\r");
	EXPECT_EQ(rows[1].substr(0, rows[1].find(",4625,")), "2012-06-01T10:14:59.0000000Z," + *image + ",2995," + security_file);
	EXPECT_NE(rows[1].find(",Security," + *image + ",\"{"), std::string::npos) << rows[1];
	// .Evt records are whole seconds, as a live .Evt log's.
	RunResult evt = evtcat({"--recover", "--no-messages", "--grep", "^dave 7$", *image});
	EXPECT_EQ(evt.out, "2003-05-01T12:00:00Z Application 7 deleted-file:/" + config +
	                       "/AppEvent.Evt 1 Information - Demo HOST: dave 7 " + std::string(7, 'x') + "\n");
	RunResult one = evtcat({"--recover", "--no-messages", "-o", "jsonl", "-j", "1", *image});
	EXPECT_EQ(one.out, result->out);
	EXPECT_EQ(one.err, result->err);
	EXPECT_EQ(one.status, result->status);
	// The filters, -n and -r choose among them as among a log's records.
	RunResult all = evtcat({"--recover", "--no-messages", "-o", "jsonl", "--id", "4626", *image});
	RunResult last = evtcat({"--recover", "--no-messages", "-o", "jsonl", "--id", "4626", "-n", "5", "-r", *image});
	auto every = lines(all.out), five = lines(last.out);
	ASSERT_GE(every.size(), 5u);
	std::vector<std::string> want(every.rbegin(), every.rbegin() + 5);
	EXPECT_EQ(five, want);
	for (auto &l : every) EXPECT_NE(l.find("\"EventID\":4626"), std::string::npos);
}

// The installation in the image: the logs named, live, then what the
// image holds of them (by their channel, a deleted .Evt log's by its
// former name); with no log named, all it holds, as of the image itself.
TEST_F(RecoverImage, AnInstallationInTheImage)
{
	const std::string root = *image + "/Windows";
	RunResult r = evtcat({"--recover", "--no-messages", "-o", "jsonl", "System", "Application"}, root);
	size_t live = 0;
	std::set<std::string> origins;
	for (auto &l : lines(r.out)) {
		const std::string origin = recovered_of(l);
		if (origin.empty()) {
			EXPECT_NE(l.find("\"Channel\":\"System\""), std::string::npos) << l;
			EXPECT_EQ(l.find("Recovered"), std::string::npos) << l;
			EXPECT_TRUE(origins.empty()) << "a live record after the recovered ones: " << l;
			live++;
			continue;
		}
		origins.insert(origin);
	}
	EXPECT_EQ(live, 500u);
	EXPECT_EQ(origins, (std::set<std::string>{application_file, appevent_file}));
	EXPECT_TRUE(from(r.out, appevent_file) == from(result->out, appevent_file));
	EXPECT_TRUE(from(r.out, application_file) == from(result->out, application_file));
	EXPECT_EQ(r.status, 1) << r.err; // Application's lost records
	// Security's log is gone: said, and its records found all the same
	// (the real Security log deleted too); what another deleted log lost
	// is not this run's.
	r = evtcat({"--recover", "--no-messages", "-o", "jsonl", "Security"}, root);
	EXPECT_NE(r.err.find("evtcat: no log named Security: "), std::string::npos) << r.err;
	EXPECT_EQ(r.err.find("Application"), std::string::npos) << r.err;
	EXPECT_EQ(from(r.out, security_file).size(), 3000u);
	const size_t real_records = from(result->out, "deleted-file /Users/Public/copy.evtx").size();
	EXPECT_EQ(lines(r.out).size(), 3000u + real_records);
	// Records that name no channel are of their deleted log's name, for
	// the logs named as for --log.
	r = evtcat({"--recover", "--no-messages", "-o", "jsonl", "Windows PowerShell"}, root);
	auto powershell = from(r.out, "deleted-file /" + logs + "/Windows PowerShell.evtx");
	EXPECT_EQ(powershell.size(), 120u);
	EXPECT_EQ(lines(r.out).size(), 120u);
	EXPECT_TRUE(powershell == shown(*dir + "/orig/Windows PowerShell.evtx"));
	r = evtcat({"--recover", "--no-messages", "-o", "jsonl", "--log", "windows powershell", *image});
	EXPECT_TRUE(from(r.out, "deleted-file /" + logs + "/Windows PowerShell.evtx") == powershell);
	EXPECT_EQ(lines(r.out).size(), 120u);
	RunResult whole = evtcat({"--recover", "--no-messages", "-o", "jsonl"}, root);
	EXPECT_EQ(whole.out, result->out);
	EXPECT_EQ(whole.status, result->status);
}

// FAT: deleted entries keep their first cluster and size, and their long
// names; read the same through a qcow2 of the disk.
TEST(RecoverFat, DeletedLogsOfAFatVolume)
{
	const std::string dir = make_temp_dir("evtcat-recover-fat");
	save(dir + "/Security.evtx", evtx_log(records(1, 2500, "erin", "Security")));
	save(dir + "/SysEvent.Evt", evt_log(400, "frank"));
	const std::string img = dir + "/mbr.raw", part = img + "@@1048576";
	ASSERT_EQ(sh("truncate -s 42M " + img + " && printf 'label: dos\\nstart=2048, size=81920, type=c\\n' | sfdisk -q " +
	             img + " && mformat -i " + part + " -F -c 1 -T 81920 -h 64 -s 32 -H 2048 -v WIN :: && mmd -i " + part +
	             " ::/Windows ::/Windows/System32 ::/Windows/System32/winevt ::/Windows/System32/winevt/Logs" +
	             " ::/Windows/System32/config && mcopy -i " + part + " " + dir +
	             "/Security.evtx ::/Windows/System32/winevt/Logs/ && mcopy -i " + part + " " + dir +
	             "/SysEvent.Evt ::/Windows/System32/config/ && mdel -i " + part +
	             " ::/Windows/System32/winevt/Logs/Security.evtx ::/Windows/System32/config/SysEvent.Evt" +
	             " && qemu-img convert -q -f raw -O qcow2 " + img + " " + dir + "/disk.qcow2"),
	          0);
	RunResult r = evtcat({"--recover", "--no-messages", "-o", "jsonl", img});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(from(r.out, security_file) == shown(dir + "/Security.evtx"));
	EXPECT_TRUE(from(r.out, "deleted-file /" + config + "/SysEvent.Evt") == shown(dir + "/SysEvent.Evt"));
	EXPECT_EQ(lines(r.out).size(), 2900u);
	// The .Evt records are of the System log, by their former file name.
	EXPECT_NE(r.out.find("\"Channel\":\"System\""), std::string::npos);
	RunResult q = evtcat({"--recover", "--no-messages", "-o", "jsonl", dir + "/disk.qcow2"});
	EXPECT_EQ(std::regex_replace(q.out, std::regex("disk\\.qcow2"), "mbr.raw"), r.out);
}

// A partition without a file system (a GPT disk's reserved one, a swap
// partition) is carved whole and said, but is no failure: its records are
// marked with its number and their offsets in it.
TEST(RecoverVolumes, AVolumeWithoutAFileSystemIsCarvedWhole)
{
	const std::string dir = make_temp_dir("evtcat-recover-volumes");
	Blob log = evtx_log(records(1, 40, "lena", "System"));
	save(dir + "/System.evtx", log);
	const std::string img = dir + "/mbr.raw";
	ASSERT_EQ(sh("truncate -s 50M " + img + " && printf 'label: dos\\nstart=2048, size=81920, type=c\\nstart=86016, "
	             "size=12288, type=83\\n' | sfdisk -q " + img + " && mformat -i " + img +
	             "@@1048576 -F -c 1 -T 81920 -h 64 -s 32 -H 2048 -v WIN ::"),
	          0);
	Blob bytes = noise(12288 * 512, 5);
	const size_t chunk_at = 512 * 1000;
	std::memcpy(bytes.data() + chunk_at, log.data() + 4096, 65536);
	FILE *f = std::fopen(img.c_str(), "r+b");
	ASSERT_TRUE(f);
	ASSERT_EQ(fseeko(f, off_t(86016) * 512, SEEK_SET), 0);
	ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
	std::fclose(f);
	RunResult r = evtcat({"--recover", "--no-messages", "-o", "jsonl", img});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "evtcat: " + img + ": volume 2: no NTFS or FAT file system where a volume should be: scanned whole\n");
	auto want = shown(dir + "/System.evtx");
	auto got = lines(r.out);
	ASSERT_EQ(got.size(), want.size());
	for (auto &l : got) {
		const std::string origin = recovered_of(l);
		ASSERT_EQ(origin.compare(0, 25, "carved volume 2 offset 0x"), 0) << origin;
		const uint64_t at = std::stoull(origin.substr(25), nullptr, 16);
		EXPECT_GT(at, chunk_at);
		EXPECT_LT(at, chunk_at + 65536);
		EXPECT_EQ(event_of(l), want[record_id(l)]);
	}
}

// A file that holds no volume (a page file): carved whole, each record
// marked with its offset in the file; with a live log beside it, a copy
// of the live log's records, its own older ones too, is not shown again.
TEST(RecoverFile, AFileOfNoVolumeIsCarvedWhole)
{
	const std::string dir = make_temp_dir("evtcat-recover-file");
	std::string list = records(1, 60, "gina", "Security") + "@slack\n" + records(900, 3, "older", "Security");
	Blob log = evtx_log(list);
	fixture::LogPlacement placed;
	Blob evt = evt_log(5, "hank", &placed);
	Blob page = noise(8 << 20);
	const size_t chunk_at = 3 * 1048576 + 512 * 5, evt_at = 6 * 1048576 + 4 * 3;
	std::memcpy(page.data() + chunk_at, log.data() + 4096, 65536);
	std::memcpy(page.data() + evt_at, evt.data(), evt.size());
	save(dir + "/pagefile.sys", page);
	save(dir + "/Security.evtx", log);
	save(dir + "/AppEvent.Evt", evt);
	RunResult r = evtcat({"--recover", "--no-messages", "-o", "jsonl", dir + "/pagefile.sys"});
	EXPECT_EQ(r.status, 0) << r.err;
	auto got = lines(r.out);
	ASSERT_EQ(got.size(), 63u + 5u);
	auto want = shown(dir + "/Security.evtx"), want_evt = shown(dir + "/AppEvent.Evt");
	// A carved .Evt record names no log: its Channel is none.
	for (auto &[n, doc] : want_evt) doc = std::regex_replace(doc, std::regex("\"Channel\":\"Application\""), "\"Channel\":null");
	RunResult older = evtcat({"--recover", "--no-messages", "-o", "jsonl", dir + "/Security.evtx"});
	for (auto &l : lines(older.out)) want[record_id(l)] = event_of(l);
	ASSERT_EQ(want.size(), 63u);
	for (auto &l : got) {
		const std::string origin = recovered_of(l);
		ASSERT_EQ(origin.compare(0, 16, "carved offset 0x"), 0) << l;
		const uint64_t at = std::stoull(origin.substr(16), nullptr, 16);
		if (l.find("\"Provider\":{\"#attributes\":{\"Name\":\"Demo\"}}") != std::string::npos) {
			EXPECT_EQ(at, evt_at + placed.record_offsets[record_id(l) - 1]) << l;
			EXPECT_EQ(event_of(l), want_evt[record_id(l)]);
		} else {
			EXPECT_GE(at, chunk_at);
			EXPECT_LT(at, chunk_at + 65536);
			EXPECT_EQ(event_of(l), want[record_id(l)]);
		}
	}
	// The log beside it: its records once, as its own (the older ones
	// marked as its own recovered ones), nothing from the page file's copy.
	r = evtcat({"--recover", "--no-messages", dir + "/pagefile.sys", dir + "/Security.evtx"});
	EXPECT_EQ(r.status, 0) << r.err;
	auto text = lines(r.out);
	ASSERT_EQ(text.size(), 63u + 5u);
	for (size_t i = 0; i < 63; i++)
		EXPECT_EQ(text[i].find(" carved:"), std::string::npos) << text[i];
	EXPECT_NE(text[62].find(" 902 recovered 4626 "), std::string::npos) << text[62];
	for (size_t i = 63; i < text.size(); i++) EXPECT_NE(text[i].find(" carved:offset:0x"), std::string::npos) << text[i];
}

// What is recovered is a log of the run after its own: in the timeline
// by time among the live records, counted with them, and with -r the
// whole run backwards, it first.
TEST(RecoverRun, RecoveredRecordsJoinTheRun)
{
	const std::string dir = make_temp_dir("evtcat-recover-run");
	save(dir + "/Live.evtx", evtx_log("1|written=2020-01-01 00:00:01|provider=P|id=1|channel=Live|Data=string:live1\n"
	                                  "2|written=2020-01-01 00:00:03|provider=P|id=1|channel=Live|Data=string:live2\n"));
	Blob gone = evtx_log("7|written=2020-01-01 00:00:02|provider=P|id=2|channel=Gone|Data=string:gone7\n"
	                     "8|written=2020-01-01 00:00:04|provider=P|id=2|channel=Gone|Data=string:gone8\n");
	Blob page = noise(1 << 20);
	std::memcpy(page.data() + 4096, gone.data() + 4096, 65536);
	save(dir + "/page.bin", page);
	const std::string live = dir + "/Live.evtx", bin = dir + "/page.bin";
	auto strings = [](const std::string &out) {
		std::string s;
		for (auto &l : lines(out)) s += l.substr(l.rfind(' ') + 1) + " ";
		return s;
	};
	RunResult r = evtcat({"--recover", "--no-messages", bin, live});
	EXPECT_EQ(strings(r.out), "live1 live2 gone7 gone8 ");
	r = evtcat({"--recover", "--no-messages", "--timeline", bin, live});
	EXPECT_EQ(strings(r.out), "live1 gone7 live2 gone8 ");
	r = evtcat({"--recover", "--no-messages", "-r", bin, live});
	EXPECT_EQ(strings(r.out), "gone8 gone7 live2 live1 ");
	r = evtcat({"--recover", "--no-messages", "-n", "3", bin, live});
	EXPECT_EQ(strings(r.out), "live2 gone7 gone8 ");
	r = evtcat({"--recover", "--no-messages", "--count", "Channel", "-o", "csv", bin, live});
	EXPECT_EQ(r.out, "Count,Channel\r\n2,Gone\r\n2,Live\r\n");
	EXPECT_EQ(r.status, 0) << r.err;
}

// Live data alone: nothing to show, nothing lost, nothing said.
TEST(RecoverLive, NothingFromAVolumeOfLiveData)
{
	const std::string dir = make_temp_dir("evtcat-recover-live");
	save(dir + "/src/" + logs + "/Security.evtx", evtx_log(records(1, 800, "ivy", "Security")));
	save(dir + "/src/" + config + "/AppEvent.Evt", evt_log(100, "jack"));
	save(dir + "/src/Windows/notes.txt", noise(100000));
	const std::string img = ntfs_image(dir, dir + "/src", {});
	RunResult r = evtcat({"--recover", "--no-messages", img});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	// In the installation, the live log alone, marked as its own.
	r = evtcat({"--recover", "--no-messages", "Security"}, img + "/Windows");
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(lines(r.out).size(), 800u);
	EXPECT_NE(r.out.find(" 1 - 4625 "), std::string::npos);
}

// Bytes an attacker left: a deleted file of nothing but chunk signatures,
// a deleted log whose name holds a line feed and "--" and whose chunks
// claim huge sizes: nothing shown but what reads, each form one line a
// record and a document a reader takes, the names written as every name.
TEST(RecoverHostile, ForgedBytesAndNamesStayWithinBounds)
{
	const std::string dir = make_temp_dir("evtcat-recover-hostile");
	Blob sigs(4 << 20);
	for (size_t o = 0; o < sigs.size(); o += 512) std::memcpy(sigs.data() + o, "ElfChnk\0", 8);
	Blob huge = evtx_log(records(1, 200, "kim", "Security"));
	for (size_t c = 4096 + 65536; c + 65536 <= huge.size(); c += 65536) {
		uint32_t big = 0xFFFFFFF0;
		std::memcpy(huge.data() + c + 48, &big, 4);
		for (size_t at = c + 512; at + 8 < c + 65536; at += 8)
			if (!std::memcmp(huge.data() + at, "\x2a\x2a\0\0", 4)) std::memcpy(huge.data() + at + 4, &big, 4);
	}
	const std::string name = "a\n--b\x1b]0;x\x07.evtx";
	save(dir + "/src/sigs.bin", sigs);
	save(dir + "/src/" + name, huge);
	const std::string img = ntfs_image(dir, dir + "/src", {"--delete", "sigs.bin", "--delete", name});
	RunResult text = evtcat({"--recover", "--no-messages", img});
	RunResult json = evtcat({"--recover", "--no-messages", "-o", "jsonl", img});
	RunResult xml = evtcat({"--recover", "--no-messages", "-o", "xml", img});
	auto docs = lines(json.out);
	// The first chunk's records read; the forged chunks' are lost.
	ASSERT_GT(docs.size(), 0u);
	ASSERT_LT(docs.size(), 200u);
	EXPECT_EQ(lines(text.out).size(), docs.size());
	EXPECT_EQ(lines(xml.out).size(), docs.size());
	EXPECT_EQ(parse_lines("jsonl", json.out, dir), "ok " + std::to_string(docs.size()));
	EXPECT_EQ(parse_lines("xml", xml.out, dir), "ok " + std::to_string(docs.size()));
	EXPECT_EQ(recovered_of(docs[0]), "deleted-file /a\\n--b\\u001b]0;x\\u0007.evtx");
	EXPECT_NE(text.out.find(" 1 deleted-file:/a\\x0a--b\x1b]0;x\x07.evtx 4625 "), std::string::npos) << text.out.substr(0, 300);
	EXPECT_EQ(xml.out.compare(0, 45, "<!--recovered deleted-file /a\\x0a\\x2d-b\\x1b]0"), 0) << xml.out.substr(0, 100);
	// Every error line one line, the name in it too.
	for (auto &l : lines(text.err)) EXPECT_EQ(l.compare(0, 8, "evtcat: "), 0) << l;
	EXPECT_NE(text.err.find(": deleted-file /a\\x0a--b"), std::string::npos) << text.err;
	EXPECT_EQ(text.status, 1);
}

// --recover with nothing to read is a usage error; a folder that cannot
// hold what is found is said, and the run fails.
TEST(RecoverUsage, NothingToReadAndNowhereToKeep)
{
	RunResult r = evtcat({"--recover"});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, "evtcat: --recover with no log named reads the disk image that SystemRoot leads through, and "
	                 "SystemRoot is not set: name an image, a file or a log\n");
	const std::string dir = make_temp_dir("evtcat-recover-usage");
	r = evtcat({"--recover"}, dir);
	EXPECT_EQ(r.status, 2);
	EXPECT_NE(r.err.find("SystemRoot " + dir + " leads through none"), std::string::npos) << r.err;
	save(dir + "/page.bin", noise(1 << 20));
	r = evtcat({"--recover", "-T", dir + "/none", dir + "/page.bin"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "evtcat: " + dir + "/page.bin: cannot keep what is recovered: cannot make a file in " + dir +
	                     "/none: No such file or directory\n");
}

} // namespace
