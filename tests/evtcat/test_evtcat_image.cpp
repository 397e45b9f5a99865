// evtcat on installations inside disk images: the same records as from
// the folder, and each reason an image gives nothing, said in one line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run.h"

namespace fs = std::filesystem;

namespace {

const std::string images = IMAGES_DIR;
const std::string disks = images + "/disks";

// The root goes to the child only as SystemRoot, so a path such as disks/ntfs.raw/WINDOWS makes
// evtcat pass through the image file as if it were a folder.
RunResult evtcat(const std::string &root, const std::vector<std::string> &args)
{
	RunOptions opts;
	opts.env["SystemRoot"] = root;
	return run_program(EVTCAT_EXE, args, opts);
}

TEST(EvtcatImage, TheLogsOfAnImageAreTheFoldersOwn)
{
	RunResult folder = evtcat(images + "/src/WINDOWS", {"-o", "jsonl", "System", "Application"});
	ASSERT_EQ(folder.status, 0) << folder.err;
	// An empty baseline would match an image that also gives nothing, so the test stops here
	// before comparing.
	ASSERT_NE(folder.out, "");
	for (const char *image : {"mbr.raw", "ntfs.raw", "gpt.raw", "disk.E01", "disk.vmdk", "disk.vhd", "pending.vhdx"}) {
		RunResult r = evtcat(disks + "/" + image + "/WINDOWS", {"-o", "jsonl", "System", "Application"});
		EXPECT_EQ(r.status, 0) << image << ": " << r.err;
		EXPECT_EQ(r.out, folder.out) << image;
	}
	RunResult list = evtcat(disks + "/ntfs.raw/WINDOWS", {"-l"});
	EXPECT_EQ(list.status, 0) << list.err;
	// The path stays in its unexpanded %SystemRoot% form, so the expected text does not depend on
	// which image is read.
	EXPECT_NE(list.out.find("System\tEvt\t%SystemRoot%\\System32\\config\\SysEvent.Evt\t"), std::string::npos)
	    << list.out;
}

TEST(EvtcatImage, WhyAnImageGivesNothing)
{
	std::string dir = make_temp_dir("evtcat-image");
	std::string text = dir + "/notes.txt";
	write_file(text, std::string("not a disk\n"));
	std::string locked = dir + "/locked.raw";
	fs::copy_file(disks + "/mbr.raw", locked);
	{
		// Opening with in as well as out keeps the copied bytes; out alone would truncate the
		// file. The block's end closes the stream, so the change is flushed before evtcat runs.
		std::fstream f(locked, std::ios::in | std::ios::out | std::ios::binary);
		// The volume is taken to start at 1 MiB (byte 1048576, sector 2048). The 3 skips the boot
		// sector's jump instruction to reach the 8-byte OEM name, where BitLocker puts its
		// signature.
		f.seekp((1 << 20) + 3);
		f.write("-FVE-FS-", 8);
	}
	// An E01 whose second segment is gone.
	std::string cut = make_temp_dir("evtcat-e01-cut");
	// Leaving out E02 but keeping E03 puts the gap in the middle of the set rather than at its
	// end.
	for (const char *ext : {"E01", "E03"}) {
		std::error_code ec;
		// A hard link avoids copying the segment but can fail, for instance across file systems;
		// the error code keeps that from throwing, and a copy is made instead. The link shares its
		// bytes with the fixture, so nothing may write through it.
		fs::create_hard_link(disks + "/disk." + ext, cut + "/disk." + ext, ec);
		if (ec) fs::copy_file(disks + "/disk." + ext, cut + "/disk." + ext);
	}
	// A VHDX whose log of writes to replay is lost.
	std::string zeroed = dir + "/pending.vhdx";
	fs::copy_file(disks + "/pending.vhdx", zeroed);
	{
		std::fstream f(zeroed, std::ios::in | std::ios::out | std::ios::binary);
		f.seekp(1 << 20);
		// Zeroes bytes 1048576 to 2097151 of the copy, leaving what lies before and after as it
		// was.
		f.write(std::string(1 << 20, '\0').data(), 1 << 20);
	}
	// Build these rows only after the files above exist, since fs::canonical throws on a missing
	// path. It is used where the message gives a path with its symbolic links resolved.
	const struct {
		std::string root, why;
	} cases[] = {
	    {text + "/WINDOWS", "the image " + text + ": no NTFS or FAT file system where a volume should be (WINDOWS)"},
	    {disks + "/mbr.raw/NotThere", "the image " + disks + "/mbr.raw: no volume holds the path (NotThere)"},
	    {locked + "/WINDOWS", "the image " + locked + ": a volume is encrypted with BitLocker (WINDOWS)"},
	    {disks + "/missing.raw/WINDOWS", disks + "/missing.raw does not exist"},
	    {cut + "/disk.E01/WINDOWS",
	     "the image " + cut + "/disk.E01: a segment of it is not there (" + cut + "/disk.E02)"},
	    {disks + "/self.qcow2/WINDOWS", "the image " + disks + "/self.qcow2: its parents or backing files run round "
	                                    "in a loop (" + fs::canonical(disks).string() + "/self.qcow2)"},
	    {disks + "/deep17.qcow2/WINDOWS", "the image " + disks + "/deep17.qcow2: its chain of parents or backing "
	                                      "files is more than 16 deep (" + fs::canonical(disks).string() + "/mbr.raw)"},
	    {zeroed + "/WINDOWS", "the image " + zeroed + ": its log holds writes still to replay that cannot be "
	                          "replayed (" + fs::canonical(zeroed).string() + ")"},
	};
	for (auto &c : cases) {
		RunResult r = evtcat(c.root, {"System"});
		EXPECT_EQ(r.status, 1);
		// The whole error output is compared, so a second line or a missing newline fails too.
		EXPECT_EQ(r.err, "evtcat: cannot look for the log System: SystemRoot " + c.root + ": " + c.why + "\n");
	}
}

} // namespace
