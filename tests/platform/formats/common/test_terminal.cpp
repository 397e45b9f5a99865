// The escaping that every program's lines share: what a terminal is given
// of a hostile text, and what a line-oriented output keeps of a name.
#include <gtest/gtest.h>

#include <string>

#include "formats/common/terminal.h"

namespace {

using platform::shown_ansi;
using platform::shown_utf8;
using platform::single_field;
using platform::single_line;

TEST(Terminal, EachModeEscapesWhatItNames)
{
	const struct {
		std::string in;
		unsigned mode;
		const char *out;
	} cases[] = {
	    // A file or pipe: every byte as it is.
	    {"esc\x1b[2J bad\xff lf\n cr\r tab\t", 0, "esc\x1b[2J bad\xff lf\n cr\r tab\t"},
	    // A terminal: C0 controls (a tab, a line feed and a CR before one
	    // kept), DEL, and in UTF-8 the C1 controls and bytes of no UTF-8.
	    {"bell\a esc\x1b]0;t\x07 del\x7f tab\t", shown_utf8, "bell\\x07 esc\\x1b]0;t\\x07 del\\x7f tab\t"},
	    {"crlf\r\nlone\rcr\r", shown_utf8, "crlf\r\nlone\\x0dcr\\x0d"},
	    {"c1 \xc2\x9b bad \xff overlong \xc0\xaf surrogate \xed\xa0\x80 cut \xe2\x82",
	     shown_utf8, "c1 \\xc2\\x9b bad \\xff overlong \\xc0\\xaf surrogate \\xed\\xa0\\x80 cut \\xe2\\x82"},
	    {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", shown_utf8, "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
	    // What would make a text pass for another shows as its code point.
	    {"invoice\u202efdp.exe zero\u200bwidth \u2066iso\u2069 bom\ufeff ls\u2028", shown_utf8,
	     "invoice\\u202efdp.exe zero\\u200bwidth \\u2066iso\\u2069 bom\\ufeff ls\\u2028"},
	    // Another code page: each byte above 0x7F a character of it.
	    {"ansi \xe9 \x9b \x1b", shown_ansi, "ansi \xe9 \x9b \\x1b"},
	    // A field of a line: its line breaks go wherever it goes, on a
	    // terminal too, and its tabs where it is a column.
	    {"one\ntwo\r\nthree\tx\x1b", single_line, "one\\x0atwo\\x0d\\x0athree\tx\x1b"},
	    {"one\ntwo\tx\x1b", single_line | single_field, "one\\x0atwo\\x09x\x1b"},
	    {"one\r\ntwo\x1b\u202e", shown_utf8 | single_line, "one\\x0d\\x0atwo\\x1b\\u202e"},
	    {"", shown_utf8 | single_line, ""},
	    // Longer texts, looked through eight bytes at a time: a break past
	    // the first word, a tab kept, a control that breaks no line kept.
	    {"0123456789abcdef\n0123456789abcdef\r", single_line, "0123456789abcdef\\x0a0123456789abcdef\\x0d"},
	    {"0123456789abcdef\tend of it", single_line, "0123456789abcdef\tend of it"},
	    {"0123456789\x0b" "abcdefgh\n", single_line, "0123456789\x0b" "abcdefgh\\x0a"},
	};
	for (auto &c : cases) {
		std::string out;
		platform::append_shown(out, c.in, c.mode);
		EXPECT_EQ(out, c.out) << c.in << " mode " << c.mode;
	}
}

// What plain procedural code gets: the run to write as it is, then one
// escape and the bytes it stands for.
TEST(Terminal, RunsAndEscapesPieceByPiece)
{
	const std::string s = "ab\u200bc\x1b";
	EXPECT_EQ(platform::plain_run(s.data(), s.size(), shown_utf8), 2u);
	char out[6];
	size_t used = 0;
	EXPECT_EQ(platform::escape_one(s.data() + 2, s.size() - 2, shown_utf8, out, &used), 6u);
	EXPECT_EQ(std::string(out, 6), "\\u200b");
	EXPECT_EQ(used, 3u);
	EXPECT_EQ(platform::plain_run(s.data() + 5, 2, shown_utf8), 1u);
	EXPECT_EQ(platform::escape_one(s.data() + 6, 1, shown_utf8, out, &used), 4u);
	EXPECT_EQ(std::string(out, 4), "\\x1b");
	EXPECT_EQ(used, 1u);
	EXPECT_EQ(platform::plain_run(s.data(), s.size(), 0), s.size());
}

} // namespace
