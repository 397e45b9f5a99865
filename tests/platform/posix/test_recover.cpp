// Records recovered from images the tests write (no mounting): logs
// deleted from NTFS and FAT volumes, one half overwritten by another
// file, a log replaced by a cleared one, a live log's slack; every record
// recovered as the original file holds it, every lost one named, and
// nothing from a volume of live data alone.
#include "evtlog_writer.h"
#include "evtx_writer.h"
#include "formats/evt/evt.h"
#include "formats/evtx/evtx.h"
#include "recover.h"
#include "run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Blob = std::vector<uint8_t>;
const std::string samples = SAMPLES_DIR;

std::string records(int first, int count, const std::string &tag)
{
	std::string list;
	for (int i = first; i < first + count; i++)
		list += std::to_string(i) + "|written=2012-06-01 10:00:00|provider=Microsoft-Windows-Security-Auditing|id=" +
		        std::to_string(4624 + i % 3) + "|Data.TargetUserName=string:" + tag + std::to_string(i) +
		        "|Data.LogonType=uint32:" + std::to_string(i % 11) + "|Data.Note=string:" + std::string(i % 90, 'n') +
		        "\n";
	return list;
}

Blob evtx_log(const std::string &list)
{
	return fixture::write_evtx(fixture::parse_evtx_list(list), fixture::parse_evtx_layout(list));
}

Blob evt_log(int count, fixture::LogPlacement *at = nullptr, uint32_t size = 0)
{
	std::string list;
	for (int i = 1; i <= count; i++)
		list += std::to_string(i) + "|2003-05-01 12:00:00|4|0x40000001|Demo|string " + std::to_string(i) + "|" +
		        std::string(i % 40, 'x') + "\n";
	fixture::LogLayout layout;
	layout.max_size = size;
	return fixture::write_event_log(fixture::parse_record_list(list), layout, at);
}

// A log's records by number, as the file holds them.
std::map<uint64_t, Blob> by_number(const Blob &file)
{
	std::map<uint64_t, Blob> out;
	if (platform::evtx::is_evtx(platform::Bytes(file))) {
		platform::evtx::Log log{platform::Bytes(file)};
		for (size_t p = 0; p < log.records(); p++) {
			auto r = log.record_bytes(p);
			out[log.number_at(p)] = Blob(r.chunk.data() + r.offset, r.chunk.data() + r.offset + r.size);
		}
	} else {
		platform::EvtLog log{platform::Bytes(file)};
		std::vector<uint8_t> scratch;
		for (size_t p = 0; p < log.records(); p++) {
			platform::Bytes r = log.record_bytes(p, scratch);
			out[log.number_at(p)] = Blob(r.data(), r.data() + r.size());
		}
	}
	return out;
}

struct Recovered {
	std::string origin;
	uint64_t at, number;
	bool evt;
	Blob bytes;
};

class Collect : public platform::RecoverySink {
public:
	void found(const std::string &origin, const platform::carve::Found &r) override
	{
		got.push_back({origin, r.at, r.number, r.format == platform::carve::Format::evt,
		               Blob(r.chunk.data() + r.offset, r.chunk.data() + r.offset + r.size)});
	}
	void lost(const std::string &origin, uint64_t first, uint64_t last, const std::string &) override
	{
		for (uint64_t n = first; n <= last && n < first + 100000; n++) lost_numbers[origin].insert(n);
	}
	void problem(const std::string &what) override { problems.push_back(what); }

	// What came from one origin (or from those beginning with it), by number.
	std::map<uint64_t, Blob> from(const std::string &origin, bool prefix = false) const
	{
		std::map<uint64_t, Blob> out;
		for (auto &r : got)
			if (prefix ? r.origin.compare(0, origin.size(), origin) == 0 : r.origin == origin) out[r.number] = r.bytes;
		return out;
	}
	std::vector<Recovered> got;
	std::map<std::string, std::set<uint64_t>> lost_numbers;
	std::vector<std::string> problems;
};

Collect recover(const std::string &image, platform::RecoveryTotals *totals = nullptr)
{
	Collect c;
	platform::carve::Seen seen(0x1234, 0x5678);
	platform::RecoveryOptions o;
	o.threads = 3;
	platform::RecoveryTotals t;
	std::string why;
	EXPECT_TRUE(platform::recover(image, seen, c, o, t, why)) << why;
	if (totals) *totals = t;
	return c;
}

void save(const std::string &path, const Blob &b)
{
	fs::create_directories(fs::path(path).parent_path());
	write_file(path, std::vector<unsigned char>(b.begin(), b.end()));
}

Blob head(const Blob &b, size_t n) { return Blob(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size()))); }

Blob noise(size_t n)
{
	Blob b(n);
	uint32_t x = 77;
	for (auto &c : b) c = static_cast<uint8_t>((x = x * 1664525 + 1013904223) >> 24);
	return b;
}

int sh(const std::string &cmd)
{
	return std::system(("MTOOLS_SKIP_CHECK=1 " + cmd + " >/dev/null 2>&1").c_str());
}

// An NTFS volume of the folder src, then the operations (ntfsfill's).
std::string ntfs_image(const std::string &dir, const std::string &src, const std::string &ops, int mib = 64)
{
	std::string img = dir + "/ntfs.raw";
	EXPECT_EQ(sh("truncate -s " + std::to_string(mib) + "M " + img + " && mkntfs -q -F -f " + img), 0);
	EXPECT_EQ(sh(std::string(NTFSFILL_EXE) + " " + img + " " + src + " " + ops), 0) << ops;
	return img;
}

const std::string logs = "Windows/System32/winevt/Logs";
const std::string config = "Windows/System32/config";

class RecoverNtfs : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		dir = new std::string(make_temp_dir("recover-ntfs"));
		const std::string src = *dir + "/src";
		security = evtx_log(records(1, 3000, "alice"));
		application = evtx_log(records(1, 4000, "bob"));
		setup_old = evtx_log(records(1, 1500, "before clearing "));
		setup_new = evtx_log("1|written=2012-07-01 09:00:00|provider=Microsoft-Windows-Eventlog|id=1102|"
		                     "User.LogFileCleared.SubjectUserName=string:mallory\n");
		appevent = evt_log(300);
		system_log = evtx_log(records(1, 500, "carol"));
		save(src + "/" + logs + "/Security.evtx", security);
		save(src + "/" + logs + "/Application.evtx", application);
		save(src + "/" + logs + "/Setup.evtx", setup_old);
		save(src + "/" + logs + "/System.evtx", system_log);
		save(src + "/" + config + "/AppEvent.Evt", appevent);
		save(*dir + "/cleared.evtx", setup_new);
		// The other file overwrites the middle half of Application.evtx:
		// with all else full, a copy of its first quarter takes its first
		// quarter back, the other file the half after it.
		save(*dir + "/quarter.bin", head(application, application.size() / 4));
		save(*dir + "/other.bin", noise(application.size() / 2));
		if (fs::exists(samples + "/security.evtx")) {
			auto bytes = read_bytes(samples + "/security.evtx");
			sample = new Blob(bytes.begin(), bytes.end());
			save(src + "/Users/Public/copy.evtx", *sample);
		}
		// The zeros of the filler go first, before anything is deleted
		// that they would overwrite.
		std::string ops = "--fill filler.bin --delete " + logs + "/Application.evtx --write Windows/pad.bin=" + *dir +
		                  "/quarter.bin --write Windows/other.bin=" + *dir + "/other.bin --delete filler.bin";
		// Cleared as Windows clears a log: the file rewritten in place,
		// its clusters past the new end freed.
		ops += " --replace " + logs + "/Setup.evtx=" + *dir + "/cleared.evtx";
		ops += " --delete " + logs + "/Security.evtx --delete " + config + "/AppEvent.Evt";
		if (sample) ops += " --delete Users/Public/copy.evtx";
		image = new std::string(ntfs_image(*dir, src, ops));
		result = new Collect(recover(*image, &totals));
	}

	static std::string *dir, *image;
	static Blob security, application, setup_old, setup_new, appevent, system_log;
	static Blob *sample;
	static Collect *result;
	static platform::RecoveryTotals totals;
};
std::string *RecoverNtfs::dir, *RecoverNtfs::image;
Blob RecoverNtfs::security, RecoverNtfs::application, RecoverNtfs::setup_old, RecoverNtfs::setup_new,
    RecoverNtfs::appevent, RecoverNtfs::system_log;
Blob *RecoverNtfs::sample;
Collect *RecoverNtfs::result;
platform::RecoveryTotals RecoverNtfs::totals;

// Deleted whole: every record, byte for byte, under the former name.
TEST_F(RecoverNtfs, DeletedLogsAreReadAsLogsUnderTheirFormerNames)
{
	struct {
		std::string path;
		const Blob *file;
	} deleted[] = {{"/" + logs + "/Security.evtx", &security}, {"/" + config + "/AppEvent.Evt", &appevent}};
	for (auto &d : deleted) {
		SCOPED_TRACE(d.path);
		auto want = by_number(*d.file);
		auto got = result->from("deleted-file " + d.path);
		EXPECT_EQ(got.size(), want.size());
		EXPECT_TRUE(got == want);
		EXPECT_EQ(result->lost_numbers.count("deleted-file " + d.path), 0u);
	}
	EXPECT_GE(totals.deleted_logs, 3u);
}

// Half overwritten: the records the other file left, byte for byte, and
// every other one named as lost.
TEST_F(RecoverNtfs, AHalfOverwrittenLogGivesWhatIsLeftAndNamesTheRest)
{
	const std::string origin = "deleted-file /" + logs + "/Application.evtx";
	auto want = by_number(application);
	auto got = result->from(origin);
	const auto &lost = result->lost_numbers[origin];
	EXPECT_GT(got.size(), want.size() / 5);
	EXPECT_LT(got.size(), want.size() * 3 / 4);
	for (auto &[n, bytes] : want) {
		if (got.count(n)) {
			EXPECT_EQ(got[n], bytes) << n;
			EXPECT_EQ(lost.count(n), 0u) << n;
		} else {
			EXPECT_EQ(lost.count(n), 1u) << n << " is neither recovered nor named";
		}
	}
}

// Cleared: the earlier records from free space, past what the cleared
// log took; never the live record.
TEST_F(RecoverNtfs, AClearedLogsEarlierRecordsAreFoundInFreeSpace)
{
	auto old_records = by_number(setup_old);
	size_t found = 0;
	for (auto &r : result->got) {
		auto it = old_records.find(r.number);
		if (it != old_records.end() && it->second == r.bytes) found++;
		EXPECT_NE(r.bytes, by_number(setup_new)[1]) << r.origin;
	}
	// The cleared log's one chunk may take some of the old clusters.
	EXPECT_GT(found, old_records.size() * 3 / 4);
	// The file is the cleared log's: the old records are found in free
	// space alone.
	EXPECT_TRUE(result->from("deleted-file /" + logs + "/Setup.evtx").empty());
	EXPECT_EQ(result->from("carved volume 1 offset ", true).size(), found);
}

// A live log's records are never recovered, and nothing is handed out
// twice.
TEST_F(RecoverNtfs, LiveRecordsAreNotRecoveredAndNoneTwice)
{
	auto live = by_number(system_log);
	std::set<std::pair<uint64_t, Blob>> seen;
	for (auto &r : result->got) {
		auto it = live.find(r.number);
		EXPECT_FALSE(it != live.end() && it->second == r.bytes) << r.origin << " " << r.number;
		EXPECT_TRUE(seen.insert({r.number, r.bytes}).second) << r.origin << " " << r.number;
	}
	EXPECT_GE(totals.live_logs, 2u);
}

// A free space walked in slices and scanned in parts (as one of many
// pieces would be): the same records.
TEST_F(RecoverNtfs, FreeSpaceInPartsGivesTheSameRecords)
{
	Collect c;
	platform::carve::Seen seen(0x1234, 0x5678);
	platform::RecoveryOptions o;
	o.threads = 2;
	o.blocks_a_walk = 97;
	o.pieces_a_scan = 3;
	platform::RecoveryTotals t;
	std::string why;
	ASSERT_TRUE(platform::recover(*image, seen, c, o, t, why)) << why;
	std::set<std::tuple<std::string, uint64_t, uint64_t>> parts, whole;
	for (auto &r : c.got) parts.insert({r.origin, r.number, r.at});
	for (auto &r : result->got) whole.insert({r.origin, r.number, r.at});
	EXPECT_EQ(parts, whole);
	EXPECT_EQ(t.carved.bytes, totals.carved.bytes);
}

TEST_F(RecoverNtfs, ARealLogDeleted)
{
	if (!sample) GTEST_SKIP() << "no samples in " << samples;
	auto want = by_number(*sample);
	auto got = result->from("deleted-file /Users/Public/copy.evtx");
	EXPECT_EQ(got.size(), want.size());
	EXPECT_TRUE(got == want);
}

// FAT: deleted entries keep their first cluster and size, and their
// long names.
TEST(RecoverFat, DeletedLogsOfAFatVolume)
{
	const std::string dir = make_temp_dir("recover-fat");
	Blob security = evtx_log(records(1, 2500, "dave"));
	Blob sysevent = evt_log(400);
	save(dir + "/src/Security.evtx", security);
	save(dir + "/src/SysEvent.Evt", sysevent);
	const std::string img = dir + "/mbr.raw";
	const std::string part = img + "@@1048576";
	// A real log too, when the samples are there.
	Blob real;
	std::string real_copy, real_delete;
	if (fs::exists(samples + "/system.evtx")) {
		auto bytes = read_bytes(samples + "/system.evtx");
		real.assign(bytes.begin(), bytes.end());
		real_copy = " && mcopy -i " + part + " " + samples + "/system.evtx ::/Windows/System32/winevt/Logs/System.evtx";
		real_delete = " ::/Windows/System32/winevt/Logs/System.evtx";
	}
	ASSERT_EQ(sh("truncate -s 42M " + img + " && printf 'label: dos\\nstart=2048, size=81920, type=c\\n' | sfdisk -q " +
	             img + " && mformat -i " + part + " -F -c 1 -T 81920 -h 64 -s 32 -H 2048 -v WIN :: && mmd -i " + part +
	             " ::/Windows ::/Windows/System32 ::/Windows/System32/winevt ::/Windows/System32/winevt/Logs" +
	             " ::/Windows/System32/config && mcopy -i " + part + " " + dir +
	             "/src/Security.evtx ::/Windows/System32/winevt/Logs/ && mcopy -i " + part + " " + dir +
	             "/src/SysEvent.Evt ::/Windows/System32/config/" + real_copy + " && mdel -i " + part +
	             " ::/Windows/System32/winevt/Logs/Security.evtx ::/Windows/System32/config/SysEvent.Evt" + real_delete),
	          0);
	// The same disk in the containers the layer reads.
	ASSERT_EQ(sh("qemu-img convert -q -f raw -O qcow2 " + img + " " + dir + "/disk.qcow2 && qemu-img convert -q -f raw -O vhdx " +
	             img + " " + dir + "/disk.vhdx && ewfacquire -u -q -c none -t " + dir + "/disk " + img),
	          0);
	for (const char *name : {"mbr.raw", "disk.qcow2", "disk.vhdx", "disk.E01"}) {
		SCOPED_TRACE(name);
		platform::RecoveryTotals t;
		Collect c = recover(dir + "/" + name, &t);
		EXPECT_EQ(t.volumes, 1u);
		std::map<uint64_t, Blob> evtx, evt;
		std::set<std::string> origins;
		for (auto &r : c.got) {
			EXPECT_EQ(r.origin.compare(0, 13, "deleted-file "), 0) << r.origin;
			if (r.origin.find("System.evtx") == std::string::npos) (r.evt ? evt : evtx)[r.number] = r.bytes;
			origins.insert(r.origin);
		}
		EXPECT_TRUE(evtx == by_number(security));
		EXPECT_TRUE(evt == by_number(sysevent));
		EXPECT_EQ(origins.size(), real.empty() ? 2u : 3u);
		if (!real.empty()) {
			EXPECT_TRUE(c.from("deleted-file /Windows/System32/winevt/Logs/System.evtx") == by_number(real));
		}
		for (auto &o : origins) EXPECT_TRUE(o.find("/Windows/System32/") != std::string::npos) << o;
	}
}

// A file that holds no volume (a page file, a dump of free space): carved
// whole, each record named by its offset in the file.
TEST(RecoverFile, AFileOfNoVolumeIsCarvedWhole)
{
	const std::string dir = make_temp_dir("recover-file");
	Blob log = evtx_log(records(1, 60, "frank"));
	fixture::LogPlacement placed;
	Blob evt = evt_log(5, &placed);
	Blob page = noise(8 << 20);
	const size_t chunk_at = 3 * 1048576 + 512 * 5, evt_at = 6 * 1048576 + 4 * 3;
	std::memcpy(page.data() + chunk_at, log.data() + 4096, 65536);
	std::memcpy(page.data() + evt_at, evt.data(), evt.size());
	save(dir + "/pagefile.sys", page);
	platform::RecoveryTotals t;
	Collect c = recover(dir + "/pagefile.sys", &t);
	EXPECT_EQ(t.volumes, 0u);
	auto want = by_number(log), want_evt = by_number(evt);
	ASSERT_EQ(c.got.size(), want.size() + want_evt.size());
	for (auto &r : c.got) {
		char origin[64];
		std::snprintf(origin, sizeof origin, "carved offset 0x%llX", static_cast<unsigned long long>(r.at));
		EXPECT_EQ(r.origin, origin);
		if (r.evt) {
			EXPECT_EQ(r.at, evt_at + placed.record_offsets[r.number - 1]);
			EXPECT_EQ(r.bytes, want_evt[r.number]);
		} else {
			EXPECT_EQ(r.bytes, want[r.number]);
			EXPECT_GE(r.at, chunk_at);
			EXPECT_LT(r.at, chunk_at + 65536);
		}
	}
}

// Live data alone: the logs taken as live, nothing recovered, nothing
// lost; and the slack after a live log's end, which holds what a deleted
// file left there, carved.
TEST(RecoverLive, NothingFromLiveDataButALiveLogsSlack)
{
	const std::string dir = make_temp_dir("recover-live");
	save(dir + "/src/" + logs + "/Security.evtx", evtx_log(records(1, 800, "erin")));
	save(dir + "/src/" + config + "/AppEvent.Evt", evt_log(100));
	save(dir + "/src/Windows/notes.txt", noise(100000));
	platform::RecoveryTotals t;
	Collect c = recover(ntfs_image(dir, dir + "/src", ""), &t);
	EXPECT_TRUE(c.got.empty());
	EXPECT_TRUE(c.lost_numbers.empty());
	EXPECT_EQ(t.live_logs, 2u);
	EXPECT_EQ(t.carved.records, 0u);

	// The slack after a live log's end, as a file that had its last
	// cluster before leaves it: an older log's bytes.
	const std::string dir2 = make_temp_dir("recover-slack");
	fixture::LogPlacement placed;
	Blob old_log = evt_log(2000, &placed);
	Blob live_log = evt_log(100, nullptr, 30000);
	save(dir2 + "/src/" + config + "/AppEvent.Evt", live_log);
	save(dir2 + "/old.Evt", old_log);
	const size_t end = live_log.size(), cluster_end = (end + 4095) / 4096 * 4096;
	ASSERT_NE(end, cluster_end);
	Collect s = recover(ntfs_image(dir2, dir2 + "/src", "--slack " + config + "/AppEvent.Evt=" + dir2 + "/old.Evt"), &t);
	auto old_records = by_number(old_log), live_records = by_number(live_log);
	ASSERT_FALSE(s.got.empty());
	// The old log's place on the volume, from any record found.
	const uint64_t base = s.got[0].at - placed.record_offsets[s.got[0].number - 1];
	for (auto &r : s.got) {
		EXPECT_TRUE(r.evt);
		EXPECT_EQ(r.origin.compare(0, 16, "carved volume 1 "), 0) << r.origin;
		auto it = old_records.find(r.number);
		ASSERT_NE(it, old_records.end());
		EXPECT_EQ(it->second, r.bytes);
		EXPECT_FALSE(live_records.count(r.number) && live_records[r.number] == r.bytes);
		const uint64_t in_file = placed.record_offsets[r.number - 1];
		EXPECT_EQ(r.at, base + in_file);
		EXPECT_GE(in_file, end);
		EXPECT_LE(in_file + r.bytes.size(), cluster_end);
	}
	// Every old record that lies wholly in the slack.
	size_t in_slack = 0;
	for (size_t i = 0; i < placed.record_offsets.size(); i++)
		in_slack += placed.record_offsets[i] >= end && placed.record_offsets[i] + old_records[i + 1].size() <= cluster_end;
	EXPECT_GT(in_slack, 5u);
	EXPECT_EQ(s.got.size(), in_slack);
}

// Bytes an attacker left in free space: a file of nothing but chunk
// signatures, a chunk whose header and records claim huge sizes, a file
// that begins as a log whose header claims chunks it has not: the
// recovery ends, bounded, with nothing to show and nothing lost.
TEST(RecoverHostile, ForgedChunksInFreeSpaceStayWithinBounds)
{
	const std::string dir = make_temp_dir("recover-hostile");
	Blob sigs(4 << 20);
	for (size_t o = 0; o < sigs.size(); o += 512) std::memcpy(sigs.data() + o, "ElfChnk\0", 8);
	Blob huge = evtx_log(records(1, 200, "x"));
	for (size_t c = 4096; c + 65536 <= huge.size(); c += 65536) {
		uint32_t big = 0xFFFFFFF0;
		std::memcpy(huge.data() + c + 48, &big, 4);
		for (size_t at = c + 512; at + 8 < c + 65536; at += 8)
			if (!std::memcmp(huge.data() + at, "\x2a\x2a\0\0", 4)) std::memcpy(huge.data() + at + 4, &big, 4);
	}
	uint16_t chunks = 0xFFFF;
	std::memcpy(huge.data() + 42, &chunks, 2);
	save(dir + "/src/sigs.bin", sigs);
	save(dir + "/src/huge.evtx", huge);
	platform::RecoveryTotals t;
	Collect c = recover(ntfs_image(dir, dir + "/src", "--delete sigs.bin --delete huge.evtx"), &t);
	EXPECT_TRUE(c.got.empty());
	EXPECT_TRUE(c.lost_numbers.empty() || c.lost_numbers.begin()->first == "deleted-file /huge.evtx");
	EXPECT_TRUE(c.problems.empty());
	EXPECT_EQ(t.deleted_logs, 1u);
	EXPECT_GE(t.carved.chunks, sigs.size() / 512);
	EXPECT_FALSE(t.carved.out_of_memory);
}

} // namespace
