// ExpandEnvironmentStringsA on variables set for the test, and on those
// an installation gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "installation.h"
#include "internal.h"
#include "run.h"
#include "win32.h"

namespace {

// Checks ExpandEnvironmentStringsA from plain substitution and buffer sizes up to folder names
// supplied by a Windows installation. A name is looked up in the process environment first, then
// in the installation that SystemRoot points to, where registry values override the defaults; a
// name found nowhere stays in the text with its percent signs. The tests change the environment of
// the whole process, so each sets or unsets the names it relies on. After SystemRoot or the hive
// changes, platform::forget_everything must run before the next expansion is checked.
TEST(ExpandEnvironmentStrings, ReplacesKnownNamesInAnyCase)
{
	setenv("H3_ALPHA", "one", 1);
	setenv("H3_Mixed", "Two", 1);
	// Two variables that differ only in case can coexist on POSIX. An exact match must then win
	// over one that ignores case, as the row with both names checks.
	setenv("H3_TWIN", "upper", 1);
	setenv("h3_twin", "lower", 1);
	setenv("H3_EMPTY", "", 1);
	unsetenv("H3_UNKNOWN");
	// In %H3_UNKNOWN%H3_ALPHA% the second percent sign closes the unknown name and does not open
	// another; otherwise the result would end in "one".
	struct {
		const char *in, *out;
	} cases[] = {
	    {"plain\\path.dll", "plain\\path.dll"},
	    {"", ""},
	    {"%H3_ALPHA%\\x.dll", "one\\x.dll"},
	    {"%h3_alpha%", "one"},
	    {"%H3_MIXED%", "Two"},
	    {"%h3_twin%|%H3_TWIN%", "lower|upper"},
	    {"a%H3_ALPHA%%H3_ALPHA%b", "aoneoneb"},
	    {"[%H3_EMPTY%]", "[]"},
	    {"%H3_UNKNOWN%\\y", "%H3_UNKNOWN%\\y"},
	    {"%H3_UNKNOWN%H3_ALPHA%", "%H3_UNKNOWN%H3_ALPHA%"},
	    {"100%", "100%"},
	    {"%", "%"},
	    {"%%", "%%"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.in);
		char buf[256];
		// The returned size includes the NUL: "one\x.dll" has 9 characters and returns 10.
		EXPECT_EQ(ExpandEnvironmentStringsA(c.in, buf, sizeof buf), std::strlen(c.out) + 1);
		EXPECT_STREQ(buf, c.out);
	}
}

TEST(ExpandEnvironmentStrings, WritesNothingWhenTheResultDoesNotFit)
{
	setenv("H3_ALPHA", "one", 1);
	const char *in = "<%H3_ALPHA%>"; // "<one>" needs 6
	EXPECT_EQ(ExpandEnvironmentStringsA(in, nullptr, 0), 6u);
	char buf[8];
	std::memset(buf, '#', sizeof buf);
	// Five bytes would hold the characters of "<one>" but not its NUL, so the call reports 6 and
	// leaves the buffer alone.
	EXPECT_EQ(ExpandEnvironmentStringsA(in, buf, 5), 6u);
	// Compared by explicit length because the untouched buffer has no NUL.
	EXPECT_EQ(std::string(buf, sizeof buf), std::string(8, '#'));
	EXPECT_EQ(ExpandEnvironmentStringsA(in, buf, 6), 6u);
	EXPECT_STREQ(buf, "<one>");
}
std::string expand(const char *in)
{
	char buf[512];
	DWORD n = ExpandEnvironmentStringsA(in, buf, sizeof buf);
	EXPECT_GT(n, 0u);
	EXPECT_LE(n, sizeof buf);
	// When the size check fails, an empty string is returned rather than reading a buffer that may
	// not have been written.
	return n && n <= sizeof buf ? buf : "";
}

const char *const installation_names[] = {"windir", "SystemDrive", "ProgramFiles",
                                          "CommonProgramFiles", "ProgramData"};

TEST(ExpandEnvironmentStrings, TakesTheInstallationsFoldersWhereTheEnvironmentLacksThem)
{
	// Values from the environment would hide those of the installation, so they have to go first.
	for (const char *name : installation_names) unsetenv(name);
	Installation inst = Installation::temp("environment");
	setenv("SystemRoot", inst.root().c_str(), 1);
	platform::forget_everything();
	const std::string root = inst.root();
	struct {
		const char *in;
		std::string out;
	} defaults[] = {
	    {"%windir%\\x.dll", root + "\\x.dll"},
	    {"%WINDIR%", root},
	    {"%SystemDrive%\\x", "C:\\x"},
	    {"%ProgramFiles%\\x", "C:\\Program Files\\x"},
	    {"%CommonProgramFiles%", "C:\\Program Files\\Common Files"},
	    {"%programdata%", "C:\\ProgramData"},
	};
	for (auto &c : defaults) {
		SCOPED_TRACE(c.in);
		EXPECT_EQ(expand(c.in), c.out);
	}

	// These values replace the defaults. ProgramData refers to three names: SystemDrive becomes
	// C:, ProgramFiles becomes the C:\\Programme set above it, and the reference to itself stays
	// as text.
	inst.software_hive(R"(
[Microsoft\Windows\CurrentVersion]
"ProgramFilesDir"="C:\\Programme"
"CommonFilesDir"="C:\\Programme\\Gemeinsame Dateien"
[Microsoft\Windows NT\CurrentVersion\ProfileList]
"ProgramData"=expand:"%SystemDrive%\\Daten\\%ProgramData%\\%ProgramFiles%"
)");
	platform::forget_everything();
	struct {
		const char *in;
		std::string out;
	} from_hive[] = {
	    {"%ProgramFiles%\\x", "C:\\Programme\\x"},
	    {"%COMMONPROGRAMFILES%", "C:\\Programme\\Gemeinsame Dateien"},
	    // Its own references expanded once; one to itself stays.
	    {"%ProgramData%", "C:\\Daten\\%ProgramData%\\C:\\Programme"},
	    {"%windir%", root},
	};
	for (auto &c : from_hive) {
		SCOPED_TRACE(c.in);
		EXPECT_EQ(expand(c.in), c.out);
	}

	// The process's own values come first.
	setenv("ProgramFiles", "E:\\Mine", 1);
	setenv("windir", "W:\\", 1);
	EXPECT_EQ(expand("%ProgramFiles%|%windir%"), "E:\\Mine|W:\\");
	// With these gone, the load below resolves %ProgramFiles% from the hive again.
	unsetenv("ProgramFiles");
	unsetenv("windir");

	// A module under them loads.
	inst.copy("../Programme/App/messages.dll", std::string(TEST_MODULES_DIR) + "/messages.dll");
	// The file lies beside the Windows folder as Programme/App/messages.dll, so the load must map
	// drive C: to that parent and ignore case in both folder and file name.
	HMODULE m = LoadLibraryExA(expand("%ProgramFiles%\\app\\MESSAGES.dll").c_str(), nullptr,
	                           LOAD_LIBRARY_AS_DATAFILE);
	EXPECT_TRUE(m);
	if (m) FreeLibrary(m);

	// Without an installation nothing is added to the environment.
	unsetenv("SystemRoot");
	platform::forget_everything();
	for (const char *name : installation_names) {
		std::string in = std::string("%") + name + "%";
		EXPECT_EQ(expand(in.c_str()), in);
	}
}
} // namespace
