// SystemRoot taken apart where it leaves the host's directories for a
// disk image.
#include "windows_path.h"
#include "run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using platform::RootPlace;

namespace {

// The image rows show the inner path tidied: both kinds of slash separate, and empty parts vanish,
// so "//a\b/c/" becomes "a/b/c". /dev/null exists but is neither a folder nor an ordinary file, so
// it counts as missing.
TEST(WindowsPath, SplitsSystemRootAtTheImage)
{
	std::string dir = make_temp_dir("split-root");
	// One byte is no disk image, yet the file is classed as one: the split does not depend on its
	// contents.
	write_file(dir + "/disk.img", std::string("x"));
	fs::create_directories(dir + "/folder/WINDOWS");
	struct Case {
		std::string root;
		RootPlace::Kind kind;
		std::string host, inner;
	} cases[] = {
	    {dir + "/folder/WINDOWS", RootPlace::folder, dir + "/folder/WINDOWS", ""},
	    {dir + "/disk.img/Windows", RootPlace::image, dir + "/disk.img", "Windows"},
	    {dir + "/disk.img//a\\b/c/", RootPlace::image, dir + "/disk.img", "a/b/c"},
	    {dir + "/disk.img", RootPlace::image, dir + "/disk.img", ""},
	    {dir + "/missing/WINDOWS", RootPlace::missing, "", ""},
	    {"/dev/null/WINDOWS", RootPlace::missing, "", ""},
	    {"", RootPlace::missing, "", ""},
	};
	for (auto &c : cases) {
		RootPlace p = platform::split_system_root(c.root);
		EXPECT_EQ(p.kind, c.kind) << c.root;
		// For a missing root only the kind is compared.
		if (c.kind == RootPlace::missing) continue;
		EXPECT_EQ(p.host, c.host) << c.root;
		EXPECT_EQ(p.inner, c.inner) << c.root;
	}
}

} // namespace
