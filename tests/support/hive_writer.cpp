/*
 * Builds a registry hive in two stages: minimal_hive lays out a bare hive byte by byte, then
 * write_hive opens that file through hivex and adds the keys and values read from the text. Each
 * line gets its own Parser, a cursor that consumes text from the left and throws with the line
 * number when something doesn't fit. Keys are created as their section lines are met, while values
 * wait in a map by node until the whole text has been read. The additions reach the file with the
 * final commit, so a bad line leaves the bare hive at the path.
 */
#include "hive_writer.h"

#include "internal.h"
#include "run.h"

#include <hivex.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>

namespace fixture {

namespace {

constexpr size_t base_block_size = 4096;
constexpr size_t bin_size = 4096;

// Cells are addressed from the start of the first bin.
constexpr uint32_t root_cell = 0x20;
constexpr uint32_t nk_payload_name = 0x4C;
constexpr char root_name[] = "ROOT";

// Rounds up to a multiple of 8, the unit of cell sizes: 84 becomes 88, and 88 stays 88.
uint32_t round8(uint32_t n)
{
	return (n + 7) & ~7u;
}

// A negative size marks a cell in use, a positive one a free cell. The cell offset counts from the
// first bin, so the base block is added here; a size of -88 is stored as 0xFFFFFFA8.
void put_cell_size(std::vector<uint8_t> &v, uint32_t cell, int32_t size)
{
	platform::put_u32(v, base_block_size + cell, static_cast<uint32_t>(size));
}

} // namespace

std::vector<uint8_t> minimal_hive()
{
	std::vector<uint8_t> v(base_block_size + bin_size, 0);
	using platform::put_u16;
	using platform::put_u32;

	std::memcpy(&v[0], "regf", 4);
	put_u32(v, 4, 1); // the two sequence numbers agree: no write was torn
	put_u32(v, 8, 1);
	put_u32(v, 20, 1);
	put_u32(v, 24, 3);
	put_u32(v, 28, 0);
	put_u32(v, 32, 1);
	put_u32(v, 36, root_cell);
	put_u32(v, 40, bin_size);
	put_u32(v, 44, 1);
	uint32_t sum = 0;
	// The checksum is the XOR of the 127 words before it, so it has to be taken after the header
	// fields above are set.
	for (size_t off = 0; off < 0x1FC; off += 4) {
		uint32_t d;
		platform::Bytes(v).u32(off, d);
		sum ^= d;
	}
	put_u32(v, 0x1FC, sum);

	const size_t bin = base_block_size;
	std::memcpy(&v[bin], "hbin", 4);
	put_u32(v, bin + 4, 0);
	put_u32(v, bin + 8, bin_size);

	const uint32_t name_len = sizeof root_name - 1;
	// With the four letters of ROOT the key cell takes round8(4 + 76 + 4) = 88 bytes, which puts
	// the security cell at 32 + 88 = 120.
	const uint32_t nk_size = round8(4 + nk_payload_name + name_len);
	const uint32_t sk_cell = root_cell + nk_size;
	// Field offsets below count from the signature, just past the cell's 4-byte size.
	const size_t nk = bin + root_cell + 4;
	put_cell_size(v, root_cell, -static_cast<int32_t>(nk_size));
	std::memcpy(&v[nk], "nk", 2);
	put_u16(v, nk + 0x02, 0x2C);       // hive entry, not deletable, ASCII name
	// 0xFFFFFFFF says that there is no such cell; 0 would be an offset.
	put_u32(v, nk + 0x10, 0xFFFFFFFF); // parent
	put_u32(v, nk + 0x1C, 0xFFFFFFFF); // subkey list
	put_u32(v, nk + 0x20, 0xFFFFFFFF); // volatile subkey list
	put_u32(v, nk + 0x28, 0xFFFFFFFF); // value list
	put_u32(v, nk + 0x2C, sk_cell);
	put_u32(v, nk + 0x30, 0xFFFFFFFF); // class
	put_u16(v, nk + 0x48, static_cast<uint16_t>(name_len));
	std::memcpy(&v[nk + nk_payload_name], root_name, name_len);

	// The security cell that every key added later inherits.
	const uint32_t descriptor_size = 20;
	const uint32_t sk_size = round8(4 + 0x14 + descriptor_size);
	const size_t sk = bin + sk_cell + 4;
	put_cell_size(v, sk_cell, -static_cast<int32_t>(sk_size));
	std::memcpy(&v[sk], "sk", 2);
	put_u32(v, sk + 0x04, sk_cell); // the only sk: it links to itself both ways
	put_u32(v, sk + 0x08, sk_cell);
	put_u32(v, sk + 0x0C, 1);
	put_u32(v, sk + 0x10, descriptor_size);
	v[sk + 0x14] = 1;              // revision
	put_u16(v, sk + 0x16, 0x8000); // self-relative, no owner, group or lists

	// What is left becomes one free cell, so that the cells fill the bin without a gap: 120 + 48 =
	// 168, and 4096 - 168 = 3928 bytes are free.
	const uint32_t free_cell = sk_cell + sk_size;
	put_cell_size(v, free_cell, static_cast<int32_t>(bin_size - free_cell));
	return v;
}

namespace {

struct Value {
	std::string name;
	uint32_t type; // any number: hive_type names only the known ones
	std::string data;
};

class Parser {
public:
	Parser(std::string_view text, int line) : s_(text), line_(line) {}

	[[noreturn]] void fail(const std::string &why) const
	{
		throw std::runtime_error("key list line " + std::to_string(line_) + ": " + why);
	}
	// Moves on only when word comes next, so a caller can try one prefix after another without
	// losing its place.
	bool eat(std::string_view word)
	{
		if (s_.compare(pos_, word.size(), word) != 0) return false;
		pos_ += word.size();
		return true;
	}
	void expect(std::string_view word)
	{
		if (!eat(word)) fail("expected '" + std::string(word) + "'");
	}
	void skip_blanks()
	{
		while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) pos_++;
	}
	void expect_end()
	{
		skip_blanks();
		if (pos_ != s_.size())
			fail("unexpected text after the value: " + std::string(s_.substr(pos_)));
	}
	bool at_end() const { return pos_ == s_.size(); }

	std::string quoted()
	{
		expect("\"");
		std::string out;
		while (pos_ < s_.size()) {
			char c = s_[pos_++];
			if (c == '"') return out;
			if (c == '\\' && pos_ < s_.size() && (s_[pos_] == '"' || s_[pos_] == '\\'))
				c = s_[pos_++];
			out += c;
		}
		fail("unterminated quoted text");
	}

	// Up to the next comma or the end, blanks trimmed.
	std::string_view field()
	{
		skip_blanks();
		// The comma is left in place: hex_bytes eats it to go on, and after a dword it makes
		// expect_end fail.
		size_t end = s_.find(',', pos_);
		if (end == std::string_view::npos) end = s_.size();
		std::string_view f = s_.substr(pos_, end - pos_);
		while (!f.empty() && (f.back() == ' ' || f.back() == '\t')) f.remove_suffix(1);
		pos_ = end;
		return f;
	}

	// The limit is checked after each digit. With the limits used here n is at most 0xFFFFFFFF
	// before it is multiplied, so 64 bits can't overflow. A character that is no digit counts as
	// 99, which is above either base.
	uint64_t number(std::string_view digits, int base, uint64_t max)
	{
		if (digits.empty()) fail("missing number");
		uint64_t n = 0;
		for (char c : digits) {
			int d = c >= '0' && c <= '9'   ? c - '0'
			        : c >= 'a' && c <= 'f' ? c - 'a' + 10
			        : c >= 'A' && c <= 'F' ? c - 'A' + 10
			                               : 99;
			if (d >= base) fail("bad digit in '" + std::string(digits) + "'");
			n = n * base + d;
			if (n > max) fail("number too large: " + std::string(digits));
		}
		return n;
	}

	std::string hex_bytes()
	{
		std::string out;
		skip_blanks();
		// No bytes at all are allowed, but a comma must be followed by one: 01, fails with a
		// missing number.
		if (at_end()) return out;
		for (;;) {
			out += static_cast<char>(number(field(), 16, 0xFF));
			if (!eat(",")) return out;
		}
	}

	std::string_view rest() const { return s_.substr(pos_); }
	void advance(size_t n) { pos_ += n; }

private:
	std::string_view s_;
	size_t pos_ = 0;
	int line_;
};

std::string utf16(std::string_view utf8, bool with_nul)
{
	std::u16string units = platform::utf8_to_utf16(utf8);
	if (with_nul) units += u'\0';
	std::string out;
	for (char16_t u : units) {
		out += static_cast<char>(u & 0xFF);
		out += static_cast<char>(u >> 8);
	}
	return out;
}

Value parse_value(Parser &p)
{
	Value v;
	v.name = p.quoted();
	p.expect("=");
	if (p.eat("dword:")) {
		std::string_view digits = p.field();
		// A bare 0x is too short to count as hex and then fails on the x as a decimal digit.
		bool hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
		uint32_t n = static_cast<uint32_t>(hex ? p.number(digits.substr(2), 16, 0xFFFFFFFF)
		                                       : p.number(digits, 10, 0xFFFFFFFF));
		v.type = REG_DWORD;
		// Low byte first: 0x1F becomes 1F 00 00 00.
		for (int i = 0; i < 4; i++) v.data += static_cast<char>(n >> (8 * i));
	} else if (p.eat("expand:")) {
		v.type = REG_EXPAND_SZ;
		v.data = utf16(p.quoted(), true);
	} else if (p.eat("sz-nonul:")) {
		v.type = REG_SZ;
		v.data = utf16(p.quoted(), false);
	} else if (p.eat("multi:")) {
		v.type = REG_MULTI_SZ;
		p.skip_blanks();
		// Each string brings its own NUL and one more ends the list, so "one","two" gives 4 + 4 +
		// 1 units, 18 bytes. An empty list is just the closing NUL.
		while (!p.at_end()) {
			v.data += utf16(p.quoted(), true);
			p.skip_blanks();
			if (!p.eat(",")) break;
			p.skip_blanks();
		}
		v.data += utf16("", true);
	} else if (p.eat("hex:")) {
		v.type = REG_BINARY;
		v.data = p.hex_bytes();
	} else if (p.eat("hex(")) {
		size_t close = p.rest().find(')');
		if (close == std::string_view::npos) p.fail("expected ')' after the type");
		v.type = static_cast<uint32_t>(p.number(p.rest().substr(0, close), 16, 0xFFFFFFFF));
		// Stops on the bracket, so that expect checks it together with the colon.
		p.advance(close);
		p.expect("):");
		v.data = p.hex_bytes();
	} else if (p.rest().substr(0, 1) == "\"") {
		v.type = REG_SZ;
		// The quote was only looked at, not eaten, because quoted() expects it.
		v.data = utf16(p.quoted(), true);
	} else {
		p.fail("unknown kind of value: " + std::string(p.rest()));
	}
	p.expect_end();
	return v;
}

struct HiveCloser {
	void operator()(hive_h *h) const { hivex_close(h); }
};
using HivePtr = std::unique_ptr<hive_h, HiveCloser>;

// Reads errno, so call it straight after the hivex call that failed.
[[noreturn]] void hivex_failed(const std::string &what, const std::string &path)
{
	throw std::runtime_error(what + " in " + path + ": " + std::strerror(errno));
}

// Walks down from the root one name at a time and adds just the names that are missing: for A\B
// with A present, only B is added. An empty name is refused, so a trailing backslash fails, and so
// does [] itself.
hive_node_h make_key(hive_h *h, const std::string &key_path, const Parser &p,
                     const std::string &file)
{
	hive_node_h node = hivex_root(h);
	size_t start = 0;
	for (;;) {
		size_t end = key_path.find('\\', start);
		std::string name = key_path.substr(start, end == std::string::npos ? end : end - start);
		if (name.empty()) p.fail("empty key name in [" + key_path + "]");
		hive_node_h child = hivex_node_get_child(h, node, name.c_str());
		if (!child) child = hivex_node_add_child(h, node, name.c_str());
		if (!child) hivex_failed("cannot add key " + key_path, file);
		node = child;
		if (end == std::string::npos) return node;
		start = end + 1;
	}
}

} // namespace

void write_hive(const std::string &path, const std::string &key_list)
{
	std::filesystem::path parent = std::filesystem::path(path).parent_path();
	if (!parent.empty()) std::filesystem::create_directories(parent);
	std::vector<uint8_t> empty = minimal_hive();
	write_file(path, empty);

	HivePtr h(hivex_open(path.c_str(), HIVEX_OPEN_WRITE));
	if (!h) hivex_failed("cannot open the empty hive", path);

	// hivex_node_set_values replaces a key's values, so they are gathered
	// per key first and set once at the end.
	std::map<hive_node_h, std::vector<Value>> values;
	// 0 means that no section has been met yet; make_key throws rather than return it.
	hive_node_h key = 0;
	int line_no = 0;
	size_t start = 0;
	// A text that ends in a newline gives one more, empty line, which is skipped. A last line
	// without a newline ends at the size instead.
	while (start <= key_list.size()) {
		size_t end = key_list.find('\n', start);
		if (end == std::string::npos) end = key_list.size();
		std::string_view line(key_list.data() + start, end - start);
		start = end + 1;
		line_no++;
		while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
			line.remove_suffix(1);
		Parser p(line, line_no);
		p.skip_blanks();
		if (p.at_end() || p.rest()[0] == ';') continue;
		if (p.eat("[")) {
			std::string_view rest = p.rest();
			if (rest.empty() || rest.back() != ']') p.fail("expected ']' at the end of the line");
			key = make_key(h.get(), std::string(rest.substr(0, rest.size() - 1)), p, path);
			continue;
		}
		if (!key) p.fail("a value before the first [key]");
		Value v = parse_value(p);
		std::vector<Value> &list = values[key];
		bool replaced = false;
		// The later entry overwrites the earlier one where it stands, the spelling of its name
		// included, so the order of the list doesn't change.
		for (Value &old : list)
			if (platform::iequals(old.name, v.name)) {
				old = v;
				replaced = true;
			}
		if (!replaced) list.push_back(std::move(v));
	}

	for (auto &[node, list] : values) {
		// The entries only point at names and data held in values, so that map must stay unchanged
		// until hivex has been given the set.
		std::vector<hive_set_value> set;
		for (Value &v : list) {
			hive_set_value one{v.name.data(), hive_t_REG_NONE, v.data.size(), v.data.data()};
			// Copied byte for byte, since a type given as hex(...) may be no enumerator of
			// hive_type.
			std::memcpy(&one.t, &v.type, sizeof one.t);
			set.push_back(one);
		}
		if (hivex_node_set_values(h.get(), node, set.size(), set.data(), 0) != 0)
			hivex_failed("cannot set values", path);
	}
	// With a null name hivex writes back to the file it opened.
	if (hivex_commit(h.get(), nullptr, 0) != 0) hivex_failed("cannot write", path);
}

} // namespace fixture
