/*
 * Turns a text list of records into the bytes of an .evtx log. parse_evtx_list reads the records,
 * parse_evtx_layout takes the @ lines of the same text, and write_evtx packs the records into
 * chunks behind a file header. A record's binary XML comes from its own writer if it has one, else
 * from an Emitter, which shares the chunk's tables so that a name or a template definition is
 * written once and referred to by offset after. Sizes are written as zeros and patched when the
 * bytes they count are known. Bad input throws std::runtime_error, to which the parsers add the
 * line number.
 */
#include "evtx_writer.h"

#include "formats/common/bytes.h"
#include "formats/common/calendar.h"
#include "formats/common/text.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>

namespace fixture {

namespace {

// Offsets in binary XML count from the start of the chunk, so a name or definition cannot be
// shared between two chunks.
constexpr size_t chunk_size = 65536;
// The first 128 bytes hold the header's fields; the rest, the string and template tables, stays
// zero, as records carry the offsets they need.
constexpr size_t chunk_header_size = 512;
const char event_ns[] = "http://schemas.microsoft.com/win/2004/08/events/event";

using Buf = std::vector<uint8_t>;

// Appends the low n bytes of x, lowest first, and drops the higher ones: put(b, 0x12345, 2)
// appends 45 23.
void put(Buf &b, uint64_t x, int n)
{
	for (int i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// Overwrites bytes that must be there already; the buffer does not grow.
void patch(Buf &b, size_t at, uint64_t x, int n)
{
	for (int i = 0; i < n; i++) b[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

// Writes neither a length nor a NUL; the callers add what their place in the format needs.
void put_units(Buf &b, const std::u16string &s)
{
	for (char16_t c : s) put(b, c, 2);
}

// The message carries no line number: the list parsers catch it and throw it again with one.
[[noreturn]] void fail(const std::string &what) { throw std::runtime_error(what); }

int hex_digit(char c)
{
	if (c >= '0' && c <= '9') return c - '0';
	if (c >= 'a' && c <= 'f') return c - 'a' + 10;
	if (c >= 'A' && c <= 'F') return c - 'A' + 10;
	return -1;
}

Buf parse_hex(const std::string &s)
{
	// Two digits make a byte, the first the high half, so an odd count is refused; an empty string
	// gives no bytes.
	if (s.size() % 2) fail("odd hex: " + s);
	Buf b;
	for (size_t i = 0; i < s.size(); i += 2) {
		int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
		if (hi < 0 || lo < 0) fail("bad hex: " + s);
		b.push_back(static_cast<uint8_t>(hi << 4 | lo));
	}
	return b;
}

uint64_t parse_u64(const std::string &s)
{
	// Base 0 lets a list write 0x10 for 16. A leading minus goes through the signed parser and
	// wraps, so -1 becomes 64 one bits, and put() then cuts it to the right two's complement form
	// for a value of 1, 2, 4 or 8 bytes.
	if (s.empty()) fail("a number is missing");
	char *end;
	// Overflow shows only in errno, since the largest number is also a valid result; a value left
	// there by an earlier call would be taken for a failure.
	errno = 0;
	uint64_t v = s[0] == '-' ? static_cast<uint64_t>(std::strtoll(s.c_str(), &end, 0))
	                         : std::strtoull(s.c_str(), &end, 0);
	if (*end || errno) fail("not a number: " + s);
	return v;
}


// frac7 counts units of 100 ns, 0 to 9999999, the unit of a FILETIME.
struct Civil {
	unsigned y, mo, d, h, mi, s, frac7;
};

// YYYY-MM-DD HH:MM:SS[.fffffff]
Civil parse_civil(const std::string &s)
{
	// A d stands for a digit, and the other characters must match as they are. The array's size
	// counts its NUL, hence the - 1 below.
	static const char shape[] = "dddd-dd-dd dd:dd:dd";
	if (s.size() < sizeof shape - 1) fail("bad time: " + s);
	for (size_t i = 0; i < sizeof shape - 1; i++)
		if (shape[i] == 'd' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != shape[i])
			fail("bad time: " + s);
	// The shape has proved these characters to be digits, so stoi finds a number each time.
	auto num = [&](size_t at, size_t len) { return static_cast<unsigned>(std::stoi(s.substr(at, len))); };
	Civil c{num(0, 4), num(5, 2), num(8, 2), num(11, 2), num(14, 2), num(17, 2), 0};
	if (s.size() > 19) {
		// Twenty characters up to and with the dot, then at most seven digits, make 27.
		if (s[19] != '.' || s.size() > 27) fail("bad time: " + s);
		std::string f = s.substr(20);
		for (char ch : f)
			if (ch < '0' || ch > '9') fail("bad time: " + s);
		// Zeros go on the right because the digits are a fraction: .5 becomes 5000000, half a
		// second.
		f.resize(7, '0');
		c.frac7 = static_cast<unsigned>(std::stoul(f));
	}
	if (c.mo < 1 || c.mo > 12 || c.d < 1 || c.d > 31 || c.h > 23 || c.mi > 59 || c.s > 59)
		fail("bad time: " + s);
	return c;
}

uint64_t parse_filetime(const std::string &s)
{
	Civil c = parse_civil(s);
	// Days from 1970 are negative for earlier dates, so the sum stays signed until the 1601 epoch
	// is added.
	int64_t secs = platform::days_from_civil(c.y, c.mo, c.d) * 86400 + c.h * 3600 + c.mi * 60 + c.s;
	return static_cast<uint64_t>(secs * static_cast<int64_t>(platform::filetime_per_second) + static_cast<int64_t>(platform::filetime_1970)) + c.frac7;
}

Buf parse_sid(const std::string &s)
{
	// S-1-5-18 splits into 1, 5 and 18 and gives 01 01 00 00 00 00 00 05 12 00 00 00: revision,
	// count of subauthorities, authority, one subauthority.
	if (s.size() < 4 || s.compare(0, 2, "S-") != 0) fail("bad SID: " + s);
	std::vector<uint64_t> parts;
	size_t i = 2;
	while (true) {
		size_t j = s.find('-', i);
		parts.push_back(parse_u64(s.substr(i, j - i)));
		if (j == std::string::npos) break;
		i = j + 1;
	}
	// The revision and the authority are required, and at most 15 subauthorities may follow them.
	if (parts.size() < 2 || parts.size() > 17) fail("bad SID: " + s);
	Buf b;
	b.push_back(static_cast<uint8_t>(parts[0]));
	b.push_back(static_cast<uint8_t>(parts.size() - 2));
	// The authority is six bytes with the highest first, unlike the subauthorities after it, which
	// are little-endian.
	for (int k = 5; k >= 0; k--) b.push_back(static_cast<uint8_t>(parts[1] >> (8 * k)));
	for (size_t k = 2; k < parts.size(); k++) put(b, parts[k], 4);
	return b;
}

Buf parse_guid(const std::string &s)
{
	// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
	if (s.size() != 38 || s[0] != '{' || s[37] != '}') fail("bad GUID: " + s);
	std::string h = s.substr(1, 36);
	h.erase(std::remove(h.begin(), h.end(), '-'), h.end());
	Buf raw = parse_hex(h);
	Buf b;
	// The first three groups are stored as little-endian numbers and the last eight bytes as
	// written: {00112233-4455-6677-8899-AABBCCDDEEFF} starts 33 22 11 00 55 44 77 66 88 99.
	for (int i = 3; i >= 0; i--) b.push_back(raw[i]);
	b.push_back(raw[5]);
	b.push_back(raw[4]);
	b.push_back(raw[7]);
	b.push_back(raw[6]);
	b.insert(b.end(), raw.begin() + 8, raw.end());
	return b;
}

struct TypeInfo {
	const char *name;
	// The value type of binary XML, as it stands in value descriptors and substitutions; encode()
	// sets 0x80 on it for an array.
	uint8_t code;
	// Read only by encode_item's default case; types with a case of their own settle their length
	// there.
	int size; // fixed size, 0 for the others
};

const TypeInfo types[] = {
    {"null", 0x00, 0},     {"string", 0x01, 0},   {"ansi", 0x02, 0},      {"int8", 0x03, 1},
    {"uint8", 0x04, 1},    {"int16", 0x05, 2},    {"uint16", 0x06, 2},    {"int32", 0x07, 4},
    {"uint32", 0x08, 4},   {"int64", 0x09, 8},    {"uint64", 0x0a, 8},    {"real32", 0x0b, 4},
    {"real64", 0x0c, 8},   {"bool", 0x0d, 4},     {"binary", 0x0e, 0},    {"guid", 0x0f, 16},
    {"size", 0x10, 8},     {"filetime", 0x11, 8}, {"systemtime", 0x12, 16}, {"sid", 0x13, 0},
    {"hex32", 0x14, 4},    {"hex64", 0x15, 8},
};

const TypeInfo &type_info(const std::string &name)
{
	// The result refers into the static table, so callers may keep it.
	for (auto &t : types)
		if (name == t.name) return t;
	fail("unknown type: " + name);
}

void encode_item(Buf &b, const TypeInfo &t, const std::string &v, bool array)
{
	// Appends one item. Types without a case here are plain integers, which the default writes at
	// the table's size.
	switch (t.code) {
	// A null writes no bytes, whatever its item's text says.
	case 0x00: break;
	case 0x01:
		put_units(b, platform::utf8_to_utf16(v));
		// An array has no lengths for its items, so a NUL ends each string; a lone string needs
		// none, its length being in the value's descriptor.
		if (array) put(b, 0, 2);
		break;
	case 0x02:
		b.insert(b.end(), v.begin(), v.end());
		if (array) b.push_back(0);
		break;
	case 0x0b: {
		float f = std::strtof(v.c_str(), nullptr);
		uint32_t bits;
		// Copies the bits of the float as they are, so that NaN and the infinities go through, and
		// put() fixes the byte order.
		std::memcpy(&bits, &f, 4);
		put(b, bits, 4);
		break;
	}
	case 0x0c: {
		double f = std::strtod(v.c_str(), nullptr);
		uint64_t bits;
		std::memcpy(&bits, &f, 8);
		put(b, bits, 8);
		break;
	}
	// Takes any number besides true and false, so a list can hold a bool that is neither 0 nor 1.
	case 0x0d: put(b, v == "true" ? 1 : v == "false" ? 0 : parse_u64(v), 4); break;
	case 0x0e: {
		Buf x = parse_hex(v);
		b.insert(b.end(), x.begin(), x.end());
		break;
	}
	case 0x0f: {
		Buf x = parse_guid(v);
		b.insert(b.end(), x.begin(), x.end());
		break;
	}
	case 0x11: put(b, parse_filetime(v), 8); break;
	case 0x12: {
		Civil c = parse_civil(v);
		int64_t days = platform::days_from_civil(c.y, c.mo, c.d);
		// Sunday is 0. Day 0 gives 11 % 7 = 4, Thursday; 2018-04-01 is day 17622, 17622 % 7 = 3,
		// and 14 % 7 = 0, Sunday. Adding 11 rather than 4 keeps the sum positive for days before
		// 1970.
		unsigned weekday = static_cast<unsigned>(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
		// The order of a SYSTEMTIME, with the weekday between month and day; its last field is
		// milliseconds, so a frac7 of 1234567 becomes 123.
		for (unsigned x : {c.y, c.mo, weekday, c.d, c.h, c.mi, c.s, c.frac7 / 10000}) put(b, x, 2);
		break;
	}
	case 0x13: {
		Buf x = parse_sid(v);
		b.insert(b.end(), x.begin(), x.end());
		break;
	}
	// Higher bytes are cut off: 300 as a uint8 is written as 2C.
	default: put(b, parse_u64(v), t.size); break;
	}
}

struct Encoded {
	uint8_t type = 0;
	Buf bytes;
};

Encoded encode(const EvtxValue &v)
{
	// string[] looks up string, code 0x01, and comes out as type 0x81.
	bool array = v.type.size() > 2 && v.type.compare(v.type.size() - 2, 2, "[]") == 0;
	const TypeInfo &t = type_info(array ? v.type.substr(0, v.type.size() - 2) : v.type);
	Encoded e;
	e.type = static_cast<uint8_t>(t.code | (array ? 0x80 : 0));
	// Even a null takes one item, which is then ignored. An array may have no items and encodes to
	// no bytes.
	if (!array && v.items.size() != 1) fail("a value of type " + v.type + " needs one item");
	for (auto &item : v.items) encode_item(e.bytes, t, item, array);
	return e;
}

// The 16-bit hash of a name, as the chunk's name table keys it.
uint16_t name_hash(const std::u16string &s)
{
	// Overflow does no harm, as only the low 16 bits are kept: "ab" gives 97 * 65599 + 98 =
	// 6363201, whose low half is 6209.
	uint32_t h = 0;
	for (char16_t c : s) h = h * 65599 + c;
	return static_cast<uint16_t>(h);
}

// A chunk being filled. Its header stays zero until finish_chunk, which takes the fields below as
// they are then.
struct Chunk {
	Buf bytes = Buf(chunk_size, 0);
	// The free space offset: where the next ordinary record goes, and where the data CRC stops.
	size_t used = chunk_header_size;
	// Each name's offset in this chunk, where its one inline copy stands.
	std::map<std::u16string, uint32_t> names;
	// Each definition's offset in this chunk, by a key the writer makes up; the key itself is not
	// written.
	std::map<std::string, uint32_t> templates;
	uint64_t first = 0, last = 0;
	uint32_t last_offset = 0;
	// Set by the first ordinary record. Records in the slack leave it, first, last and last_offset
	// alone.
	bool any = false;
	size_t slack = 0; // where the next record past the free space offset goes; 0: none yet
};

// A value of a template instance: bytes, or binary XML written in place.
struct Arg {
	uint8_t type = 0;
	Buf bytes;
	// When set, it runs instead of bytes being copied, at the point where the value belongs, so
	// that offsets inside the value are right.
	std::function<void()> nested;
};

// Binary XML into a record's bytes, whose first byte stands at chunk
// offset base.
class Emitter {
public:
	// out may hold bytes already: base is where the record begins in the chunk, not where its XML
	// does. Both references must outlive the emitter.
	Emitter(Buf &out, size_t base, Chunk &c) : out_(out), base_(base), c_(c) {}

	// The first record of a chunk starts at 512 and has a 24-byte header, so its XML begins at
	// 536.
	uint32_t here() const { return static_cast<uint32_t>(base_ + out_.size()); }

	// Writes the offset of a name, and right behind it the name itself if the chunk has none yet.
	// A later use in the same chunk costs four bytes.
	void name(const std::string &n)
	{
		std::u16string u = platform::utf8_to_utf16(n);
		auto it = c_.names.find(u);
		if (it != c_.names.end()) {
			put(out_, it->second, 4);
			return;
		}
		// The name starts just after the four bytes of this offset.
		uint32_t at = here() + 4;
		c_.names[u] = at;
		put(out_, at, 4);
		// The link to the next name in the same hash bucket; there is none, as the chunk's string
		// table is empty.
		put(out_, 0, 4);
		put(out_, name_hash(u), 2);
		// Counts UTF-16 units and leaves out the NUL that follows the name.
		put(out_, u.size(), 2);
		put_units(out_, u);
		put(out_, 0, 2);
	}
	// An element; attrs writes its attributes (returning whether it
	// wrote any is not needed: an empty list is allowed), body its
	// content, or nothing for an empty element.
	void element(const std::string &n, const std::function<void()> &attrs,
	             const std::function<void()> &body)
	{
		size_t start = out_.size();
		// The 0x40 bit says that an attribute list follows the name.
		out_.push_back(attrs ? 0x41 : 0x01);
		// A dependency id only inside a template definition; plain
		// elements elsewhere have none.
		if (in_definition_) put(out_, 0xFFFF, 2);
		// The size counts what comes after its own four bytes, through the end tag, so it is
		// patched last.
		size_t size_at = out_.size();
		put(out_, 0, 4);
		name(n);
		if (attrs) {
			size_t list_at = out_.size();
			put(out_, 0, 4);
			// An attribute's token has to say whether another follows, which is unknown when it is
			// written. Their positions are kept here and marked afterwards: two attributes end up
			// as 0x46 and 0x06.
			attr_tokens_.push_back({});
			attrs();
			// Every attribute but the last says that more follow.
			auto &toks = attr_tokens_.back();
			for (size_t i = 0; i + 1 < toks.size(); i++) out_[toks[i]] |= 0x40;
			attr_tokens_.pop_back();
			patch(out_, list_at, out_.size() - list_at - 4, 4);
		}
		if (body) {
			out_.push_back(0x02);
			body();
			out_.push_back(0x04);
		} else {
			// One token closes the start tag and the element together, so there is no 0x04 for it.
			out_.push_back(0x03);
		}
		patch(out_, size_at, out_.size() - size_at - 4, 4);
		(void)start;
	}
	void attribute(const std::string &n, const std::function<void()> &value)
	{
		// Works only inside the attrs callback of element(), which has put the list there that
		// this adds to.
		attr_tokens_.back().push_back(out_.size());
		out_.push_back(0x06);
		name(n);
		value();
	}
	void text(const std::string &s)
	{
		std::u16string u = platform::utf8_to_utf16(s);
		out_.push_back(0x05);
		// The type of the text, a string; the 16-bit length after it counts UTF-16 units.
		out_.push_back(0x01);
		put(out_, u.size(), 2);
		put_units(out_, u);
	}
	void subst(uint16_t index, uint8_t type, bool optional)
	{
		// Optional (0x0e) lets a reader leave the element or attribute out when the value is null;
		// 0x0d keeps it.
		out_.push_back(optional ? 0x0e : 0x0d);
		put(out_, index, 2);
		out_.push_back(type);
	}
	// Template text: plain text, &name; entity references, &#N;
	// character references and CDATA sections.
	void xml(const std::string &s)
	{
		size_t i = 0;
		std::string run;
		// Plain characters gather in run and leave as one text token. Each special token flushes
		// it first, which keeps the order: a&lt;b gives text a, a reference to lt, text b.
		auto flush = [&] {
			if (!run.empty()) text(run);
			run.clear();
		};
		while (i < s.size()) {
			if (s.compare(i, 9, "<![CDATA[") == 0) {
				size_t e = s.find("]]>", i);
				if (e == std::string::npos) fail("unterminated CDATA: " + s);
				flush();
				std::u16string u = platform::utf8_to_utf16(s.substr(i + 9, e - i - 9));
				out_.push_back(0x07);
				put(out_, u.size(), 2);
				put_units(out_, u);
				i = e + 3;
			} else if (s.compare(i, 2, "<?") == 0) {
				size_t e = s.find("?>", i);
				if (e == std::string::npos) fail("unterminated processing instruction: " + s);
				flush();
				std::string pi = s.substr(i + 2, e - i - 2);
				// The target ends at the first space. Without one, the data token is still
				// written, with a length of 0.
				size_t sp = pi.find(' ');
				out_.push_back(0x0a);
				name(pi.substr(0, sp));
				std::u16string u = platform::utf8_to_utf16(sp == std::string::npos ? "" : pi.substr(sp + 1));
				out_.push_back(0x0b);
				put(out_, u.size(), 2);
				put_units(out_, u);
				i = e + 2;
			} else if (s[i] == '&') {
				size_t e = s.find(';', i);
				if (e == std::string::npos) fail("unterminated reference: " + s);
				flush();
				std::string ref = s.substr(i + 1, e - i - 1);
				if (!ref.empty() && ref[0] == '#') {
					out_.push_back(0x08);
					// &#65; stores 65 itself in two bytes, with no name.
					put(out_, parse_u64(ref.substr(1)), 2);
				} else {
					out_.push_back(0x09);
					// Entity names share the chunk's name table with elements and attributes.
					name(ref);
				}
				i = e + 1;
			} else {
				run += s[i++];
			}
		}
		flush();
	}
	void end_of_fragment() { out_.push_back(0x00); }
	void fragment_header()
	{
		for (uint8_t b : {0x0f, 0x01, 0x01, 0x00}) out_.push_back(b);
	}
	// A template instance of the definition keyed `key` (written by def
	// when it is new to the chunk), with its values.
	void instance(const std::string &key, const std::function<void()> &def, std::vector<Arg> &args)
	{
		// A 64-bit hash of the key serves as the template's identity. Equal keys give the same one
		// in each chunk, and its low four bytes, put in the instance, are also the first four of
		// the definition's GUID.
		uint64_t h = 1469598103934665603ULL;
		for (char ch : key) h = (h ^ static_cast<uint8_t>(ch)) * 1099511628211ULL;
		out_.push_back(0x0c);
		out_.push_back(0x01);
		put(out_, static_cast<uint32_t>(h), 4);
		// For a key the chunk already holds def does not run: the instance refers to the
		// definition that the first user of the key wrote.
		auto it = c_.templates.find(key);
		if (it != c_.templates.end()) {
			put(out_, it->second, 4);
		} else {
			uint32_t at = here() + 4;
			c_.templates[key] = at;
			put(out_, at, 4);
			put(out_, 0, 4);
			put(out_, h, 8);
			put(out_, h * 31, 8);
			// Counts from the fragment header to the 0x00 that ends the definition.
			size_t size_at = out_.size();
			put(out_, 0, 4);
			fragment_header();
			// A count rather than a flag, so that when an inner definition ends the outer one
			// still counts as being written and its elements keep their dependency ids.
			in_definition_++;
			def();
			in_definition_--;
			out_.push_back(0x00);
			patch(out_, size_at, out_.size() - size_at - 4, 4);
		}
		values(args);
	}
	void values(std::vector<Arg> &args)
	{
		// The table is a count, one descriptor of four bytes for each value, then the values back
		// to back. A descriptor is a 16-bit size, the type and a zero: the string ab has 04 00 01
		// 00.
		put(out_, args.size(), 4);
		size_t desc = out_.size();
		// All descriptors come before the first value, and a nested value's size is known only
		// once it is written, so their room is taken now.
		for (size_t i = 0; i < args.size(); i++) put(out_, 0, 4);
		for (size_t i = 0; i < args.size(); i++) {
			size_t start = out_.size();
			if (args[i].nested)
				args[i].nested();
			else
				out_.insert(out_.end(), args[i].bytes.begin(), args[i].bytes.end());
			size_t size = out_.size() - start;
			// The descriptor's size field has 16 bits, and a longer value would make a reader lose
			// its place in those after it.
			if (size > 0xFFFF) fail("a value larger than 65535 bytes");
			patch(out_, desc + 4 * i, size, 2);
			out_[desc + 4 * i + 2] = args[i].type;
		}
	}

private:
	Buf &out_;
	size_t base_;
	// Shared by the records of the chunk, each of which has an emitter of its own.
	Chunk &c_;
	// A stack: one list of token positions for each element whose attributes are being written.
	std::vector<std::vector<size_t>> attr_tokens_;
	int in_definition_ = 0; // template definitions being written, within each other
};

Arg arg(const Encoded &e) { return Arg{e.type, e.bytes, nullptr}; }
// Keeps the value's place, so the indexes after it do not move when a value is absent.
Arg arg_null() { return Arg{0, {}, nullptr}; }
Arg arg_u(uint8_t type, uint64_t x, int n)
{
	Arg a{type, {}, nullptr};
	put(a.bytes, x, n);
	return a;
}
Arg arg_string(const std::string &s)
{
	Arg a{0x01, {}, nullptr};
	put_units(a.bytes, platform::utf8_to_utf16(s));
	return a;
}

// Such an item is template text: it goes into the definition, has no value and takes no index. The
// functions that write substitutions and those that collect values both have to skip it.
bool is_xml(const EvtxItem &it) { return it.value.type == "xml"; }

// Names and types only, as values do not change a definition; the text of an xml item does, so it
// is part of the key.
std::string item_key(const std::vector<EvtxItem> &items)
{
	std::string k;
	for (auto &it : items) {
		k += it.name + "=" + it.value.type;
		if (is_xml(it)) k += ":" + it.value.items.at(0);
		k += ";";
	}
	return k;
}

// The EventData element's content, its values from index `first` on.
void event_data_body(Emitter &e, const EvtxRecord &r, uint16_t first)
{
	// Counts only items that have a value: a string, an xml item and a uint32 from first = 0 get
	// 0, none and 1. event_data_args has to push its values in this same order.
	uint16_t index = first;
	for (auto &it : r.data) {
		std::function<void()> attrs;
		if (!it.name.empty())
			attrs = [&] { e.attribute("Name", [&] { e.text(it.name); }); };
		if (is_xml(it)) {
			e.element("Data", attrs, [&] { e.xml(it.value.items.at(0)); });
			continue;
		}
		uint16_t i = index++;
		// Encoded here for its type alone, with the array bit; the bytes go in with
		// event_data_args.
		uint8_t type = encode(it.value).type;
		e.element("Data", attrs, [&, i, type] { e.subst(i, type, !r.normal_subst); });
	}
	if (r.has_binary) {
		// Comes after the Data items, as its value does in event_data_args.
		uint16_t i = index++;
		e.element("Binary", nullptr, [&e, &r, i] { e.subst(i, 0x0e, !r.normal_subst); });
	}
}

void event_data_args(const EvtxRecord &r, std::vector<Arg> &args)
{
	// Follows event_data_body item by item; a difference in order or in what is skipped would put
	// values under the wrong elements.
	for (auto &it : r.data)
		if (!is_xml(it)) args.push_back(arg(encode(it.value)));
	if (r.has_binary) args.push_back(Arg{0x0e, r.binary, nullptr});
}

// The payload as a binary XML value: a template instance of EventData
// or UserData, or plain elements.
void payload(Emitter &e, const EvtxRecord &r)
{
	if (r.form == "raw" || r.form == "bare") {
		// A bare value begins with its element, as CAPI2 writes them:
		// no fragment header, no end of fragment, no list of values.
		if (r.form == "raw") e.fragment_header();
		// No template here, so values go in as the text the list gave, each item of an array as a
		// text token of its own.
		e.element("EventData", nullptr, [&] {
			for (auto &it : r.data) {
				std::function<void()> attrs;
				if (!it.name.empty())
					attrs = [&] { e.attribute("Name", [&] { e.text(it.name); }); };
				e.element("Data", attrs, [&] {
					if (is_xml(it))
						e.xml(it.value.items.at(0));
					else
						for (auto &s : it.value.items) e.text(s);
				});
			}
		});
		if (r.form == "bare") return;
		// The end of the fragment, and its (empty) list of values.
		e.end_of_fragment();
		std::vector<Arg> none;
		e.values(none);
		return;
	}
	e.fragment_header();
	std::vector<Arg> args;
	if (r.form == "mixed") {
		// Plain elements around a template instance: the EventData
		// element plain, its Data elements a template's.
		event_data_args(r, args);
		// The key starts with data/ because this definition holds the Data elements without their
		// EventData, unlike that of eventdata/ below.
		e.element("EventData", nullptr, [&] {
			e.instance("data/" + item_key(r.data) + (r.has_binary ? "+binary" : ""),
			           [&] { event_data_body(e, r, 0); }, args);
		});
		e.end_of_fragment();
		return;
	}
	if (!r.user_event.empty()) {
		// Leaves come first so that leaf k has index k. The attributes' values follow, though
		// their tokens are written before the leaves.
		for (auto &it : r.user) args.push_back(arg(encode(it.value)));
		for (auto &it : r.user_attrs)
			if (!is_xml(it)) args.push_back(arg(encode(it.value)));
		e.instance("user/" + r.user_event + "/" + item_key(r.user) + "/" + item_key(r.user_attrs) +
		               (r.normal_subst ? "/normal" : ""), [&] {
			e.element("UserData", nullptr, [&] {
				e.element(
				    r.user_event,
				    [&] {
					    e.attribute("xmlns", [&] { e.text("http://manifests.example/events"); });
					    // With three leaves the attributes take 3, 4 and so on; xml ones take
					    // none.
					    uint16_t index = static_cast<uint16_t>(r.user.size());
					    for (auto &it : r.user_attrs) {
						    if (is_xml(it)) {
							    e.attribute(it.name, [&] { e.xml(it.value.items.at(0)); });
							    continue;
						    }
						    const uint16_t i = index++;
						    const uint8_t type = encode(it.value).type;
						    e.attribute(it.name, [&, i, type] { e.subst(i, type, !r.normal_subst); });
					    }
				    },
				    [&] {
					    // "Group/Leaf": consecutive leaves of one group
					    // share its element.
					    auto leaf = [&](size_t k, const std::string &name) {
						    uint8_t type = encode(r.user[k].value).type;
						    uint16_t index = static_cast<uint16_t>(k);
						    e.element(name, nullptr,
						              [&e, &r, index, type] { e.subst(index, type, !r.normal_subst); });
					    };
					    for (size_t j = 0; j < r.user.size();) {
						    size_t slash = r.user[j].name.find('/');
						    if (slash == std::string::npos) {
							    leaf(j, r.user[j].name);
							    j++;
							    continue;
						    }
						    // The slash stays in the prefix, so Apps/ does not match a leaf of
						    // Apps2. Apps/App, Apps/Ver and Other give one Apps element with two
						    // children, then Other.
						    std::string group = r.user[j].name.substr(0, slash + 1);
						    size_t k = j;
						    while (k < r.user.size() && r.user[k].name.compare(0, group.size(), group) == 0) k++;
						    e.element(group.substr(0, slash), nullptr, [&, j, k] {
							    for (size_t m = j; m < k; m++) leaf(m, r.user[m].name.substr(group.size()));
						    });
						    // Goes on after the group; a later leaf of the same group, with
						    // another between, opens a new element.
						    j = k;
					    }
				    });
			});
		}, args);
		return;
	}
	event_data_args(r, args);
	e.instance("eventdata/" + item_key(r.data) + (r.has_binary ? "+binary" : ""),
	           [&] { e.element("EventData", nullptr, [&] { event_data_body(e, r, 0); }); }, args);
}

bool has_payload(const EvtxRecord &r) { return !r.data.empty() || r.has_binary || !r.user_event.empty(); }

std::string filetime_text(uint64_t ft)
{
	uint64_t secs = ft / platform::filetime_per_second;
	int64_t y;
	unsigned m, d;
	// A FILETIME counts days from 1601 and civil_from_days from 1970, hence the shift:
	// 116444736000000000 gives 1970-01-01T00:00:00.0000000Z.
	platform::civil_from_days(static_cast<int64_t>(secs / 86400) - platform::days_1601_to_1970, y, m, d);
	uint64_t rem = secs % 86400;
	char buf[64];
	std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u.%07lluZ", static_cast<long long>(y), m, d,
	              static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem / 60 % 60),
	              static_cast<unsigned>(rem % 60),
	              static_cast<unsigned long long>(ft % platform::filetime_per_second));
	return buf;
}

// The record as plain elements, every value written as text.
void document_xml(Emitter &e, const EvtxRecord &r)
{
	auto attr = [&](const char *n, const std::string &v) { e.attribute(n, [&] { e.text(v); }); };
	auto field = [&](const char *n, const std::string &v) { e.element(n, nullptr, [&] { e.text(v); }); };
	e.fragment_header();
	e.element("Event", [&] { attr("xmlns", event_ns); }, [&] {
		e.element("System", nullptr, [&] {
			e.element("Provider", [&] {
				attr("Name", r.provider);
				if (!r.provider_again.empty()) attr("Name", r.provider_again);
				if (!r.guid.empty()) attr("Guid", r.guid);
				if (!r.source.empty()) attr("EventSourceName", r.source);
			}, nullptr);
			// Stays empty when there are no qualifiers, and element() then writes no attribute
			// list at all.
			std::function<void()> q;
			if (r.qualifiers >= 0) q = [&] { attr("Qualifiers", std::to_string(r.qualifiers)); };
			e.element("EventID", q, [&] { e.text(std::to_string(r.event_id)); });
			if (r.version >= 0) field("Version", std::to_string(r.version));
			field("Level", std::to_string(r.level));
			field("Task", std::to_string(r.task));
			if (r.opcode >= 0) field("Opcode", std::to_string(r.opcode));
			char kw[24];
			std::snprintf(kw, sizeof kw, "0x%016llx", static_cast<unsigned long long>(r.keywords));
			field("Keywords", kw);
			e.element("TimeCreated", [&] { attr("SystemTime", filetime_text(r.created ? r.created : r.written)); },
			          nullptr);
			field("EventRecordID", std::to_string(r.record_id ? r.record_id : r.number));
			if (!r.channel.empty()) field("Channel", r.channel);
			field("Computer", r.computer);
			if (!r.sid.empty())
				e.element("Security", [&] { attr("UserID", r.sid); }, nullptr);
		});
		e.element("EventData", nullptr, [&] {
			for (auto &it : r.data) {
				std::function<void()> attrs;
				if (!it.name.empty()) attrs = [&] { attr("Name", it.name); };
				e.element("Data", attrs, [&] {
					// Read as template text, so references and CDATA in a value become tokens of
					// their own.
					for (auto &v : it.value.items) e.xml(v);
				});
			}
			if (r.has_binary) {
				static const char digits[] = "0123456789ABCDEF";
				std::string h;
				for (uint8_t b : r.binary) {
					h += digits[b >> 4];
					h += digits[b & 15];
				}
				field("Binary", h);
			}
		});
	});
	e.end_of_fragment();
	std::vector<Arg> none;
	e.values(none);
}

// The record's binary XML: the event template and its values.
void record_xml(Emitter &e, const EvtxRecord &r)
{
	if (r.form == "document") {
		document_xml(e, r);
		return;
	}
	e.fragment_header();
	// Inline puts the EventData into the event's own definition; a record with UserData takes the
	// nested way instead.
	bool inline_data = r.form == "inline" && r.user_event.empty();
	// A Guid makes a template of its own, its value after the System
	// values, and so do a second Name, a version, an opcode and a
	// channel, each after the one before: a record without them is written
	// as it always was.
	const bool with_guid = !r.guid.empty(), again = !r.provider_again.empty();
	const bool with_version = r.version >= 0, with_opcode = r.opcode >= 0, with_channel = !r.channel.empty();
	// Values 0 to 10 are there in each record, and each optional one that is present moves those
	// after it by one. With a Guid, a version and a channel: Guid 11, version 12, channel 13,
	// payload 14. The index of an absent value equals the next one's and is not used.
	const uint16_t again_at = static_cast<uint16_t>(11 + with_guid);
	const uint16_t version_at = static_cast<uint16_t>(again_at + again);
	const uint16_t opcode_at = static_cast<uint16_t>(version_at + with_version);
	const uint16_t channel_at = static_cast<uint16_t>(opcode_at + with_opcode);
	const uint16_t payload_at = static_cast<uint16_t>(channel_at + with_channel);
	std::vector<Arg> args;
	// The order of these pushes is the numbering that the substitutions in the definition below
	// rely on.
	args.push_back(arg_string(r.provider));
	args.push_back(r.source.empty() ? arg_null() : arg_string(r.source));
	args.push_back(r.qualifiers < 0 ? arg_null() : arg_u(0x06, static_cast<uint64_t>(r.qualifiers), 2));
	args.push_back(arg_u(0x06, r.event_id, 2));
	args.push_back(arg_u(0x04, r.level, 1));
	args.push_back(arg_u(0x06, r.task, 2));
	args.push_back(arg_u(0x15, r.keywords, 8));
	args.push_back(arg_u(0x11, r.created ? r.created : r.written, 8));
	args.push_back(arg_u(0x0a, r.record_id ? r.record_id : r.number, 8));
	args.push_back(arg_string(r.computer));
	args.push_back(r.sid.empty() ? arg_null() : Arg{0x13, parse_sid(r.sid), nullptr});
	if (with_guid) args.push_back(Arg{0x0f, parse_guid(r.guid), nullptr});
	if (again) args.push_back(arg_string(r.provider_again));
	if (with_version) args.push_back(arg_u(0x04, uint64_t(r.version), 1));
	if (with_opcode) args.push_back(arg_u(0x04, uint64_t(r.opcode), 1));
	if (with_channel) args.push_back(arg_string(r.channel));
	if (inline_data) {
		// These values start at payload_at, which event_data_body is given as its first index.
		event_data_args(r, args);
	} else if (has_payload(r)) {
		Arg a{0x21, {}, nullptr};
		// Runs inside e.instance below, while e and r are still alive, and writes a whole fragment
		// with its own value table as this one value.
		a.nested = [&e, &r] { payload(e, r); };
		args.push_back(std::move(a));
	} else {
		// The payload's substitution is optional, so a null there leaves nothing.
		args.push_back(arg_null());
	}
	// Each optional part adds a word, since it changes the definition. Records of the same shape
	// share one definition in a chunk.
	std::string key = "event/" + std::string(with_guid ? "guid/" : "") + (again ? "again/" : "") +
	                  (with_version ? "version/" : "") + (with_opcode ? "opcode/" : "") +
	                  (with_channel ? "channel/" : "") + (r.normal_subst ? "normal/" : "") +
	                  std::string(inline_data ? "inline/" + item_key(r.data) +
	                                                           (r.has_binary ? "+binary" : "")
	                                                     : "value");
	// The callback runs only for a key new to the chunk; the values are written either way.
	e.instance(key, [&] {
		e.element(
		    "Event", [&] { e.attribute("xmlns", [&] { e.text(event_ns); }); },
		    [&] {
			    e.element("System", nullptr, [&] {
				    e.element("Provider", [&] {
					    e.attribute("Name", [&] { e.subst(0, 0x01, false); });
					    if (again) e.attribute("Name", [&] { e.subst(again_at, 0x01, false); });
					    if (with_guid) e.attribute("Guid", [&] { e.subst(11, 0x0f, false); });
					    e.attribute("EventSourceName", [&] { e.subst(1, 0x01, true); });
				    }, nullptr);
				    e.element("EventID", [&] { e.attribute("Qualifiers", [&] { e.subst(2, 0x06, true); }); },
				              [&] { e.subst(3, 0x06, false); });
				    if (with_version) e.element("Version", nullptr, [&] { e.subst(version_at, 0x04, false); });
				    e.element("Level", nullptr, [&] { e.subst(4, 0x04, false); });
				    e.element("Task", nullptr, [&] { e.subst(5, 0x06, false); });
				    if (with_opcode) e.element("Opcode", nullptr, [&] { e.subst(opcode_at, 0x04, false); });
				    e.element("Keywords", nullptr, [&] { e.subst(6, 0x15, false); });
				    e.element("TimeCreated", [&] { e.attribute("SystemTime", [&] { e.subst(7, 0x11, false); }); },
				              nullptr);
				    e.element("EventRecordID", nullptr, [&] { e.subst(8, 0x0a, false); });
				    if (with_channel) e.element("Channel", nullptr, [&] { e.subst(channel_at, 0x01, false); });
				    e.element("Computer", nullptr, [&] { e.subst(9, 0x01, false); });
				    e.element("Security", [&] { e.attribute("UserID", [&] { e.subst(10, 0x13, true); }); },
				              nullptr);
			    });
			    if (inline_data)
				    e.element("EventData", nullptr, [&] { event_data_body(e, r, payload_at); });
			    else
				    e.subst(payload_at, 0x21, true);
		    });
	}, args);
	e.end_of_fragment();
}

// Runs once the chunk's bytes are final, cut records included, so the data CRC matches a damaged
// record unless bad_crc is set.
void finish_chunk(Chunk &c, bool bad_crc)
{
	Buf &b = c.bytes;
	// The literal's NUL is the eighth byte of the signature.
	std::memcpy(b.data(), "ElfChnk", 8);
	// The header has the range twice, as record numbers and as record identifiers; both get the
	// same here.
	patch(b, 8, c.first, 8);
	patch(b, 16, c.last, 8);
	patch(b, 24, c.first, 8);
	patch(b, 32, c.last, 8);
	patch(b, 40, 128, 4);
	patch(b, 44, c.last_offset, 4);
	patch(b, 48, c.used, 4);
	// Stops at used, so records in the slack are not covered.
	uint32_t data_crc = libdeflate_crc32(0, b.data() + chunk_header_size, c.used - chunk_header_size);
	// Inverted, it cannot equal the true CRC. It lies in the part the header CRC covers, so it has
	// to be set first, and the header stays valid over a bad data CRC.
	patch(b, 52, bad_crc ? ~data_crc : data_crc, 4);
	// The header CRC leaves out bytes 120 to 127, which hold the flags and the CRC itself.
	Buf h(b.begin(), b.begin() + 120);
	h.insert(h.end(), b.begin() + 128, b.begin() + chunk_header_size);
	patch(b, 124, libdeflate_crc32(0, h.data(), h.size()), 4);
}

} // namespace

std::vector<uint8_t> write_evtx(const std::vector<EvtxRecord> &recs, const EvtxLayout &layout,
                                EvtxPlacement *placement)
{
	// The last chunk is the one being filled; earlier ones are not returned to for another record.
	std::vector<Chunk> chunks(1);
	std::vector<std::pair<size_t, size_t>> where; // per record: chunk, offset in it
	uint64_t next_id = 1;
	for (auto &r : recs) {
		// A break before anything is in the chunk does nothing, so no empty chunk comes of it.
		if (r.new_chunk && (chunks.back().any || chunks.back().slack)) chunks.emplace_back();
		// A record is built for the offset it will stand at, so one that does not fit is built
		// again for the next chunk, not moved.
		for (int attempt = 0;; attempt++) {
			Chunk &c = chunks.back();
			if (!r.slack && c.slack) fail("record " + std::to_string(r.number) + " follows @slack in its chunk");
			// A record past the free space offset goes after the others
			// there, and the chunk's header and CRC leave it out.
			if (r.slack && !c.slack) c.slack = c.used;
			// A reference, so that adding the record's size below moves whichever cursor was used.
			size_t &at = r.slack ? c.slack : c.used;
			Chunk saved_names; // the chunk's tables, restored when the record does not fit
			// Building a record adds names and definitions to these tables, and their offsets mean
			// nothing if its bytes are dropped.
			saved_names.names = c.names;
			saved_names.templates = c.templates;
			Buf rec;
			// The record header takes 24 bytes: signature, size, number and time written.
			put(rec, 0x00002a2a, 4);
			put(rec, 0, 4);
			put(rec, r.number, 8);
			put(rec, r.written, 8);
			Emitter e(rec, at, c);
			if (r.xml) {
				// The writer is told the chunk offset of its first byte, and is called again with
				// a new one if the record moves to another chunk.
				Buf x = r.xml(static_cast<uint32_t>(at + rec.size()));
				rec.insert(rec.end(), x.begin(), x.end());
			} else {
				record_xml(e, r);
			}
			while ((rec.size() + 4) % 8) rec.push_back(0);
			// The trailing copy of the size counts itself and brings the record to a multiple of
			// 8: 61 bytes are padded to 68, and the size is 72. The copy at offset 4 has to be the
			// same.
			put(rec, rec.size() + 4, 4);
			patch(rec, 4, rec.size(), 4);
			if (rec.size() <= chunk_size - at) {
				std::copy(rec.begin(), rec.end(), c.bytes.begin() + static_cast<std::ptrdiff_t>(at));
				where.push_back({chunks.size() - 1, at});
				if (!r.slack) {
					if (!c.any) c.first = r.number;
					c.last = r.number;
					// Taken before the cursor moves, so it is where this record starts.
					c.last_offset = static_cast<uint32_t>(c.used);
					c.any = true;
				}
				at += rec.size();
				break;
			}
			c.names = saved_names.names;
			c.templates = saved_names.templates;
			// A new chunk helps only if this one holds other records and no retry has been made; a
			// record in the slack must stay in its chunk.
			if (attempt || !c.any || r.slack) fail("record " + std::to_string(r.number) + " does not fit in a chunk");
			chunks.emplace_back();
		}
		// One past the highest number, whatever the order of the records, for the file header's
		// next record field.
		next_id = std::max(next_id, r.number + 1);
	}
	// A record cut: its trailing size no longer matches; an unfinished
	// one: its trailing size is not written yet.
	for (const auto *list : {&layout.cut, &layout.unfinished})
		for (uint64_t n : *list)
			for (size_t i = 0; i < recs.size(); i++)
				if (recs[i].number == n) {
					Chunk &c = chunks[where[i].first];
					uint32_t size;
					// The record's own size leads to its last four bytes. This has to come before
					// finish_chunk, which takes the CRC over them.
					std::memcpy(&size, &c.bytes[where[i].second + 4], 4);
					patch(c.bytes, where[i].second + size - 4, list == &layout.cut ? size + 8 : 0, 4);
				}
	Buf file(4096, 0);
	for (size_t i = 0; i < chunks.size(); i++) {
		Chunk &c = chunks[i];
		// With no records at all the one chunk is left out, and the file is its header alone.
		if (!c.any && !c.slack) continue;
		// Chunks are listed by position, the first being 0.
		bool bad = std::find(layout.bad_crc.begin(), layout.bad_crc.end(), static_cast<int>(i)) !=
		           layout.bad_crc.end();
		finish_chunk(c, bad);
		file.insert(file.end(), c.bytes.begin(), c.bytes.end());
	}
	size_t n = (file.size() - 4096) / chunk_size;
	// A negative header_chunks means the true count; any other number is written as given, so the
	// header can disagree with the file.
	size_t counted = layout.header_chunks >= 0 ? static_cast<size_t>(layout.header_chunks) : n;
	std::memcpy(file.data(), "ElfFile", 8);
	patch(file, 8, 0, 8);
	// The number of the last chunk, counted from 0; it is 0 for an empty log too.
	patch(file, 16, counted ? counted - 1 : 0, 8);
	patch(file, 24, next_id, 8);
	patch(file, 32, 128, 4);
	// Minor version 1, then major version 3.
	patch(file, 36, 1, 2);
	patch(file, 38, 3, 2);
	patch(file, 40, 4096, 2);
	patch(file, 42, counted, 2);
	// The flags lie past the 120 bytes of the CRC, so a dirty log keeps a valid header.
	patch(file, 120, layout.dirty ? 1 : 0, 4);
	uint32_t crc = libdeflate_crc32(0, file.data(), 120);
	patch(file, 124, layout.bad_header ? ~crc : crc, 4);
	if (placement) {
		placement->chunks = static_cast<uint32_t>(n);
		for (auto &w : where) {
			placement->chunk_of.push_back(static_cast<uint32_t>(w.first));
			// From the start of the file: the first record of the first chunk is at 4096 + 512 =
			// 4608.
			placement->offset_of.push_back(static_cast<uint32_t>(4096 + w.first * chunk_size + w.second));
		}
	}
	return file;
}

namespace {

[[noreturn]] void line_fail(size_t line, const std::string &what)
{
	throw std::runtime_error("record list line " + std::to_string(line) + ": " + what);
}

// Splits at unescaped `sep`, keeping escapes for a later split.
std::vector<std::string> split_raw(const std::string &s, char sep)
{
	// Starts with one piece, so an empty string gives one empty field.
	std::vector<std::string> out(1);
	for (size_t i = 0; i < s.size(); i++) {
		// The escape and the character after it are copied unread, so a\|b|c splits at | into a\|b
		// and c. A backslash at the very end is an ordinary character.
		if (s[i] == '\\' && i + 1 < s.size()) {
			out.back() += s[i];
			out.back() += s[++i];
		} else if (s[i] == sep) {
			out.emplace_back();
		} else {
			out.back() += s[i];
		}
	}
	return out;
}

std::string unescape(const std::string &s)
{
	// Runs after the last split of a piece; earlier, an escaped separator would look like a real
	// one.
	std::string out;
	for (size_t i = 0; i < s.size(); i++) {
		if (s[i] != '\\' || i + 1 == s.size()) {
			out += s[i];
			continue;
		}
		char c = s[++i];
		switch (c) {
		case 'n': out += '\n'; break;
		case 't': out += '\t'; break;
		case 'r': out += '\r'; break;
		case 'x': {
			int hi = i + 1 < s.size() ? hex_digit(s[i + 1]) : -1;
			int lo = i + 2 < s.size() ? hex_digit(s[i + 2]) : -1;
			if (hi < 0 || lo < 0) fail("bad \\x escape");
			// Gives one byte, which may be 0: a\x00b is three bytes long, and \xc3\xa9 one UTF-8
			// character.
			out += static_cast<char>(hi << 4 | lo);
			i += 2;
			break;
		}
		default: out += c; break;
		}
	}
	return out;
}

EvtxValue parse_value(const std::string &raw)
{
	// Only the first colon separates, so a time keeps its own.
	size_t colon = raw.find(':');
	if (colon == std::string::npos) fail("a value needs TYPE:VALUE: " + raw);
	EvtxValue v;
	v.type = raw.substr(0, colon);
	std::string rest = raw.substr(colon + 1);
	bool array = v.type.size() > 2 && v.type.compare(v.type.size() - 2, 2, "[]") == 0;
	if (array) {
		// Nothing after the colon is an array of no items, while a,,b has three, the middle one
		// empty.
		if (!rest.empty())
			for (auto &item : split_raw(rest, ',')) v.items.push_back(unescape(item));
	} else {
		v.items.push_back(unescape(rest));
	}
	if (v.type != "xml") encode(v); // checks it now, naming the line
	return v;
}

} // namespace

std::vector<EvtxRecord> parse_evtx_list(const std::string &text)
{
	std::vector<EvtxRecord> recs;
	size_t line_no = 0, pos = 0;
	// new_chunk holds for the next record only; slack holds until an @chunk line ends it.
	bool new_chunk = false, slack = false;
	while (pos <= text.size()) {
		size_t nl = text.find('\n', pos);
		std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
		// One past the end stops the loop. A text ending in a newline gives one more line, empty
		// and skipped.
		pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
		line_no++;
		if (!line.empty() && line.back() == '\r') line.pop_back();
		if (line.empty() || line[0] == '#') continue;
		if (line[0] == '@') {
			if (line == "@chunk") new_chunk = true, slack = false;
			if (line == "@slack") slack = true;
			// Other directives are passed over here; parse_evtx_layout reads and checks them.
			continue;
		}
		try {
			// Fields are split before they are unescaped, so \| can stand inside a value.
			auto fields = split_raw(line, '|');
			EvtxRecord r;
			r.number = parse_u64(unescape(fields[0]));
			r.new_chunk = new_chunk;
			r.slack = slack;
			new_chunk = false;
			for (size_t i = 1; i < fields.size(); i++) {
				size_t eq = fields[i].find('=');
				if (eq == std::string::npos) fail("a field needs KEY=VALUE: " + fields[i]);
				std::string key = unescape(fields[i].substr(0, eq));
				std::string raw = fields[i].substr(eq + 1);
				// For the plain fields. Typed values are given raw instead, because parse_value
				// still has to split arrays at commas that are not escaped.
				std::string val = unescape(raw);
				if (key == "written")
					r.written = parse_filetime(val);
				else if (key == "created")
					r.created = parse_filetime(val);
				else if (key == "provider")
					r.provider = val;
				else if (key == "source")
					r.source = val;
				else if (key == "provider-again")
					r.provider_again = val;
				else if (key == "subst") {
					if (val != "normal" && val != "optional") fail("unknown substitution: " + val);
					r.normal_subst = val == "normal";
				}
				else if (key == "guid")
					r.guid = val, parse_guid(val);
				else if (key == "computer")
					r.computer = val;
				else if (key == "channel")
					r.channel = val;
				else if (key == "sid")
					r.sid = val, parse_sid(val);
				else if (key == "id")
					r.event_id = static_cast<uint16_t>(parse_u64(val));
				else if (key == "qualifiers")
					r.qualifiers = static_cast<int32_t>(parse_u64(val) & 0xFFFF);
				else if (key == "level")
					r.level = static_cast<uint8_t>(parse_u64(val));
				else if (key == "task")
					r.task = static_cast<uint16_t>(parse_u64(val));
				else if (key == "version")
					r.version = static_cast<int>(parse_u64(val) & 0xFF);
				else if (key == "opcode")
					r.opcode = static_cast<int>(parse_u64(val) & 0xFF);
				else if (key == "keywords")
					r.keywords = parse_u64(val);
				else if (key == "record-id")
					r.record_id = parse_u64(val);
				else if (key == "form") {
					if (val != "nested" && val != "inline" && val != "raw" && val != "bare" && val != "mixed" &&
					    val != "document")
						fail("unknown form: " + val);
					r.form = val;
				} else if (key == "Binary") {
					// Kept apart from the bytes, since an empty Binary still gets its element.
					r.has_binary = true;
					r.binary = parse_hex(val);
				} else if (key == "Data" || key.compare(0, 5, "Data.") == 0) {
					// Data alone has no name and Data.R is named R. Repeated keys add items, and
					// their order is that of the elements written.
					r.data.push_back({key.size() > 5 ? key.substr(5) : "", parse_value(raw)});
				} else if (key.compare(0, 5, "Attr.") == 0) {
					r.user_attrs.push_back({key.substr(5), parse_value(raw)});
				} else if (key.compare(0, 5, "User.") == 0) {
					// The event's name ends at the next dot and the rest is the leaf:
					// User.Ev.Apps/App is leaf Apps/App of event Ev.
					size_t dot = key.find('.', 5);
					if (dot == std::string::npos) fail("User.EVENT.LEAF expected: " + key);
					std::string ev = key.substr(5, dot - 5);
					// A record has one UserData event, so all its User fields must name the same
					// one.
					if (!r.user_event.empty() && r.user_event != ev) fail("two UserData events");
					r.user_event = ev;
					r.user.push_back({key.substr(dot + 1), parse_value(raw)});
				} else {
					fail("unknown field: " + key);
				}
			}
			// Zero stands for a time not given.
			if (!r.written) fail("written= is missing");
			recs.push_back(std::move(r));
		} catch (const std::runtime_error &e) {
			line_fail(line_no, e.what());
		}
	}
	return recs;
}

EvtxLayout parse_evtx_layout(const std::string &text)
{
	// Reads only the @ lines; what the records say does not matter here.
	EvtxLayout l;
	size_t line_no = 0, pos = 0;
	while (pos < text.size()) {
		size_t nl = text.find('\n', pos);
		std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
		pos = nl == std::string::npos ? text.size() : nl + 1;
		line_no++;
		if (line.empty() || line[0] != '@') continue;
		size_t sp = line.find(' ');
		// Without a space arg is empty, and a directive that needs a number then fails in
		// parse_u64.
		std::string key = line.substr(0, sp), arg = sp == std::string::npos ? "" : line.substr(sp + 1);
		try {
			if (key == "@dirty")
				l.dirty = true;
			else if (key == "@bad-header")
				l.bad_header = true;
			else if (key == "@header-chunks")
				l.header_chunks = static_cast<int>(parse_u64(arg));
			else if (key == "@bad-crc")
				l.bad_crc.push_back(static_cast<int>(parse_u64(arg)));
			else if (key == "@cut")
				l.cut.push_back(parse_u64(arg));
			else if (key == "@unfinished")
				l.unfinished.push_back(parse_u64(arg));
			else if (key != "@chunk" && key != "@slack")
				fail("unknown directive: " + key);
		} catch (const std::runtime_error &e) {
			line_fail(line_no, e.what());
		}
	}
	return l;
}

} // namespace fixture
