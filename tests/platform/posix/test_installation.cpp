// The installation as hostile input: links that lead out of the drive,
// files that are no regular files, files too large or growing, and the
// memory of what was looked up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "evtlog_writer.h"
#include "hive_writer.h"
#include "internal.h"
#include "run.h"

namespace {

using fixture::EventRecord;

std::vector<uint8_t> a_log(const std::string &source)
{
	EventRecord r;
	r.number = 1;
	r.source = source;
	return fixture::write_event_log({r}, {});
}

std::vector<unsigned char> a_module()
{
	return read_bytes(std::string(TEST_MODULES_DIR) + "/messages.dll");
}

void make_dirs(const std::string &path)
{
	for (size_t i = 1; i <= path.size(); i++)
		if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}

// Puts a file at path (below the host's root), parents made.
void put(const std::string &path, const std::vector<unsigned char> &bytes)
{
	make_dirs(path.substr(0, path.find_last_of('/')));
	write_file(path, bytes);
}

void link_to(const std::string &target, const std::string &path)
{
	make_dirs(path.substr(0, path.find_last_of('/')));
	unlink(path.c_str());
	ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

// The three kinds of file an installation is read for, each probed
// through the call that reads it.
struct Kind {
	const char *what;
	const char *place; // below the Windows folder
	std::vector<unsigned char> (*contents)(const std::string &tag);
	// The tag of the copy the call found, or "" when it found none.
	std::string (*probe)();
};

std::string log_source()
{
	HANDLE h = OpenEventLogA(nullptr, "System");
	if (!h) {
		EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
		return "";
	}
	std::vector<char> buf(4096);
	DWORD read = 0, need = 0;
	std::string tag;
	if (ReadEventLogA(h, EVENTLOG_SEEK_READ | EVENTLOG_BACKWARDS_READ, 1, buf.data(),
	                  DWORD(buf.size()), &read, &need))
		tag = buf.data() + 56; // the source name follows the fixed part
	CloseEventLog(h);
	return tag;
}

std::string module_tag()
{
	HMODULE m = LoadLibraryExA("probe.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
	if (!m) {
		DWORD e = GetLastError();
		EXPECT_EQ(e, DWORD(ERROR_MOD_NOT_FOUND));
		return "";
	}
	FreeLibrary(m);
	return "module"; // every copy holds the same module
}

std::string hive_tag()
{
	for (const char *tag : {"inside", "outside", "linked"}) {
		HKEY k;
		if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string("SYSTEM\\") + tag).c_str(), 0,
		                  KEY_READ, &k) == ERROR_SUCCESS) {
			RegCloseKey(k);
			return tag;
		}
	}
	return "";
}

const Kind kinds[] = {
    {"log", "System32/config/SysEvent.Evt",
     [](const std::string &tag) {
	     auto b = a_log(tag);
	     return std::vector<unsigned char>(b.begin(), b.end());
     },
     log_source},
    {"module", "System32/probe.dll", [](const std::string &) { return a_module(); }, module_tag},
    {"hive", "System32/config/SYSTEM",
     [](const std::string &tag) {
	     std::string dir = make_temp_dir("hive");
	     fixture::write_hive(dir + "/h", "[" + tag + "]\n");
	     return read_bytes(dir + "/h");
     },
     hive_tag},
};

// What the probe of k finds when the copy tagged tag is read: every
// module copy is the same module.
std::string expected(const Kind &k, const std::string &tag)
{
	return tag.empty() || std::string(k.what) != "module" ? tag : "module";
}

// An installation at <top>/WINDOWS, SystemRoot naming it, nothing held
// from an earlier one.
struct Drive {
	std::string top = make_temp_dir("drive");
	std::string root = top + "/WINDOWS";
	Drive()
	{
		make_dirs(root + "/System32/config");
		use();
	}
	void use() const
	{
		setenv("SystemRoot", root.c_str(), 1);
		platform::forget_everything();
	}
};

TEST(Confinement, LinksAreFollowedInsideTheDriveOnly)
{
	const std::string outside = make_temp_dir("outside");
	for (const Kind &k : kinds) {
		SCOPED_TRACE(k.what);
		// The file elsewhere on the host, and links to it of every kind.
		// Where the same path exists inside the drive, that is the file.
		const std::string host_file = outside + "/" + k.what;
		put(host_file, k.contents("outside"));
		const std::string climb = "../../../../../../../../../../../../../../../../" +
		                          host_file.substr(1);
		struct {
			const char *what;
			std::string target;
			bool inside_copy; // the target's path also made inside the drive
			const char *found;
		} cases[] = {
		    {"absolute, out", host_file, false, ""},
		    {"absolute, resolved from the drive", host_file, true, "inside"},
		    {"relative, climbing out", climb, false, ""},
		    {"relative, climbing to the drive and down", climb, true, "inside"},
		    {"to a device", "/dev/zero", false, ""},
		};
		for (auto &c : cases) {
			SCOPED_TRACE(c.what);
			Drive d;
			link_to(c.target, d.root + "/" + k.place);
			if (c.inside_copy) put(d.top + host_file, k.contents("inside"));
			EXPECT_EQ(k.probe(), expected(k, c.found));
		}
	}
}

// The Windows folder is the installation's own: a link in its place
// is followed inside the drive, as the links below it are.
TEST(Confinement, AWindowsFolderThatIsALinkIsFollowedInsideTheDrive)
{
	const std::string outside = make_temp_dir("outside");
	for (const Kind &k : kinds) {
		SCOPED_TRACE(k.what);
		put(outside + "/WINDOWS/" + k.place, k.contents("outside"));
		const std::string climb = "../../../../../../../../../../../../../../../../" +
		                          outside.substr(1) + "/WINDOWS";
		struct {
			const char *what;
			std::string target;
			const char *found;
		} cases[] = {
		    {"absolute, out", outside + "/WINDOWS", ""},
		    {"relative, climbing out", climb, ""},
		    {"relative, to another folder of the drive", "WinNT", "inside"},
		    {"absolute, to a folder the host lacks and the drive has", "/WinNT", "inside"},
		};
		for (auto &c : cases) {
			SCOPED_TRACE(c.what);
			Drive d;
			put(d.top + "/WinNT/" + k.place, k.contents("inside"));
			ASSERT_EQ(system(("rm -rf '" + d.root + "'").c_str()), 0);
			link_to(c.target, d.root);
			for (const char *spelled : {"", "/", "/./", "//.//."}) {
				SCOPED_TRACE(spelled);
				setenv("SystemRoot", (d.root + spelled).c_str(), 1);
				platform::forget_everything();
				EXPECT_EQ(k.probe(), expected(k, c.found));
			}
		}
	}
}

TEST(Confinement, LinksWithinTheDriveWork)
{
	for (const Kind &k : kinds) {
		SCOPED_TRACE(k.what);
		struct {
			const char *what, *target;
		} cases[] = {
		    {"relative", "../../Data/file"},
		    {"absolute from the drive", "/Data/file"},
		    {"absolute, in another case", "/DATA/FILE"},
		    {"through a linked folder", "/Shortcut/file"},
		    {"with dots on the way", "/Data/./../Data//file"},
		};
		for (auto &c : cases) {
			SCOPED_TRACE(c.what);
			Drive d;
			put(d.top + "/Data/file", k.contents("linked"));
			link_to("Data", d.top + "/Shortcut");
			std::string place = d.root + "/" + k.place;
			// Every link below System32 starts two folders down.
			std::string target = c.target;
			if (std::string(k.place).find("config/") != std::string::npos && target[0] != '/')
				target = "../" + target;
			link_to(target, place);
			EXPECT_EQ(k.probe(), expected(k, "linked"));
		}
	}
}

TEST(Confinement, FortyLinksAreFollowedAndFortyOneAreNot)
{
	for (int chain : {40, 41}) {
		SCOPED_TRACE(chain);
		Drive d;
		put(d.root + "/System32/real.dll", a_module());
		// probe.dll -> l1 -> ... -> l(chain-1) -> real.dll: chain links.
		for (int i = 0; i < chain; i++) {
			std::string name = i == 0 ? "probe.dll" : "l" + std::to_string(i);
			std::string next = i + 1 == chain ? "real.dll" : "l" + std::to_string(i + 1);
			link_to(next, d.root + "/System32/" + name);
		}
		EXPECT_EQ(module_tag(), chain <= 40 ? "module" : "");
	}
	Drive d;
	link_to("probe.dll", d.root + "/System32/probe.dll"); // a loop
	EXPECT_EQ(module_tag(), "");
}

TEST(Confinement, OnlyRegularFilesAreThere)
{
	for (const Kind &k : kinds) {
		SCOPED_TRACE(k.what);
		Drive d;
		std::string place = d.root + "/" + k.place;
		ASSERT_EQ(mkfifo(place.c_str(), 0644), 0);
		EXPECT_EQ(k.probe(), ""); // and no hang: nothing writes to the FIFO
		unlink(place.c_str());
		mkdir(place.c_str(), 0755);
		EXPECT_EQ(k.probe(), "");
	}
	// A drive whose files are devices: SystemRoot /dev puts the drive at /.
	setenv("SystemRoot", "/dev", 1);
	platform::forget_everything();
	for (const char *device : {"C:\\dev\\zero", "\\dev\\urandom", "C:\\DEV\\NULL"}) {
		SCOPED_TRACE(device);
		EXPECT_FALSE(platform::find_file(device));
		HMODULE m = LoadLibraryExA(device, nullptr, LOAD_LIBRARY_AS_DATAFILE);
		EXPECT_FALSE(m);
		EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
	}
}

TEST(Confinement, FilesAreReadToTheirSizeAtOpenAndNoLargerThanTheLimit)
{
	Drive d;
	std::vector<uint8_t> log = a_log("grows");
	put(d.root + "/System32/config/SysEvent.Evt", {log.begin(), log.end()});
	auto file = platform::find_file("config\\sysevent.evt");
	ASSERT_TRUE(file);
	EXPECT_EQ(file->size(), log.size());
	{
		int fd = open((d.root + "/System32/config/SysEvent.Evt").c_str(), O_WRONLY | O_APPEND);
		ASSERT_GE(fd, 0);
		std::vector<uint8_t> more(100000, 0x5A);
		ASSERT_EQ(write(fd, more.data(), more.size()), ssize_t(more.size()));
		close(fd);
	}
	auto bytes = platform::read_file(*file, platform::largest_log);
	ASSERT_TRUE(bytes);
	EXPECT_EQ(std::vector<uint8_t>(bytes->begin(), bytes->end()), log);
	EXPECT_FALSE(platform::read_file(*file, log.size() - 1));

	// Sparse files one byte over each limit cost nothing to make and
	// are refused before anything is read.
	struct {
		const char *what;
		uint64_t size;
	} over[] = {
	    {"log", platform::largest_log + 1},
	    {"module", platform::largest_module + 1},
	    {"hive", platform::largest_hive + 1},
	};
	for (auto &o : over) {
		SCOPED_TRACE(o.what);
		for (const Kind &k : kinds) {
			if (std::string(k.what) != o.what) continue;
			Drive big;
			std::string place = big.root + "/" + k.place;
			put(place, k.contents("inside"));
			ASSERT_EQ(truncate(place.c_str(), off_t(o.size)), 0);
			EXPECT_EQ(k.probe(), "");
		}
	}
}

// Small files come from the heap, large ones from whole 2 MiB pieces of
// their own: every size about the edges reads back as it is.
TEST(Confinement, FilesOfEverySizeReadBackWhole)
{
	Drive d;
	const size_t mib = size_t(1) << 20;
	for (size_t size : {size_t(0), size_t(1), mib - 1, mib, 2 * mib - 1, 2 * mib, 2 * mib + 1, 5 * mib + 123}) {
		SCOPED_TRACE(size);
		std::vector<unsigned char> contents(size);
		for (size_t i = 0; i < size; i++) contents[i] = static_cast<unsigned char>(i * 7 + i / 4096);
		put(d.root + "/System32/config/SysEvent.Evt", contents);
		platform::forget_everything();
		auto file = platform::find_file("config\\SysEvent.Evt");
		ASSERT_TRUE(file);
		auto bytes = platform::read_file(*file, platform::largest_log);
		ASSERT_TRUE(bytes);
		EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), contents.begin(), contents.end()));
	}
}

// hivex maps the file it opens: a hive cut short on the disk while it
// is read must not take the mapping's pages away.
TEST(Confinement, AHiveCutShortWhileOpenIsReadAsItWas)
{
	Drive d;
	std::string keys;
	for (int i = 0; i < 2000; i++)
		keys += "[k" + std::to_string(i) + "]\n\"v\"=\"" + std::string(100, 'x') + "\"\n";
	std::string place = d.root + "/System32/config/SYSTEM";
	fixture::write_hive(place, keys);
	HKEY k;
	ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\k0", 0, KEY_READ, &k), ERROR_SUCCESS);
	RegCloseKey(k);
	ASSERT_EQ(truncate(place.c_str(), 0), 0);
	ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\k1999", 0, KEY_READ, &k), ERROR_SUCCESS);
	char value[200];
	DWORD type = 0, size = sizeof value;
	EXPECT_EQ(RegQueryValueExA(k, "v", nullptr, &type, reinterpret_cast<LPBYTE>(value), &size),
	          ERROR_SUCCESS);
	EXPECT_EQ(std::string(value), std::string(100, 'x'));
	RegCloseKey(k);
}

// The copy a library is given costs what the file holds: a hive made
// large by a hole stays a hole in memory.
TEST(Confinement, TheCopyOfASparseHiveIsSparse)
{
	Drive d;
	std::string place = d.root + "/System32/config/SYSTEM";
	fixture::write_hive(place, "[inside]\n");
	const off_t size = off_t(1) << 30;
	ASSERT_EQ(truncate(place.c_str(), size), 0);
	auto file = platform::find_file("config\\SYSTEM");
	ASSERT_TRUE(file);
	std::string path = file->library_path();
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
	EXPECT_EQ(st.st_size, size);
	EXPECT_LE(st.st_blocks * 512, off_t(1) << 20); // the piece that holds the hive's bytes
	int fd = open(path.c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	char head[4] = {0};
	EXPECT_EQ(pread(fd, head, sizeof head, 0), ssize_t(sizeof head));
	close(fd);
	EXPECT_EQ(std::string(head, sizeof head), "regf");
}

TEST(Directories, ListedOnceAndMatchedWithoutRegardToCase)
{
	Drive d;
	const std::string sys32 = d.root + "/System32";
	for (int i = 0; i < 20000; i++) {
		int fd = open((sys32 + "/entry" + std::to_string(i) + ".dll").c_str(),
		              O_WRONLY | O_CREAT, 0644);
		ASSERT_GE(fd, 0);
		close(fd);
	}
	put(sys32 + "/Probe.DLL", a_module());
	put(sys32 + "/Twin.dll", a_module());
	put(sys32 + "/TWIN.DLL", {'n', 'o'});
	struct {
		const char *path;
		DWORD error;
	} cases[] = {
	    {"probe.dll", 0},
	    {"PROBE.DLL", 0},
	    {"Probe.DLL", 0},
	    {"C:\\windows\\SYSTEM32\\pRoBe.dLl", 0},
	    {"Twin.dll", 0},                    // the exact name first
	    {"TWIN.DLL", ERROR_BAD_EXE_FORMAT}, // the exact name first
	    {"entry19999.DLL", ERROR_BAD_EXE_FORMAT},
	    {"missing.dll", ERROR_MOD_NOT_FOUND},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.path);
		HMODULE m = LoadLibraryExA(c.path, nullptr, LOAD_LIBRARY_AS_DATAFILE);
		EXPECT_EQ(m ? DWORD(0) : GetLastError(), c.error);
		if (m) FreeLibrary(m);
	}
}

TEST(ModuleMemory, FailuresAndRefusalsLastTheRun)
{
	Drive d;
	const std::string sys32 = d.root + "/System32";
	auto load = [](const std::string &path) {
		HMODULE m = LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
		if (m) FreeLibrary(m);
		return m ? DWORD(0) : GetLastError();
	};
	EXPECT_EQ(load("first.dll"), DWORD(ERROR_MOD_NOT_FOUND));
	// Far more missing names than any memory of a fixed size would keep.
	for (int i = 0; i < 5000; i++) load("missing" + std::to_string(i) + ".dll");
	put(sys32 + "/first.dll", a_module());
	EXPECT_EQ(load("first.dll"), DWORD(ERROR_MOD_NOT_FOUND));
	EXPECT_EQ(load("C:\\WINDOWS\\System32\\first.dll"), DWORD(0)); // a new name looks again

	// A file refused once is refused under every name, unread.
	put(sys32 + "/bad.dll", {'M', 'Z'});
	EXPECT_EQ(load("bad.dll"), DWORD(ERROR_BAD_EXE_FORMAT));
	put(sys32 + "/bad.dll", a_module()); // the same file, rewritten in place
	EXPECT_EQ(load("BAD.DLL"), DWORD(ERROR_BAD_EXE_FORMAT));
	EXPECT_EQ(load("\\windows\\system32\\bad.dll"), DWORD(ERROR_BAD_EXE_FORMAT));
}

} // namespace
