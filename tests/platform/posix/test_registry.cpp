// The registry as recwalk reads it: HKEY_LOCAL_MACHINE\SYSTEM from hives
// written into temporary installations.
#include "hive_writer.h"
#include "internal.h"
#include "run.h"
#include "registry_fixture.h"
#include "win32.h"

#include <gtest/gtest.h>
#include <hivex.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>

// Allocation failure to order: when not negative, the number of
// allocations that still succeed before one fails.
static long allocations_before_failure = -1;

// Replaces the allocator for the whole test program, so allocations made inside the registry code
// through new are counted too; memory that C code takes with malloc is not. The failure happens
// once: with the counter at 2, two calls take it to 1 and then 0, the third finds 0, leaves -1 and
// throws, and later calls succeed again. RunningOutOfMemoryFailsOnlyTheCall reads that negative
// value as proof that the failure took place.
void *operator new(std::size_t n)
{
	if (allocations_before_failure >= 0 && allocations_before_failure-- == 0)
		throw std::bad_alloc();
	// malloc(0) may return null, which would pass for a failure here, so a request for no bytes
	// asks for one.
	if (void *p = std::malloc(n ? n : 1)) return p;
	throw std::bad_alloc();
}
// gcc takes any delete for the partner of the library's own new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// What the operator new above hands out comes from malloc, so it has to go back through free.
void operator delete(void *p) noexcept
{
	std::free(p);
}
void operator delete(void *p, std::size_t) noexcept
{
	std::free(p);
}

namespace {

// Each value of the Demo key has a row in ValuesComeBackInTheirAnsiForm, so the two change
// together. The raw string passes backslashes and quotes on untouched, and the hive writer
// resolves them. The hex forms store exact bytes: OddLength holds 41 00 42, one UTF-16 letter and
// half of another, and is expected to read as "A"; MultiNoEnd holds "a", NUL, "b" with no ending,
// and both NULs are expected to be supplied.
const char demo_hive[] = R"(; what a source's key holds, and the odd things a hive may hold
[Select]
"Current"=dword:1
[ControlSet001\Services\EventLog\System\Demo]
"EventMessageFile"=expand:"%SystemRoot%\System32\demo.dll"
"Plain"="a REG_SZ text"
"TypesSupported"=dword:7
"Multi"=multi:"one","two"
"Raw"=hex:01,02,ff
"NoNul"=sz-nonul:"text stored without its terminating NUL"
"Unicode"="Grüße, 世界 𝄞"
"OddLength"=hex(1):41,00,42
"EmptySz"=hex(1):
"EmbeddedNul"=hex(1):41,00,00,00,42,00
"MultiNoEnd"=hex(7):61,00,00,00,62,00
"EmptyMulti"=multi:
"Escapes"="say \"hi\" to C:\\dir\\"
"HexDword"=dword:0x1F
"OddType"=hex(12345678):01
""="the default value"
[ControlSet001\Services\EventLog\System\NoDefault]
"Other"="x"
)";

// The same, from the bytes of a hive file.
void install_bytes(const std::vector<uint8_t> &hive)
{
	// The hive goes into a directory of its own and SystemRoot is pointed there last, once the
	// file is in place. Nothing restores SystemRoot afterwards, so a test that needs a hive
	// installs one before its first lookup.
	std::string windows = new_dir() + "/WINDOWS";
	std::filesystem::create_directories(windows + "/System32/config");
	write_file(windows + "/System32/config/SYSTEM", hive);
	setenv("SystemRoot", windows.c_str(), 1);
}

// The hive has no key called CurrentControlSet. This path resolves only because Select\Current is
// 1, which stands for ControlSet001, so each lookup through it exercises that mapping as well.
const char demo_key[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Demo";

// Expected data is compared byte for byte, terminating NULs included. The s suffix on the literals
// matters: "\x07\0\0\0"s is a string of four bytes, while the plain literal converted to
// std::string would stop at the first NUL and keep one.
TEST(Registry, ValuesComeBackInTheirAnsiForm)
{
	using namespace std::string_literals;
	struct Case {
		// Both a null value name and an empty one ask for the key's default value.
		const char *key, *value;
		LONG status;
		DWORD type;
		std::string data;
	} cases[] = {
	    {demo_key, "EventMessageFile", 0, REG_EXPAND_SZ, "%SystemRoot%\\System32\\demo.dll\0"s},
	    {demo_key, "Plain", 0, REG_SZ, "a REG_SZ text\0"s},
	    {"system\\currentcontrolset\\SERVICES\\eventlog\\SYSTEM\\dEmO", "pLaIn", 0, REG_SZ,
	     "a REG_SZ text\0"s},
	    {demo_key, "TypesSupported", 0, REG_DWORD, "\x07\0\0\0"s},
	    {demo_key, "Multi", 0, REG_MULTI_SZ, "one\0two\0\0"s},
	    {demo_key, "Raw", 0, REG_BINARY, "\x01\x02\xff"s},
	    {demo_key, "NoNul", 0, REG_SZ, "text stored without its terminating NUL\0"s},
	    {demo_key, "Unicode", 0, REG_SZ, "Grüße, 世界 𝄞\0"s},
	    {demo_key, "OddLength", 0, REG_SZ, "A\0"s},
	    {demo_key, "EmptySz", 0, REG_SZ, "\0"s},
	    {demo_key, "EmbeddedNul", 0, REG_SZ, "A\0"s},
	    {demo_key, "MultiNoEnd", 0, REG_MULTI_SZ, "a\0b\0\0"s},
	    {demo_key, "EmptyMulti", 0, REG_MULTI_SZ, "\0"s},
	    {demo_key, "Escapes", 0, REG_SZ, "say \"hi\" to C:\\dir\\\0"s},
	    {demo_key, "HexDword", 0, REG_DWORD, "\x1f\0\0\0"s},
	    {demo_key, "OddType", 0, 0x12345678, "\x01"s},
	    {demo_key, "", 0, REG_SZ, "the default value\0"s},
	    {demo_key, nullptr, 0, REG_SZ, "the default value\0"s},
	    {demo_key, "Missing", ERROR_FILE_NOT_FOUND, 0, ""},
	    {"SYSTEM\\ControlSet001\\Services\\EventLog\\System\\NoDefault", nullptr,
	     ERROR_FILE_NOT_FOUND, 0, ""},
	};
	install(demo_hive);
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.key) + " : " + (c.value ? c.value : "(null)"));
		// Twice: the second answer comes from what the first one kept.
		for (int round = 0; round < 2; round++) {
			Answer a = read_value(c.key, c.value);
			EXPECT_EQ(a.status, c.status);
			// For a lookup that is meant to fail only the status is compared; the type and data in
			// such a row are placeholders.
			if (c.status != ERROR_SUCCESS) continue;
			EXPECT_EQ(a.type, c.type);
			EXPECT_EQ(a.data, c.data);
		}
	}
}

// The rows fix how a path is taken apart: case is ignored, one trailing backslash is accepted, and
// an empty path opens the root key itself. SYSTEMX fails because a whole component has to match,
// not just its beginning. Each path is tried twice, so a miss has to stay a miss on the second
// attempt.
TEST(Registry, OpensOnlyKeysThatExist)
{
	struct Case {
		const char *path;
		LONG status;
	} cases[] = {
	    {"SYSTEM", 0},
	    {"system\\select", 0},
	    {"SYSTEM\\Select\\", 0},
	    {demo_key, 0},
	    {"SYSTEM\\ControlSet001\\Services\\EventLog\\System\\Demo", 0},
	    {"", 0},
	    {"SOFTWARE", ERROR_FILE_NOT_FOUND},
	    {"SOFTWARE\\Select", ERROR_FILE_NOT_FOUND},
	    {"SYSTEMX", ERROR_FILE_NOT_FOUND},
	    {"SYSTEM\\Nope", ERROR_FILE_NOT_FOUND},
	    {"SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Unknown", ERROR_FILE_NOT_FOUND},
	    {"SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Demo\\Deeper",
	     ERROR_FILE_NOT_FOUND},
	    // Only the root of the hive has a CurrentControlSet.
	    {"SYSTEM\\Select\\CurrentControlSet", ERROR_FILE_NOT_FOUND},
	};
	install(demo_hive);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.path);
		for (int round = 0; round < 2; round++) {
			// Starts as null so that the check after a failed open shows that no handle was
			// stored.
			HKEY k = nullptr;
			EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, c.path, 0, KEY_READ, &k), c.status);
			if (c.status == ERROR_SUCCESS) {
				EXPECT_NE(k, nullptr);
				EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
			} else {
				EXPECT_EQ(k, nullptr);
			}
		}
	}
}

TEST(Registry, FindsEachOfManySubkeysInAnyCase)
{
	// A log's sources under one key: its subkeys are listed once and
	// looked up by their folded names.
	std::string list;
	// The numbering makes names that are prefixes of others, such as Src12 and Src123, so a match
	// on part of a name would return the wrong data. Src1000 is one past the last key made.
	for (int i = 0; i < 1000; i++)
		list += "[Sources\\Src" + std::to_string(i) + "]\n\"N\"=\"" + std::to_string(i) + "\"\n";
	list += "[Sources\\Gr\xC3\xBC\xC3\x9F]\n\"N\"=\"umlaut\"\n";
	install(list);
	struct {
		const char *key;
		const char *data; // null: no such key
	} cases[] = {
	    {"SYSTEM\\Sources\\Src0", "0"},
	    {"SYSTEM\\Sources\\SRC123", "123"},
	    {"system\\sources\\src999", "999"},
	    {"SYSTEM\\Sources\\Src1000", nullptr},
	    {"SYSTEM\\Sources\\Src12", "12"},
	    {"SYSTEM\\Sources\\GR\xC3\xBC\xC3\x9F", "umlaut"},
	    {"SYSTEM\\Sources\\Gr\xC3\x9C\xC3\x9F", nullptr}, // only ASCII letters fold
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.key);
		Answer a = read_value(c.key, "N");
		if (!c.data) {
			EXPECT_EQ(a.status, ERROR_FILE_NOT_FOUND);
			continue;
		}
		EXPECT_EQ(a.status, ERROR_SUCCESS);
		// The answer carries the stored NUL, so one is added to the expected text.
		EXPECT_EQ(a.data, std::string(c.data) + '\0');
	}
}

TEST(Registry, CurrentControlSetIsTheOneSelectNames)
{
	// The text opens with a line break, which ends the Select lines that are put in front of it.
	// Without that break the last value and the first key would share a line.
	const std::string sets = R"(
[ControlSet001\Services\Demo]
"Which"="one"
[ControlSet002\Services\Demo]
"Which"="two"
)";
	// CurrentControlSet exists only when Current is a full dword that names a control set in the
	// hive. The rows that fail have a set that is not there, zero, a string, a dword of two bytes,
	// another value name, and no Select key at all.
	struct Case {
		const char *select;
		const char *which; // null: CurrentControlSet does not exist
	} cases[] = {
	    {"[Select]\n\"Current\"=dword:2", "two"},
	    {"[Select]\n\"Current\"=dword:1", "one"},
	    {"[select]\n\"CURRENT\"=dword:2", "two"},
	    {"[Select]\n\"Current\"=dword:3", nullptr},
	    {"[Select]\n\"Current\"=dword:0", nullptr},
	    {"[Select]\n\"Current\"=\"2\"", nullptr},
	    {"[Select]\n\"Current\"=hex(4):02,00", nullptr},
	    {"[Select]\n\"Default\"=dword:1", nullptr},
	    {"", nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.select);
		install(c.select + sets);
		Answer a = read_value("SYSTEM\\CurrentControlSet\\Services\\Demo", "Which");
		if (c.which) {
			EXPECT_EQ(a.status, ERROR_SUCCESS);
			EXPECT_EQ(a.data, std::string(c.which) + '\0');
		} else {
			EXPECT_EQ(a.status, ERROR_FILE_NOT_FOUND);
		}
		// A set addressed by its own number stays readable whatever Select says, which shows that
		// the hive itself was read in the rows where CurrentControlSet fails. The length 4 takes
		// in the literal's NUL.
		EXPECT_EQ(read_value("SYSTEM\\ControlSet002\\Services\\Demo", "Which").data,
		          std::string("two", 4));
	}
}

TEST(Registry, OpensBelowAnOpenedKey)
{
	install(R"(
[Select]
"Current"=dword:2
[ControlSet001\Services\Demo]
"Which"="one"
[ControlSet002\Services\Demo]
"Which"="two"
)");
	HKEY system, set1, set2, demo1, demo2, current;
	// These are ASSERTs because the following opens and queries use the handles, which have no
	// value until an open succeeds.
	ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_READ, &system), 0);
	ASSERT_EQ(RegOpenKeyExA(system, "ControlSet001", 0, KEY_READ, &set1), 0);
	ASSERT_EQ(RegOpenKeyExA(system, "controlset002", 0, KEY_READ, &set2), 0);
	ASSERT_EQ(RegOpenKeyExA(system, "CurrentControlSet\\Services\\Demo", 0, KEY_READ, &current), 0);
	// The same name below two parents: each parent's own child.
	ASSERT_EQ(RegOpenKeyExA(set1, "Services\\Demo", 0, KEY_READ, &demo1), 0);
	ASSERT_EQ(RegOpenKeyExA(set2, "Services\\Demo", 0, KEY_READ, &demo2), 0);
	HKEY nothing = nullptr;
	EXPECT_EQ(RegOpenKeyExA(set1, "Services\\Nope", 0, KEY_READ, &nothing), ERROR_FILE_NOT_FOUND);
	EXPECT_EQ(nothing, nullptr);

	// demo1 and demo2 were opened with the same relative path below different parents, so a lookup
	// that ignored the parent would give both the same text. current has to agree with demo2, as
	// Current is 2.
	for (auto [k, which] : {std::pair{demo1, "one"}, {demo2, "two"}, {current, "two"}}) {
		char buf[16];
		DWORD cb = sizeof buf;
		EXPECT_EQ(
		    RegQueryValueExA(k, "Which", nullptr, nullptr, reinterpret_cast<BYTE *>(buf), &cb), 0);
		EXPECT_STREQ(buf, which);
	}
	for (HKEY k : {demo2, demo1, current, set2, set1, system}) EXPECT_EQ(RegCloseKey(k), 0);
}

TEST(Registry, ReportsTheSizeOfDataThatDoesNotFit)
{
	const std::string text(299, 'x'); // 300 bytes with its NUL
	install("[Long]\n\"Text\"=\"" + text + "\"\n");
	HKEY k;
	ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Long", 0, KEY_READ, &k), 0);
	// With a buffer, cb is the room offered: 299 is one byte short and 300 fits exactly. Without a
	// buffer, cb is no limit, and the call succeeds as a question about the size, even when cb is
	// 256.
	struct Case {
		DWORD cb;
		bool with_buffer;
		LONG status;
	} cases[] = {
	    {256, true, ERROR_MORE_DATA}, {299, true, ERROR_MORE_DATA}, {300, true, ERROR_SUCCESS},
	    {1000, true, ERROR_SUCCESS},  {0, false, ERROR_SUCCESS},    {256, false, ERROR_SUCCESS},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message()
		             << c.cb << (c.with_buffer ? " with" : " without") << " a buffer");
		// The filler shows what was written. The buffer is larger than the data, so a write beyond
		// the 300 bytes lands in memory the test owns and shows up as a changed '?'.
		std::vector<BYTE> buf(1000, '?');
		DWORD cb = c.cb, type = 0;
		EXPECT_EQ(
		    RegQueryValueExA(k, "Text", nullptr, &type, c.with_buffer ? buf.data() : nullptr, &cb),
		    c.status);
		EXPECT_EQ(cb, 300u);
		EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
		std::string got(buf.begin(), buf.begin() + 300);
		// Data that does not fit is not copied in part: after ERROR_MORE_DATA the first 300 bytes
		// are still filler.
		EXPECT_EQ(got, c.with_buffer && c.status == 0 ? text + '\0' : std::string(300, '?'));
		// Nothing written past what the caller offered.
		EXPECT_EQ(buf[300], '?');
	}
	// With no place for type, data or size, the call only tells whether the value exists.
	EXPECT_EQ(RegQueryValueExA(k, "Text", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
	EXPECT_EQ(RegCloseKey(k), 0);
}

TEST(Registry, NoHiveMeansNoKeys)
{
	struct Case {
		const char *what;
		// The folder arrives as an argument because a lambda that captures something does not
		// convert to a plain function pointer.
		void (*setup)(const std::string &dir);
	} cases[] = {
	    {"SystemRoot unset", [](const std::string &) { unsetenv("SystemRoot"); }},
	    {"SystemRoot empty", [](const std::string &) { setenv("SystemRoot", "", 1); }},
	    {"SystemRoot missing",
	     [](const std::string &dir) { setenv("SystemRoot", (dir + "/nowhere").c_str(), 1); }},
	    {"no config folder", [](const std::string &dir) { setenv("SystemRoot", dir.c_str(), 1); }},
	    {"SYSTEM is a folder",
	     [](const std::string &dir) {
		     std::filesystem::create_directories(dir + "/System32/config/SYSTEM");
		     setenv("SystemRoot", dir.c_str(), 1);
	     }},
	    {"SYSTEM is empty",
	     [](const std::string &dir) {
		     std::filesystem::create_directories(dir + "/System32/config");
		     write_file(dir + "/System32/config/SYSTEM", std::string());
		     setenv("SystemRoot", dir.c_str(), 1);
	     }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		c.setup(new_dir());
		for (const char *path : {"SYSTEM", demo_key}) {
			HKEY k = nullptr;
			EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &k),
			          ERROR_FILE_NOT_FOUND);
			EXPECT_EQ(k, nullptr);
		}
	}
	// After all those misses, an installation with a hive is read.
	install(demo_hive);
	EXPECT_EQ(read_value(demo_key, "Plain").status, ERROR_SUCCESS);
}

TEST(Registry, EachInstallationHasItsOwnHive)
{
	// install returns the folder that SystemRoot was set to, which lets the test switch back to
	// the first hive at the end.
	std::string first = install("[Demo]\n\"Which\"=\"first\"\n");
	HKEY k;
	ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Demo", 0, KEY_READ, &k), 0);
	install("[Demo]\n\"Which\"=\"second\"\n");
	EXPECT_EQ(read_value("SYSTEM\\Demo", "Which").data, std::string("second", 7));
	// A key opened before the switch still reads its own hive.
	char buf[16];
	DWORD cb = sizeof buf;
	EXPECT_EQ(RegQueryValueExA(k, "Which", nullptr, nullptr, reinterpret_cast<BYTE *>(buf), &cb),
	          0);
	EXPECT_STREQ(buf, "first");
	EXPECT_EQ(RegCloseKey(k), 0);
	setenv("SystemRoot", first.c_str(), 1);
	EXPECT_EQ(read_value("SYSTEM\\Demo", "Which").data, std::string("first", 6));
}

TEST(Registry, Handles)
{
	install(demo_hive);
	// Closing a predefined key succeeds and has no lasting effect: HKEY_LOCAL_MACHINE is used
	// again just below.
	EXPECT_EQ(RegCloseKey(HKEY_PERFORMANCE_DATA), ERROR_SUCCESS);
	EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);

	// Keys open side by side, one closed and its slot taken again.
	HKEY a, b, c;
	ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, demo_key, 0, KEY_READ, &a), 0);
	ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Select", 0, KEY_READ, &b), 0);
	EXPECT_NE(a, b);
	ASSERT_EQ(RegCloseKey(a), 0);
	// This open comes after a was closed, so it may reuse that place. The queries that follow
	// check that b still leads to Select and c to Demo: Current has 4 bytes, and Plain has 13
	// letters and a NUL, 14.
	ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, demo_key, 0, KEY_READ, &c), 0);
	DWORD cb = 0;
	EXPECT_EQ(RegQueryValueExA(b, "Current", nullptr, nullptr, nullptr, &cb), 0);
	EXPECT_EQ(cb, 4u);
	EXPECT_EQ(RegQueryValueExA(c, "Plain", nullptr, nullptr, nullptr, &cb), 0);
	EXPECT_EQ(cb, 14u);
	EXPECT_EQ(RegQueryValueExA(HKEY_LOCAL_MACHINE, "Plain", nullptr, nullptr, nullptr, &cb),
	          ERROR_FILE_NOT_FOUND);

	EXPECT_EQ(RegCloseKey(b), 0);
	// No key is opened between closing b and these calls. An open here could be given the same
	// handle value, and the stale handle would then be valid again.
	EXPECT_EQ(RegCloseKey(b), ERROR_INVALID_HANDLE);
	EXPECT_EQ(RegQueryValueExA(b, "Current", nullptr, nullptr, nullptr, &cb), ERROR_INVALID_HANDLE);
	HKEY k;
	EXPECT_EQ(RegOpenKeyExA(b, "Select", 0, KEY_READ, &k), ERROR_INVALID_HANDLE);
	for (HKEY bogus : {static_cast<HKEY>(nullptr), reinterpret_cast<HKEY>(uintptr_t{0x12345670}),
	                   reinterpret_cast<HKEY>(uintptr_t{3})})
		EXPECT_EQ(RegCloseKey(bogus), ERROR_INVALID_HANDLE);

	EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_READ, nullptr),
	          ERROR_INVALID_PARAMETER);
	BYTE buf[4];
	// A buffer without a size is refused, since the call could not know how much room there is.
	// Leaving out both is allowed.
	EXPECT_EQ(RegQueryValueExA(c, "Plain", nullptr, nullptr, buf, nullptr),
	          ERROR_INVALID_PARAMETER);
	EXPECT_EQ(RegCloseKey(c), 0);
}

// Each allocation of a first lookup failing in turn: the call fails with
// ERROR_NOT_ENOUGH_MEMORY, no exception escapes, and nothing half-made is
// left behind for the next call.
TEST(Registry, RunningOutOfMemoryFailsOnlyTheCall)
{
	for (long n = 0;; n++) {
		SCOPED_TRACE(testing::Message() << "allocation " << n << " fails");
		// A new installation in each round makes the lookup a first one again, so its allocations
		// happen anew. It is set up before the counter is armed, or the failure would strike the
		// setup instead.
		install(demo_hive);
		char buf[64] = "";
		DWORD cb = sizeof buf;
		HKEY k = nullptr;
		allocations_before_failure = n;
		LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, demo_key, 0, KEY_READ, &k);
		if (status == ERROR_SUCCESS) {
			status =
			    RegQueryValueExA(k, "Plain", nullptr, nullptr, reinterpret_cast<BYTE *>(buf), &cb);
			EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
		}
		// A negative counter means that the failure was delivered. If the lookup makes exactly n
		// allocations the counter stops at 0 and nothing failed, so the loop has covered each
		// allocation and ends after checking the result.
		bool failed = allocations_before_failure < 0;
		// Disarmed before the checks below, which allocate memory themselves.
		allocations_before_failure = -1;
		if (!failed) {
			EXPECT_EQ(status, ERROR_SUCCESS);
			EXPECT_STREQ(buf, "a REG_SZ text");
			break;
		}
		EXPECT_EQ(status, ERROR_NOT_ENOUGH_MEMORY);
		Answer again = read_value(demo_key, "Plain");
		EXPECT_EQ(again.status, ERROR_SUCCESS);
		EXPECT_EQ(again.data, std::string("a REG_SZ text", 14));
	}
}

// The used cells of a hive, as (offset, size) in the file.
std::vector<std::pair<size_t, size_t>> used_cells(const std::vector<uint8_t> &hive)
{
	std::vector<std::pair<size_t, size_t>> cells;
	auto u32 = [&](size_t off) {
		uint32_t v;
		std::memcpy(&v, &hive[off], 4);
		return v;
	};
	// The walk starts behind the 4096 bytes of file header. A bin gives its size at offset 8 and
	// its cells start at offset 32. A size under 32 or past the end of the file stops the walk,
	// and a size of zero would otherwise repeat the same bin for ever.
	for (size_t bin = 4096; bin + 32 <= hive.size();) {
		size_t size = u32(bin + 8);
		if (size < 32 || bin + size > hive.size()) break;
		for (size_t cell = bin + 32; cell + 4 <= bin + size;) {
			int32_t len = static_cast<int32_t>(u32(cell));
			// A negative length marks a cell in use: 0xFFFFFFF8 reads as -8, a used cell of 8
			// bytes. The negation is done in 64 bits because the lowest 32-bit value has no
			// positive counterpart.
			size_t n = len < 0 ? -static_cast<int64_t>(len) : len;
			if (n < 8) break;
			// Free cells are stepped over but not listed. The size is cut at the end of the bin so
			// that a caller can index the whole range.
			if (len < 0) cells.emplace_back(cell, std::min(n, bin + size - cell));
			cell += n;
		}
		bin += size;
	}
	return cells;
}

// Damaged hives: hivex may refuse them or read what it can, and what it
// hands back must still come out whole and within bounds.
TEST(Registry, SurvivesDamagedHives)
{
	const char small_hive[] = R"(
[Select]
"Current"=dword:1
[ControlSet001\Services\EventLog\System\Demo]
"EventMessageFile"=expand:"%SystemRoot%\System32\demo.dll"
"Multi"=multi:"one","two"
)";
	std::string dir = install(small_hive);
	std::vector<uint8_t> file = read_bytes(dir + "/system32/config/SYSTEM");
	std::vector<uint8_t> good(file.begin(), file.end());
	// Three outcomes are acceptable for a damaged hive: the value, not found, or data larger than
	// the 256 bytes offered. Other errors fail the test.
	auto probe = [] {
		for (const char *value : {"EventMessageFile", "Multi", "Absent"}) {
			Answer a = read_value(demo_key, value, 256);
			EXPECT_TRUE(a.status == ERROR_SUCCESS || a.status == ERROR_FILE_NOT_FOUND ||
			            a.status == ERROR_MORE_DATA)
			    << a.status;
		}
	};

	// The cuts fall before, inside and right after the header block, just inside the first bin,
	// and one byte short of the end. The hive has to be at least 8191 bytes long for these ranges
	// to be valid.
	for (size_t len :
	     {size_t{0}, size_t{100}, size_t{4096}, size_t{4100}, size_t{8191}, good.size() - 1}) {
		SCOPED_TRACE(testing::Message() << "cut to " << len);
		install_bytes(std::vector<uint8_t>(good.begin(), good.begin() + len));
		probe();
	}
	for (auto [cell, size] : used_cells(good)) {
		for (size_t off = cell; off + 4 <= cell + size; off += 4) {
			// The first dword of a cell is its length, so it is damaged too: all ones reads as a
			// used cell of 1 byte, and 1 as a free one.
			for (uint32_t bad : {0xFFFFFFFFu, 1u}) {
				SCOPED_TRACE(testing::Message() << "dword at " << off << " = " << bad);
				// Each round starts from the good bytes, so exactly one dword is wrong at a time.
				std::vector<uint8_t> hive = good;
				std::memcpy(&hive[off], &bad, 4);
				install_bytes(hive);
				probe();
			}
		}
	}
}

} // namespace
