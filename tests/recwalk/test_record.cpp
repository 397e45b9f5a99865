// The record text on records built in memory, the way the event log
// hands them back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "record.h"

namespace {

struct Rec {
	uint32_t time = 947492100; // Mon Jan 10 08:15:00 2000 UTC
	uint16_t type = EVENTLOG_INFORMATION_TYPE;
	std::string source = "Demo";
	std::vector<std::string> strings;
	int numstrings = -1; // the field as stored; -1: strings.size()
};

// An ANSI record: fixed part, source, computer, strings, padding, length.
std::vector<char> build(const Rec &r)
{
	std::vector<char> b(sizeof(EVENTLOGRECORD), 0);
	auto add = [&](const std::string &s) {
		b.insert(b.end(), s.begin(), s.end());
		b.push_back('\0');
	};
	add(r.source);
	add("HOST");
	while (b.size() % 4) b.push_back('\0');
	uint32_t stroff = b.size();
	for (auto &s : r.strings) add(s);
	while (b.size() % 4) b.push_back('\0');
	b.resize(b.size() + 4);
	uint32_t len = b.size();
	std::memcpy(&b[len - 4], &len, 4);
	EVENTLOGRECORD h = {};
	h.Length = len;
	h.Reserved = 0x654c664c;
	h.RecordNumber = 1;
	h.TimeGenerated = h.TimeWritten = r.time;
	h.EventType = r.type;
	h.NumStrings = r.numstrings < 0 ? r.strings.size() : r.numstrings;
	h.StringOffset = stroff;
	h.UserSidOffset = h.DataOffset = stroff;
	std::memcpy(b.data(), &h, sizeof h);
	return b;
}

EVENTLOGRECORD &head(std::vector<char> &b) { return *reinterpret_cast<EVENTLOGRECORD *>(b.data()); }

class RecordText : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		setenv("TZ", "UTC", 1);
		tzset();
	}
	void SetUp() override
	{
		makeplaceholders(placeholders, unset);
		std::memcpy(instrings, unset, sizeof instrings);
	}

	// What the three operations print for a record whose message is not
	// looked up, and the slots they leave.
	std::string line(std::vector<char> &b, DWORD bytesread = 0)
	{
		DWORD reclen = recordlength(b.data(), bytesread ? bytesread : b.size());
		EXPECT_GT(reclen, 0u);
		splitstrings(b.data(), reclen, instrings, unset);
		testing::internal::CaptureStdout();
		printhead(b.data(), timestr, 0);
		printstrings(b.data(), reclen, 0);
		fflush(stdout);
		return testing::internal::GetCapturedStdout();
	}

	const char *instrings[256];
	char placeholders[256][5];
	const char *unset[256];
	char timestr[100];
};

TEST_F(RecordText, LabelsByType)
{
	struct {
		uint16_t type;
		const char *label;
	} cases[] = {
	    {1, "Error:  "},          {2, "Warning:  "},       {4, "Info:  "},
	    {8, "Audit Success:  "}, {16, "Audit Failure:  "}, {0, "??????? "},
	    {3, "??????? "},          {32, "??????? "},        {0xFFFF, "??????? "},
	};
	for (auto &c : cases) {
		Rec r;
		r.type = c.type;
		auto b = build(r);
		EXPECT_EQ(line(b), std::string("Mon Jan 10 08:15:00 Demo ") + c.label + "\n")
		    << "type " << c.type;
	}
}

TEST_F(RecordText, TimeText)
{
	struct {
		uint32_t time;
		const char *text;
	} cases[] = {
	    {0, "Thu Jan  1 00:00:00 "},
	    {946771200, "Sun Jan  2 00:00:00 "},  // a one-digit day keeps ctime's two blanks
	    {947492100, "Mon Jan 10 08:15:00 "},
	    {0x7FFFFFFF, "Tue Jan 19 03:14:07 "},
	    {0x80000000, "Tue Jan 19 03:14:08 "}, // past 2038: unsigned
	    {0xFFFFFFFF, "Sun Feb  7 06:28:15 "}, // the last second a record can hold
	};
	for (auto &c : cases) {
		Rec r;
		r.time = c.time;
		auto b = build(r);
		EXPECT_EQ(line(b), std::string(c.text) + "Demo Info:  \n") << c.time;
		EXPECT_EQ(strlen(timestr), 20u);
	}
}

// The time text is ctime's first 20 characters, in any zone, at any time a
// record can hold, across daylight-saving changes.
TEST_F(RecordText, TimeTextIsTheStartOfCtime)
{
	for (const char *zone : {"UTC", "America/New_York", "Asia/Kolkata", "Australia/Lord_Howe",
	                         "Europe/Dublin"}) {
		setenv("TZ", zone, 1);
		tzset();
		std::vector<time_t> times;
		for (uint64_t t = 0; t <= 0xFFFFFFFFu; t += 601183) times.push_back(t);
		for (time_t t = 1615705200 - 7200; t < 1615705200 + 7200; t += 599) times.push_back(t);
		times.push_back(0xFFFFFFFFu);
		for (time_t t : times) {
			char timestr[100];
			timetext(t, timestr);
			ASSERT_EQ(std::string(timestr), std::string(ctime(&t), 20)) << zone << " " << t;
		}
	}
	setenv("TZ", "UTC", 1);
	tzset();
}

TEST_F(RecordText, Strings)
{
	struct {
		std::vector<std::string> strings;
		const char *tail;
	} cases[] = {
	    {{}, "\n"},
	    {{"A", "B"}, "A B \n"},
	    {{""}, " \n"},
	    {{"", ""}, "  \n"},
	    {{"", "second"}, " second \n"},
	    {{"with blanks  ", "%1 stays"}, "with blanks   %1 stays \n"},
	};
	for (auto &c : cases) {
		Rec r;
		r.strings = c.strings;
		auto b = build(r);
		EXPECT_EQ(line(b), std::string("Mon Jan 10 08:15:00 Demo Info:  ") + c.tail);
		for (size_t i = 0; i < c.strings.size(); i++) EXPECT_STREQ(instrings[i], c.strings[i].c_str());
		for (size_t i = c.strings.size(); i < 256; i++)
			EXPECT_EQ(instrings[i], std::string("%") + std::to_string(i + 1));
	}
}

TEST_F(RecordText, FirstStringEmptyPointsAtItsNul)
{
	Rec r;
	r.strings = {"", "x"};
	auto b = build(r);
	line(b);
	EXPECT_EQ(instrings[0], b.data() + head(b).StringOffset);
	EXPECT_EQ(instrings[1], b.data() + head(b).StringOffset + 1);
}

TEST_F(RecordText, SlotsDoNotKeepAnEarlierRecord)
{
	Rec full;
	full.strings = {"one", "two", "three"};
	auto b1 = build(full);
	line(b1);
	Rec none;
	auto b2 = build(none);
	line(b2);
	for (int i = 0; i < 3; i++) EXPECT_EQ(instrings[i], std::string("%") + std::to_string(i + 1));
}

TEST_F(RecordText, MoreThan256Strings)
{
	Rec r;
	std::string expect;
	for (int i = 0; i < 300; i++) {
		r.strings.push_back("s" + std::to_string(i));
		expect += "s" + std::to_string(i) + " ";
	}
	auto b = build(r);
	EXPECT_EQ(line(b), "Mon Jan 10 08:15:00 Demo Info:  " + expect + "\n");
	EXPECT_STREQ(instrings[0], "s0");
	EXPECT_STREQ(instrings[255], "s255");
}

// Records whose fields claim more than their bytes hold.  The buffers are
// exactly as long as the record, so a sanitizer build sees any read past it.
TEST_F(RecordText, StaysInsideTheRecord)
{
	{
		// More strings claimed than stored: the split runs on into the
		// record's tail, never past it, and the rest keep placeholders.
		Rec r;
		r.strings = {"a", "b"};
		r.numstrings = 40;
		auto b = build(r);
		std::string out = line(b);
		EXPECT_EQ(out.substr(0, 36), "Mon Jan 10 08:15:00 Demo Info:  a b ");
		EXPECT_EQ(out.back(), '\n');
		for (int i = 0; i < 256; i++)
			EXPECT_TRUE((instrings[i] >= b.data() && instrings[i] < b.data() + b.size()) ||
			            instrings[i] == unset[i]);
		EXPECT_STREQ(instrings[39], "%40");
	}
	{
		// A string offset past the end: no strings at all.
		Rec r;
		r.strings = {"a"};
		auto b = build(r);
		head(b).StringOffset = 5000;
		EXPECT_EQ(line(b), "Mon Jan 10 08:15:00 Demo Info:  \n");
		EXPECT_STREQ(instrings[0], "%1");
	}
	{
		// The last string runs to the end of the record without its NUL:
		// the record's last three bytes are made NULs.
		Rec r;
		r.strings = {"a", "unterminated"};
		auto b = build(r);
		b.resize(head(b).StringOffset + 2 + 12);
		head(b).Length = b.size();
		std::string out = line(b);
		EXPECT_EQ(out, "Mon Jan 10 08:15:00 Demo Info:  a untermina \n");
	}
	{
		// A source name that never ends.
		std::vector<char> b(sizeof(EVENTLOGRECORD) + 8, 'S');
		EVENTLOGRECORD h = {};
		h.Length = b.size();
		h.EventType = 4;
		h.StringOffset = b.size();
		h.TimeGenerated = 947492100;
		std::memcpy(b.data(), &h, sizeof h);
		EXPECT_EQ(line(b), "Mon Jan 10 08:15:00 SSSSS Info:  \n");
	}
}

TEST_F(RecordText, RecordLength)
{
	Rec r;
	r.strings = {"a"};
	auto b = build(r);
	DWORD len = b.size();
	b.resize(len + 100, 'x'); // a second record after the first
	EXPECT_EQ(recordlength(b.data(), b.size()), len);
	EXPECT_EQ(recordlength(b.data(), len - 8), len - 8); // the read returned less
	EXPECT_EQ(recordlength(b.data(), 55), 0u);
	// The fixed part and three bytes at least: the NULs stay out of it.
	head(b).Length = 58;
	EXPECT_EQ(recordlength(b.data(), b.size()), 0u);
	head(b).Length = 59;
	EXPECT_EQ(recordlength(b.data(), b.size()), 59u);
}

// A message may take any insert as a 16-bit string ("%1!S!"), which ends
// only at two NUL bytes that begin at an even distance from its start.
// Every slot, the record's strings and the placeholders, must end inside
// its buffer read that way too, with the strings the record claims and
// with many more.  The fuzzer found the first case (a last string of odd
// length up against the trailing length); the others are the other ways
// a slot reaches the end of the record.
TEST_F(RecordText, InsertsEndInsideReadAs16BitStrings)
{
	auto ends_inside = [](const char *s, const char *end) {
		for (; end - s >= 2; s += 2)
			if (s[0] == 0 && s[1] == 0) return true;
		return false;
	};
	struct {
		std::vector<std::string> strings;
		DWORD cut;             // bytes the read returned; 0: all
		int string_offset = 0; // from the end when negative; 0: as built
	} cases[] = {
	    {{"running"}, 0},
	    {{std::string(250, 'x'), "running"}, 0}, // the trailing length's second byte not 0
	    {{"a", "unterminated"}, 76},
	    {{"a", "b"}, 0, -1},
	    {{"a", "b"}, 0, -2},
	    {{"a"}, 0, 3}, // inside the fixed part
	};
	const char *table_end = reinterpret_cast<const char *>(&placeholders) + sizeof placeholders;
	for (auto &c : cases) {
		for (int claimed : {-1, 300}) {
			Rec r;
			r.strings = c.strings;
			r.numstrings = claimed;
			auto b = build(r);
			if (c.string_offset < 0) head(b).StringOffset = b.size() + c.string_offset;
			if (c.string_offset > 0) head(b).StringOffset = c.string_offset;
			if (c.cut) b.resize(c.cut);
			DWORD reclen = recordlength(b.data(), b.size());
			ASSERT_GT(reclen, 0u);
			splitstrings(b.data(), reclen, instrings, unset);
			std::string running_past;
			for (int i = 0; i < 256; i++) {
				bool in_record = instrings[i] >= b.data() && instrings[i] < b.data() + reclen;
				if (!ends_inside(instrings[i], in_record ? b.data() + reclen : table_end))
					running_past += " " + std::to_string(i + 1);
			}
			EXPECT_EQ(running_past, "") << "a record of " << reclen << " bytes";
		}
	}
}

// What a terminal is given of a text from the log or a module: every
// byte that could drive it escaped, the rest as it is; where texts are
// in an ANSI code page other than UTF-8, every byte above 0x7F is a
// character of its own.  Elsewhere all of it goes out unchanged.
TEST(TerminalText, ControlsAndBrokenUtf8AreEscapedOnATerminalAlone)
{
	struct {
		std::string in, on_utf8_terminal, on_ansi_terminal; // "=": the same as in
	} cases[] = {
	    {"plain text \\ stays", "=", "="},
	    {"tab\tand\nline feed", "=", "="},
	    {"crlf\r\n", "=", "="},
	    {"lone\rcr", "lone\\x0dcr", "lone\\x0dcr"},
	    {"ends in cr\r", "ends in cr\\x0d", "ends in cr\\x0d"},
	    {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07", "\\x1b[2J\\x1b]0;title\\x07"},
	    {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f", "nul\\x00del\\x7f"},
	    {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0 \xef\xbf\xbd", "=", "="},
	    {"c1 \xc2\x80 \xc2\x9b \xc2\x9f", "c1 \\xc2\\x80 \\xc2\\x9b \\xc2\\x9f", "="},
	    {"\xff\xfe", "\\xff\\xfe", "="},
	    {"lone \x80 continuation", "lone \\x80 continuation", "="},
	    {"overlong \xc0\xaf \xe0\x80\xaf \xf0\x80\x80\xaf",
	     "overlong \\xc0\\xaf \\xe0\\x80\\xaf \\xf0\\x80\\x80\\xaf", "="},
	    {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80", "="},
	    {"past the last \xf4\x90\x80\x80 \xf8\x88\x80\x80\x80",
	     "past the last \\xf4\\x90\\x80\\x80 \\xf8\\x88\\x80\\x80\\x80", "="},
	    {"cut \xe2(", "cut \\xe2(", "="},
	    {"cut at the end \xf0\x9f\x98", "cut at the end \\xf0\\x9f\\x98", "="},
	    // Code page 1252: "Café ‹x›", then a control after a byte above 0x7F.
	    {"Caf\xe9 \x8bx\x9b \xe9\x1b[0m", "Caf\\xe9 \\x8bx\\x9b \\xe9\\x1b[0m",
	     "Caf\xe9 \x8bx\x9b \xe9\\x1b[0m"},
	};
	for (auto &c : cases) {
		// Exactly the text's bytes, so a read past them shows.
		std::vector<char> text(c.in.begin(), c.in.end());
		for (int tty : {TTY_UTF8, TTY_ANSI, 0}) {
			const std::string &shown = tty == TTY_UTF8   ? c.on_utf8_terminal
			                           : tty == TTY_ANSI ? c.on_ansi_terminal
			                                             : c.in;
			testing::internal::CaptureStdout();
			writetext(text.data(), text.size(), tty);
			fflush(stdout);
			EXPECT_EQ(testing::internal::GetCapturedStdout(), shown == "=" ? c.in : shown)
			    << "tty " << tty << ": " << c.in;
		}
	}
}

// Characters that a terminal shows as nothing while they reorder or join
// the text around them, so that "invoice\u202efdp.exe" reads as
// "invoiceexe.pdf": on a UTF-8 terminal each is written as \u and its
// code point, its neighbours in the code chart as they are.  In another
// ANSI code page their bytes are characters of that page, and a file or
// pipe gets every byte.
TEST(TerminalText, InvisibleCharactersAreEscapedOnAUtf8Terminal)
{
	struct {
		std::string in, on_utf8_terminal, on_ansi_terminal = "="; // "=": the same as in
	} cases[] = {
	    // Each class at both ends of its range.
	    {"zero width \u200b|\u200f", "zero width \\u200b|\\u200f"},
	    {"byte order mark \ufeff", "byte order mark \\ufeff"},
	    {"separators \u2028|\u2029", "separators \\u2028|\\u2029"},
	    {"embeddings and overrides \u202a|\u202e", "embeddings and overrides \\u202a|\\u202e"},
	    {"isolates \u2066|\u2069", "isolates \\u2066|\\u2069"},
	    // Their neighbours show as something and stay.
	    {"\u200a|\u2010|\u2027|\u202f|\u2065|\u206a|\ufefe|\uff00", "="},
	    // Alone, at either end, in a row.
	    {"\u202e", "\\u202e"},
	    {"\u2066left", "\\u2066left"},
	    {"right\u2069", "right\\u2069"},
	    {"\u202e\u202e\u200b", "\\u202e\\u202e\\u200b"},
	    // Among ordinary multibyte text, C1 and C0 controls.
	    {"caf\u00e9 invoice\u202efdp.exe \u20ac \U0001f600",
	     "caf\u00e9 invoice\\u202efdp.exe \u20ac \U0001f600"},
	    {"\xc2\x9b\u202e\x1b[0m\u00e9\ufeff", "\\xc2\\x9b\\u202e\\x1b[0m\u00e9\\ufeff",
	     "\xc2\x9b\u202e\\x1b[0m\u00e9\ufeff"},
	    // Cut short it is no character, and its bytes are escaped.
	    {"cut \xe2\x80", "cut \\xe2\\x80"},
	    {"overlong \xf0\x82\x80\xae", "overlong \\xf0\\x82\\x80\\xae"},
	};
	for (auto &c : cases) {
		std::vector<char> text(c.in.begin(), c.in.end());
		for (int tty : {TTY_UTF8, TTY_ANSI, 0}) {
			const std::string &shown = tty == TTY_UTF8   ? c.on_utf8_terminal
			                           : tty == TTY_ANSI ? c.on_ansi_terminal
			                                             : c.in;
			testing::internal::CaptureStdout();
			writetext(text.data(), text.size(), tty);
			fflush(stdout);
			EXPECT_EQ(testing::internal::GetCapturedStdout(), shown == "=" ? c.in : shown)
			    << "tty " << tty << ": " << c.in;
		}
	}
}

} // namespace
