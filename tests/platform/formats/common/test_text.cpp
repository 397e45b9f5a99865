// UTF-16LE to UTF-8, the conversion every text of a log goes through:
// long texts are converted a block at a time, so what must hold is that
// no place in a text, a block's edge least of all, changes the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/common/text.h"

namespace {

void append_utf8(std::string &out, uint32_t c)
{
	if (c < 0x80) {
		out += static_cast<char>(c);
	} else if (c < 0x800) {
		out += static_cast<char>(0xC0 | c >> 6);
		out += static_cast<char>(0x80 | (c & 0x3F));
	} else if (c < 0x10000) {
		out += static_cast<char>(0xE0 | c >> 12);
		out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
		out += static_cast<char>(0x80 | (c & 0x3F));
	} else {
		out += static_cast<char>(0xF0 | c >> 18);
		out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
		out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
		out += static_cast<char>(0x80 | (c & 0x3F));
	}
}

// Unit by unit, as plainly as it can be said: up to the first NUL, or
// (counted) every unit, a NUL as nul.
std::string reference(const std::vector<uint16_t> &u, bool counted = false, const std::string &nul = "")
{
	std::string out;
	for (size_t i = 0; i < u.size() && (counted || u[i]); i++) {
		uint32_t c = u[i];
		if (!c) {
			out += nul;
			continue;
		}
		if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 &&
		    u[i + 1] <= 0xDFFF)
			c = 0x10000 + ((c - 0xD800) << 10) + (u[++i] - 0xDC00);
		else if (c >= 0xD800 && c <= 0xDFFF)
			c = 0xFFFD;
		append_utf8(out, c);
	}
	return out;
}

std::vector<uint8_t> bytes(const std::vector<uint16_t> &u)
{
	std::vector<uint8_t> b;
	for (uint16_t x : u) {
		b.push_back(static_cast<uint8_t>(x));
		b.push_back(static_cast<uint8_t>(x >> 8));
	}
	return b;
}

TEST(Utf16ToUtf8, AnyUnitAnywhereInALongText)
{
	struct Case {
		const char *what;
		std::vector<uint16_t> units;
	} cases[] = {
	    {"a pair", {0xD83D, 0xDE00}},
	    {"a high surrogate alone", {0xD83D, 'x'}},
	    {"a low surrogate alone", {0xDE00}},
	    {"two high surrogates, then a low one", {0xD800, 0xD801, 0xDC00}},
	    {"two- and three-byte forms", {0x00E9, 0x20AC}},
	    {"a NUL", {0}},
	};
	for (const Case &c : cases) {
		// Placed at every offset around the first few block edges, and
		// at the very end, of ASCII text.
		for (size_t at = 0; at < 1100; at++) {
			std::vector<uint16_t> u(at, 'a');
			u.insert(u.end(), c.units.begin(), c.units.end());
			u.resize(u.size() + (at % 3) * 5, 'b');
			std::vector<uint8_t> b = bytes(u);
			std::string want = reference(u);
			std::string got = "<";
			size_t used = platform::append_utf16(got, b.data(), u.size());
			ASSERT_EQ(got, "<" + want) << c.what << " at " << at;
			bool nul = std::find(u.begin(), u.end(), 0) != u.end();
			ASSERT_EQ(used, nul ? size_t(at) : u.size()) << c.what << " at " << at;
			ASSERT_EQ(platform::utf16_to_utf8(b.data(), u.size()), want);
			// Counted: every unit, what follows a NUL too.
			got = "<";
			platform::append_utf16_counted(got, b.data(), u.size());
			ASSERT_EQ(got, "<" + reference(u, true, std::string(1, '\0'))) << c.what << " at " << at;
			std::string room(3 * u.size(), '?');
			room.resize(static_cast<size_t>(platform::put_utf16_counted(&room[0], b.data(), u.size()) - room.data()));
			ASSERT_EQ(room, reference(u, true, "\xef\xbf\xbd")) << c.what << " at " << at;
		}
	}
}

// A string value's final NULs are its terminator, the others its own.
TEST(Utf16ToUtf8, FinalNuls)
{
	const struct {
		std::vector<uint16_t> units;
		size_t kept;
	} cases[] = {{{}, 0}, {{0}, 0}, {{0, 0}, 0}, {{'a'}, 1}, {{'a', 0}, 1}, {{'a', 0, 0}, 1},
	             {{0, 'a'}, 2}, {{'a', 0, 'b', 0}, 3}, {{0x100, 0}, 1}};
	for (auto &c : cases) {
		std::vector<uint8_t> b = bytes(c.units);
		EXPECT_EQ(platform::without_final_nuls(b.data(), c.units.size()), c.kept);
	}
}

// A name from the host that is not UTF-8, made fit for a UTF-8 output as
// the JSON writer makes it.
TEST(Text, ValidUtf8ReplacesEachByteOfNoCharacter)
{
	const struct {
		std::string in, out;
	} cases[] = {
	    {"plain \xc3\xa9 \xf0\x9f\x98\x80", "plain \xc3\xa9 \xf0\x9f\x98\x80"},
	    {"latin1 \xe9t\xe9", "latin1 \ufffdt\ufffd"},
	    {"cut \xe2\x82", "cut \ufffd\ufffd"},
	    {"overlong \xc0\xaf surrogate \xed\xa0\x80 past \xf4\x90\x80\x80",
	     "overlong \ufffd\ufffd surrogate \ufffd\ufffd\ufffd past \ufffd\ufffd\ufffd\ufffd"},
	    {"", ""},
	};
	for (auto &c : cases) EXPECT_EQ(platform::valid_utf8(c.in), c.out) << c.in;
}

} // namespace
