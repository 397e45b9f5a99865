// Loading message modules as data: paths, references, and many modules
// in one run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "internal.h"
#include "modules/installed_modules.h"
#include "pe_writer.h"

namespace {

TEST(LoadLibrary, FindsTheModuleByEveryKindOfPath)
{
	const std::string &root = modules_root();
	char expanded[256];
	ASSERT_LT(ExpandEnvironmentStringsA("%SystemRoot%\\System32\\messages.dll", expanded,
	                                    sizeof expanded),
	          sizeof expanded);
	ASSERT_EQ(std::string(expanded), root + "\\System32\\messages.dll");
	Module bare("messages.dll");
	ASSERT_TRUE(bare.handle) << bare.error;
	const std::string paths[] = {"MESSAGES.DLL", "C:\\WINDOWS\\System32\\messages.dll",
	                             "c:\\windows\\system32\\Messages.Dll",
	                             "\\WINDOWS\\SYSTEM32\\messages.dll", expanded};
	for (const std::string &path : paths) {
		SCOPED_TRACE(path);
		Module m(path);
		EXPECT_EQ(m.handle, bare.handle);
	}
	Module other("crlf.dll");
	EXPECT_TRUE(other.handle);
	EXPECT_NE(other.handle, bare.handle);
}

TEST(LoadLibrary, FailsForMissingFilesAndOtherFlags)
{
	const std::string &root = modules_root();
	write_file(root + "/System32/text.dll", std::string("MZ but not a module at all"));
	write_file(root + "/System32/empty.dll", std::string());
	struct {
		const char *path;
		HANDLE file;
		DWORD flags, error;
	} cases[] = {
	    {"nothere.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE, ERROR_MOD_NOT_FOUND},
	    {"C:\\WINDOWS\\System32\\nothere.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE,
	     ERROR_MOD_NOT_FOUND},
	    {"%SystemRoot%\\System32\\messages.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE,
	     ERROR_MOD_NOT_FOUND},
	    {"", nullptr, LOAD_LIBRARY_AS_DATAFILE, ERROR_MOD_NOT_FOUND},
	    {"text.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE, ERROR_BAD_EXE_FORMAT},
	    {"empty.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE, ERROR_BAD_EXE_FORMAT},
	    {"messages.dll", nullptr, 0, ERROR_INVALID_PARAMETER},
	    {"messages.dll", reinterpret_cast<HANDLE>(1), LOAD_LIBRARY_AS_DATAFILE,
	     ERROR_INVALID_PARAMETER},
	    {nullptr, nullptr, LOAD_LIBRARY_AS_DATAFILE, ERROR_INVALID_PARAMETER},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.path ? c.path : "(null)");
		// Twice: the second answer comes from what the first one learned.
		for (int round = 0; round < 2; round++) {
			SetLastError(0);
			EXPECT_EQ(LoadLibraryExA(c.path, c.file, c.flags), nullptr);
			EXPECT_EQ(GetLastError(), c.error);
		}
	}
}

TEST(LoadLibrary, CountsReferences)
{
	modules_root();
	HMODULE a = LoadLibraryExA("messages32.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
	HMODULE b = LoadLibraryExA("C:\\WINDOWS\\System32\\MESSAGES32.dll", nullptr,
	                           LOAD_LIBRARY_AS_DATAFILE);
	ASSERT_TRUE(a);
	ASSERT_EQ(a, b);
	EXPECT_TRUE(FreeLibrary(a));
	EXPECT_EQ(format_message(b, 0xA, 0).text, "0123456789\n") << "one reference is left";
	EXPECT_TRUE(FreeLibrary(b));
	Formatted gone = format_message(b, 0xA, 0);
	EXPECT_EQ(gone.count, 0u);
	EXPECT_EQ(gone.error, DWORD(ERROR_INVALID_HANDLE));
	EXPECT_FALSE(FreeLibrary(b));
	EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
	EXPECT_FALSE(FreeLibrary(nullptr));

	HMODULE again = LoadLibraryExA("messages32.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
	ASSERT_TRUE(again);
	EXPECT_EQ(format_message(again, 0xA, 0).text, "0123456789\n");
	EXPECT_TRUE(FreeLibrary(again));
}

// Hundreds of modules come and go in one run; each loads again under the
// name it had.
TEST(LoadLibrary, LoadsAgainAfterManyOthersCameAndWent)
{
	const std::string system32 = modules_root() + "/System32/";
	std::vector<unsigned char> bytes = read_bytes(system32 + "messages.dll");
	const int count = 600;
	for (int i = 0; i < count; i++) {
		std::string name = "many" + std::to_string(i) + ".dll";
		write_file(system32 + name, bytes);
		Module m(name);
		ASSERT_TRUE(m.handle) << name;
	}
	for (int i = 0; i < count; i += count / 4) {
		std::string name = "many" + std::to_string(i) + ".dll";
		Module m(name);
		ASSERT_TRUE(m.handle) << name;
		EXPECT_EQ(format_message(m.handle, 0xA, 0).text, "0123456789\n");
	}
	for (int i = 0; i < count; i++) unlink((system32 + "many" + std::to_string(i) + ".dll").c_str());
}
// A failure is remembered like a success, until the layer is told to
// forget everything; then the name is looked for afresh and the handles
// given out before are refused.
TEST(LoadLibrary, ForgetEverythingStartsAfresh)
{
	const std::string system32 = modules_root() + "/System32/";
	unlink((system32 + "late.dll").c_str());
	Module missing("late.dll");
	ASSERT_FALSE(missing.handle);
	EXPECT_EQ(missing.error, DWORD(ERROR_MOD_NOT_FOUND));
	write_file(system32 + "late.dll", read_bytes(system32 + "messages.dll"));
	EXPECT_FALSE(Module("late.dll").handle) << "the failure is remembered";

	HMODULE before = LoadLibraryExA("messages.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
	ASSERT_TRUE(before);
	platform::forget_everything();
	EXPECT_FALSE(FreeLibrary(before));
	EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
	{
		Module late("late.dll");
		ASSERT_TRUE(late.handle) << late.error;
		EXPECT_EQ(format_message(late.handle, 0xA, 0).text, "0123456789\n");
	}
	unlink((system32 + "late.dll").c_str());
}

// A module whose message 1 in en-US is text, its table padded to size.
std::vector<unsigned char> sized_module(const std::string &text, size_t size)
{
	fixture::TableBytes t(1);
	t.block(0, 1, 1, t.entry(text, false));
	t.bytes.resize(std::max(t.bytes.size(), size), 0);
	return fixture::message_module({{0x409, t.bytes}});
}

// The room for modules made small for a test's length, and the cache
// emptied before and after.
struct SmallRoom {
	explicit SmallRoom(size_t bytes)
	{
		platform::forget_everything();
		platform::set_module_room(bytes);
	}
	~SmallRoom()
	{
		platform::set_module_room(size_t(256) << 20);
		platform::forget_everything();
	}
};

std::string text_of(const std::string &name)
{
	Module m(name);
	return m.handle ? format_message(m.handle, 1, 0).text : "(no module)";
}

// Past the room for modules, the least recently loaded that no caller
// holds are let go, and read again when next loaded; the others stay as
// they were read, whatever their files hold now.
TEST(LoadLibrary, LetsGoOfTheLeastRecentlyLoadedPastTheRoom)
{
	const std::string system32 = modules_root() + "/System32/";
	SmallRoom room(1 << 20); // two modules of 400 KiB, not three
	const size_t size = 400 << 10;
	for (const char *n : {"held", "a", "b", "c"})
		write_file(system32 + "room_" + n + ".dll", sized_module(std::string("first ") + n, size));
	HMODULE held = LoadLibraryExA("room_held.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
	ASSERT_TRUE(held);
	for (const char *n : {"a", "b", "c"})
		EXPECT_EQ(text_of(std::string("room_") + n + ".dll"), std::string("first ") + n);
	// Kept now: the one held and c; a and b were let go.
	for (const char *n : {"held", "a", "b", "c"})
		write_file(system32 + "room_" + n + ".dll", sized_module(std::string("second ") + n, size));
	EXPECT_EQ(text_of("room_c.dll"), "first c");
	EXPECT_EQ(text_of("room_a.dll"), "second a");
	EXPECT_EQ(text_of("room_b.dll"), "second b");
	EXPECT_EQ(format_message(held, 1, 0).text, "first held");
	EXPECT_EQ(text_of("room_held.dll"), "first held");
	EXPECT_TRUE(FreeLibrary(held));
	for (const char *n : {"held", "a", "b", "c"}) unlink((system32 + "room_" + n + ".dll").c_str());
}

// A language file stays while its module does, however long since it
// was loaded, and goes with it.
TEST(LoadLibrary, KeepsALanguageFileWithItsModule)
{
	const std::string system32 = modules_root() + "/System32/";
	SmallRoom room(1 << 20);
	const size_t size = 400 << 10;
	mkdir((system32 + "en-US").c_str(), 0755);
	write_file(system32 + "room_m.dll", read_bytes(system32 + "nomsg.dll"));
	write_file(system32 + "en-US/room_m.dll.mui", sized_module("first language file", size));
	for (const char *n : {"a", "b", "c"})
		write_file(system32 + "room_" + n + ".dll", sized_module(std::string("module ") + n, size));
	HMODULE held = LoadLibraryExA("room_m.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
	ASSERT_TRUE(held);
	EXPECT_EQ(format_message(held, 1, 0).text, "first language file");
	EXPECT_EQ(text_of("room_a.dll"), "module a");
	EXPECT_EQ(text_of("room_b.dll"), "module b"); // a goes, not the older language file
	write_file(system32 + "en-US/room_m.dll.mui", sized_module("second language file", size));
	EXPECT_EQ(format_message(held, 1, 0).text, "first language file");
	EXPECT_TRUE(FreeLibrary(held));
	EXPECT_EQ(text_of("room_c.dll"), "module c"); // the module goes, and its language file
	EXPECT_EQ(text_of("room_m.dll"), "second language file");
	EXPECT_EQ(text_of("room_a.dll"), "module a");
	for (const char *n : {"a", "b", "c", "m"}) unlink((system32 + "room_" + n + ".dll").c_str());
	unlink((system32 + "en-US/room_m.dll.mui").c_str());
	rmdir((system32 + "en-US").c_str());
}

} // namespace
