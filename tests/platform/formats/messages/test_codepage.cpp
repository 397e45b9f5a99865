// 8-bit message texts: the code page a table's language implies, and the
// conversion to UTF-8 with its replacement of what a code page lacks.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "formats/messages/codepage.h"
#include "formats/common/text.h"

namespace {

using platform::ansi_code_page;
using platform::ansi_to_utf8;

const std::string fffd = "\xEF\xBF\xBD";

// Well-formed UTF-8 survives a trip through UTF-16 unchanged; anything
// else comes back with U+FFFD in it.
bool valid_utf8(const std::string &s)
{
	std::u16string units = platform::utf8_to_utf16(s);
	std::string back = platform::utf16_to_utf8(reinterpret_cast<const uint8_t *>(units.data()),
	                                            units.size());
	return back == s;
}

TEST(AnsiCodePage, FollowsTheLanguageOfTheTable)
{
	struct Case {
		uint32_t language;
		unsigned code_page;
	} cases[] = {
		{0x0000, 1252}, // neutral
		{0x0409, 1252}, {0x0407, 1252}, {0x040C, 1252}, {0x0413, 1252},
		{0x041E, 874},
		{0x0411, 932},
		{0x0804, 936}, {0x1004, 936},                 // PRC, Singapore
		{0x0404, 950}, {0x0C04, 950}, {0x1404, 950},  // Taiwan, Hong Kong, Macao
		{0x0004, 1252},                               // Chinese with no region
		{0x0412, 949},
		{0x0405, 1250}, {0x040E, 1250}, {0x0415, 1250}, {0x0418, 1250},
		{0x041B, 1250}, {0x0424, 1250}, {0x041C, 1250},
		// Croatian, Serbian and Bosnian share 0x1A.
		{0x041A, 1250}, {0x101A, 1250},               // Croatian
		{0x081A, 1250}, {0x181A, 1250}, {0x241A, 1250}, // Serbian (Latin)
		{0x0C1A, 1251}, {0x1C1A, 1251}, {0x281A, 1251}, // Serbian (Cyrillic)
		{0x141A, 1252}, {0x201A, 1252},               // Bosnian
		{0x0419, 1251}, {0x0819, 1251}, {0x0422, 1251}, {0x0423, 1251},
		{0x0402, 1251}, {0x042F, 1251}, {0x043F, 1251},
		{0x0408, 1253},
		{0x041F, 1254}, {0x042C, 1254},               // Turkish, Azeri (Latin)
		{0x082C, 1252},                               // Azeri (Cyrillic)
		{0x040D, 1255},
		{0x0401, 1256}, {0x3001, 1256}, {0x0429, 1256}, {0x0420, 1256},
		{0x0425, 1257}, {0x0426, 1257}, {0x0427, 1257},
		{0x042A, 1258},
		{0x10419, 1252}, // no language id
	};
	for (const Case &c : cases)
		EXPECT_EQ(ansi_code_page(c.language), c.code_page) << std::hex << c.language;
}

TEST(AnsiToUtf8, WesternAndCyrillicTexts)
{
	EXPECT_EQ(ansi_to_utf8("Caf\xE9 \x93" "d\xE9j\xE0 vu\x94 \x80" "5 l\x92" "app", 1252),
	          "Caf\u00e9 \u201cd\u00e9j\u00e0 vu\u201d \u20ac5 l\u2019app");
	EXPECT_EQ(ansi_to_utf8("\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0! \xB9" "5", 1251),
	          "\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440! \u21165");
	// The same byte means what the table's code page says.
	EXPECT_EQ(ansi_to_utf8("\xC0", 1252), "\u00c0");
	EXPECT_EQ(ansi_to_utf8("\xC0", 1251), "\u0410");
	EXPECT_EQ(ansi_to_utf8(std::string_view("\xE9\0\xE9", 3), 1252),
	          std::string("\u00e9\0\u00e9", 5));
}

TEST(AnsiToUtf8, UndefinedBytesBecomeReplacementCharacters)
{
	struct Case {
		unsigned code_page;
		std::string text, expected;
	} cases[] = {
		{1252, "a\x81" "b\x8D" "c\x8F" "d\x90" "e\x9D" "f", "a" + fffd + "b" + fffd + "c" + fffd + "d" +
		                                                     fffd + "e" + fffd + "f"},
		{1252, "\x81\x81", fffd + fffd},
		{1252, "\x81", fffd},
		{1251, "\x98\xC0", fffd + "\u0410"},
		// A letter held back for a mark that may join it comes out before
		// the replacement, and a mark at the very end joins it.
		{1258, "a\x81" "b", "a" + fffd + "b"},
		{1258, "a\xEC", "\u00e1"},
		{1255, "\xE0\x81\xE0", "\u05d0" + fffd + "\u05d0"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(ansi_to_utf8(c.text, c.code_page), c.expected) << c.code_page << " " << c.text;
}

TEST(AnsiToUtf8, DoubleByteCodePage)
{
	struct Case {
		std::string text, expected;
	} cases[] = {
		{"\x93\xFA\x96\x7B\x8C\xEA \xB1", "\u65e5\u672c\u8a9e \uff71"},
		// A lead byte cut off at the end of the text.
		{"\x93\xFA\x93", "\u65e5" + fffd},
		{"\x93", fffd},
		// A pair the code page leaves undefined is one character.
		{"\x85\x40" "A", fffd + "A"},
		// A lead byte before a byte that cannot trail it: only the lead
		// is lost.
		{"\x93 x", fffd + " x"},
		{"\x93\x0A\x93\xFA", fffd + "\n\u65e5"},
		// Bytes that are neither character nor lead.
		{"\xA0\xFD" "a", fffd + fffd + "a"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(ansi_to_utf8(c.text, 932), c.expected) << c.text;
}

TEST(AnsiToUtf8, EveryCodePageIsAvailable)
{
	struct Case {
		unsigned code_page;
		std::string text, expected;
	} cases[] = {
		{874, "\xA1", "\u0e01"},      {932, "\x82\xA0", "\u3042"},  {936, "\xC4\xE3", "\u4f60"},
		{949, "\xB0\xA1", "\uac00"},  {950, "\xA4\xA4", "\u4e2d"},  {1250, "\x8A", "\u0160"},
		{1251, "\xC0", "\u0410"},     {1252, "\xE9", "\u00e9"},     {1253, "\xC1", "\u0391"},
		{1254, "\xD0", "\u011e"},     {1255, "\xE0", "\u05d0"},     {1256, "\xC7", "\u0627"},
		{1257, "\xC0", "\u0104"},     {1258, "\xD0", "\u0110"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(ansi_to_utf8(c.text, c.code_page), c.expected) << c.code_page;
}

TEST(AnsiToUtf8, AnyBytesGiveBoundedWellFormedText)
{
	std::string all;
	for (int b = 1; b < 256; b++) all += static_cast<char>(b);
	std::string pairs;
	for (int lead = 0x80; lead < 256; lead++)
		for (int trail = 0x20; trail < 256; trail += 7) {
			pairs += static_cast<char>(lead);
			pairs += static_cast<char>(trail);
		}
	for (unsigned cp : {874u, 932u, 936u, 949u, 950u, 1250u, 1251u, 1252u, 1253u, 1254u, 1255u,
	                    1256u, 1257u, 1258u}) {
		for (const std::string &text : {all, pairs, all.substr(0x7F)}) {
			std::string out = ansi_to_utf8(text, cp);
			EXPECT_TRUE(valid_utf8(out)) << cp;
			EXPECT_LE(out.size(), 3 * text.size()) << cp;
		}
	}
}

TEST(AnsiToUtf8, AsciiAndCodePagesWithoutConverter)
{
	// ASCII needs no converter: it comes back even for a code page the
	// host cannot convert.
	EXPECT_EQ(ansi_to_utf8("The service started.\r\n", 1252), "The service started.\r\n");
	EXPECT_EQ(ansi_to_utf8("plain", 4242), "plain");
	EXPECT_EQ(ansi_to_utf8("", 1252), "");
	EXPECT_EQ(ansi_to_utf8("a\xE9" "b", 4242), "a" + fffd + "b");
}

} // namespace
