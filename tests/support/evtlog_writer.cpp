/*
 * Turns record lists into the bytes of an event log file. Parsing makes two independent passes
 * over the same text, one taking the record lines and the other the directives, and both report
 * errors by line number. Writing first encodes each record on its own, so that the total size is
 * known, then settles the file size and lays the records in a ring that starts behind the header.
 * The end-of-file record follows the newest record, and the header is filled in last, from the
 * offsets noted on the way.
 */
#include "evtlog_writer.h"

#include "formats/common/calendar.h"
#include "internal.h"

#include <algorithm>
#include <stdexcept>

namespace fixture {

namespace {

// Twelve 4-byte words. This is also the first offset of the ring, so nothing but the header may be
// written below it.
constexpr uint32_t header_size = 48;
constexpr uint32_t eof_size = 40;
constexpr uint32_t signature = 0x654c664c; // "LfLe"

void append_u32(std::vector<uint8_t> &out, uint32_t x)
{
	out.resize(out.size() + 4);
	platform::put_u32(out, out.size() - 4, x);
}

// The two bytes beyond the units stay zero from resize and end the string: "Demo" takes 10 bytes.
void append_utf16(std::vector<uint8_t> &out, const std::string &s)
{
	std::u16string units = platform::utf8_to_utf16(s);
	size_t at = out.size();
	out.resize(at + 2 * units.size() + 2);
	for (size_t i = 0; i < units.size(); i++) platform::put_u16(out, at + 2 * i, units[i]);
}

void pad4(std::vector<uint8_t> &out)
{
	while (out.size() % 4) out.push_back(0);
}

// The fixed 56 bytes come first as zeros; lengths and offsets are patched in as the variable parts
// are appended. Offsets count from the start of out, so it must hold this record alone. With
// source Demo, computer HOST and strings A and B, the strings begin at 56 + 10 + 10 = 76, the data
// offset is 84 and the record is 88 bytes long.
void encode_into(std::vector<uint8_t> &out, const EventRecord &r)
{
	if (r.strings.size() > 0xFFFF) throw std::runtime_error("too many strings in a record");
	out.assign(56, 0);
	platform::put_u32(out, 4, signature);
	platform::put_u32(out, 8, r.number);
	platform::put_u32(out, 12, r.time_generated);
	platform::put_u32(out, 16, r.time_written);
	platform::put_u32(out, 20, r.event_id);
	platform::put_u16(out, 24, r.type);
	platform::put_u16(out, 26, static_cast<uint16_t>(r.strings.size()));
	platform::put_u16(out, 28, r.category);
	append_utf16(out, r.source);
	append_utf16(out, r.computer);
	pad4(out);
	platform::put_u32(out, 40, static_cast<uint32_t>(r.sid.size()));
	platform::put_u32(out, 44, static_cast<uint32_t>(out.size()));
	out.insert(out.end(), r.sid.begin(), r.sid.end());
	platform::put_u32(out, 36, static_cast<uint32_t>(out.size()));
	for (auto &s : r.strings) append_utf16(out, s);
	platform::put_u32(out, 48, static_cast<uint32_t>(r.data.size()));
	platform::put_u32(out, 52, static_cast<uint32_t>(out.size()));
	out.insert(out.end(), r.data.begin(), r.data.end());
	pad4(out);
	// The closing length counts its own four bytes, so it equals the one then stored at offset 0.
	append_u32(out, static_cast<uint32_t>(out.size() + 4));
	platform::put_u32(out, 0, static_cast<uint32_t>(out.size()));
}

// Bytes into the circular area [48, end) from pos, going on at 48.
void put_ring(std::vector<uint8_t> &file, uint32_t &pos, const std::vector<uint8_t> &bytes)
{
	// The caller keeps pos inside the file and the bytes no longer than the ring. In a 65536-byte
	// file, 88 bytes at 65500 split into 36 at the end and 52 from offset 48, leaving pos at 100.
	size_t first = std::min(bytes.size(), file.size() - pos);
	std::copy(bytes.begin(), bytes.begin() + first, file.begin() + pos);
	std::copy(bytes.begin() + first, bytes.end(), file.begin() + header_size);
	pos = first < bytes.size() ? static_cast<uint32_t>(header_size + bytes.size() - first)
	                           : static_cast<uint32_t>(pos + first);
	// A piece that ends exactly at the file's end also moves pos to 48, so pos is always a valid
	// place for the next one.
	if (pos == file.size()) pos = header_size;
}

[[noreturn]] void fail(size_t line, const std::string &what)
{
	throw std::runtime_error("record list line " + std::to_string(line) + ": " + what);
}

// Decimal, or hex after 0x. The limit is tested after each digit, so v stays far below what 64
// bits hold, however long the text.
uint32_t parse_number(const std::string &s, size_t line, uint64_t max = 0xFFFFFFFF)
{
	bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
	size_t i = hex ? 2 : 0;
	if (i == s.size()) fail(line, "a number is missing");
	uint64_t v = 0;
	for (; i < s.size(); i++) {
		char c = s[i];
		int d = c >= '0' && c <= '9'   ? c - '0'
		        : !hex                 ? -1
		        : c >= 'a' && c <= 'f' ? c - 'a' + 10
		        : c >= 'A' && c <= 'F' ? c - 'A' + 10
		                               : -1;
		if (d < 0) fail(line, "not a number: " + s);
		v = v * (hex ? 16 : 10) + d;
		if (v > max) fail(line, "number out of range: " + s);
	}
	return static_cast<uint32_t>(v);
}


uint32_t parse_time(const std::string &s, size_t line)
{
	// YYYY-MM-DD HH:MM:SS
	static const char shape[] = "dddd-dd-dd dd:dd:dd";
	if (s.size() != sizeof shape - 1) fail(line, "bad time: " + s);
	// Once the shape matches, stoi below sees digits only and cannot throw.
	for (size_t i = 0; i < s.size(); i++)
		if (shape[i] == 'd' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != shape[i])
			fail(line, "bad time: " + s);
	auto num = [&](size_t at, size_t len) { return std::stoi(s.substr(at, len)); };
	int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
	    sec = num(17, 2);
	// February gets 29 here, and the leap test rejects that day in other years. The month is
	// checked before it is used as an index.
	static const int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
	if (mo < 1 || mo > 12 || d < 1 || d > month_days[mo - 1] || (mo == 2 && d == 29 && !leap) ||
	    h > 23 || mi > 59 || sec > 59)
		fail(line, "bad time: " + s);
	int64_t t = platform::days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec;
	if (t < 0 || t > 0xFFFFFFFF) fail(line, "time out of range: " + s);
	return static_cast<uint32_t>(t);
}

int hex_digit(char c)
{
	if (c >= '0' && c <= '9') return c - '0';
	if (c >= 'a' && c <= 'f') return c - 'a' + 10;
	if (c >= 'A' && c <= 'F') return c - 'A' + 10;
	return -1;
}

// The '|'-separated fields of a line, escapes undone.
std::vector<std::string> split_fields(const std::string &s, size_t line)
{
	// Starting with one field means that an empty string yields one empty field, and a trailing
	// '|' adds one more.
	std::vector<std::string> fields(1);
	for (size_t i = 0; i < s.size(); i++) {
		char c = s[i];
		if (c == '|') {
			fields.emplace_back();
			continue;
		}
		if (c != '\\') {
			fields.back() += c;
			continue;
		}
		if (++i == s.size()) fail(line, "a backslash ends the line");
		switch (s[i]) {
		case '|': fields.back() += '|'; break;
		case '\\': fields.back() += '\\'; break;
		case 'n': fields.back() += '\n'; break;
		case 't': fields.back() += '\t'; break;
		case 'r': fields.back() += '\r'; break;
		// Both digits must lie within the string. \x41 gives 4 * 16 + 1 = 65, the letter A; the
		// value goes in as a raw byte.
		case 'x': {
			int hi = i + 1 < s.size() ? hex_digit(s[i + 1]) : -1;
			int lo = i + 2 < s.size() ? hex_digit(s[i + 2]) : -1;
			if (hi < 0 || lo < 0) fail(line, "\\x needs two hex digits");
			fields.back() += static_cast<char>(hi * 16 + lo);
			i += 2;
			break;
		}
		default: fail(line, std::string("unknown escape \\") + s[i]);
		}
	}
	return fields;
}

enum class LineKind { skip, directive, record };

// The lines of a record list with their numbers, trailing CR dropped.
template <typename Fn> void for_each_line(const std::string &text, Fn fn)
{
	size_t line = 0;
	// Skipped lines are counted too, so messages give the line as an editor shows it. A final
	// newline does not produce an extra empty line.
	for (size_t at = 0; at < text.size();) {
		size_t nl = text.find('\n', at);
		std::string s = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
		at = nl == std::string::npos ? text.size() : nl + 1;
		line++;
		if (!s.empty() && s.back() == '\r') s.pop_back();
		size_t first = s.find_first_not_of(" \t");
		LineKind kind = first == std::string::npos || s[first] == '#' ? LineKind::skip
		                : s[first] == '@'                             ? LineKind::directive
		                                                              : LineKind::record;
		// A directive loses its '@' and any blanks before it; a record line keeps its leading
		// blanks, which parse_number then refuses.
		if (kind == LineKind::directive) s.erase(0, first + 1);
		fn(kind, s, line);
	}
}

} // namespace

std::vector<uint8_t> encode_record(const EventRecord &rec)
{
	std::vector<uint8_t> out;
	encode_into(out, rec);
	return out;
}

std::vector<uint8_t> write_event_log(const std::vector<EventRecord> &recs, const LogLayout &layout,
                                     LogPlacement *placement)
{
	std::vector<std::vector<uint8_t>> encoded(recs.size());
	uint64_t total = layout.eof_record ? eof_size : 0;
	for (size_t i = 0; i < recs.size(); i++) {
		encode_into(encoded[i], recs[i]);
		total += encoded[i].size();
	}
	uint64_t max_size = layout.max_size;
	// Rounds up to whole 64 KiB steps: a need of 65537 gives 131072. The start offset plus one is
	// part of the need, so that the start lies inside the file.
	if (!max_size) {
		uint64_t need = std::max<uint64_t>(header_size + total, layout.start_offset + 1ull);
		max_size = (need + 0xFFFF) / 0x10000 * 0x10000;
	}
	if (max_size > 0xFFFFFFFF || max_size <= header_size || layout.start_offset < header_size ||
	    layout.start_offset >= max_size)
		throw std::runtime_error("event log layout out of range");
	// Checked before anything is placed: put_ring does not notice when it runs over the oldest
	// record.
	if (total > max_size - header_size) throw std::runtime_error("records do not fit in the log");

	std::vector<uint8_t> file(max_size, 0);
	LogPlacement where;
	uint32_t pos = layout.start_offset;
	for (auto &bytes : encoded) {
		where.record_offsets.push_back(pos);
		put_ring(file, pos, bytes);
	}
	where.eof_offset = pos;
	// The number the next record would get; an empty log has 1 here and 0 as its oldest.
	uint32_t current = recs.empty() ? 1 : recs.back().number + 1;
	uint32_t oldest = recs.empty() ? 0 : recs.front().number;
	if (layout.eof_record) {
		std::vector<uint8_t> eof;
		for (uint32_t w : {eof_size, 0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u,
		                   layout.start_offset, where.eof_offset, current, oldest, eof_size})
			append_u32(eof, w);
		put_ring(file, pos, eof);
	}

	// A lagging header was last written before the newest records were.
	size_t lag = std::min<size_t>(layout.header_lag, recs.size());
	// With records 1 to 3 and a lag of 1, the header's end is where record 3 begins and its next
	// number is 3 instead of 4. The end-of-file record keeps the true values.
	uint32_t header_end = lag ? where.record_offsets[recs.size() - lag] : where.eof_offset;
	uint32_t header_current = lag ? recs[recs.size() - lag].number : current;
	// The total includes the end-of-file record. Filling the file exactly to its end does not
	// count as wrapped.
	bool wrapped = layout.start_offset + total > max_size;
	uint32_t flags = (layout.dirty ? 1 : 0) | (wrapped ? 2 : 0);
	std::vector<uint8_t> header;
	for (uint32_t w : {header_size, signature, 1u, 1u, layout.start_offset, header_end,
	                   header_current, oldest, static_cast<uint32_t>(max_size), flags, 0u,
	                   header_size})
		append_u32(header, w);
	std::copy(header.begin(), header.end(), file.begin());
	// Moved out last, since the header above still reads the offsets.
	if (placement) *placement = std::move(where);
	return file;
}

std::vector<EventRecord> parse_record_list(const std::string &text)
{
	std::vector<EventRecord> recs;
	for_each_line(text, [&](LineKind kind, const std::string &s, size_t line) {
		if (kind != LineKind::record) return;
		auto f = split_fields(s, line);
		if (f.size() < 5) fail(line, "a record needs number|time|type|event id|source");
		EventRecord r;
		r.number = parse_number(f[0], line);
		// The list has one time, used for both fields. Category, computer, SID and data keep the
		// defaults of EventRecord.
		r.time_generated = r.time_written = parse_time(f[1], line);
		r.type = static_cast<uint16_t>(parse_number(f[2], line, 0xFFFF));
		r.event_id = parse_number(f[3], line);
		r.source = f[4];
		// Exactly five fields leave this range empty, so the record has no strings.
		r.strings.assign(f.begin() + 5, f.end());
		recs.push_back(std::move(r));
	});
	return recs;
}

LogLayout parse_layout(const std::string &text)
{
	LogLayout layout;
	for_each_line(text, [&](LineKind kind, const std::string &s, size_t line) {
		if (kind != LineKind::directive) return;
		size_t sp = s.find_first_of(" \t");
		std::string name = s.substr(0, sp);
		std::string arg;
		if (sp != std::string::npos) {
			size_t a = s.find_first_not_of(" \t", sp);
			size_t b = s.find_last_not_of(" \t");
			if (a != std::string::npos) arg = s.substr(a, b - a + 1);
		}
		bool wants_arg = name == "maxsize" || name == "start" || name == "lag";
		bool flag = name == "dirty" || name == "noeof";
		if (!wants_arg && !flag) fail(line, "unknown directive @" + name);
		// True in both bad cases: an argument needed but absent, or given to a flag.
		if (wants_arg == arg.empty()) fail(line, "@" + name + (wants_arg ? " needs" : " takes no") + " argument");
		// A repeated directive overrides the earlier one. Whether the values fit together is
		// checked only in write_event_log.
		if (name == "maxsize") layout.max_size = parse_number(arg, line);
		if (name == "start") layout.start_offset = parse_number(arg, line);
		if (name == "lag") layout.header_lag = parse_number(arg, line);
		if (name == "dirty") layout.dirty = true;
		if (name == "noeof") layout.eof_record = false;
	});
	return layout;
}

} // namespace fixture
