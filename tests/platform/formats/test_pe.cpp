// The PE reader on hostile modules: truncated, flipped and lying copies of
// the test modules, loaded and formatted from.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>

#include "modules/installed_modules.h"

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

} // namespace
