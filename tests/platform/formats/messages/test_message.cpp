// FormatMessageA against modules built from message texts: the inserts,
// the printf conversions, the escapes and line ends, languages, the size
// limit and the failures.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "formats/messages/message.h"
#include "modules/installed_modules.h"

namespace {

DWORD_PTR str(const char *s) { return reinterpret_cast<DWORD_PTR>(s); }

struct Case {
	DWORD id;
	std::vector<DWORD_PTR> args;
	std::string expected;
};

std::vector<DWORD_PTR> numbered_inserts()
{
	static std::vector<std::string> texts;
	std::vector<DWORD_PTR> args;
	for (int i = 1; i <= 99; i++) texts.push_back("<" + std::to_string(i) + ">");
	for (auto &t : texts) args.push_back(str(t.c_str()));
	return args;
}

// messages.mc, in English, as every build of it must give it.
const std::vector<Case> &english_cases()
{
	static const std::vector<Case> cases = {
	    {0x1, {str("Spooler"), str("running")}, "Service Spooler entered the running state.\n"},
	    // %100 is %10 and a zero.
	    {0x2, numbered_inserts(), "<1>,<2>,<9>,<10>,<11>,<42>,<98>,<99>,<10>0\n"},
	    {0x3, {str("abc"), str("de")}, "[  abc][de   ][ab][000de][ab    ][abc]\n"},
	    {0x4, {0}, "0|0|0|0|0|0|00000000|+0|0|0|0|0|0|0|0|0|000"},
	    {0x4, {255}, "255|255|ff|FF|377|0xff|000000FF|+255|255|255|255|255|255|ff|255|255|255"},
	    // Only the lengths I64 and ll take the whole 64-bit element.
	    {0x4, {~DWORD_PTR(0)},
	     "-1|4294967295|ffffffff|FFFFFFFF|37777777777|0xffffffff|FFFFFFFF|-1|-1|65535|-1|-1|-1|"
	     "ffffffffffffffff|-1|18446744073709551615|-001"},
	    {0x4, {DWORD_PTR(0x100018000)},
	     "98304|98304|18000|18000|300000|0x18000|00018000|+98304|-32768|32768|98304|98304|"
	     "4295065600|100018000|4295065600|4295065600|98304"},
	    // A string insert is the narrow string passed, "!S!" and "!ls!" too.
	    {0x5, {'A', 0xE9, str("w\u00fc")}, "A|\u00e9|\u00e9|w\u00fc|w\u00fc|w|A  |  A"},
	    {0x6, {}, "100% sure\n\ttab\rcr.dot!bang blankqq\n"},
	    {0x7, {}, "Ends here"},
	    {0x8, {}, "First line\n  second line, indented  \n   \nlast line\n"},
	    {0x9, {str("\u00c4rger")}, "Caf\u00e9 \u00c4rger na\u00efve\n"},
	    {0xA, {}, "0123456789\n"},
	    // Conversions outside the known subset stay as written.
	    {0xB, {str("abc")}, "%1!q!|%1!n!|%1!!|%1!hhd!|%1!5.2.1s!\n"},
	    // "*" takes the width, then the precision, from the next inserts.
	    {0xD, {str("ab"), 5}, "[   ab]\n"},
	    {0xD, {str("ab"), DWORD_PTR(-4)}, "[ab  ]\n"},
	    {0xE, {str("abcdef"), 6, 3, str("four")}, "[   abc|four]\n"},
	    // The full 32-bit id counts: 5 and 0xC0000005 are two messages.
	    {0xC0000005, {str("0x0")}, "Access violation at 0x0.\n"},
	    {0x8FFF0006, {}, "Warning from facility 0xFFF.\n"},
	};
	return cases;
}

class EveryBuild : public testing::TestWithParam<const char *> {
protected:
	void SetUp() override { modules_root(); }
};

TEST_P(EveryBuild, FormatsEachMessageAsWritten)
{
	Module m(GetParam());
	ASSERT_TRUE(m.handle) << m.error;
	for (const Case &c : english_cases()) {
		SCOPED_TRACE(testing::Message() << "id 0x" << std::hex << c.id);
		Formatted f = format_message(m.handle, c.id, 0, c.args);
		EXPECT_EQ(f.error, 0u);
		EXPECT_EQ(f.text, c.expected);
		EXPECT_EQ(f.count, c.expected.size());
	}
}

TEST_P(EveryBuild, GivesTheGermanTextsInGerman)
{
	Module m(GetParam());
	ASSERT_TRUE(m.handle) << m.error;
	EXPECT_EQ(format_message(m.handle, 0x1, 0x407, {str("X"), str("Y")}).text,
	          "Dienst X hat den Zustand Y erreicht.\n");
	EXPECT_EQ(format_message(m.handle, 0x8, 0x407).text,
	          "Erste Zeile\n  zweite Zeile, einger\u00fcckt  \n   \nletzte Zeile\n");
}

// 8-bit entries are held in the ANSI code page of their table's language
// (1252 for German, 1251 for Russian) and come out as UTF-8, counted in
// its bytes.
TEST(FormatMessage, ConvertsEightBitTextsFromTheirLanguagesCodePage)
{
	modules_root();
	struct {
		const char *module;
		DWORD language, id;
		std::string expected;
	} cases[] = {
	    {"messages_ansi.dll", 0x407, 0x9, "Gr\u00fc\u00dfe aus K\u00f6ln, x\n"},
	    {"russian.dll", 0x419, 0x1,
	     "\u0421\u043b\u0443\u0436\u0431\u0430 x \u043f\u0435\u0440\u0435\u0448\u043b\u0430 "
	     "\u0432 \u0441\u043e\u0441\u0442\u043e\u044f\u043d\u0438\u0435 \u00ab\u00bb.\n"},
	    {"russian.dll", 0, 0x2,
	     "\u0401\u043b\u043a\u0430 \u2116 5 \u2014\n\u0435\u0449\u0451 \u0451\u0436.\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.module << " id " << c.id);
		Module m(c.module);
		ASSERT_TRUE(m.handle) << m.error;
		Formatted f = format_message(m.handle, c.id, c.language, {str("x")});
		EXPECT_EQ(f.error, 0u);
		EXPECT_EQ(f.text, c.expected);
		EXPECT_EQ(f.count, c.expected.size());
	}
}

INSTANTIATE_TEST_SUITE_P(Modules, EveryBuild,
                         testing::Values("messages.dll", "messages_ansi.dll", "messages32.dll"),
                         [](const testing::TestParamInfo<const char *> &p) {
	                         std::string n = p.param;
	                         return n.substr(0, n.find('.'));
                         });

TEST(FormatMessage, ReadsLfAndCrlfTextsAlike)
{
	modules_root();
	Module lf("messages.dll"), crlf("crlf.dll");
	ASSERT_TRUE(lf.handle && crlf.handle);
	for (DWORD id : {0x6u, 0x7u, 0x8u, 0x9u}) {
		SCOPED_TRACE(id);
		std::vector<DWORD_PTR> args = {str("x")};
		Formatted a = format_message(lf.handle, id, 0x409, args);
		Formatted b = format_message(crlf.handle, id, 0x409, args);
		EXPECT_EQ(a.error, 0u);
		EXPECT_EQ(b.error, 0u);
		EXPECT_EQ(a.text, b.text);
	}
}

TEST(FormatMessage, PicksTheLanguage)
{
	modules_root();
	struct {
		const char *module;
		DWORD language, id;
		std::string expected; // empty: fails with error
		DWORD error;
	} cases[] = {
	    // Language 0: neutral, then en-US, then the first there is.
	    {"crlf.dll", 0, 1, "Neutral x\n", 0},
	    {"messages.dll", 0, 1, "Service x entered the  state.\n", 0},
	    {"foreign.dll", 0, 1, "Deutsch\n", 0},
	    // The language found answers alone, even for an id it lacks.
	    {"crlf.dll", 0, 6, "", ERROR_MR_MID_NOT_FOUND},
	    {"crlf.dll", 0x409, 2, "", ERROR_MR_MID_NOT_FOUND},
	    {"crlf.dll", 0x409, 1, "English x\n", 0},
	    {"crlf.dll", 0x407, 1, "Deutsch x\n", 0},
	    {"foreign.dll", 0x40C, 1, "Fran\u00e7ais\n", 0},
	    {"messages.dll", 0x40C, 1, "", ERROR_RESOURCE_LANG_NOT_FOUND},
	    {"foreign.dll", 0x409, 1, "", ERROR_RESOURCE_LANG_NOT_FOUND},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.module << " language 0x" << std::hex << c.language);
		Module m(c.module);
		ASSERT_TRUE(m.handle);
		Formatted f = format_message(m.handle, c.id, c.language, {str("x")});
		EXPECT_EQ(f.text, c.expected);
		EXPECT_EQ(f.error, c.error);
	}
}

TEST(FormatMessage, NeedsRoomForTheTextAndItsNul)
{
	modules_root();
	Module m("messages.dll");
	ASSERT_TRUE(m.handle);
	// "0123456789\n" is 11 characters.
	Formatted fits = format_message(m.handle, 0xA, 0, {}, 12);
	EXPECT_EQ(fits.count, 11u);
	EXPECT_EQ(fits.text, "0123456789\n");
	for (DWORD size : {0u, 1u, 10u, 11u}) {
		SCOPED_TRACE(size);
		std::vector<DWORD_PTR> args = insert_table({});
		std::string buf(size + 1, '#');
		EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY,
		                         m.handle, 0xA, 0, &buf[0], size,
		                         reinterpret_cast<va_list *>(args.data())),
		          0u);
		EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
		EXPECT_EQ(buf, std::string(size + 1, '#')) << "the buffer is left alone";
	}
	// Inserts count as well as the text.
	std::string long_insert(2000, 'i');
	EXPECT_EQ(format_message(m.handle, 0x1, 0, {str(long_insert.c_str())}).error,
	          DWORD(ERROR_INSUFFICIENT_BUFFER));
	EXPECT_EQ(format_message(m.handle, 0x1, 0, {str(long_insert.c_str())}, 3000).count,
	          2000u + 29);
}

// The largest buffer the platform takes is 32767 characters: the most
// text it formats is 32766.  A larger buffer is refused whatever it is
// for, before the module is looked at.
TEST(FormatMessage, TakesBuffersOfUpTo32767Characters)
{
	modules_root();
	Module m("messages.dll"), nomsg("nomsg.dll");
	ASSERT_TRUE(m.handle && nomsg.handle);
	// "Service %1 entered the %2 state.\n" is 29 characters and the
	// first insert (the second is empty).
	const std::string longest(32766 - 29, 'i'), too_long(32767 - 29, 'i');
	struct {
		const char *what;
		HMODULE module;
		DWORD id;
		const std::string &insert;
		DWORD size, error;
	} cases[] = {
	    {"the longest text", m.handle, 0x1, longest, 32767, 0},
	    {"one character more", m.handle, 0x1, too_long, 32767, ERROR_INSUFFICIENT_BUFFER},
	    {"a field wider than any buffer", m.handle, 0xF, longest, 32767, ERROR_INSUFFICIENT_BUFFER},
	    {"a larger buffer", m.handle, 0x1, longest, 32768, ERROR_INVALID_PARAMETER},
	    {"a larger buffer for a short text", m.handle, 0xA, longest, 32768,
	     ERROR_INVALID_PARAMETER},
	    {"a larger buffer for an unknown id", m.handle, 0x11, longest, 32768,
	     ERROR_INVALID_PARAMETER},
	    {"a larger buffer for no table", nomsg.handle, 0x1, longest, 32768,
	     ERROR_INVALID_PARAMETER},
	    {"a far larger buffer", m.handle, 0xA, longest, 0xFFFFFFFF, ERROR_INVALID_PARAMETER},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<DWORD_PTR> args = insert_table({str(c.insert.c_str())});
		std::vector<char> buf(40000, '#');
		SetLastError(0);
		DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY,
		                         c.module, c.id, 0, buf.data(), c.size,
		                         reinterpret_cast<va_list *>(args.data()));
		if (c.error == 0) {
			EXPECT_EQ(n, 32766u);
			EXPECT_EQ(std::string(buf.data()), "Service " + longest + " entered the  state.\n");
			continue;
		}
		EXPECT_EQ(n, 0u);
		EXPECT_EQ(GetLastError(), c.error);
		EXPECT_EQ(buf, std::vector<char>(40000, '#')) << "the buffer is left alone";
	}
}

TEST(FormatMessage, IgnoreInsertsCopiesThemAsWritten)
{
	modules_root();
	Module m("messages.dll");
	ASSERT_TRUE(m.handle);
	for (DWORD flags : {DWORD(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY |
	                          FORMAT_MESSAGE_IGNORE_INSERTS),
	                    DWORD(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS)}) {
		// "%%" stays too, so that the text can be expanded later, as the
		// platform leaves it.
		const char *expected = "Keep %1 and %2!d! but %% and\n\n";
		char buf[100];
		EXPECT_EQ(FormatMessageA(flags, m.handle, 0xC, 0, buf, sizeof buf, nullptr),
		          std::strlen(expected));
		EXPECT_STREQ(buf, expected);
	}
}

TEST(FormatMessage, FailsWithTheReason)
{
	modules_root();
	Module messages("messages.dll"), nomsg("nomsg.dll");
	ASSERT_TRUE(messages.handle && nomsg.handle);
	const DWORD usual = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY;
	struct {
		const char *what;
		DWORD flags;
		HMODULE module;
		DWORD id;
		bool with_buffer, with_args;
		DWORD error;
	} cases[] = {
	    {"unknown id", usual, messages.handle, 0x11, true, true, ERROR_MR_MID_NOT_FOUND},
	    {"a field wider than the buffer", usual, messages.handle, 0xF, true, true,
	     ERROR_INSUFFICIENT_BUFFER},
	    {"a width from an insert wider than the buffer", usual, messages.handle, 0xD, true, true,
	     ERROR_INSUFFICIENT_BUFFER},
	    {"a format never closed", usual, messages.handle, 0x10, true, true,
	     ERROR_INVALID_PARAMETER},
	    {"id 0", usual, messages.handle, 0, true, true, ERROR_MR_MID_NOT_FOUND},
	    {"other severity", usual, messages.handle, 0x40000005, true, true, ERROR_MR_MID_NOT_FOUND},
	    {"no message table", usual, nomsg.handle, 1, true, true, ERROR_RESOURCE_TYPE_NOT_FOUND},
	    {"from system", FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY, messages.handle,
	     1, true, true, ERROR_INVALID_PARAMETER},
	    {"from string", FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, messages.handle,
	     1, true, true, ERROR_INVALID_PARAMETER},
	    {"width limit", usual | 80, messages.handle, 1, true, true, ERROR_INVALID_PARAMETER},
	    {"inserts without array", FORMAT_MESSAGE_FROM_HMODULE, messages.handle, 1, true, true,
	     ERROR_INVALID_PARAMETER},
	    {"no buffer", usual, messages.handle, 1, false, true, ERROR_INVALID_PARAMETER},
	    {"inserts without arguments", usual, messages.handle, 1, true, false,
	     ERROR_INVALID_PARAMETER},
	    {"no module", usual, nullptr, 1, true, true, ERROR_INVALID_HANDLE},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<DWORD_PTR> args = insert_table({});
		char buf[1000];
		SetLastError(0);
		EXPECT_EQ(FormatMessageA(c.flags, c.module, c.id, 0, c.with_buffer ? buf : nullptr,
		                         sizeof buf,
		                         c.with_args ? reinterpret_cast<va_list *>(args.data()) : nullptr),
		          0u);
		EXPECT_EQ(GetLastError(), c.error);
	}
}

// The Security log's messages since Vista write some inserts "%6!S!",
// which the platform reads as UTF-16 strings; the inserts a reader
// passes are narrow strings.  Each is the string passed: the strings here
// end at the last byte before a page that cannot be read, so that reading
// one as UTF-16, two bytes at a time to two NULs, would fault.
TEST(FormatMessage, NarrowStringsAreReadAsTheyAreWhateverTheirConversion)
{
	modules_root();
	Module m("audit.dll");
	ASSERT_TRUE(m.handle) << m.error;
	const size_t page = size_t(sysconf(_SC_PAGESIZE));
	char *area = static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
	                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	ASSERT_NE(area, MAP_FAILED);
	ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
	const char *strings[] = {"S-1-5-18", "SYSTEM", "NT", "0x3e7", "0x1", "C:\\Windows\\System32\\conhost.exe",
	                         "%%1936", "0x0", "\\??\\C:\\Windows\\system32\\conhost.exe 0xffffffff -ForceV1",
	                         "S-1-0-0", "-", "-", "0x0", "C:\\Windows\\System32\\csrss.exe"};
	// Laid out one after another, as in a record, the last up to the page's end.
	size_t total = 0;
	for (const char *t : strings) total += std::strlen(t) + 1;
	char *at = area + page - total;
	std::vector<DWORD_PTR> args;
	for (const char *t : strings) {
		std::memcpy(at, t, std::strlen(t) + 1);
		args.push_back(str(at));
		at += std::strlen(t) + 1;
	}
	Formatted f = format_message(m.handle, 0x1250, 0, args);
	EXPECT_EQ(f.error, 0u);
	EXPECT_EQ(f.text, "A new process has been created.\n\nCreator Subject:\n\tAccount Name:\t\tSYSTEM\n\n"
	                  "Process Information:\n\tNew Process Name:\tC:\\Windows\\System32\\conhost.exe\n"
	                  "\tToken Elevation Type:\t%%1936\n"
	                  "\tCreator Process Name:\tC:\\Windows\\System32\\csrss.exe\n"
	                  "\tProcess Command Line:\t\\??\\C:\\Windows\\system32\\conhost.exe 0xffffffff -ForceV1\n");
	munmap(area, 2 * page);
}

// A text fetched with its inserts ignored keeps every escape that could
// not be told apart in it later (measured on Wine: "%%" stays "%%"), so
// that expanding it gives what expanding the message would have given.
TEST(ExpandMessage, IgnoredInsertsLeaveATextToExpandLater)
{
	const char *args[] = {"one", "two", "three"};
	const auto *a = reinterpret_cast<const DWORD_PTR *>(args);
	const struct {
		const char *text, *ignored;
	} cases[] = {
	    {"100%% %%1 %1!S! a%nb%tc%rd%.e%!f% g%qq%0rest", "100%% %%1 %1!S! a\nb\tc\rd%.e%!f% g%qq"},
	    {"[%1!5s!][%2!-4s!]%3", "[%1!5s!][%2!-4s!]%3"},
	    {"%%%1 and %%%%2", "%%%1 and %%%%2"},
	    {"end %", "end %"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.text);
		std::string ignored, later, direct;
		ASSERT_EQ(platform::expand_message(c.text, nullptr, platform::Inserts::ignored, 1000, ignored), 0u);
		EXPECT_EQ(ignored, c.ignored);
		ASSERT_EQ(platform::expand_message(ignored, a, platform::Inserts::narrow, 1000, later), 0u);
		ASSERT_EQ(platform::expand_message(c.text, a, platform::Inserts::narrow, 1000, direct), 0u);
		EXPECT_EQ(later, direct);
	}
	// A format never closed is copied as it stands, not refused.
	std::string out;
	EXPECT_EQ(platform::expand_message("a%1!s b", nullptr, platform::Inserts::ignored, 1000, out), 0u);
	EXPECT_EQ(out, "a%1!s b");
}

// A reader whose inserts are all strings (evtcat's) has each made the
// string it is, whatever the letter: never a pointer's number.
TEST(ExpandMessage, EveryInsertAStringWhateverItsLetter)
{
	const char *args[] = {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"};
	std::string out;
	EXPECT_EQ(platform::expand_message("[%1!d!][%2!x!][%3!c!][%4!5s!][%5!-5S!][%6!.2S!][%7!ls!][%8!q!][%9!hS!]"
	                                   "[%10!*s!][%1!08X!][%2!.1d!]",
	                                   reinterpret_cast<const DWORD_PTR *>(args), platform::Inserts::strings,
	                                   1000, out),
	          0u);
	EXPECT_EQ(out, "[one][two][three][ four][five ][si][seven][eight][nine][ten][00000one][two]");
}

// A text made once into its pieces formats every record's inserts as
// the formatter does, and the texts only the formatter can make (an
// insert padded or cut, a format never closed) are refused.
TEST(MessagePieces, FormatAsTheFormatterDoes)
{
	const char *args[] = {"one", "two", "", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve"};
	std::vector<DWORD_PTR> a(100);
	for (size_t i = 0; i < a.size(); i++)
		a[i] = reinterpret_cast<DWORD_PTR>(i < std::size(args) ? args[i] : i == 50 ? nullptr : "%x");
	const struct {
		const char *text;
		bool plain;
	} cases[] = {
	    {"", true},
	    {"plain text", true},
	    {"%1 happened to %2 after %3 tries.%r%n", true},
	    {"100%% %%1 %1!S! a%nb%tc%rd%.e%!f% g%qq%0rest", true},
	    {"[%1!d!][%2!x!][%3!c!][%7!ls!][%8!q!][%9!hS!][%10!*s!][%2!.1d!][%11!*.*s!]", true},
	    {"%12%123%99%51 %", true}, // two digits at most; past the values; a null one
	    {"%0", true},
	    {"%%%1 and %%%%2", true},
	    {"[%4!5s!]", false},
	    {"[%5!-5S!]", false},
	    {"[%6!.2S!]", false},
	    {"[%1!08X!]", false},
	    {"a%1!s b", false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.text);
		platform::MessagePieces pieces;
		ASSERT_EQ(pieces.make(c.text), c.plain);
		if (!c.plain) continue;
		for (size_t limit : {size_t(1000), size_t(12), size_t(1)}) {
			std::string want, got = "left over";
			const DWORD w = platform::expand_message(c.text, a.data(), platform::Inserts::strings, limit, want);
			EXPECT_EQ(pieces.expand(a.data(), limit, got), w) << limit;
			if (w == 0) {
				EXPECT_EQ(got, want) << limit;
			}
		}
	}
}

} // namespace
