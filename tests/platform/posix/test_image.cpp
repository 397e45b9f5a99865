// Disk images read without mounting: every kind the image builder writes
// gives back the installation it was made from, byte for byte, recwalk
// prints from it what it prints from the folder, and a damaged image ends
// in a clear failure or in the files that are there.
#include "formats/common/ahead.h"
#include "image_paths.h"
#include "internal.h"
#include "run.h"
#include "vhdx_log_writer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace fs = std::filesystem;
using platform::ImageError;
using platform::ImageVolume;

namespace {

const std::string images = IMAGES_DIR;
const std::string disks = images + "/disks";
const std::string source = images + "/src";
constexpr uint64_t no_limit = uint64_t(1) << 32;

std::vector<unsigned char> bytes_of(const platform::FileBuffer &b)
{
	return std::vector<unsigned char>(b.begin(), b.end());
}

// The same path with the case of every letter turned over.
std::string flip_case(std::string s)
{
	for (char &c : s) {
		if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
		else if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
	}
	return s;
}

std::set<std::string> folded(const std::vector<std::string> &names)
{
	std::set<std::string> out;
	for (auto n : names) {
		for (char &c : n)
			if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
		out.insert(n);
	}
	return out;
}

// Every file and folder below the source, as the image must hold it.
void expect_holds_source(const ImageVolume &v)
{
	size_t files = 0;
	for (auto &e : fs::recursive_directory_iterator(source)) {
		std::string rel = fs::relative(e.path(), source).generic_string();
		auto found = lookup(v, flip_case(rel));
		ASSERT_TRUE(found) << rel;
		EXPECT_EQ(found->directory, e.is_directory()) << rel;
		if (e.is_directory()) {
			auto listed = v.list(found->id);
			ASSERT_TRUE(listed) << rel;
			std::vector<std::string> want, got;
			for (auto &c : fs::directory_iterator(e.path())) want.push_back(c.path().filename());
			for (auto &c : *listed) got.push_back(c.name);
			EXPECT_EQ(folded(got), folded(want)) << rel;
		} else {
			auto data = v.read(found->id, no_limit);
			ASSERT_TRUE(data) << rel;
			EXPECT_EQ(bytes_of(*data), read_bytes(e.path())) << rel;
			files++;
		}
	}
	EXPECT_GE(files, 7u);
}

struct Kind {
	const char *file;
	uint64_t offset; // of the volume that holds the installation
};

void PrintTo(const Kind &k, std::ostream *os)
{
	*os << k.file;
}

class EveryKind : public ::testing::TestWithParam<Kind> {};

RunResult recwalk(const std::string &system_root, const std::string &log)
{
	RunOptions o;
	o.argv0 = "recwalk";
	o.env["SystemRoot"] = system_root;
	o.env["TZ"] = "UTC";
	return run_program(RECWALK_EXE, {log}, o);
}

const char *const logs[] = {"System", "Application", "Security"};

// What recwalk prints from the folder the images were made of.
const RunResult &from_folder(const std::string &log)
{
	static std::map<std::string, RunResult> done;
	auto it = done.find(log);
	if (it == done.end()) it = done.emplace(log, recwalk(source + "/WINDOWS", log)).first;
	return it->second;
}

void expect_as_from_folder(const std::string &system_root, const std::string &log)
{
	const RunResult &want = from_folder(log);
	ASSERT_EQ(want.status, 0) << want.err;
	ASSERT_NE(want.out, "");
	RunResult got = recwalk(system_root, log);
	EXPECT_EQ(got.out, want.out) << system_root << " " << log;
	EXPECT_EQ(got.err, want.err) << system_root << " " << log;
	EXPECT_EQ(got.status, want.status) << system_root << " " << log;
}

void expect_cannot_open(const std::string &system_root, const std::string &log)
{
	RunResult got = recwalk(system_root, log);
	EXPECT_EQ(got.status, 255) << system_root;
	EXPECT_EQ(got.err, "Error:  cannot open " + log + " Event Log.\n") << system_root;
	EXPECT_EQ(got.out, "") << system_root;
}

// A damaged image: the dump as from the folder, the log's records with
// some of their messages lost, or the log that cannot be opened.
void expect_records_or_cannot_open(const std::string &system_root)
{
	RunResult got = recwalk(system_root, "System");
	if (got.status == 255) {
		EXPECT_EQ(got.err, "Error:  cannot open System Event Log.\n") << system_root;
		return;
	}
	EXPECT_EQ(got.status, 0) << system_root << ": " << got.err;
	EXPECT_NE(got.out, "") << system_root;
}

TEST_P(EveryKind, RecwalkPrintsWhatItPrintsFromTheFolder)
{
	for (const char *log : logs) expect_as_from_folder(disks + "/" + GetParam().file + "/WINDOWS", log);
}

TEST_P(EveryKind, HoldsTheInstallationByteForByte)
{
	ImageError why;
	auto v = ImageVolume::open(disks + "/" + GetParam().file, "windows", &why);
	ASSERT_TRUE(v) << describe(why);
	EXPECT_EQ(why, ImageError::none);
	EXPECT_EQ(v->offset(), GetParam().offset);
	expect_holds_source(*v);
}

// The disk builder puts the first partition at 1 MiB; on the GPT disk
// the installation is on the second, 40 MiB further.
INSTANTIATE_TEST_SUITE_P(Image, EveryKind,
                         ::testing::Values(Kind{"mbr.raw", 1 << 20}, Kind{"gpt.raw", 41 << 20},
                                           Kind{"ntfs.raw", 0}, Kind{"split.001", 1 << 20},
                                           Kind{"disk.E01", 1 << 20}, Kind{"disk.vmdk", 1 << 20},
                                           Kind{"disk.vhd", 1 << 20}, Kind{"fixed.vhd", 1 << 20},
                                           Kind{"disk.vhdx", 1 << 20}, Kind{"fixed.vhdx", 1 << 20},
                                           Kind{"diff.vhdx", 1 << 20}, Kind{"bare.vhdx", 0},
                                           Kind{"pending.vhdx", 1 << 20},
                                           Kind{"disk.qcow2", 1 << 20},
                                           Kind{"v2.qcow2", 1 << 20}, Kind{"packed.qcow2", 1 << 20},
                                           Kind{"ntfs.qcow2", 0}, Kind{"backed.qcow2", 1 << 20},
                                           Kind{"chained.qcow2", 1 << 20}, Kind{"zeroed.qcow2", 0}),
                         [](const auto &info) {
	                         std::string n = info.param.file;
	                         for (char &c : n)
		                         if (c == '.') c = '_';
	                         return n;
                         });

// The NTFS volume as it is, as a qcow2 with compressed clusters, as a
// qcow2 and as differencing VHDXs (with sector bitmaps and without) on an
// older disk (files of many clusters, some the child's, some the
// parent's), and as a qcow2 whose clusters of zeros say so, over a disk
// that holds 0xEE there.
class NtfsImage : public ::testing::TestWithParam<const char *> {};

TEST_P(NtfsImage, StreamsAreTheUnnamedOneOrNothing)
{
	auto v = ImageVolume::open(disks + "/" + GetParam(), "WINDOWS");
	ASSERT_TRUE(v);
	auto read = [&](const std::string &path) -> std::optional<std::vector<unsigned char>> {
		auto e = lookup(*v, path);
		if (!e) {
			ADD_FAILURE() << path << " not listed";
			return std::nullopt;
		}
		auto data = v->read(e->id, no_limit);
		if (!data) return std::nullopt;
		return bytes_of(*data);
	};
	for (const char *f : {"counting.txt", "random.bin", "holes.bin", "zeros.bin"}) {
		auto want = read_bytes(disks + "/extras/" + f);
		EXPECT_EQ(read(std::string("Extras/") + f), want) << f;          // plain, sparse, or with a stream
		EXPECT_EQ(read(std::string("extras/packed/") + f), want) << f;   // compressed
	}
	EXPECT_EQ(read("Extras/secret.txt"), std::nullopt);   // encrypted
	EXPECT_EQ(read("Extras/compact.exe"), std::nullopt);  // in WofCompressedData
}

INSTANTIATE_TEST_SUITE_P(Image, NtfsImage, ::testing::Values("ntfs.raw", "ntfs.qcow2", "ntfs-backed.qcow2", "zeroed.qcow2",
                                                              "ntfs-diff.vhdx", "bare.vhdx"),
                         [](const auto &info) {
	                         std::string n = info.param;
	                         for (char &c : n)
		                         if (c == '.' || c == '-') c = '_';
	                         return n;
                         });

TEST(Image, ReadsWithinTheLimitAndOnlyRegularFiles)
{
	auto v = ImageVolume::open(disks + "/ntfs.raw", "");
	ASSERT_TRUE(v);
	auto f = lookup(*v, "Extras/counting.txt");
	ASSERT_TRUE(f);
	uint64_t size = read_bytes(disks + "/extras/counting.txt").size();
	EXPECT_FALSE(v->read(f->id, size - 1));
	EXPECT_TRUE(v->read(f->id, size));
	EXPECT_FALSE(v->list(f->id));
	auto d = lookup(*v, "Extras");
	ASSERT_TRUE(d);
	EXPECT_FALSE(v->read(d->id, no_limit));
	// The path climbs no higher than the root, and a file has no children.
	auto up = lookup(*v, "../../Extras/./counting.txt");
	ASSERT_TRUE(up);
	EXPECT_EQ(up->id, f->id);
	EXPECT_FALSE(lookup(*v, "Extras/counting.txt/x"));
	EXPECT_FALSE(lookup(*v, "Extras/missing"));
	EXPECT_EQ(lookup(*v, "")->id, v->root());
}

// A copy of an image to damage.
std::string copy_of(const std::string &file, const std::string &tag)
{
	std::string dir = make_temp_dir(tag);
	std::string to = dir + "/" + file;
	fs::copy_file(disks + "/" + file, to);
	return to;
}

void patch(const std::string &path, uint64_t at, const void *bytes, size_t n)
{
	std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
	f.seekp(std::streamoff(at));
	f.write(static_cast<const char *>(bytes), std::streamsize(n));
	ASSERT_TRUE(f.good());
}

void put32(const std::string &path, uint64_t at, uint32_t v)
{
	unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
	patch(path, at, b, 4);
}

TEST(Image, SaysWhyItOpensNothing)
{
	std::string text = make_temp_dir("not-image") + "/notes.txt";
	write_file(text, std::string("not a disk\n"));
	std::string fifo = make_temp_dir("fifo") + "/disk.raw";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	std::string locked = copy_of("mbr.raw", "bitlocker");
	patch(locked, (1 << 20) + 3, "-FVE-FS-", 8);
	std::string beyond = copy_of("mbr.raw", "beyond");
	// The partition starts at 128 GiB: the library refuses the table, and
	// the disk as a whole holds no file system.
	put32(beyond, 446 + 8, 0x10000000);
	struct Case {
		std::string image, inner;
		ImageError why;
	} cases[] = {
	    {disks + "/missing.raw", "WINDOWS", ImageError::cannot_open},
	    {fifo, "WINDOWS", ImageError::cannot_open},
	    {disks, "WINDOWS", ImageError::cannot_open},
	    {disks + "/mbr.raw", "NotThere", ImageError::no_volume},
	    {disks + "/gpt.raw", "WINDOWS/System32/config/SYSTEM", ImageError::no_volume},
	    {text, "WINDOWS", ImageError::unsupported_fs},
	    {locked, "WINDOWS", ImageError::encrypted},
	    {beyond, "WINDOWS", ImageError::unsupported_fs},
	};
	for (auto &c : cases) {
		ImageError why = ImageError::none;
		EXPECT_FALSE(ImageVolume::open(c.image, c.inner, &why)) << c.image;
		EXPECT_EQ(why, c.why) << c.image << ": " << describe(why);
	}
}

// The segments of an E01 are looked for beside it, as the library
// looks for them: where the last found says that another follows, that
// one is named; and without the library no image is read, and it is
// named.
TEST(Image, SaysWhichSegmentOrLibraryIsMissing)
{
	// The segments linked (or copied) into a folder of their own, in
	// upper or lower case; the first segment's path.
	auto series = [](const std::string &tag, const std::vector<std::string> &segments, bool lower) {
		std::string dir = make_temp_dir(tag);
		for (std::string ext : segments) {
			const std::string from = disks + "/disk." + ext;
			if (lower) ext[0] = 'e';
			std::error_code ec;
			fs::create_hard_link(from, dir + "/disk." + ext, ec);
			if (ec) fs::copy_file(from, dir + "/disk." + ext);
		}
		return dir + (lower ? "/disk.e01" : "/disk.E01");
	};
	// The last segment forged to say that a fourth follows: its "done"
	// section made "next".
	std::string forged = series("ewf-forged", {"E01", "E02"}, false);
	std::string last = forged.substr(0, forged.size() - 2) + "03";
	fs::copy_file(disks + "/disk.E03", last);
	{
		std::ifstream in(last, std::ios::binary);
		std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		size_t done = bytes.rfind(std::string("done\0\0\0\0", 8));
		ASSERT_NE(done, std::string::npos);
		patch(last, done, "next", 4);
	}
	const struct {
		std::string first, gone; // gone: the extension named, "" when the image opens
	} cases[] = {
	    {series("ewf-whole", {"E01", "E02", "E03"}, false), ""},
	    {series("ewf-lower", {"E01", "E02", "E03"}, true), ""},
	    {series("ewf-no2", {"E01", "E03"}, false), "E02"},
	    {series("ewf-no3", {"E01", "E02"}, false), "E03"},
	    {series("ewf-lower-no3", {"E01", "E02"}, true), "e03"},
	    {series("ewf-alone", {"E01"}, false), "E02"},
	    {forged, "E04"},
	};
	for (auto &c : cases) {
		ImageError why = ImageError::none;
		std::string looked_for;
		auto volume = ImageVolume::open(c.first, "WINDOWS", &why, &looked_for);
		EXPECT_EQ(bool(volume), c.gone.empty()) << c.first << ": " << describe(why);
		if (c.gone.empty()) continue;
		EXPECT_EQ(why, ImageError::segment_missing) << c.first;
		EXPECT_EQ(looked_for, c.first.substr(0, c.first.size() - 3) + c.gone);
	}

	platform::set_tsk_missing(true);
	ImageError why = ImageError::none;
	std::string looked_for;
	EXPECT_FALSE(ImageVolume::open(disks + "/mbr.raw", "WINDOWS", &why, &looked_for));
	EXPECT_EQ(why, ImageError::no_library);
	EXPECT_EQ(looked_for.rfind("libtsk.so.", 0), 0u) << looked_for;
	platform::forget_everything();
	setenv("SystemRoot", (disks + "/mbr.raw/WINDOWS").c_str(), 1);
	EXPECT_EQ(platform::installation_problem(), "SystemRoot " + disks + "/mbr.raw/WINDOWS: the image " + disks +
	                                      "/mbr.raw: the library that reads disk images is not installed (" +
	                                      looked_for + ")");
	platform::set_tsk_missing(false);
	platform::forget_everything();
	EXPECT_EQ(platform::installation_problem(), "");
	unsetenv("SystemRoot");
}

std::string real(const std::string &path)
{
	char r[PATH_MAX];
	return realpath(path.c_str(), r) ? std::string(r) : std::string();
}

// A VHDX's parent and a qcow2's backing file are found by the name the
// child records, only below the child's folder: what is not there, or
// is named or linked out of it, is looked for and named, and nothing is
// read.
TEST(Image, ParentsAreFoundOnlyInTheImagesFolder)
{
	auto alone = [](const std::string &file, const std::string &tag) {
		return real(fs::path(copy_of(file, tag)).parent_path());
	};
	std::string qcow = alone("backed.qcow2", "backed-alone"), vhdx = alone("diff.vhdx", "diff-alone");
	std::string chain = alone("chained.qcow2", "chained-alone");
	std::string linked_out = alone("backed.qcow2", "linked-out");
	fs::create_symlink(disks + "/base.raw", linked_out + "/base.raw");
	std::string a_folder = alone("backed.qcow2", "folder-parent");
	fs::create_directory(a_folder + "/base.raw");
	// A link that stays inside is followed, and so is a VHDX parent.
	std::string linked_in = alone("backed.qcow2", "linked-in");
	fs::create_directory(linked_in + "/old");
	fs::create_hard_link(disks + "/base.raw", linked_in + "/old/base.raw");
	fs::create_symlink("old/base.raw", linked_in + "/base.raw");
	std::string beside = alone("diff.vhdx", "diff-beside");
	fs::create_hard_link(disks + "/parent.vhdx", beside + "/parent.vhdx");
	struct Case {
		std::string image;
		ImageError why;
		std::string looked_for;
	} cases[] = {
	    {qcow + "/backed.qcow2", ImageError::parent_missing, qcow + "/base.raw"},
	    {vhdx + "/diff.vhdx", ImageError::parent_missing, vhdx + "/parent.vhdx"},
	    {chain + "/chained.qcow2", ImageError::parent_missing, chain + "/base.qcow2"},
	    {a_folder + "/backed.qcow2", ImageError::parent_missing, a_folder + "/base.raw"},
	    {linked_out + "/backed.qcow2", ImageError::parent_outside, linked_out + "/base.raw"},
	    {disks + "/climbs.qcow2", ImageError::parent_outside, "../disks/base.raw"},
	    {disks + "/absolute.qcow2", ImageError::parent_outside, real(disks) + "/base.raw"},
	    {disks + "/climbs.vhdx", ImageError::parent_outside, "..\\disks\\parent.vhdx"},
	    // A backing file that is an image of another kind is not read as raw.
	    {disks + "/on-vmdk.qcow2", ImageError::cannot_open, real(disks) + "/disk.vmdk"},
	    {linked_in + "/backed.qcow2", ImageError::none, ""},
	    {beside + "/diff.vhdx", ImageError::none, ""},
	};
	for (auto &c : cases) {
		ImageError why = ImageError::cannot_open;
		std::string looked_for = "unset";
		auto v = ImageVolume::open(c.image, "WINDOWS", &why, &looked_for);
		EXPECT_EQ(why, c.why) << c.image << ": " << describe(why);
		EXPECT_EQ(looked_for, c.looked_for) << c.image;
		EXPECT_EQ(bool(v), c.why == ImageError::none) << c.image;
		if (v) expect_holds_source(*v);
		if (!v) expect_cannot_open(c.image + "/WINDOWS", "Security");
	}
	for (auto &dir : {qcow, vhdx, chain, linked_out, a_folder, linked_in, beside}) fs::remove_all(dir);
}

// A chain of parents or backing files that runs round, or goes deeper
// than 16 files below the disk named, is not read, and the file met
// again, or the one too deep, is named; 16 below are read.
TEST(Image, LoopsAndDeepChainsAreNamed)
{
	const std::string at = real(disks);
	struct Case {
		std::string image;
		ImageError why;
		std::string looked_for;
	} cases[] = {
	    {"loop-a.qcow2", ImageError::parent_loop, at + "/loop-a.qcow2"},
	    {"loop-b.qcow2", ImageError::parent_loop, at + "/loop-b.qcow2"},
	    {"self.qcow2", ImageError::parent_loop, at + "/self.qcow2"},
	    {"deep17.qcow2", ImageError::chain_too_deep, at + "/mbr.raw"},
	    {"deep16.qcow2", ImageError::none, ""},
	    {"loop-a.vhdx", ImageError::parent_loop, at + "/loop-a.vhdx"},
	    {"vdeep17.vhdx", ImageError::chain_too_deep, at + "/disk.vhdx"},
	    {"vdeep16.vhdx", ImageError::none, ""},
	};
	for (auto &c : cases) {
		ImageError why = ImageError::cannot_open;
		std::string looked_for = "unset";
		auto v = ImageVolume::open(disks + "/" + c.image, "WINDOWS", &why, &looked_for);
		EXPECT_EQ(why, c.why) << c.image << ": " << describe(why);
		EXPECT_EQ(looked_for, c.looked_for) << c.image;
		EXPECT_EQ(bool(v), c.why == ImageError::none) << c.image;
		if (v) expect_holds_source(*v);
	}
	setenv("SystemRoot", (disks + "/loop-a.vhdx/WINDOWS").c_str(), 1);
	platform::forget_everything();
	EXPECT_EQ(platform::installation_problem(), "SystemRoot " + disks + "/loop-a.vhdx/WINDOWS: the image " + disks +
	                                                "/loop-a.vhdx: its parents or backing files run round in a loop (" +
	                                                at + "/loop-a.vhdx)");
	unsetenv("SystemRoot");
	platform::forget_everything();
	expect_cannot_open(disks + "/deep17.qcow2/WINDOWS", "System");
}

// A VHDX (the copy at path) whose current header names a log to replay,
// though its log holds no entry.
void name_a_log(const std::string &path)
{
	auto file = read_bytes(path);
	auto seq = [&](size_t h) {
		uint64_t v = 0;
		for (int i = 7; i >= 0; i--) v = v << 8 | file[h + 8 + size_t(i)];
		return v;
	};
	size_t h = seq(64 << 10) >= seq(128 << 10) ? 64 << 10 : 128 << 10;
	for (size_t i = 0; i < 16; i++) file[h + 48 + i] = uint8_t(0xA0 + i);
	std::memset(&file[h + 4], 0, 4);
	uint32_t crc = vhdx_log::crc32c(&file[h], 4096);
	for (int i = 0; i < 4; i++) file[h + 4 + size_t(i)] = uint8_t(crc >> 8 * i);
	write_file(path, file);
}

// A VHDX whose log holds writes still to replay is read as they leave
// it (pending.vhdx, among every kind above); one whose log cannot be
// replayed is not read, and is named, the parent of a differencing one
// too.
TEST(Image, ALogThatCannotBeReplayedIsNamed)
{
	std::string empty_log = copy_of("disk.vhdx", "log-empty");
	name_a_log(empty_log);
	std::string cut = copy_of("pending.vhdx", "log-cut");
	fs::resize_file(cut, fs::file_size(cut) - (1 << 20));
	std::string zeroed = copy_of("pending.vhdx", "log-zeroed");
	patch(zeroed, 1 << 20, std::vector<char>(1 << 20, 0).data(), 1 << 20);
	std::string child = copy_of("diff.vhdx", "log-parent");
	std::string parent = fs::path(child).parent_path().string() + "/parent.vhdx";
	fs::copy_file(disks + "/parent.vhdx", parent);
	name_a_log(parent);
	for (auto [image, named] : std::vector<std::pair<std::string, std::string>>{
	         {empty_log, empty_log}, {cut, cut}, {zeroed, zeroed}, {child, parent}}) {
		ImageError why = ImageError::none;
		std::string looked_for;
		EXPECT_FALSE(ImageVolume::open(image, "WINDOWS", &why, &looked_for)) << image;
		EXPECT_EQ(why, ImageError::log_unreplayable) << image << ": " << describe(why);
		EXPECT_EQ(looked_for, real(named)) << image;
		expect_cannot_open(image + "/WINDOWS", "System");
	}
}

// What is read from a damaged image is either the file as it was or
// nothing; every call comes back.
void expect_true_or_nothing(const ImageVolume &v, size_t *read_back)
{
	for (auto &e : fs::recursive_directory_iterator(source)) {
		if (e.is_directory()) continue;
		auto found = lookup(v, fs::relative(e.path(), source).generic_string());
		if (!found) continue;
		auto data = v.read(found->id, no_limit);
		if (!data) continue;
		EXPECT_EQ(bytes_of(*data), read_bytes(e.path())) << e.path();
		++*read_back;
	}
}

// The FAT32 volume of the MBR disk: where its pieces lie.
struct Fat32 {
	uint64_t base, fat, data, cluster;
	uint32_t root;
};

Fat32 fat32_of(const std::vector<unsigned char> &disk)
{
	uint64_t base = 1 << 20;
	auto u16 = [&](uint64_t at) { return uint32_t(disk[base + at] | disk[base + at + 1] << 8); };
	auto u32 = [&](uint64_t at) { return u16(at) | u16(at + 2) << 16; };
	uint64_t sector = u16(11);
	Fat32 f;
	f.base = base;
	f.cluster = sector * disk[base + 13];
	f.fat = base + sector * u16(14);
	f.data = f.fat + sector * disk[base + 16] * uint64_t(u32(36));
	f.root = u32(44);
	return f;
}

// The directory entry with this short name, and the cluster it names.
uint64_t find_entry(const std::vector<unsigned char> &disk, const Fat32 &f, const char name[12])
{
	for (uint64_t at = f.data; at + 32 <= disk.size(); at += 32)
		if (!std::memcmp(&disk[at], name, 11) && (disk[at + 11] & 0x10)) return at;
	return 0;
}

uint32_t cluster_of(const std::vector<unsigned char> &disk, uint64_t entry)
{
	return uint32_t(disk[entry + 26] | disk[entry + 27] << 8 | disk[entry + 20] << 16 | disk[entry + 21] << 24);
}

uint32_t crc32(const unsigned char *p, size_t n)
{
	uint32_t c = 0xFFFFFFFF;
	for (size_t i = 0; i < n; i++) {
		c ^= p[i];
		for (int k = 0; k < 8; k++) c = c & 1 ? (c >> 1) ^ 0xEDB88320 : c >> 1;
	}
	return ~c;
}

// A third partition in the GPT, at sector 2^55, with checksums that
// match, so that the library takes the table as it is.
void far_partition(const std::string &path)
{
	auto disk = read_bytes(path);
	unsigned char *header = &disk[512], *entries = &disk[1024], *third = entries + 2 * 128;
	auto le = [](unsigned char *p, uint64_t v, int n) {
		for (int i = 0; i < n; i++) p[i] = uint8_t(v >> 8 * i);
	};
	std::memcpy(third, entries, 16); // the type of the first
	le(third + 32, uint64_t(1) << 55, 8);
	le(third + 40, (uint64_t(1) << 55) + 255, 8);
	le(header + 88, crc32(entries, 128 * 128), 4);
	le(header + 16, 0, 4);
	le(header + 16, crc32(header, 92), 4);
	write_file(path, disk);
}

// The GPT header claims billions of entries of 21,760 bytes from sector
// 0, its checksum made to match.
void countless_partitions(const std::string &path)
{
	auto disk = read_bytes(path);
	unsigned char *header = &disk[512];
	auto le = [](unsigned char *p, uint64_t v, int n) {
		for (int i = 0; i < n; i++) p[i] = uint8_t(v >> 8 * i);
	};
	le(header + 72, 0, 8);
	le(header + 80, 3456106624u, 4);
	le(header + 84, 21760, 4);
	le(header + 16, 0, 4);
	le(header + 16, crc32(header, 92), 4);
	write_file(path, disk);
}

TEST(Image, TruncatedImagesGiveWhatTheyStillHold)
{
	auto disk = read_bytes(disks + "/mbr.raw");
	uint64_t whole = disk.size(), data = fat32_of(disk).data;
	size_t all = 0;
	for (auto &e : fs::recursive_directory_iterator(source)) all += !e.is_directory();
	// Nothing, the table alone, the FATs, amid the files, past them, and
	// the tail after the partition: at least so many files come back.
	struct Case {
		uint64_t size;
		size_t files;
	} cases[] = {{0, 0}, {512, 0}, {(1 << 20) + 4096, 0}, {data + 20000, 1}, {data + 100000, 1},
	             {whole / 2, all}, {whole - 4096, all}};
	for (auto &c : cases) {
		std::string cut = copy_of("mbr.raw", "cut");
		fs::resize_file(cut, c.size);
		size_t n = 0;
		if (auto v = ImageVolume::open(cut, "WINDOWS")) expect_true_or_nothing(*v, &n);
		EXPECT_GE(n, c.files) << "cut at " << c.size;
	}
	// A partition that claims to run far past the end of the disk.
	std::string longer = copy_of("mbr.raw", "long-part");
	put32(longer, 446 + 12, 0x10000000);
	auto v = ImageVolume::open(longer, "WINDOWS");
	ASSERT_TRUE(v);
	size_t n = 0;
	expect_true_or_nothing(*v, &n);
	EXPECT_EQ(n, all);

	// A partition starts beyond any disk, so far that its offset in bytes
	// is no number: the installation is still found, and when no volume
	// holds the path every one is tried.
	std::string far = copy_of("gpt.raw", "far-part");
	far_partition(far);
	auto g = ImageVolume::open(far, "WINDOWS");
	ASSERT_TRUE(g);
	EXPECT_EQ(g->offset(), uint64_t(41) << 20);
	ImageError why;
	EXPECT_FALSE(ImageVolume::open(far, "NotThere", &why));
	EXPECT_EQ(why, ImageError::no_volume);

	// A GPT of billions of entries is no table.
	std::string countless = copy_of("gpt.raw", "countless");
	countless_partitions(countless);
	EXPECT_FALSE(ImageVolume::open(countless, "WINDOWS", &why));
	EXPECT_EQ(why, ImageError::unsupported_fs);

	// An E01 without its last segment.
	std::string dir = make_temp_dir("e01-cut");
	fs::copy_file(disks + "/disk.E01", dir + "/disk.E01");
	fs::copy_file(disks + "/disk.E02", dir + "/disk.E02");
	if (auto e01 = ImageVolume::open(dir + "/disk.E01", "WINDOWS")) {
		n = 0;
		expect_true_or_nothing(*e01, &n);
	}
}

// A VHDX or a qcow2 cut short: its tables, its blocks or its clusters
// lost, a differencing VHDX's parent beside it whole.
TEST(Image, TruncatedVirtualDisksGiveWhatTheyStillHold)
{
	struct Disk {
		const char *file, *parent;
	} kinds[] = {{"disk.vhdx", nullptr},    {"diff.vhdx", "parent.vhdx"}, {"disk.qcow2", nullptr},
	             {"packed.qcow2", nullptr}, {"backed.qcow2", "base.raw"}};
	for (auto [file, parent] : kinds) {
		uint64_t whole = fs::file_size(disks + "/" + file);
		for (uint64_t size : {uint64_t(0), uint64_t(512), uint64_t(70000), uint64_t(200000), uint64_t(3 << 20),
		                      whole / 2, whole - 4096}) {
			if (size >= whole) continue;
			std::string cut = copy_of(file, "cut-virtual");
			std::string folder = fs::path(cut).parent_path();
			// The parent whole, linked rather than copied: a hard link is
			// a name in the folder like any other.
			if (parent) fs::create_hard_link(disks + "/" + parent, folder + "/" + parent);
			fs::resize_file(cut, size);
			size_t n = 0;
			ImageError why;
			auto v = ImageVolume::open(cut, "WINDOWS", &why);
			if (v) {
				SCOPED_TRACE(std::string(file) + " cut at " + std::to_string(size));
				expect_true_or_nothing(*v, &n);
			} else {
				EXPECT_NE(why, ImageError::none) << file << " cut at " << size;
			}
			expect_records_or_cannot_open(cut + "/WINDOWS");
			fs::remove_all(folder);
		}
	}
}

TEST(Image, LoopsInTheDirectoryTreeEnd)
{
	auto disk = read_bytes(disks + "/mbr.raw");
	Fat32 f = fat32_of(disk);
	uint64_t config = find_entry(disk, f, "CONFIG     ");
	uint64_t system32 = find_entry(disk, f, "SYSTEM32   ");
	ASSERT_NE(config, 0u);
	ASSERT_NE(system32, 0u);

	// System32\config is System32 again: a path may go round as often as
	// it names the loop, and the files outside it are still read.
	std::string looped = copy_of("mbr.raw", "dir-loop");
	uint32_t up = cluster_of(disk, system32);
	unsigned char hi[2] = {uint8_t(up >> 16), uint8_t(up >> 24)}, lo[2] = {uint8_t(up), uint8_t(up >> 8)};
	patch(looped, config + 20, hi, 2);
	patch(looped, config + 26, lo, 2);
	auto v = ImageVolume::open(looped, "WINDOWS");
	ASSERT_TRUE(v);
	auto deep = lookup(*v, "WINDOWS/System32/config/config/config/scm.dll");
	ASSERT_TRUE(deep);
	EXPECT_EQ(deep->id, lookup(*v, "WINDOWS/System32/scm.dll")->id);
	EXPECT_FALSE(lookup(*v, "WINDOWS/System32/config/SYSTEM"));
	size_t n = 0;
	expect_true_or_nothing(*v, &n);
	EXPECT_GE(n, 3u);
	// The logs were in the folder the loop took the place of.
	expect_cannot_open(looped + "/WINDOWS", "System");

	// The root directory's cluster chain runs back into itself.
	std::string chained = copy_of("mbr.raw", "chain-loop");
	put32(chained, f.fat + 4 * uint64_t(f.root), f.root);
	uint32_t windows = cluster_of(disk, find_entry(disk, f, "WINDOWS    "));
	put32(chained, f.fat + 4 * uint64_t(windows), windows);
	auto c = ImageVolume::open(chained, "WINDOWS");
	ASSERT_TRUE(c);
	n = 0;
	expect_true_or_nothing(*c, &n);
	EXPECT_GE(n, 3u);
	expect_records_or_cannot_open(chained + "/WINDOWS");
}

// The installation service over an image: the paths a folder takes, the
// same files, one key per file, and the hive as a copy in memory.
class InImage : public ::testing::Test {
protected:
	void use(const std::string &system_root)
	{
		setenv("SystemRoot", system_root.c_str(), 1);
		platform::forget_everything();
	}
	void TearDown() override
	{
		unsetenv("SystemRoot");
		platform::forget_everything();
	}
	std::optional<std::vector<unsigned char>> contents(const std::string &windows_path)
	{
		auto f = platform::find_file(windows_path);
		if (!f) return std::nullopt;
		auto b = platform::read_file(*f, no_limit);
		if (!b) return std::nullopt;
		return bytes_of(*b);
	}
};

TEST_F(InImage, FilesAreFoundAsInTheFolder)
{
	std::string image = disks + "/gpt.raw";
	use(image + "/windows/");
	char real[PATH_MAX];
	ASSERT_TRUE(realpath(image.c_str(), real));
	EXPECT_EQ(platform::system_root(), std::string(real) + "/windows");

	auto scm = read_bytes(source + "/WINDOWS/System32/scm.dll");
	auto sys = read_bytes(source + "/WINDOWS/System32/drivers/disk.sys");
	ASSERT_FALSE(scm.empty());
	for (const std::string &path : std::vector<std::string>{"scm.dll", "C:\\WINDOWS\\system32\\SCM.DLL", "c:/windows/System32/scm.dll",
	                         "\\Windows\\..\\..\\..\\Windows\\.\\System32\\scm.dll",
	                         image + "/windows/\\System32\\scm.dll", std::string(real) + "/windows/System32/scm.dll"})
		EXPECT_EQ(contents(path), scm) << path;
	EXPECT_EQ(contents("drivers\\DISK.SYS"), sys);
	// Directories, missing files and a file taken as a folder are not there.
	for (const char *path : {"config", "C:\\", "missing.dll", "scm.dll\\x", "C:\\Data\\readme.txt", ""})
		EXPECT_FALSE(platform::find_file(path)) << path;

	// One key per file, whatever the path; another image's file is another.
	std::string key = platform::find_file("scm.dll")->key();
	EXPECT_EQ(platform::find_file("C:\\windows\\SYSTEM32\\scm.dll")->key(), key);
	EXPECT_NE(platform::find_file("drivers\\disk.sys")->key(), key);
	use(disks + "/mbr.raw/WINDOWS");
	EXPECT_NE(platform::find_file("scm.dll")->key(), key);
}

// A Windows folder on a mounted disk that is a link to an image file of
// the host is the disk's link, followed inside the disk's folder, and
// reads nothing of that image.
TEST_F(InImage, AWindowsFolderLinkedToAnImageIsNoWayIntoIt)
{
	std::string drive = make_temp_dir("linked-image");
	char real[PATH_MAX];
	ASSERT_TRUE(realpath((disks + "/gpt.raw").c_str(), real));
	ASSERT_EQ(symlink(real, (drive + "/WINDOWS").c_str()), 0);
	use(drive + "/WINDOWS");
	char real_drive[PATH_MAX];
	ASSERT_TRUE(realpath(drive.c_str(), real_drive));
	EXPECT_EQ(platform::system_root(), std::string(real_drive) + "/WINDOWS");
	EXPECT_FALSE(platform::find_file("C:\\WINDOWS\\System32\\scm.dll"));
	EXPECT_FALSE(platform::find_file("C:\\System32\\scm.dll"));
}

TEST_F(InImage, TheHiveIsACopyInMemory)
{
	use(disks + "/ntfs.raw/WINDOWS");
	auto hive = platform::find_file("config\\SYSTEM");
	ASSERT_TRUE(hive);
	auto want = read_bytes(source + "/WINDOWS/System32/config/SYSTEM");
	EXPECT_EQ(hive->size(), want.size());
	std::string path = hive->library_path();
	ASSERT_EQ(path.rfind("/proc/self/fd/", 0), 0u) << path;
	char target[PATH_MAX] = {0};
	ASSERT_GT(readlink(path.c_str(), target, sizeof target - 1), 0);
	EXPECT_EQ(std::string(target).rfind("/memfd:", 0), 0u) << target;
	EXPECT_EQ(read_bytes(path), want);
	EXPECT_EQ(hive->library_path(), path); // copied once
}

TEST_F(InImage, AFileIsItsUnnamedStream)
{
	use(disks + "/ntfs.raw/WINDOWS");
	auto counting = read_bytes(disks + "/extras/counting.txt");
	EXPECT_EQ(contents("C:\\Extras\\counting.txt"), counting);        // beside a named stream
	EXPECT_EQ(contents("C:\\Extras\\Packed\\counting.txt"), counting); // compressed
	EXPECT_EQ(contents("C:\\Extras\\holes.bin"), read_bytes(disks + "/extras/holes.bin"));
	EXPECT_FALSE(platform::find_file("C:\\Extras\\secret.txt"));      // encrypted
	EXPECT_FALSE(platform::find_file("C:\\Extras\\compact.exe"));     // in WofCompressedData
	EXPECT_FALSE(platform::find_file("C:\\Extras\\counting.txt:Zone.Identifier"));
	// Past the limit asked for, nothing.
	auto f = platform::find_file("C:\\Extras\\counting.txt");
	ASSERT_TRUE(f);
	EXPECT_FALSE(platform::read_file(*f, counting.size() - 1));
}

TEST(ImageRecwalk, WhatCannotBeReadIsALogThatCannotBeOpened)
{
	std::string text = make_temp_dir("e2e-not-image") + "/notes.txt";
	write_file(text, std::string("not a disk\n"));
	std::string locked = copy_of("mbr.raw", "e2e-bitlocker");
	patch(locked, (1 << 20) + 3, "-FVE-FS-", 8);
	std::string cut = copy_of("mbr.raw", "e2e-cut");
	fs::resize_file(cut, 512);
	std::string countless = copy_of("gpt.raw", "e2e-countless");
	countless_partitions(countless);
	for (const std::string &root : {disks + "/missing.raw/WINDOWS", disks + "/mbr.raw/NotThere",
	                                disks + "/gpt.raw/WINDOWS/System32/config/SYSTEM", text + "/WINDOWS",
	                                locked + "/WINDOWS", cut + "/WINDOWS", countless + "/WINDOWS"})
		expect_cannot_open(root, "System");
	// The path inside names the Windows folder: "C:\" is the volume's root.
	expect_cannot_open(disks + "/mbr.raw", "System");
}

TEST(ImageRecwalk, DamagedImagesGiveTheRecordsOrTheError)
{
	uint64_t whole = fs::file_size(disks + "/mbr.raw");
	uint64_t data = fat32_of(read_bytes(disks + "/mbr.raw")).data;
	for (uint64_t size : {whole / 2, whole - 4096}) {
		std::string cut = copy_of("mbr.raw", "e2e-cut");
		fs::resize_file(cut, size);
		expect_as_from_folder(cut + "/WINDOWS", "System");
	}
	for (uint64_t size : {data + 20000, data + 100000, data + 1000000}) {
		std::string cut = copy_of("mbr.raw", "e2e-cut");
		fs::resize_file(cut, size);
		expect_records_or_cannot_open(cut + "/WINDOWS");
	}
	// A partition that runs far past the end of the disk, and one that
	// starts beyond any disk.
	std::string longer = copy_of("mbr.raw", "e2e-long-part");
	put32(longer, 446 + 12, 0x10000000);
	expect_as_from_folder(longer + "/WINDOWS", "System");
	std::string far = copy_of("gpt.raw", "e2e-far-part");
	far_partition(far);
	expect_as_from_folder(far + "/WINDOWS", "System");
	// An E01 without its last segment.
	std::string dir = make_temp_dir("e2e-e01-cut");
	fs::copy_file(disks + "/disk.E01", dir + "/disk.E01");
	fs::copy_file(disks + "/disk.E02", dir + "/disk.E02");
	expect_records_or_cannot_open(dir + "/disk.E01/WINDOWS");
}

// Every regular file below a directory of the volume, by its path.
void files_below(const ImageVolume &v, uint64_t dir, const std::string &path,
                 std::vector<std::pair<std::string, uint64_t>> &out)
{
	auto listed = v.list(dir);
	ASSERT_TRUE(listed) << path;
	for (auto &e : *listed) {
		std::string p = path.empty() ? e.name : path + "/" + e.name;
		if (e.directory) files_below(v, e.id, p, out);
		else out.emplace_back(p, e.id);
	}
}

// A file of an image read a part at a time is what it is read whole, on
// FAT and on NTFS (plain, compressed, sparse, logs among them), through
// each layer below (qcow2's compressed clusters, a differencing VHDX, a
// VHDX's log replayed): in parts of a chunk and of odd sizes, and pieces
// at offsets that straddle compression units and holes; fewer bytes at
// the end, none past it; and what read() refuses (encrypted, compact
// mode) does not open.
class ByParts : public ::testing::TestWithParam<const char *> {};

TEST_P(ByParts, APartIsWhatTheWholeHoldsThere)
{
	std::shared_ptr<const ImageVolume> v = ImageVolume::open(images + "/" + GetParam(), "WINDOWS");
	ASSERT_TRUE(v);
	std::vector<std::pair<std::string, uint64_t>> files;
	files_below(*v, v->root(), "", files);
	size_t logs = 0;
	for (auto &[path, id] : files) {
		SCOPED_TRACE(path);
		auto whole = v->read(id, no_limit);
		auto file = ImageVolume::open_file(v, id);
		ASSERT_EQ(bool(file), bool(whole));
		if (!whole) continue;
		logs += path.size() > 4 && (path.substr(path.size() - 4) == ".evt" || path.substr(path.size() - 4) == ".Evt" ||
		                            path.substr(path.size() - 5) == ".evtx");
		const std::vector<unsigned char> want = bytes_of(*whole);
		const uint64_t size = want.size();
		ASSERT_EQ(file->size(), size);
		for (size_t part : {size_t(65536), size_t(12345)}) {
			std::vector<unsigned char> got;
			std::vector<uint8_t> buf(part);
			for (uint64_t at = 0; at < size; at += part) {
				size_t n = file->read(at, buf.data(), part);
				ASSERT_EQ(n, std::min<uint64_t>(part, size - at)) << "at " << at;
				got.insert(got.end(), buf.begin(), buf.begin() + long(n));
			}
			EXPECT_TRUE(got == want) << "in parts of " << part;
		}
		std::vector<uint8_t> buf(70001);
		for (uint64_t at : {uint64_t(0), uint64_t(1), uint64_t(4095), uint64_t(65535), uint64_t(65537), size / 2,
		                    size ? size - 1 : 0}) {
			if (at >= size) continue;
			size_t n = file->read(at, buf.data(), buf.size());
			ASSERT_EQ(n, std::min<uint64_t>(buf.size(), size - at)) << "at " << at;
			EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + long(n), want.begin() + long(at))) << "at " << at;
		}
		EXPECT_EQ(file->read(size, buf.data(), buf.size()), 0u);
		EXPECT_EQ(file->read(size + 100, buf.data(), buf.size()), 0u);
	}
	EXPECT_GE(logs, 3u);
}

INSTANTIATE_TEST_SUITE_P(Image, ByParts,
                         ::testing::Values("disks/mbr.raw", "disks/ntfs.raw", "disks/ntfs.qcow2", "disks/ntfs-diff.vhdx",
                                           "disks/pending.vhdx", "win10/disks/mbr.raw", "win10/disks/ntfs.raw"),
                         [](const auto &info) {
	                         std::string n = info.param;
	                         for (char &c : n)
		                         if (c == '.' || c == '-' || c == '/') c = '_';
	                         return n;
                         });

// Parts of files of images read from several threads at once, through
// the pool as the walk reads them, are each what the whole holds there
// (scripts/test runs this under ThreadSanitizer too).
TEST(ImageThreads, PartsReadFromSeveralThreadsAtOnce)
{
	const struct {
		std::string root, file;
	} cases[] = {
	    {disks + "/ntfs.raw/WINDOWS", "C:\\Extras\\Packed\\log.evtx"},    // compressed
	    {disks + "/ntfs.qcow2/WINDOWS", "C:\\Extras\\holes.evtx"},        // sparse, in compressed clusters
	    {disks + "/pending.vhdx/WINDOWS", "config\\SysEvent.Evt"},        // FAT, through a replayed log
	    {images + "/win10/disks/diff.vhdx/WINDOWS", "winevt\\Logs\\System.evtx"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.root + " " + c.file);
		setenv("SystemRoot", c.root.c_str(), 1);
		platform::forget_everything();
		auto file = platform::find_file(c.file);
		ASSERT_TRUE(file);
		ASSERT_TRUE(platform::reads_parts(*file));
		auto whole = platform::read_file(*file, no_limit);
		ASSERT_TRUE(whole);
		const size_t part = 7919;
		const size_t jobs = (whole->size() + part - 1) / part;
		platform::Ahead pool(jobs, 8, [&](unsigned, size_t job, std::vector<uint8_t> &out) {
			out.resize(part);
			out.resize(platform::read_part(*file, uint64_t(job) * part, out.data(), part));
		});
		for (size_t job = 0; job < jobs; job++) {
			const std::vector<uint8_t> *got = pool.next();
			ASSERT_TRUE(got);
			size_t at = job * part, n = std::min(part, whole->size() - at);
			ASSERT_EQ(got->size(), n) << "job " << job;
			EXPECT_TRUE(std::equal(got->begin(), got->end(), whole->data() + at)) << "job " << job;
		}
	}
	unsetenv("SystemRoot");
	platform::forget_everything();
}

// recwalk on images of the 10-style installation, whose .evtx logs are
// read a chunk at a time from the image (the System log, padded past
// 8 MiB, on threads): what it prints from the folder, itself what it
// prints from the sample.
class Win10Image : public ::testing::TestWithParam<const char *> {};

RunResult recwalk_threads(const std::string &system_root, const std::string &log, const char *threads)
{
	RunOptions o;
	o.argv0 = "recwalk";
	o.env["SystemRoot"] = system_root;
	o.env["TZ"] = "UTC";
	o.env["RECWALK_THREADS"] = std::string(threads);
	return run_program(RECWALK_EXE, {log}, o);
}

TEST_P(Win10Image, RecwalkPrintsWhatItPrintsFromTheFolder)
{
	for (const char *log : logs) {
		RunResult sample = recwalk_threads(std::string(WIN10_DIR) + "/WINDOWS", log, "1");
		ASSERT_EQ(sample.status, 0) << sample.err;
		ASSERT_NE(sample.out, "");
		RunResult folder = recwalk_threads(images + "/win10/src/WINDOWS", log, "1");
		EXPECT_EQ(folder.out, sample.out) << log;
		for (const char *threads : {"1", "7"}) {
			RunResult got = recwalk_threads(images + "/win10/disks/" + GetParam() + "/WINDOWS", log, threads);
			EXPECT_EQ(got.out, sample.out) << log << " on " << threads;
			EXPECT_EQ(got.err, sample.err) << log << " on " << threads;
			EXPECT_EQ(got.status, sample.status) << log << " on " << threads;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Image, Win10Image,
                         ::testing::Values("mbr.raw", "ntfs.raw", "disk.E01", "disk.vhdx", "diff.vhdx", "pending.vhdx",
                                           "disk.qcow2", "packed.qcow2", "backed.qcow2"),
                         [](const auto &info) {
	                         std::string n = info.param;
	                         for (char &c : n)
		                         if (c == '.') c = '_';
	                         return n;
                         });

} // namespace
