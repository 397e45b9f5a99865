// The PE reader on hostile modules: truncated, flipped and lying copies of
// the test modules, loaded and formatted from.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "formats/messages/pe.h"
#include "modules/installed_modules.h"
#include "pe_writer.h"

namespace {


// Where the fields of a module from our own toolchain sit.  The fixtures
// are well formed, so this walks them without checks.
struct Layout {
	size_t coff, optional, directories, rsrc_section, root;
	size_t type_entry, name_entry, language_entry, data_entry; // for en-US
	size_t table, table_size, first_entry;
};

uint32_t get(const std::vector<unsigned char> &f, size_t at, int width)
{
	uint32_t v = 0;
	for (int i = width - 1; i >= 0; i--) v = v << 8 | f.at(at + i);
	return v;
}

void put(std::vector<unsigned char> &f, size_t at, int width, uint32_t v)
{
	for (int i = 0; i < width; i++) f.at(at + i) = static_cast<unsigned char>(v >> (8 * i));
}

Layout layout_of(const std::vector<unsigned char> &f)
{
	Layout l;
	l.coff = get(f, 0x3C, 4) + 4;
	l.optional = l.coff + 20;
	l.directories = l.optional + (get(f, l.optional, 2) == 0x20B ? 112 : 96);
	size_t sections = l.optional + get(f, l.coff + 16, 2);
	auto file_offset = [&](uint32_t rva, size_t *header = nullptr) {
		for (size_t s = sections;; s += 40) {
			uint32_t va = get(f, s + 12, 4);
			if (rva >= va && rva < va + get(f, s + 16, 4)) {
				if (header) *header = s;
				return get(f, s + 20, 4) + (rva - va);
			}
		}
	};
	l.root = file_offset(get(f, l.directories + 16, 4), &l.rsrc_section);
	auto entry = [&](size_t dir, uint32_t id) {
		size_t first = dir + 16 + 8 * get(f, dir + 12, 2);
		for (size_t e = first;; e += 8)
			if (get(f, e, 4) == id) return e;
	};
	auto below = [&](size_t e) { return l.root + (get(f, e + 4, 4) & 0x7FFFFFFF); };
	l.type_entry = entry(l.root, 11);
	l.name_entry = entry(below(l.type_entry), 1);
	l.language_entry = entry(below(l.name_entry), 0x409);
	l.data_entry = below(l.language_entry);
	l.table = file_offset(get(f, l.data_entry, 4));
	l.table_size = get(f, l.data_entry + 4, 4);
	l.first_entry = l.table + get(f, l.table + 12, 4);
	return l;
}

// A copy of a test module, changed, in System32 under a name of its own:
// the loader keeps what it parsed by name, and each copy must be read.
std::string install_variant(const std::vector<unsigned char> &bytes)
{
	static int serial = 0;
	std::string name = "variant" + std::to_string(serial++) + ".dll";
	write_file(modules_root() + "/System32/" + name, bytes);
	return name;
}

// Loads the file and formats every message of the test texts in every
// language; whatever the bytes, each answer is a text or a known failure.
void exercise(const std::vector<unsigned char> &bytes)
{
	// A damaged text may read an insert as a narrow or a wide string, or
	// as a number: every slot holds something that is all three.
	static const char16_t text[] = u"abc";
	const std::vector<DWORD_PTR> args(256, reinterpret_cast<DWORD_PTR>(text));
	std::string name = install_variant(bytes);
	{
		Module m(name);
		if (m.handle) {
			for (DWORD language : {0u, 0x409u, 0x407u, 0x40Cu})
				for (DWORD id : {0x1u, 0x2u, 0x3u, 0x5u, 0x6u, 0x8u, 0xCu, 0xC0000005u}) {
					Formatted f = format_message(m.handle, id, language, args);
					if (f.count) continue;
					EXPECT_TRUE(f.error == ERROR_MR_MID_NOT_FOUND ||
					            f.error == ERROR_RESOURCE_TYPE_NOT_FOUND ||
					            f.error == ERROR_RESOURCE_LANG_NOT_FOUND ||
					            f.error == ERROR_INSUFFICIENT_BUFFER ||
					            f.error == ERROR_INVALID_PARAMETER) // a "!" left open
					    << f.error;
				}
		} else {
			EXPECT_EQ(m.error, DWORD(ERROR_BAD_EXE_FORMAT));
		}
	}
	unlink((modules_root() + "/System32/" + name).c_str());
}

const char *const hostile_bases[] = {"messages.dll", "messages32.dll", "crlf.dll"};

TEST(HostileModules, TruncatedAtEveryLength)
{
	for (const char *base : hostile_bases) {
		SCOPED_TRACE(base);
		std::vector<unsigned char> whole = read_bytes(modules_root() + "/System32/" + base);
		ASSERT_FALSE(whole.empty());
		for (size_t n = 0; n < whole.size(); n++)
			exercise(std::vector<unsigned char>(whole.begin(), whole.begin() + n));
	}
}

TEST(HostileModules, WithAnyByteFlippedOrAnyDwordHuge)
{
	for (const char *base : hostile_bases) {
		SCOPED_TRACE(base);
		std::vector<unsigned char> whole = read_bytes(modules_root() + "/System32/" + base);
		ASSERT_FALSE(whole.empty());
		for (size_t at = 0; at < whole.size(); at++) {
			std::vector<unsigned char> v = whole;
			v[at] ^= 0xFF;
			exercise(v);
			if (at % 2 == 0 && at + 4 <= whole.size()) {
				v = whole;
				put(v, at, 4, at % 4 ? 0x7FFFFFFF : 0xFFFFFFFF);
				exercise(v);
			}
		}
	}
}

// Fields set to lies, one at a time, and what message 1 then gives.
TEST(HostileModules, LyingFields)
{
	const std::string english = "Service A entered the B state.\n";
	const std::string german = "Dienst A hat den Zustand B erreicht.\n";
	using Change = std::function<void(std::vector<unsigned char> &, const Layout &)>;
	auto set = [](size_t Layout::*field, ptrdiff_t plus, int width, uint32_t v) -> Change {
		return [=](std::vector<unsigned char> &f, const Layout &l) { put(f, l.*field + plus, width, v); };
	};
	auto at = [](size_t offset, int width, uint32_t v) -> Change {
		return [=](std::vector<unsigned char> &f, const Layout &) { put(f, offset, width, v); };
	};
	// The first entry's text runs to the table's end without a NUL, and
	// the bytes after the table are no NUL either.
	auto no_nul = [](unsigned char fill) -> Change {
		return [=](std::vector<unsigned char> &f, const Layout &l) {
			size_t end = l.table + l.table_size;
			put(f, l.first_entry, 2, static_cast<uint32_t>(end - l.first_entry));
			for (size_t i = l.first_entry + 4; i < end; i++) f[i] = fill;
			for (size_t i = end; i < end + 16 && i < f.size(); i++) f[i] = 'y';
		};
	};
	const DWORD fails = ~0u; // the load fails
	struct {
		const char *what, *module;
		Change change;
		DWORD error;          // of message 1 in language 0, or fails
		std::string expected; // its text when error is 0
	} cases[] = {
	    {"no MZ", "messages.dll", at(0, 2, 0x594D), fails, ""},
	    {"e_lfanew far out", "messages.dll", at(0x3C, 4, 0xFFFFFFF0), fails, ""},
	    {"no PE signature", "messages.dll", set(&Layout::coff, -4, 4, 0), fails, ""},
	    {"unknown optional magic", "messages.dll", set(&Layout::optional, 0, 2, 0x10C), fails, ""},
	    {"65535 sections", "messages.dll", set(&Layout::coff, 2, 2, 0xFFFF), fails, ""},
	    {"optional header size huge", "messages.dll", set(&Layout::coff, 16, 2, 0xFFFF), fails, ""},
	    {"no data directories", "messages.dll", set(&Layout::directories, -4, 4, 0),
	     ERROR_RESOURCE_TYPE_NOT_FOUND, ""},
	    {"directory count huge", "messages.dll", set(&Layout::directories, -4, 4, 0xFFFFFFFF), 0,
	     english},
	    {"no resource directory", "messages.dll", set(&Layout::directories, 16, 4, 0),
	     ERROR_RESOURCE_TYPE_NOT_FOUND, ""},
	    {"resources in no section", "messages32.dll", set(&Layout::directories, 16, 4, 0xFFFFF000),
	     ERROR_RESOURCE_TYPE_NOT_FOUND, ""},
	    {"resource size huge", "messages.dll", set(&Layout::directories, 20, 4, 0xFFFFFFFF), 0,
	     english},
	    {"section data past the end", "messages.dll", set(&Layout::rsrc_section, 20, 4, 0xFFFFFF00),
	     ERROR_RESOURCE_TYPE_NOT_FOUND, ""},
	    {"section size huge", "messages32.dll", set(&Layout::rsrc_section, 16, 4, 0xFFFFFFFF), 0,
	     english},
	    {"section at the top of memory", "messages.dll",
	     set(&Layout::rsrc_section, 12, 4, 0xFFFFF000), ERROR_RESOURCE_TYPE_NOT_FOUND, ""},
	    {"root claims 65535 ids", "messages.dll", set(&Layout::root, 14, 2, 0xFFFF), 0, english},
	    {"root claims 65535 names", "messages.dll", set(&Layout::root, 12, 2, 0xFFFF),
	     ERROR_RESOURCE_TYPE_NOT_FOUND, ""},
	    {"type entry loops to the root", "messages.dll",
	     set(&Layout::type_entry, 4, 4, 0x80000000), ERROR_RESOURCE_TYPE_NOT_FOUND, ""},
	    {"name entry loops to the root", "messages.dll",
	     set(&Layout::name_entry, 4, 4, 0x80000000), ERROR_RESOURCE_TYPE_NOT_FOUND, ""},
	    {"type entry is a leaf", "messages.dll", set(&Layout::type_entry, 4, 4, 0),
	     ERROR_RESOURCE_TYPE_NOT_FOUND, ""},
	    // A broken language drops out; language 0 then takes the other.
	    {"language entry is a directory", "messages.dll",
	     set(&Layout::language_entry, 4, 4, 0x80000000), 0, german},
	    {"language entry far out", "messages.dll", set(&Layout::language_entry, 4, 4, 0x7FFFFFF0),
	     0, german},
	    {"table outside the file", "messages.dll", set(&Layout::data_entry, 0, 4, 0xFFFFFF00), 0,
	     german},
	    {"table size huge", "messages.dll", set(&Layout::data_entry, 4, 4, 0xFFFFFFFF), 0, english},
	    {"table size 0", "messages32.dll", set(&Layout::data_entry, 4, 4, 0), 0, german},
	    // The first block still answers for its ids.
	    {"block count huge", "messages.dll", set(&Layout::table, 0, 4, 0xFFFFFFFF), 0, english},
	    {"block covers every id", "messages.dll", set(&Layout::table, 8, 4, 0xFFFFFFFF), 0, english},
	    {"block entries far out", "messages.dll", set(&Layout::table, 12, 4, 0xFFFFFFF0),
	     ERROR_MR_MID_NOT_FOUND, ""},
	    {"entry length 0", "messages.dll", set(&Layout::first_entry, 0, 2, 0),
	     ERROR_MR_MID_NOT_FOUND, ""},
	    {"entry length 3", "messages.dll", set(&Layout::first_entry, 0, 2, 3),
	     ERROR_MR_MID_NOT_FOUND, ""},
	    {"entry length past the table", "messages.dll", set(&Layout::first_entry, 0, 2, 0xFFFF),
	     ERROR_MR_MID_NOT_FOUND, ""},
	    {"odd entry length", "messages_ansi.dll", set(&Layout::first_entry, 0, 2, 5), 0, "S"},
	    {"odd 16-bit entry length", "messages.dll", set(&Layout::first_entry, 0, 2, 7), 0, "S"},
	    {"8-bit text without NUL", "messages_ansi.dll", no_nul('x'), 0, "(x)"},
	    {"16-bit text without NUL", "messages.dll", no_nul('A'), 0, "(\u4141)"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.what << " in " << c.module);
		std::vector<unsigned char> bytes = read_bytes(modules_root() + "/System32/" + c.module);
		Layout l = layout_of(bytes);
		c.change(bytes, l);
		std::string expected = c.expected;
		if (expected == "(x)") expected = std::string(l.table + l.table_size - l.first_entry - 4, 'x');
		if (expected == "(\u4141)") {
			expected.clear();
			for (size_t i = 0; i < (l.table + l.table_size - l.first_entry - 4) / 2; i++)
				expected += "\u4141";
		}
		Module m(install_variant(bytes));
		if (c.error == fails) {
			EXPECT_FALSE(m.handle);
			EXPECT_EQ(m.error, DWORD(ERROR_BAD_EXE_FORMAT));
			continue;
		}
		ASSERT_TRUE(m.handle) << m.error;
		Formatted f = format_message(
		    m.handle, 1, 0, {reinterpret_cast<DWORD_PTR>("A"), reinterpret_cast<DWORD_PTR>("B")},
		    32767);
		EXPECT_EQ(f.error, c.error);
		EXPECT_EQ(f.text, expected);
	}
}

// The one table of a module written from t, in language, and the module
// it reads.
struct OnlyTable {
	std::vector<uint8_t> module;
	std::vector<platform::MessageTable> tables;

	explicit OnlyTable(const fixture::TableBytes &t, uint32_t language = 0x409)
	    : module(fixture::message_module({{language, t.bytes}}))
	{
		auto read = platform::read_message_tables(platform::Bytes(module.data(), module.size()));
		if (read) tables = std::move(*read);
		EXPECT_EQ(tables.size(), 1u);
		if (tables.empty()) tables.emplace_back(0, platform::Bytes());
	}
	const platform::MessageTable &operator*() const { return tables.front(); }
	const platform::MessageTable *operator->() const { return &tables.front(); }
};

// Blocks as hostile modules lay them out, and the texts of ids then.
TEST(MessageTables, BlocksAnswerAsTheyAreLaidOut)
{
	using Texts = std::vector<std::pair<uint32_t, std::optional<std::string>>>;
	struct {
		const char *what;
		std::function<fixture::TableBytes()> table;
		uint32_t language;
		Texts texts;
	} cases[] = {
	    {"a block claiming every id takes the entries there are",
	     [] {
		     fixture::TableBytes t(1);
		     t.block(0, 0, 0xFFFFFFFF, t.entry("zero", false));
		     t.entry("one", true);
		     t.empty_entries(1000);
		     return t;
	     },
	     0x409,
	     {{0, "zero"}, {1, "one"}, {2, ""}, {1001, ""}, {1002, std::nullopt}, {0xFFFFFFFF, std::nullopt}}},
	    {"where blocks overlap, the first that holds an id answers",
	     [] {
		     fixture::TableBytes t(2);
		     uint32_t a = 0, b = 0;
		     for (int i = 10; i <= 19; i++) {
			     uint32_t at = t.entry("a" + std::to_string(i), false);
			     if (i == 10) a = at;
		     }
		     for (int i = 5; i <= 25; i++) {
			     uint32_t at = t.entry("b" + std::to_string(i), i % 2);
			     if (i == 5) b = at;
		     }
		     t.block(0, 10, 19, a);
		     t.block(1, 5, 25, b);
		     return t;
	     },
	     0x409,
	     {{4, std::nullopt}, {5, "b5"}, {9, "b9"}, {10, "a10"}, {19, "a19"}, {20, "b20"}, {25, "b25"},
	      {26, std::nullopt}}},
	    {"a block ends at its first entry that cannot stand; the next block is read",
	     [] {
		     fixture::TableBytes t(2);
		     t.block(0, 1, 5, t.entry("one", false));
		     t.entry("two", false);
		     t.entry("three", false);
		     t.bytes.insert(t.bytes.end(), {2, 0, 0, 0}); // length 2: no entry
		     t.block(1, 100, 101, t.entry("hundred", true));
		     t.entry("hundred and one\r\nlines\r", false);
		     return t;
	     },
	     0x409,
	     {{3, "three"}, {4, std::nullopt}, {5, std::nullopt}, {100, "hundred"},
	      {101, "hundred and one\nlines\n"}}},
	    {"entries that blocks share count until there are more than the table can hold",
	     [] {
		     // 4 + 48 + 2000 bytes: 513 entries at most; the first block
		     // takes 500, the second 13, the third none.
		     fixture::TableBytes t(4);
		     uint32_t at = t.size();
		     t.empty_entries(500);
		     for (uint32_t b = 0; b < 4; b++) t.block(b, 1000 * (b + 1), 1000 * (b + 1) + 999, at);
		     return t;
	     },
	     0x409,
	     {{1000, ""}, {1499, ""}, {1500, std::nullopt}, {2000, ""}, {2012, ""}, {2013, std::nullopt},
	      {3000, std::nullopt}}},
	    {"texts count until they are three times the table's bytes",
	     [] {
		     // In Thai's code page each 0xA1 is three bytes of UTF-8: two
		     // texts of 777 bytes pass the 1020 a table of 340 bytes may hold.
		     fixture::TableBytes t(6);
		     uint32_t at = t.size();
		     t.bytes.resize(at + 264, 0xA1);
		     t.bytes[at] = 8; // length 264 = 0x108
		     t.bytes[at + 1] = 1;
		     t.bytes[at + 2] = t.bytes[at + 3] = 0;
		     t.bytes[at + 263] = 0;
		     for (uint32_t b = 0; b < 6; b++) t.block(b, b, b, at);
		     return t;
	     },
	     0x41E,
	     {{0, std::string(259 * 3, '?')}, {1, std::string(259 * 3, '?')}, {2, std::nullopt}, {5, std::nullopt}}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		OnlyTable table(c.table(), c.language);
		for (int round = 0; round < 2; round++)
			for (auto &[id, text] : c.texts) {
				SCOPED_TRACE(testing::Message() << "id " << id);
				auto found = table->find(id);
				ASSERT_EQ(found.has_value(), text.has_value());
				if (!text) continue;
				// The Thai texts are compared by length, not letter.
				if (c.language == 0x41E) EXPECT_EQ(found->size(), text->size());
				else EXPECT_EQ(*found, *text);
			}
	}
}

// Beside its bytes, a table costs a small part of them, however many ids
// its blocks claim, and what it keeps of its texts does not change what it
// answers.
TEST(MessageTables, CostAboutTheirBytes)
{
	fixture::TableBytes every(1);
	every.block(0, 0, 0xFFFFFFFF, every.size());
	every.empty_entries(size_t(1) << 18); // 1 MiB of 4-byte entries
	OnlyTable claims(every);
	for (uint32_t id = 0; id < (1u << 18); id += 97) ASSERT_EQ(claims->find(id), std::string_view(""));
	EXPECT_FALSE(claims->find(1u << 18));
	EXPECT_LE(claims->cost(), every.bytes.size() / 3);

	fixture::TableBytes texts(1);
	texts.block(0, 1, 2000, texts.size());
	for (int i = 1; i <= 2000; i++) texts.entry(std::to_string(i) + std::string(200, 'x'), i % 2);
	OnlyTable long_texts(texts);
	for (int round = 0; round < 3; round++)
		for (uint32_t id = 1; id <= 2000; id += round + 1) {
			auto found = long_texts->find(id);
			ASSERT_TRUE(found);
			ASSERT_EQ(*found, std::to_string(id) + std::string(200, 'x'));
		}
	EXPECT_LE(long_texts->cost(), texts.bytes.size() / 3);
}

} // namespace
