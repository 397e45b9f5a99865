// Modules whose texts live in language files: which language file serves
// them, on installations that name their languages in every way the
// lookup weighs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "installation.h"
#include "internal.h"
#include "modules/installed_modules.h"

namespace {

std::vector<unsigned char> test_module(const std::string &name)
{
	return read_bytes(std::string(TEST_MODULES_DIR) + "/" + name);
}

// Each language file says where it came from.
const char *const from_en = "From en-US: x\n";
const char *const from_de = "From de-DE: x\n";
const char *const from_fr = "From fr-FR: x\n";
const char *const from_beside = "From beside: x\n";

// An installation holding muionly.dll in System32, the given language
// files below System32 (path -> test module), and a SYSTEM hive from the
// key list (none when empty), named by SystemRoot with nothing of an
// earlier one remembered.
Installation installed(const std::vector<std::pair<std::string, std::string>> &files,
                       const std::string &key_list)
{
	Installation inst = Installation::temp("languages");
	inst.put("System32/muionly.dll", test_module("muionly.dll"));
	for (const auto &f : files) inst.put("System32/" + f.first, test_module(f.second));
	if (!key_list.empty()) inst.hive("[Select]\n\"Current\"=dword:1\n" + key_list);
	setenv("SystemRoot", inst.root().c_str(), 1);
	platform::forget_everything();
	return inst;
}

// Message 1 of the module, formatted in language 0 with "x" for %1.
Formatted first_message(const std::string &windows_path)
{
	Module m(windows_path);
	if (!m.handle) return Formatted{0, m.error, "(not loaded)"};
	return format_message(m.handle, 1, 0, {reinterpret_cast<DWORD_PTR>("x")});
}

const std::string languages = "[ControlSet001\\Control\\Nls\\Language]\n";
const std::string ui = "[ControlSet001\\Control\\MUI\\UILanguages\\";

std::string ui_language(const std::string &name, const std::string &lcid)
{
	return ui + name + "]\n\"LCID\"=dword:" + lcid + "\n";
}

TEST(LanguageFile, TheFirstFoundInTheInstallationsOrderWins)
{
	const std::pair<std::string, std::string> en{"en-US/muionly.dll.mui", "language_en.mui"},
	    de{"de-DE/muionly.dll.mui", "language_de.mui"}, fr{"fr-FR/muionly.dll.mui", "language_fr.mui"},
	    beside{"muionly.dll.mui", "language_beside.mui"};
	const std::string de_ui = ui_language("de-DE", "0x407"), en_ui = ui_language("en-US", "0x409"),
	                  fr_ui = ui_language("fr-FR", "0x40C");
	struct {
		const char *what;
		std::vector<std::pair<std::string, std::string>> files;
		std::string keys;
		const char *wins;
	} cases[] = {
	    {"the UI language of InstallLanguage before the others and en-US",
	     {en, de, fr, beside}, languages + "\"InstallLanguage\"=\"0407\"\n" + en_ui + de_ui + fr_ui,
	     from_de},
	    {"InstallLanguage in small hex digits", {en, de, fr},
	     languages + "\"InstallLanguage\"=\"040c\"\n" + en_ui + de_ui + fr_ui, from_fr},
	    {"InstallLanguage naming en-US", {en, de, fr},
	     languages + "\"InstallLanguage\"=\"0409\"\n" + de_ui + en_ui + fr_ui, from_en},
	    {"no UI language matches: the others in name order", {en, de, fr},
	     languages + "\"InstallLanguage\"=\"0411\"\n" + fr_ui + de_ui + en_ui, from_de},
	    {"no InstallLanguage: the UI languages in name order", {en, fr},
	     de_ui + fr_ui + en_ui, from_en},
	    {"an InstallLanguage that is no hex number matches nothing", {en, de, fr},
	     languages + "\"InstallLanguage\"=\"German\"\n" + fr_ui + de_ui, from_de},
	    {"an LCID that is no REG_DWORD matches nothing", {en, de, fr},
	     languages + "\"InstallLanguage\"=\"040C\"\n" + ui + "fr-FR]\n\"LCID\"=\"0x40C\"\n" + de_ui,
	     from_de},
	    {"the UI language's folder lacks the file: the next one", {en, fr},
	     languages + "\"InstallLanguage\"=\"0407\"\n" + de_ui + fr_ui, from_fr},
	    {"a UI language's name in another case", {en, de},
	     languages + "\"InstallLanguage\"=\"0407\"\n" + ui_language("DE-de", "0x407"), from_de},
	    {"a UI language named like the folder above is none",
	     {{"../muionly.dll.mui", "language_fr.mui"}, de},
	     languages + "\"InstallLanguage\"=\"040C\"\n" + ui_language("..", "0x40C"), from_de},
	    {"en-US after the UI languages", {en, de, fr},
	     languages + "\"InstallLanguage\"=\"0411\"\n" + ui_language("ja-JP", "0x411"), from_en},
	    {"no hive: en-US first", {fr, de, en, beside}, "", from_en},
	    {"no hive and no en-US: the folders in name order", {fr, de, beside}, "", from_de},
	    {"the folders in name order without regard to case",
	     {{"FR-FR/muionly.dll.mui", "language_fr.mui"}, {"de-de/MUIONLY.DLL.MUI", "language_de.mui"}},
	     "", from_de},
	    {"a UI language before the folders", {fr, de},
	     languages + "\"InstallLanguage\"=\"0409\"\n" + fr_ui, from_fr},
	    {"the file beside the module last", {beside}, languages + "\"InstallLanguage\"=\"0409\"\n",
	     from_beside},
	    {"a folder that holds another module's file only", {{"en-US/other.dll.mui", "language_en.mui"}, beside},
	     "", from_beside},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		Installation inst = installed(c.files, c.keys);
		EXPECT_EQ(first_message("muionly.dll").text, c.wins);
		EXPECT_EQ(first_message("C:\\Windows\\SYSTEM32\\MUIONLY.DLL").text, c.wins)
		    << "the same module by another name";
	}
}

TEST(LanguageFile, IsLookedForBesideTheModuleWhereverItIs)
{
	Installation inst = installed({}, "");
	inst.put("Program Files/App/muionly.dll", test_module("muionly.dll"));
	inst.put("Program Files/App/en-US/muionly.dll.mui", test_module("language_en.mui"));
	inst.put("System32/de-DE/muionly.dll.mui", test_module("language_de.mui"));
	EXPECT_EQ(first_message("C:\\WINDOWS\\Program Files\\App\\muionly.dll").text, from_en);
	EXPECT_EQ(first_message(inst.root() + "/Program Files/App/muionly.dll").text, from_en);
	Formatted none = first_message("muionly.dll");
	EXPECT_EQ(none.text, from_de) << "System32's own";
}

// A folder beside the module may be a link, followed as every link on
// the installation is, inside its drive.
TEST(LanguageFile, ALinkedLanguageFolderIsFollowedInsideTheDrive)
{
	Installation inst = installed({}, "");
	write_file(inst.root() + "/System32/de-DE", std::string("a file, no folder"));
	inst.put("../languages/fr/muionly.dll.mui", test_module("language_fr.mui"));
	ASSERT_EQ(symlink("/languages/fr", (inst.root() + "/System32/fr-FR").c_str()), 0);
	EXPECT_EQ(first_message("muionly.dll").text, from_fr);
}

// Without a usable language file the module loads but has no texts, as a
// module without a table always had.
TEST(LanguageFile, NoneOrNoneUsableLeavesTheModuleWithoutTexts)
{
	Installation inst = installed({}, "");
	const std::string not_pe = "MZ and then nothing of a module";
	struct {
		const char *what;
		std::vector<std::pair<std::string, std::string>> files;
		std::string text_file; // a language file that is no PE, when set
	} cases[] = {
	    {"no language file anywhere", {}, ""},
	    {"a language file without a table, which has no language file of its own",
	     {{"en-US/muionly.dll.mui", "nomsg.dll"}, {"en-US/muionly.dll.mui.mui", "language_de.mui"},
	      {"en-US/en-US/muionly.dll.mui.mui", "language_de.mui"}},
	     ""},
	    {"the language file found first is no PE", {{"de-DE/muionly.dll.mui", "language_de.mui"}},
	     "en-US/muionly.dll.mui"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		Installation inst = installed(c.files, "");
		if (!c.text_file.empty())
			inst.put("System32/" + c.text_file, std::vector<unsigned char>(not_pe.begin(), not_pe.end()));
		Module m("muionly.dll");
		ASSERT_TRUE(m.handle) << m.error;
		Formatted f = format_message(m.handle, 1, 0);
		EXPECT_EQ(f.count, 0u);
		EXPECT_EQ(f.error, DWORD(ERROR_RESOURCE_TYPE_NOT_FOUND));
	}
	// A folder named like the file is no file.
	inst = installed({}, "");
	inst.put("System32/en-US/muionly.dll.mui/inside", test_module("language_en.mui"));
	inst.put("System32/muionly.dll.mui", test_module("language_beside.mui"));
	EXPECT_EQ(first_message("muionly.dll").text, from_beside);
}

TEST(LanguageFile, ServesOnlyModulesWithoutATableOfTheirOwn)
{
	Installation inst = installed({{"en-US/muionly.dll.mui", "language_en.mui"}}, "");
	inst.put("System32/messages.dll", test_module("messages.dll"));
	inst.put("System32/en-US/messages.dll.mui", test_module("language_en.mui"));
	EXPECT_EQ(first_message("messages.dll").text, "Service x entered the  state.\n");
	// A language file is a module like any other, loaded by its own name
	// too.
	Module direct("en-US\\muionly.dll.mui");
	Module via("muionly.dll");
	ASSERT_TRUE(direct.handle && via.handle);
	EXPECT_EQ(format_message(via.handle, 1, 0, {reinterpret_cast<DWORD_PTR>("x")}).text, from_en);
	EXPECT_EQ(format_message(direct.handle, 1, 0, {reinterpret_cast<DWORD_PTR>("x")}).text, from_en);

	// A message table resource of its own, though one that gives no
	// texts, is a table of its own.
	inst.put("System32/othertable.dll", test_module("apart/othertable.dll"));
	inst.put("System32/en-US/othertable.dll.mui", test_module("language_en.mui"));
	EXPECT_EQ(first_message("othertable.dll").error, DWORD(ERROR_RESOURCE_TYPE_NOT_FOUND));

	inst = installed({}, "");
	inst.put("System32/nomsg.dll", test_module("nomsg.dll"));
	inst.put("System32/de-DE/nomsg.dll.mui", test_module("language_de.mui"));
	EXPECT_EQ(first_message("nomsg.dll").text, from_de) << "no MUI resource is needed";
}

// Language 0 picks among the language file's tables as among a module's:
// the neutral one, en-US, the first; a language asked for is that one.
TEST(LanguageFile, ItsTablesArePickedAsAModulesAre)
{
	Installation inst = installed({{"de-DE/muionly.dll.mui", "messages.dll"}}, "");
	Module m("muionly.dll");
	ASSERT_TRUE(m.handle);
	const std::vector<DWORD_PTR> args = {reinterpret_cast<DWORD_PTR>("A"),
	                                     reinterpret_cast<DWORD_PTR>("B")};
	EXPECT_EQ(format_message(m.handle, 1, 0, args).text, "Service A entered the B state.\n");
	EXPECT_EQ(format_message(m.handle, 1, 0x407, args).text, "Dienst A hat den Zustand B erreicht.\n");
	EXPECT_EQ(format_message(m.handle, 1, 0x40C, args).error, DWORD(ERROR_RESOURCE_LANG_NOT_FOUND));
	EXPECT_EQ(format_message(m.handle, 0x99, 0, args).error, DWORD(ERROR_MR_MID_NOT_FOUND));
}

// The choice is made at the first load and kept for the run, as the
// module is.
TEST(LanguageFile, IsChosenOnceForTheRun)
{
	Installation inst = installed({{"fr-FR/muionly.dll.mui", "language_fr.mui"}}, "");
	EXPECT_EQ(first_message("muionly.dll").text, from_fr);
	inst.put("System32/en-US/muionly.dll.mui", test_module("language_en.mui"));
	EXPECT_EQ(first_message("muionly.dll").text, from_fr);
	EXPECT_EQ(first_message("C:\\WINDOWS\\System32\\muionly.dll").text, from_fr);
}

} // namespace
