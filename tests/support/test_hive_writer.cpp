// The hive writer of the fixtures: what hivex and the registry service
// read back from the hives it writes, and the key lists it refuses.
#include "hive_writer.h"
#include "run.h"
#include "registry_fixture.h"
#include "win32.h"

#include <gtest/gtest.h>
#include <hivex.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace {

TEST(HiveWriter, MinimalHiveIsAnEmptyHive)
{
	// The size is a 4096-byte header and one 4096-byte bin.
	std::vector<uint8_t> v = fixture::minimal_hive();
	ASSERT_EQ(v.size(), 8192u);
	std::string path = new_dir() + "/empty";
	write_file(path, v);
	hive_h *h = hivex_open(path.c_str(), 0);
	ASSERT_NE(h, nullptr) << std::strerror(errno);
	hive_node_h root = hivex_root(h);
	// hivex_root returns 0 when it fails.
	EXPECT_NE(root, 0u);
	EXPECT_EQ(hivex_node_nr_children(h, root), 0u);
	EXPECT_EQ(hivex_node_nr_values(h, root), 0u);
	hivex_close(h);
}

TEST(HiveWriter, SectionsNamingOneKeyAddUp)
{
	// The second section spells the key and the value in another case; it must replace "a" and
	// leave "b" alone.
	std::string windows = install(R"(
[ControlSet001\Services\Demo]
"a"="first"
"b"="kept"
[controlset001\services\DEMO]
"A"="second"
[ControlSet001\Other]
)");
	// The length of 7 takes in the NUL stored with the text.
	EXPECT_EQ(read_value("SYSTEM\\ControlSet001\\Services\\Demo", "a").data,
	          std::string("second", 7));
	EXPECT_EQ(read_value("SYSTEM\\ControlSet001\\Services\\Demo", "b").data,
	          std::string("kept", 5));
	// A missing key would give the same status as a missing value, so the count of two children
	// below is what shows that Other exists.
	EXPECT_EQ(read_value("SYSTEM\\ControlSet001\\Other", "x").status, ERROR_FILE_NOT_FOUND);

	hive_h *h = hivex_open((windows + "/system32/config/SYSTEM").c_str(), 0);
	ASSERT_NE(h, nullptr);
	hive_node_h root = hivex_root(h);
	// Two children here would mean that the spellings had made two keys.
	EXPECT_EQ(hivex_node_nr_children(h, root), 1u);
	hive_node_h set = hivex_node_get_child(h, root, "ControlSet001");
	EXPECT_EQ(hivex_node_nr_children(h, set), 2u);
	// Services exists just as a step on the way to Demo.
	EXPECT_EQ(hivex_node_nr_values(h, hivex_node_get_child(h, set, "Services")), 0u);
	hivex_close(h);
}

TEST(HiveWriter, RejectsBadLinesNamingThem)
{
	// The line numbers count comments too, as the case with "; fine" shows. 4294967296 is one more
	// than a dword holds, and 12ab shows that dword takes no hex digits.
	struct Case {
		const char *list, *line;
	} cases[] = {
	    {"\"v\"=\"before any key\"", "line 1:"},
	    {"[Key]\n\"v\"=\"unterminated", "line 2:"},
	    {"[Key]\n\"v\"=\"ends in an escaped quote\\\"", "line 2:"},
	    {"[Key]\n; fine\n\"v\"=qword:1", "line 3:"},
	    {"[Key]\n\"v\"=dword:4294967296", "line 2:"},
	    {"[Key]\n\"v\"=dword:12ab", "line 2:"},
	    {"[Key]\n\"v\"=dword:", "line 2:"},
	    {"[Key]\n\"v\"=hex:01,zz", "line 2:"},
	    {"[Key]\n\"v\"=hex:100", "line 2:"},
	    {"[Key]\n\"v\"=hex:01,,02", "line 2:"},
	    {"[Key]\n\"v\"=hex(1:00", "line 2:"},
	    {"[Key]\n\"v\"=\"text\" trailing", "line 2:"},
	    {"[Key]\n\"v\"=multi:\"a\" \"b\"", "line 2:"},
	    {"[Key]\nv=\"unquoted name\"", "line 2:"},
	    {"[A\\\\B]", "line 1:"},
	    {"[\\A]", "line 1:"},
	    {"[A", "line 1:"},
	};
	std::string dir = new_dir();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.list);
		try {
			fixture::write_hive(dir + "/SYSTEM", c.list);
			ADD_FAILURE() << "accepted";
		} catch (const std::runtime_error &e) {
			EXPECT_NE(std::strstr(e.what(), c.line), nullptr) << e.what();
		}
	}
}

} // namespace
