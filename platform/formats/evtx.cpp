// The .evtx reader.  Indexing walks every chunk slot once; a record is
// rendered by running the plan of its template: a template definition is
// translated once (per place it is used from) into a short list of
// operations that say which substitution feeds which field, so a record
// costs only the reading of its values.
#include "formats/evtx.h"
#include "formats/calendar.h"
#include "formats/crc32.h"
#include "formats/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <new>
#include <type_traits>
#include <unordered_map>

namespace platform {
namespace evtx {

namespace {

constexpr size_t file_header_size = 4096;
constexpr size_t chunk_size = 65536;
constexpr size_t chunk_header_size = 512;
constexpr size_t record_header_size = 24;
constexpr uint32_t record_signature = 0x00002a2a;
constexpr int max_depth = 8;     // templates and binary XML values within each other
constexpr int max_elements = 64; // open elements in one fragment
constexpr uint64_t filetime_1970 = 116444736000000000ULL;

constexpr uint16_t event_error = 0x0001, event_warning = 0x0002, event_information = 0x0004,
                   event_audit_success = 0x0008, event_audit_failure = 0x0010;
constexpr uint64_t keyword_audit_success = 0x0020000000000000ULL;
constexpr uint64_t keyword_audit_failure = 0x0010000000000000ULL;

enum ValueType : uint8_t {
	v_null = 0x00,
	v_string = 0x01,
	v_ansi = 0x02,
	v_int8,
	v_uint8,
	v_int16,
	v_uint16,
	v_int32,
	v_uint32,
	v_int64,
	v_uint64,
	v_real32,
	v_real64,
	v_bool,
	v_binary,
	v_guid,
	v_size,
	v_filetime,
	v_systemtime,
	v_sid,
	v_hex32,
	v_hex64,
	v_binxml = 0x21,
	v_array = 0x80,
};

// Where in the event document an element stands, as far as the legacy
// view cares.
enum Where : uint8_t {
	w_root,
	w_event,
	w_system,
	w_provider,
	w_event_id,
	w_level,
	w_task,
	w_keywords,
	w_time_created,
	w_computer,
	w_security,
	w_event_data,
	w_data,
	w_binary,
	w_user_data,  // the UserData element
	w_user_event, // its child, which names the event
	w_user,       // an element below that: its leaves are the strings
	w_other,
	w_count
};

// The fields the legacy view is made of.
enum Target : uint8_t {
	t_none,
	t_provider,
	t_source,
	t_event_id,
	t_qualifiers,
	t_level,
	t_task,
	t_keywords,
	t_time,
	t_computer,
	t_user,
	t_data,
	t_binary,
	t_leaf,
};

enum OpKind : uint8_t {
	op_nop,
	op_begin,    // target; flags: a Data element with a Name
	op_end,      // target
	op_text,     // a: chunk offset of UTF-16 units, b: their count
	op_char,     // a: code point
	op_subst,    // a: value index; ctx: where a binary XML value stands
	op_instance, // a: plan, b: chunk offset of the value table
	op_field,    // begin, subst and end in one: target, flags, a, ctx as theirs
};

struct Op {
	uint8_t kind = op_nop, target = t_none, ctx = w_other, flags = 0;
	uint32_t a = 0, b = 0;
};

struct Plan {
	bool ok = false;
	std::vector<Op> ops;
	size_t cost = 0; // the ops it was translated into, before fuse()
};

struct Value {
	uint8_t type;
	uint32_t off, size; // in the chunk
};

// 16 bytes a record: the index of a log of small records stays a small
// part of its size.
struct Entry {
	uint64_t id;
	uint32_t at; // file offset of the record; its chunk and size follow from it
};

uint8_t get8(Bytes b, size_t off) { return b.has(off, 1) ? b.data()[off] : 0; }

bool get64(Bytes b, size_t off, uint64_t &out)
{
	uint32_t lo, hi;
	if (!b.u32(off, lo) || !b.u32(off + 4, hi)) return false;
	out = static_cast<uint64_t>(hi) << 32 | lo;
	return true;
}

uint64_t le16(const uint8_t *p) { return static_cast<uint64_t>(p[0] | p[1] << 8); }

uint64_t le32(const uint8_t *p)
{
	return static_cast<uint64_t>(p[0]) | static_cast<uint64_t>(p[1]) << 8 |
	       static_cast<uint64_t>(p[2]) << 16 | static_cast<uint64_t>(p[3]) << 24;
}

uint64_t le64(const uint8_t *p) { return le32(p) | le32(p + 4) << 32; }

// The n-byte (2, 4 or 8) unsigned number at p.
uint64_t le(const uint8_t *p, size_t n)
{
	return n == 8 ? le64(p) : n == 4 ? le32(p) : n == 2 ? le16(p) : n == 1 ? p[0] : 0;
}

// A growing array of plain values that, unlike a std::vector, leaves
// its new room unset: what goes in is written once, straight into room
// made for its longest form, and the room is kept from one record to
// the next.
template <class T>
class Room {
	static_assert(std::is_trivially_copyable_v<T>, "copied as bytes");

public:
	// Room for n more at the end; what is written there counts once
	// done() is given its end.
	T *room(size_t n)
	{
		if (cap_ - size_ < n) grow(n);
		return buf_.get() + size_;
	}
	void done(T *end) { size_ = static_cast<size_t>(end - buf_.get()); }
	// n more at the end, to be written at once.
	T *extend(size_t n)
	{
		T *at = room(n);
		size_ += n;
		return at;
	}
	void add(T x) { *extend(1) = x; }
	void add(const T *p, size_t n) { std::memcpy(extend(n), p, n * sizeof(T)); }
	void clear() { size_ = 0; }
	void cut(size_t n) { size_ = std::min(n, size_); }
	size_t size() const { return size_; }
	bool empty() const { return size_ == 0; }
	const T *data() const { return buf_.get(); }
	const T &operator[](size_t i) const { return buf_[i]; }
	std::string_view view() const { return std::string_view(buf_.get(), size_); }

private:
	void grow(size_t n)
	{
		size_t cap = std::max({2 * cap_, size_ + n, size_t(256)});
		std::unique_ptr<T[]> b(new T[cap]);
		if (size_) std::memcpy(b.get(), buf_.get(), size_ * sizeof(T));
		buf_ = std::move(b);
		cap_ = cap;
	}

	std::unique_ptr<T[]> buf_;
	size_t size_ = 0, cap_ = 0;
};

// Text being rendered.
using Out = Room<char>;

// The writers below write at w and return the end of what they wrote;
// the caller has made room for the longest form.
char *put_dec(char *w, uint64_t x) { return std::to_chars(w, w + 20, x).ptr; }

char *put_sdec(char *w, int64_t x) { return std::to_chars(w, w + 20, x).ptr; }

const char hex_digits[] = "0123456789ABCDEF";
const char lower_hex_digits[] = "0123456789abcdef";

// 0x and x's digits, lower case, without leading zeros.
char *put_hex(char *w, uint64_t x)
{
	*w++ = '0';
	*w++ = 'x';
	int digits = x ? (64 - __builtin_clzll(x) + 3) / 4 : 1;
	for (int i = digits - 1; i >= 0; i--) *w++ = lower_hex_digits[x >> (4 * i) & 0xF];
	return w;
}

char *put_fixed_hex(char *w, uint64_t x, int digits)
{
	for (int i = digits - 1; i >= 0; i--) *w++ = hex_digits[x >> (4 * i) & 0xF];
	return w;
}

char *put_binary(char *w, const uint8_t *p, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		*w++ = hex_digits[p[i] >> 4];
		*w++ = hex_digits[p[i] & 0xF];
	}
	return w;
}

char *put_guid(char *w, const uint8_t *p)
{
	*w++ = '{';
	w = put_fixed_hex(w, le32(p), 8);
	*w++ = '-';
	w = put_fixed_hex(w, le16(p + 4), 4);
	*w++ = '-';
	w = put_fixed_hex(w, le16(p + 6), 4);
	*w++ = '-';
	w = put_binary(w, p + 8, 2);
	*w++ = '-';
	w = put_binary(w, p + 10, 6);
	*w++ = '}';
	return w;
}

// x in at least width digits, zeros first.
char *put_digits(char *w, uint64_t x, int width)
{
	char buf[20];
	char *end = std::to_chars(buf, buf + sizeof buf, x).ptr;
	for (int pad = width - static_cast<int>(end - buf); pad > 0; pad--) *w++ = '0';
	std::memcpy(w, buf, static_cast<size_t>(end - buf));
	return w + (end - buf);
}

// At most 20 + 6 * 21 + 1 bytes; both callers' fields are far smaller.
char *put_time(char *w, int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
               uint64_t nanos)
{
	w = put_digits(w, static_cast<uint64_t>(y), 4);
	*w++ = '-';
	w = put_digits(w, mo, 2);
	*w++ = '-';
	w = put_digits(w, d, 2);
	*w++ = 'T';
	w = put_digits(w, h, 2);
	*w++ = ':';
	w = put_digits(w, mi, 2);
	*w++ = ':';
	w = put_digits(w, s, 2);
	*w++ = '.';
	w = put_digits(w, nanos, 9);
	*w++ = 'Z';
	return w;
}

char *put_filetime(char *w, uint64_t ft)
{
	uint64_t secs = ft / 10000000;
	int64_t days = static_cast<int64_t>(secs / 86400) - 134774; // 1601-01-01 to 1970-01-01
	uint64_t rem = secs % 86400;
	int64_t y;
	unsigned m, d;
	civil_from_days(days, y, m, d);
	return put_time(w, y, m, d, static_cast<unsigned>(rem / 3600),
	                static_cast<unsigned>(rem / 60 % 60), static_cast<unsigned>(rem % 60),
	                ft % 10000000 * 100);
}

// A SID's length from its header, or 0 when it does not fit in n bytes.
size_t sid_size(const uint8_t *p, size_t n)
{
	if (n < 8) return 0;
	size_t len = 8 + 4 * static_cast<size_t>(p[1]);
	return len <= n ? len : 0;
}

// The longest text of the SID at p: "S-", its revision, its authority
// and its parts.
size_t sid_text_max(const uint8_t *p) { return 2 + 3 + 1 + 14 + 11 * static_cast<size_t>(p[1]); }

char *put_sid(char *w, const uint8_t *p)
{
	*w++ = 'S';
	*w++ = '-';
	w = put_dec(w, p[0]);
	*w++ = '-';
	uint64_t auth = 0;
	for (int i = 2; i < 8; i++) auth = auth << 8 | p[i];
	if (auth >> 32) {
		*w++ = '0';
		*w++ = 'x';
		w = put_fixed_hex(w, auth, 12);
	} else {
		w = put_dec(w, auth);
	}
	for (size_t i = 0; i < p[1]; i++) {
		*w++ = '-';
		w = put_dec(w, le32(p + 8 + 4 * i));
	}
	return w;
}

// Room for the shortest form of any float or double.
constexpr size_t real_max = 64;

template <class F>
char *put_real(char *w, F x)
{
	auto r = std::to_chars(w, w + real_max, x);
	return r.ec == std::errc() ? r.ptr : w;
}

// The bytes an item of a fixed-size type takes, 0 for the others.
size_t item_size(uint8_t type, size_t total)
{
	switch (type) {
	case v_int8:
	case v_uint8: return 1;
	case v_int16:
	case v_uint16: return 2;
	case v_int32:
	case v_uint32:
	case v_real32:
	case v_bool:
	case v_hex32: return 4;
	case v_int64:
	case v_uint64:
	case v_real64:
	case v_filetime:
	case v_hex64: return 8;
	case v_size: return total % 8 == 0 ? 8 : 4;
	case v_guid:
	case v_systemtime: return 16;
	default: return 0;
	}
}

// Room enough for any fixed-size value's text (a GUID's 38, a time's 30,
// a real's shortest form).
constexpr size_t fixed_max = real_max;

// One value of a fixed-size type, of which the n >= item_size bytes at
// p hold one.
char *put_fixed(char *w, uint8_t type, const uint8_t *p, size_t n)
{
	switch (type) {
	case v_int8: return put_sdec(w, static_cast<int8_t>(p[0]));
	case v_uint8: return put_dec(w, p[0]);
	case v_int16: return put_sdec(w, static_cast<int16_t>(le16(p)));
	case v_uint16: return put_dec(w, le16(p));
	case v_int32: return put_sdec(w, static_cast<int32_t>(le32(p)));
	case v_uint32: return put_dec(w, le32(p));
	case v_int64: return put_sdec(w, static_cast<int64_t>(le64(p)));
	case v_uint64: return put_dec(w, le64(p));
	case v_real32: {
		float f;
		uint32_t bits = static_cast<uint32_t>(le32(p));
		std::memcpy(&f, &bits, 4);
		return put_real(w, f);
	}
	case v_real64: {
		double f;
		uint64_t bits = le64(p);
		std::memcpy(&f, &bits, 8);
		return put_real(w, f);
	}
	case v_bool: {
		const char *t = le32(p) ? "true" : "false";
		size_t len = std::strlen(t);
		std::memcpy(w, t, len);
		return w + len;
	}
	case v_guid: return put_guid(w, p);
	case v_size: return put_hex(w, le(p, item_size(type, n)));
	case v_hex32: return put_hex(w, le32(p));
	case v_hex64: return put_hex(w, le64(p));
	case v_filetime: return put_filetime(w, le64(p));
	case v_systemtime: {
		unsigned f[8];
		for (int i = 0; i < 8; i++) f[i] = static_cast<unsigned>(le16(p + 2 * i));
		return put_time(w, f[0], f[1], f[3], f[4], f[5], f[6], static_cast<uint64_t>(f[7]) * 1000000);
	}
	default: return w;
	}
}

// One value of a scalar type as the platform's XML rendering writes it.
void put_value(Out &out, uint8_t type, const uint8_t *p, size_t n)
{
	switch (type) {
	case v_string: {
		size_t used;
		out.done(put_utf16(out.room(3 * (n / 2)), p, n / 2, used));
		return;
	}
	case v_ansi: {
		// Each byte one code point below U+0100: two bytes at most.
		char *w = out.room(2 * n);
		for (size_t i = 0; i < n && p[i]; i++) {
			if (p[i] < 0x80) {
				*w++ = static_cast<char>(p[i]);
			} else {
				*w++ = static_cast<char>(0xC0 | p[i] >> 6);
				*w++ = static_cast<char>(0x80 | (p[i] & 0x3F));
			}
		}
		out.done(w);
		return;
	}
	case v_sid:
		if (sid_size(p, n)) out.done(put_sid(out.room(sid_text_max(p)), p));
		return;
	case v_null: return;
	// The common fixed sizes, without the general size rule.
	case v_hex64:
		if (n >= 8) out.done(put_hex(out.room(2 + 16), le64(p)));
		return;
	case v_hex32:
		if (n >= 4) out.done(put_hex(out.room(2 + 8), le32(p)));
		return;
	case v_uint32:
		if (n >= 4) out.done(put_dec(out.room(10), le32(p)));
		return;
	default: break;
	}
	size_t need = item_size(type, n);
	if (!need) {
		// binary, and types this reader does not know
		out.done(put_binary(out.room(2 * n), p, n));
		return;
	}
	if (n >= need) out.done(put_fixed(out.room(fixed_max), type, p, n));
}

// Up to the first character that is not a digit: decimal, or hex after 0x.
uint64_t parse_number(std::string_view s)
{
	uint64_t x = 0;
	size_t i = 0;
	while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
	if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
		std::from_chars(s.data() + i + 2, s.data() + s.size(), x, 16);
	} else {
		std::from_chars(s.data() + i, s.data() + s.size(), x, 10);
	}
	return x;
}

// "YYYY-MM-DDTHH:MM:SS..." as a FILETIME; 0 when it is not one.
uint64_t parse_time(std::string_view s)
{
	static const char shape[] = "dddd-dd-ddTdd:dd:dd";
	if (s.size() < sizeof shape - 1) return 0;
	for (size_t i = 0; i < sizeof shape - 1; i++)
		if (shape[i] == 'd' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != shape[i]) return 0;
	auto num = [&](size_t at, size_t len) {
		unsigned v = 0;
		for (size_t i = 0; i < len; i++) v = v * 10 + (s[at + i] - '0');
		return v;
	};
	unsigned mo = num(5, 2), d = num(8, 2);
	if (mo < 1 || mo > 12 || d < 1 || d > 31) return 0;
	int64_t days = days_from_civil(num(0, 4), mo, d) + 134774;
	if (days < 0) return 0;
	uint64_t secs = static_cast<uint64_t>(days) * 86400 + num(11, 2) * 3600 + num(14, 2) * 60 +
	                num(17, 2);
	uint64_t frac = 0;
	size_t i = 19;
	if (i < s.size() && s[i] == '.')
		for (int k = 0; k < 7; k++) frac = frac * 10 + (++i < s.size() && s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : 0);
	return secs * 10000000 + frac;
}

// "S-1-5-21-..." as a binary SID; false when it is not one.
bool parse_sid(std::string_view s, std::vector<uint8_t> &out)
{
	if (s.size() < 4 || s[0] != 'S' || s[1] != '-') return false;
	uint64_t parts[17];
	size_t n = 0, i = 2;
	while (i <= s.size() && n < 17) {
		uint64_t v = 0;
		auto r = std::from_chars(s.data() + i, s.data() + s.size(), v, 10);
		if (r.ec != std::errc()) return false;
		parts[n++] = v;
		i = r.ptr - s.data();
		if (i == s.size()) break;
		if (s[i] != '-') return false;
		i++;
	}
	if (n < 2 || n > 17 || parts[0] > 255 || parts[1] >> 48) return false;
	out.clear();
	out.push_back(static_cast<uint8_t>(parts[0]));
	out.push_back(static_cast<uint8_t>(n - 2));
	for (int k = 5; k >= 0; k--) out.push_back(static_cast<uint8_t>(parts[1] >> (8 * k)));
	for (size_t k = 2; k < n; k++)
		for (int b = 0; b < 4; b++) out.push_back(static_cast<uint8_t>(parts[k] >> (8 * b)));
	return true;
}

int hex_digit(char c)
{
	if (c >= '0' && c <= '9') return c - '0';
	if (c >= 'a' && c <= 'f') return c - 'a' + 10;
	if (c >= 'A' && c <= 'F') return c - 'A' + 10;
	return -1;
}

// Whether n UTF-16LE units at p spell the ASCII word w.
bool name_is(const uint8_t *p, size_t n, std::string_view w)
{
	if (n != w.size()) return false;
	for (size_t i = 0; i < n; i++)
		if (p[2 * i] != static_cast<uint8_t>(w[i]) || p[2 * i + 1] != 0) return false;
	return true;
}

Where child_of(Where parent, const uint8_t *p, size_t n)
{
	switch (parent) {
	case w_root: return name_is(p, n, "Event") ? w_event : w_other;
	case w_event:
		if (name_is(p, n, "System")) return w_system;
		if (name_is(p, n, "EventData")) return w_event_data;
		if (name_is(p, n, "UserData")) return w_user_data;
		return w_other;
	case w_system:
		if (name_is(p, n, "Provider")) return w_provider;
		if (name_is(p, n, "EventID")) return w_event_id;
		if (name_is(p, n, "Level")) return w_level;
		if (name_is(p, n, "Task")) return w_task;
		if (name_is(p, n, "Keywords")) return w_keywords;
		if (name_is(p, n, "TimeCreated")) return w_time_created;
		if (name_is(p, n, "Computer")) return w_computer;
		if (name_is(p, n, "Security")) return w_security;
		return w_other;
	case w_event_data:
		if (name_is(p, n, "Data")) return w_data;
		if (name_is(p, n, "Binary")) return w_binary;
		return w_other;
	case w_user_data: return w_user_event;
	case w_user_event:
	case w_user: return w_user;
	default: return w_other;
	}
}

Target text_target(Where w)
{
	switch (w) {
	case w_event_id: return t_event_id;
	case w_level: return t_level;
	case w_task: return t_task;
	case w_keywords: return t_keywords;
	case w_computer: return t_computer;
	case w_data: return t_data;
	case w_binary: return t_binary;
	case w_user: return t_leaf;
	default: return t_none;
	}
}

Target attribute_target(Where w, const uint8_t *p, size_t n)
{
	switch (w) {
	case w_provider:
		if (name_is(p, n, "Name")) return t_provider;
		if (name_is(p, n, "EventSourceName")) return t_source;
		return t_none;
	case w_event_id: return name_is(p, n, "Qualifiers") ? t_qualifiers : t_none;
	case w_time_created: return name_is(p, n, "SystemTime") ? t_time : t_none;
	case w_security: return name_is(p, n, "UserID") ? t_user : t_none;
	default: return t_none;
	}
}

// Types whose text form reads back as the value itself.
bool unsigned_number(uint8_t type)
{
	return type == v_uint8 || type == v_uint16 || type == v_uint32 || type == v_uint64 ||
	       type == v_hex32 || type == v_hex64;
}

} // namespace

struct Log::Impl {
	explicit Impl(Bytes f) : file(f) {}

	Bytes file;
	std::vector<Entry> entries; // by id, each id once
	Stats stats;
	bool damaged = false;
	size_t hint = 0;

	// Plans by (file offset of the definition, where it is used).
	std::unordered_map<uint64_t, uint32_t> plan_ids;
	std::deque<Plan> plans;
	// In front of plan_ids, the plans last found good: a record's
	// instances mostly name the few templates of its chunk.  A plan is
	// let in only once it is translated, so a hit is always a good plan.
	struct Cached {
		uint64_t key = UINT64_MAX; // no plan's key
		uint32_t id = 0;
	};
	static constexpr size_t cache_slots = 64;
	Cached plan_cache[cache_slots];
	uint64_t compile_budget = 0, index_budget = 0;

	// The chunk being read, and the state of one rendering.
	Bytes chunk;
	uint32_t chunk_at = 0;
	Room<Value> values;
	Plan scratch[max_depth + 2];
	uint64_t budget = 0;
	Event *ev = nullptr;
	uint8_t target = t_none;
	bool string_open = false;
	// The fields' texts as they are rendered; the record's own fields
	// take theirs when it is done.
	Out text, provider, source_name, computer, strings;
	uint64_t nums[t_keywords + 1] = {};
	// A number field's one piece so far, when it is an unsigned number:
	// taken as it stands instead of written out and read back.
	bool num_raw = false;
	uint8_t num_type = 0;
	const uint8_t *num_p = nullptr;
	size_t num_size = 0;
	uint64_t time_created = 0;
	bool time_raw = false, sid_raw = false, data_raw = false;
	int data_items = 0;
	bool first_named = false, first_valued = false;
	size_t first_index = 0;

	void index();
	void index_chunk(uint32_t at);
	bool sound(uint32_t off, uint32_t size);
	int64_t plan_for(uint32_t def, uint8_t ctx, int depth);
	size_t name_at(size_t name_off, size_t &pos, size_t end, const uint8_t *&p, size_t &n);
	bool token_name(size_t &pos, size_t end, const uint8_t *&p, size_t &n);
	size_t value_table(size_t pos, size_t end);
	size_t table_end(size_t pos, size_t end) const;
	size_t instance(size_t pos, size_t end, uint8_t ctx, int depth, Op &op, bool push = true);
	bool compile(size_t pos, size_t end, uint8_t ctx, int depth, std::vector<Op> &ops);
	bool run_fragment(size_t pos, size_t end, uint8_t ctx, int depth);
	bool run(const Plan &plan, size_t vbase, size_t vcount, int depth);
	void begin(uint8_t t, uint8_t flags);
	void data_value(uint8_t flags, uint8_t type, const uint8_t *p, size_t n);
	void end(uint8_t t);
	void open_string();
	void close_string();
	void put_piece(uint8_t type, const uint8_t *p, size_t n);
	void put_items(Out &out, uint8_t type, const uint8_t *p, size_t n);
	void end_text(uint8_t t);
	void put_field_piece(uint8_t type, const uint8_t *p, size_t n);
	bool field_at_once(uint8_t t, const Value &v);
	void finish();
	std::optional<size_t> place_of(uint64_t number);
	bool read(uint64_t number, Event &ev);
	bool render(size_t place, Event &ev);
};

// Out of memory, the log holds nothing and says it is damaged: no
// exception leaves the reader.
Log::Log(Bytes file) noexcept
{
	try {
		impl_ = std::make_unique<Impl>(file);
		impl_->index();
	} catch (const std::bad_alloc &) {
		impl_.reset();
	}
}

Log::~Log() = default;

uint64_t Log::oldest() const
{
	return !impl_ || impl_->entries.empty() ? 0 : impl_->entries.front().id;
}

uint64_t Log::newest() const
{
	return !impl_ || impl_->entries.empty() ? 0 : impl_->entries.back().id;
}

uint64_t Log::count() const
{
	return !impl_ || impl_->entries.empty() ? 0 : newest() - oldest() + 1;
}

bool Log::damaged() const
{
	return !impl_ || impl_->damaged;
}

Stats Log::stats() const
{
	return impl_ ? impl_->stats : Stats();
}

bool is_evtx(Bytes file)
{
	return file.has(0, 8) && std::memcmp(file.data(), "ElfFile\0", 8) == 0;
}

void Log::Impl::index()
{
	// Each byte of a definition is translated at most this many times
	// over, whatever the records point at.
	compile_budget = 16 * static_cast<uint64_t>(file.size()) + (1 << 20);
	index_budget = 4 * static_cast<uint64_t>(file.size()) + (1 << 16);
	uint32_t crc = 0;
	stats.header_valid = is_evtx(file) && file.u32(124, crc) &&
	                     crc32(0, file.data(), 120) == crc;
	// The header's counts are not needed: every slot is looked at.
	for (size_t at = file_header_size; at < file.size() && at <= UINT32_MAX - chunk_size;
	     at += chunk_size)
		index_chunk(static_cast<uint32_t>(at));
	// In file order so far; the later of two records with one number wins.
	std::stable_sort(entries.begin(), entries.end(),
	                 [](const Entry &a, const Entry &b) { return a.id < b.id; });
	size_t kept = 0;
	for (size_t i = 0; i < entries.size(); i++) {
		if (kept && entries[kept - 1].id == entries[i].id) {
			entries[kept - 1] = entries[i];
			stats.repeated++;
			continue;
		}
		entries[kept++] = entries[i];
	}
	entries.resize(kept);
	stats.records = static_cast<uint32_t>(kept);
	if (stats.repeated || stats.broken_records) damaged = true;
	if (kept && entries.back().id - entries.front().id + 1 != kept) damaged = true;
}

void Log::Impl::index_chunk(uint32_t at)
{
	Bytes c = file.sub(at, std::min(chunk_size, file.size() - at));
	if (!c.has(0, chunk_header_size) || std::memcmp(c.data(), "ElfChnk\0", 8) != 0) return;
	stats.chunks++;
	chunk = c;
	chunk_at = at;
	uint32_t header_crc = 0, data_crc = 0, free_off = 0;
	c.u32(124, header_crc);
	c.u32(52, data_crc);
	c.u32(48, free_off);
	uint32_t h = crc32(crc32(0, c.data(), 120), c.data() + 128, chunk_header_size - 128);
	bool ok = h == header_crc && free_off >= chunk_header_size && free_off <= c.size() &&
	          crc32(0, c.data() + chunk_header_size, free_off - chunk_header_size) == data_crc;
	if (!ok) stats.chunks_bad_crc++;
	// A chunk whose CRCs hold ends its records at the free space offset;
	// past it lie leftovers of the chunk's earlier use.  One whose CRCs
	// fail may have records past a stale offset: it is read to its end.
	size_t end = ok ? free_off : c.size();
	// The records follow each other from the header on; where the chain
	// breaks, the next record signature is looked for.  Records of a chunk
	// come in rising order, so one found by the search with a number not
	// above the last is a leftover too.
	size_t pos = chunk_header_size;
	bool chained = true, any = false;
	uint64_t last = 0;
	while (pos + record_header_size + 4 <= end) {
		uint32_t sig = 0, size = 0, tail = 0;
		uint64_t id = 0;
		c.u32(pos, sig);
		c.u32(pos + 4, size);
		get64(c, pos + 8, id);
		if (sig == record_signature) {
			bool framed = size >= record_header_size + 4 && size <= end - pos &&
			              c.u32(pos + size - 4, tail) && tail == size;
			if (framed && (chained || !any || id > last) &&
			    sound(static_cast<uint32_t>(pos), size)) {
				entries.push_back({id, static_cast<uint32_t>(at + pos)});
				last = id;
				any = chained = true;
				pos += size;
				continue;
			}
			if (chained) stats.broken_records++;
		}
		chained = false;
		const void *next = memmem(c.data() + pos + 1, end - pos - 1, "\x2a\x2a\0\0", 4);
		if (!next) break;
		pos = static_cast<const uint8_t *>(next) - c.data();
	}
}

// Whether the record's binary XML begins as one that can be rendered:
// raw elements, or a template instance whose definition translates and
// whose values lie in the record.
bool Log::Impl::sound(uint32_t off, uint32_t size)
{
	// Records found by searching may overlap; together they are looked
	// into no further than a few times the file's size.
	if (size > index_budget) return false;
	index_budget -= size;
	size_t pos = off + record_header_size, end = off + size - 4;
	if (get8(chunk, pos) == 0x0f) pos += 4;
	if (pos >= end) return false;
	uint8_t tok = get8(chunk, pos);
	if (tok != 0x0c) return (tok & 0x1f) == 0x01;
	Op op;
	return instance(pos, end, w_root, 0, op, false) != 0;
}

// The name that the token at pos (one byte, then the name's 32-bit chunk
// offset) refers to; pos moves past the token and an inline name.
bool Log::Impl::token_name(size_t &pos, size_t end, const uint8_t *&p, size_t &n)
{
	uint32_t name = 0;
	if (end - pos < 5 || !chunk.u32(pos + 1, name)) return false;
	pos += 5;
	return name_at(name, pos, end, p, n) != 0;
}

// The name at name_off; when it is stored inline at pos, pos moves past
// it.  Returns 0 when it does not lie in the chunk (or the span).
size_t Log::Impl::name_at(size_t name_off, size_t &pos, size_t end, const uint8_t *&p, size_t &n)
{
	uint16_t count = 0;
	if (!chunk.u16(name_off + 6, count)) return 0;
	size_t len = 8 + 2 * static_cast<size_t>(count) + 2;
	if (!chunk.has(name_off, len)) return 0;
	if (name_off == pos) {
		if (end - pos < len) return 0;
		pos += len;
	}
	p = chunk.data() + name_off + 8;
	n = count;
	return len;
}

// Where the value table at pos ends, 0 when it does not fit before end;
// as value_table, with nothing pushed.
size_t Log::Impl::table_end(size_t pos, size_t end) const
{
	uint32_t count = 0;
	if (end > chunk.size() || !chunk.u32(pos, count) || pos + 4 > end) return 0;
	pos += 4;
	if (count > (end - pos) / 4) return 0;
	const uint8_t *d = chunk.data() + pos;
	const size_t start = pos + 4 * static_cast<size_t>(count);
	size_t data = start;
	for (uint32_t i = 0; i < count; i++, d += 4) data += d[0] | d[1] << 8;
	return data - start > end - start ? 0 : data;
}

// Pushes the values of the table at pos onto values; returns where the
// table ends, 0 when it does not fit before end.
size_t Log::Impl::value_table(size_t pos, size_t end)
{
	uint32_t count = 0;
	if (end > chunk.size() || !chunk.u32(pos, count) || pos + 4 > end) return 0;
	pos += 4;
	if (count > (end - pos) / 4) return 0;
	// The descriptors (size, type, a byte unused) lie before end, as
	// checked; the values follow them, and lie before end too when all
	// of them together do.  (Sizes are 16 bits: the sum cannot wrap.)
	const uint8_t *d = chunk.data() + pos;
	const size_t start = pos + 4 * static_cast<size_t>(count);
	size_t data = start;
	size_t base = values.size();
	Value *v = values.extend(count);
	for (uint32_t i = 0; i < count; i++, d += 4) {
		uint32_t size = d[0] | d[1] << 8;
		v[i] = {d[2], static_cast<uint32_t>(data), size};
		data += size;
	}
	if (data - start > end - start) {
		values.cut(base);
		return 0;
	}
	return data;
}

// The template instance at pos: its plan and value table in op, its
// values pushed when push says so.  Returns where the instance ends, 0
// when it cannot be read.
size_t Log::Impl::instance(size_t pos, size_t end, uint8_t ctx, int depth, Op &op, bool push)
{
	uint32_t def = 0, def_size = 0;
	if (end - pos < 10 || !chunk.u32(pos + 6, def)) return 0;
	pos += 10;
	if (def == pos) {
		if (end - pos < 24 || !chunk.u32(pos + 20, def_size) || def_size > end - pos - 24) return 0;
		pos += 24 + def_size;
	}
	int64_t plan = plan_for(def, ctx, depth);
	if (plan < 0) return 0;
	op.kind = op_instance;
	op.a = static_cast<uint32_t>(plan);
	op.b = static_cast<uint32_t>(pos);
	return push ? value_table(pos, end) : table_end(pos, end);
}

// Joins each element whose content is one substitution (begin, subst,
// end: most fields of most records) into one op, and drops the ops that
// do nothing.  Returns how many ops there were: running the plan costs
// that many, whatever form they run in.
size_t fuse(std::vector<Op> &ops)
{
	size_t n = ops.size(), k = 0;
	for (size_t i = 0; i < n; i++) {
		const Op &op = ops[i];
		if (op.kind == op_nop) continue;
		if (op.kind == op_begin && i + 2 < n && ops[i + 1].kind == op_subst &&
		    ops[i + 2].kind == op_end && ops[i + 2].target == op.target) {
			Op f = op;
			f.kind = op_field;
			f.a = ops[i + 1].a;
			f.ctx = ops[i + 1].ctx;
			ops[k++] = f;
			i += 2;
			continue;
		}
		ops[k++] = op;
	}
	ops.resize(k);
	return n;
}

int64_t Log::Impl::plan_for(uint32_t def, uint8_t ctx, int depth)
{
	uint64_t key = (static_cast<uint64_t>(chunk_at) + def) * w_count + ctx;
	Cached &slot = plan_cache[(key ^ key >> 6 ^ key >> 12) % cache_slots];
	if (slot.key == key) return slot.id;
	auto it = plan_ids.find(key);
	if (it != plan_ids.end()) {
		if (!plans[it->second].ok) return -1;
		slot = {key, it->second};
		return it->second;
	}
	uint32_t id = static_cast<uint32_t>(plans.size());
	plans.emplace_back();
	plan_ids.emplace(key, id);
	uint32_t size = 0;
	if (depth >= max_depth || !chunk.u32(def + 20, size) || !chunk.has(def + 24, size) ||
	    size > compile_budget)
		return -1;
	compile_budget -= size;
	std::vector<Op> ops;
	size_t vbase = values.size();
	bool ok = compile(def + 24, def + 24 + size, ctx, depth + 1, ops);
	values.cut(vbase);
	if (!ok) return -1;
	plans[id].cost = fuse(ops);
	plans[id].ops = std::move(ops);
	plans[id].ok = true;
	slot = {key, id};
	return id;
}

// Translates the binary XML in [pos, end) into ops, the elements being
// children of ctx.
bool Log::Impl::compile(size_t pos, size_t end, uint8_t ctx, int depth, std::vector<Op> &ops)
{
	struct Frame {
		uint8_t where, target;
		bool named;
		int64_t begin_op; // the op that opened its text, -1 when none
	};
	Frame stack[max_elements];
	int top = -1;
	bool in_start = false;
	uint8_t attr = t_none;
	auto where = [&] { return top < 0 ? ctx : stack[top].where; };
	auto emit = [&](uint8_t kind, uint8_t t, uint32_t a = 0, uint32_t b = 0) {
		Op op;
		op.kind = kind;
		op.target = t;
		op.a = a;
		op.b = b;
		ops.push_back(op);
	};
	auto end_attr = [&] {
		if (attr != t_none) emit(op_end, attr);
		attr = t_none;
	};
	// The element's text is not a leaf's once it has children.
	auto not_leaf = [&] {
		if (top >= 0 && stack[top].where == w_user && stack[top].begin_op >= 0) {
			ops[stack[top].begin_op].kind = op_nop;
			stack[top].begin_op = -1;
		}
	};
	auto open_text = [&] {
		Frame &f = stack[top];
		if (f.target == t_none) return;
		f.begin_op = static_cast<int64_t>(ops.size());
		emit(op_begin, f.target);
		ops.back().flags = f.named;
	};

	while (pos < end) {
		uint8_t tok = chunk.data()[pos];
		switch (tok & 0x1f) {
		case 0x00: return top < 0;
		case 0x01: {
			uint32_t name = 0;
			if (in_start || end - pos < 11 || !chunk.u32(pos + 7, name)) return false;
			pos += 11;
			const uint8_t *p;
			size_t n;
			if (!name_at(name, pos, end, p, n)) return false;
			if (tok & 0x40) {
				if (end - pos < 4) return false;
				pos += 4;
			}
			if (top + 1 >= max_elements) return false;
			not_leaf();
			Where w = child_of(static_cast<Where>(where()), p, n);
			stack[++top] = {w, text_target(w), false, -1};
			in_start = true;
			break;
		}
		case 0x02:
		case 0x03:
			if (!in_start) return false;
			end_attr();
			in_start = false;
			pos++;
			open_text();
			if ((tok & 0x1f) == 0x03) {
				if (stack[top].begin_op >= 0) emit(op_end, stack[top].target);
				top--;
			}
			break;
		case 0x04:
			if (in_start || top < 0) return false;
			if (stack[top].begin_op >= 0) emit(op_end, stack[top].target);
			top--;
			pos++;
			break;
		case 0x05:
		case 0x07: {
			// A value (its type, then a counted string) or CDATA.
			size_t at = (tok & 0x1f) == 0x05 ? pos + 2 : pos + 1;
			uint16_t count = 0;
			if (!chunk.u16(at, count) || at + 2 + 2 * static_cast<size_t>(count) > end) return false;
			emit(op_text, t_none, static_cast<uint32_t>(at + 2), count);
			pos = at + 2 + 2 * static_cast<size_t>(count);
			break;
		}
		case 0x06: {
			const uint8_t *p;
			size_t n;
			if (!in_start || !token_name(pos, end, p, n)) return false;
			end_attr();
			if (stack[top].where == w_data && name_is(p, n, "Name")) stack[top].named = true;
			attr = attribute_target(static_cast<Where>(stack[top].where), p, n);
			if (attr != t_none) emit(op_begin, attr);
			break;
		}
		case 0x08: {
			uint16_t c = 0;
			if (end - pos < 3 || !chunk.u16(pos + 1, c)) return false;
			emit(op_char, t_none, c);
			pos += 3;
			break;
		}
		case 0x09: {
			const uint8_t *p;
			size_t n;
			if (!token_name(pos, end, p, n)) return false;
			static const struct {
				std::string_view name;
				char c;
			} entities[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
			for (auto &e : entities)
				if (name_is(p, n, e.name)) emit(op_char, t_none, static_cast<uint8_t>(e.c));
			break;
		}
		case 0x0a: {
			const uint8_t *p;
			size_t n;
			if (!token_name(pos, end, p, n)) return false;
			break;
		}
		case 0x0b: {
			uint16_t count = 0;
			if (!chunk.u16(pos + 1, count) || pos + 3 + 2 * static_cast<size_t>(count) > end)
				return false;
			pos += 3 + 2 * static_cast<size_t>(count);
			break;
		}
		case 0x0c: {
			Op op;
			not_leaf();
			size_t after = instance(pos, end, in_start ? static_cast<uint8_t>(w_other) : where(), depth, op);
			if (!after) return false;
			ops.push_back(op);
			pos = after;
			break;
		}
		case 0x0d:
		case 0x0e: {
			uint16_t index = 0;
			if (end - pos < 4 || !chunk.u16(pos + 1, index)) return false;
			if (chunk.data()[pos + 3] == v_binxml && !in_start) not_leaf();
			emit(op_subst, t_none, index);
			ops.back().ctx = in_start ? static_cast<uint8_t>(w_other) : where();
			pos += 4;
			break;
		}
		case 0x0f:
			if (end - pos < 4) return false;
			pos += 4;
			break;
		default: return false;
		}
	}
	return top < 0 && !in_start;
}

bool Log::Impl::run_fragment(size_t pos, size_t end, uint8_t ctx, int depth)
{
	if (depth > max_depth) return false;
	if (pos < end && chunk.data()[pos] == 0x0f) pos += 4;
	if (pos >= end) return true;
	size_t vbase = values.size();
	bool ok;
	if (chunk.data()[pos] == 0x0c) {
		Op op;
		ok = instance(pos, end, ctx, depth, op) != 0;
		if (ok) ok = run(plans[op.a], vbase, values.size() - vbase, depth);
	} else {
		Plan &plan = scratch[depth];
		plan.ops.clear();
		ok = compile(pos, end, ctx, depth, plan.ops);
		if (ok) {
			plan.cost = fuse(plan.ops);
			ok = run(plan, vbase, values.size() - vbase, depth);
		}
	}
	values.cut(vbase);
	return ok;
}

bool Log::Impl::run(const Plan &plan, size_t vbase, size_t vcount, int depth)
{
	// Plans reuse plans made earlier, so their chains are bounded here.
	if (depth > max_depth || plan.cost > budget) return false;
	budget -= plan.cost;
	const Op *ops = plan.ops.data();
	for (size_t i = 0, n = plan.ops.size(); i < n; i++) {
		const Op &op = ops[i];
		switch (op.kind) {
		case op_nop: break;
		case op_begin: begin(op.target, op.flags); break;
		case op_end: end(op.target); break;
		case op_text:
			if (target != t_none) put_piece(v_string, chunk.data() + op.a, op.b * 2);
			break;
		case op_char:
			if (target != t_none) {
				uint8_t unit[2] = {static_cast<uint8_t>(op.a), static_cast<uint8_t>(op.a >> 8)};
				put_piece(v_string, unit, 2);
			}
			break;
		case op_subst: {
			if (op.a >= vcount) break;
			Value v = values[vbase + op.a];
			if (v.type == v_binxml) {
				uint8_t saved = target;
				if (!run_fragment(v.off, v.off + v.size, op.ctx, depth + 1)) return false;
				target = saved;
				break;
			}
			if (target != t_none) put_piece(v.type, chunk.data() + v.off, v.size);
			break;
		}
		case op_field: {
			Value v = op.a < vcount ? values[vbase + op.a] : Value{v_null, 0, 0};
			if (op.target == t_data && v.type != v_binxml && !(v.type & v_array)) {
				data_value(op.flags, v.type, chunk.data() + v.off, v.size);
				break;
			}
			if (op.target >= t_event_id && op.target <= t_keywords && unsigned_number(v.type) &&
			    v.size >= item_size(v.type, v.size)) {
				nums[op.target] = le(chunk.data() + v.off, item_size(v.type, v.size));
				target = t_none;
				break;
			}
			if (op.a < vcount && field_at_once(op.target, v)) break;
			begin(op.target, op.flags);
			if (op.a < vcount) {
				if (v.type == v_binxml) {
					if (!run_fragment(v.off, v.off + v.size, op.ctx, depth + 1)) return false;
				} else {
					put_piece(v.type, chunk.data() + v.off, v.size);
				}
			}
			end(op.target);
			break;
		}
		case op_instance: {
			size_t base = values.size();
			if (!value_table(op.b, chunk.size())) return false;
			bool ok = run(plans[op.a], base, values.size() - base, depth + 1);
			values.cut(base);
			if (!ok) return false;
			break;
		}
		}
	}
	return true;
}

void Log::Impl::open_string()
{
	close_string();
	ev->string_offsets.push_back(static_cast<uint32_t>(strings.size()));
	string_open = true;
}

void Log::Impl::close_string()
{
	if (!string_open) return;
	strings.add('\0');
	string_open = false;
}

// What begin(t_data), one value's piece and end(t_data) do, in one: the
// bulk of most records is Data elements that hold one value, mostly a
// string.
void Log::Impl::data_value(uint8_t flags, uint8_t type, const uint8_t *p, size_t n)
{
	close_string();
	if (++data_items == 1) {
		first_named = flags;
		first_valued = type != v_null; // an empty string is one string
		first_index = ev->string_offsets.size();
	}
	ev->string_offsets.push_back(static_cast<uint32_t>(strings.size()));
	if (type == v_string) {
		size_t used;
		char *w = put_utf16(strings.room(3 * (n / 2) + 1), p, n / 2, used);
		*w++ = '\0';
		strings.done(w);
	} else {
		put_value(strings, type, p, n);
		strings.add('\0');
	}
	target = t_none;
}

void Log::Impl::begin(uint8_t t, uint8_t flags)
{
	target = t;
	switch (t) {
	case t_provider: provider.clear(); break;
	case t_source: source_name.clear(); break;
	case t_computer: computer.clear(); break;
	case t_time: time_raw = false; break;
	case t_user: sid_raw = false; break;
	case t_binary: data_raw = false; break;
	case t_data:
		if (++data_items == 1) {
			first_named = flags;
			first_valued = false;
			first_index = ev->string_offsets.size();
		}
		open_string();
		return;
	case t_leaf: open_string(); return;
	default: break;
	}
	text.clear();
	num_raw = false;
}

// The common ends (insertion strings, number fields taken as they
// stand) here, the rest, which reads a field's text back, apart.
void Log::Impl::end(uint8_t t)
{
	target = t_none;
	if (t == t_data || t == t_leaf)
		close_string();
	else if (t >= t_event_id && t <= t_keywords && num_raw)
		nums[t] = le(num_p, num_size);
	else
		end_text(t);
}

void Log::Impl::end_text(uint8_t t)
{
	switch (t) {
	case t_event_id:
	case t_qualifiers:
	case t_level:
	case t_task:
	case t_keywords: nums[t] = parse_number(text.view()); return;
	case t_time:
		if (!time_raw) time_created = parse_time(text.view());
		return;
	case t_user:
		if (!sid_raw && !parse_sid(text.view(), ev->sid)) ev->sid.clear();
		return;
	case t_binary:
		if (!data_raw) {
			ev->data.clear();
			std::string_view hex = text.view();
			for (size_t i = 0; i + 1 < hex.size(); i += 2) {
				int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
				if (hi < 0 || lo < 0) break;
				ev->data.push_back(static_cast<uint8_t>(hi << 4 | lo));
			}
		}
		return;
	default: return;
	}
}

// A piece of the current target's content: a value of the given type.
// The common pieces here: insertion strings, and a number field's one
// unsigned value, taken as it stands.
void Log::Impl::put_piece(uint8_t type, const uint8_t *p, size_t n)
{
	switch (target) {
	case t_data:
	case t_leaf:
		if (!string_open) return;
		// An empty array is a record written with no strings; an empty
		// string is one string.
		if (data_items == 1 && target == t_data && ev->string_offsets.size() == first_index + 1 &&
		    type != v_null && (n || !(type & v_array)))
			first_valued = true;
		if (type == v_string) {
			size_t used;
			strings.done(put_utf16(strings.room(3 * (n / 2)), p, n / 2, used));
			return;
		}
		put_items(strings, type, p, n);
		return;
	case t_event_id:
	case t_qualifiers:
	case t_level:
	case t_task:
	case t_keywords:
		if (!num_raw && text.empty() && unsigned_number(type) && n >= item_size(type, n)) {
			num_raw = true;
			num_type = type;
			num_p = p;
			num_size = item_size(type, n);
			return;
		}
		break;
	default: break;
	}
	put_field_piece(type, p, n);
}

// What begin(t), the one value's piece and end(t) do for the common
// fields that hold one value of their usual type; false, with nothing
// done, for the others.
bool Log::Impl::field_at_once(uint8_t t, const Value &v)
{
	const uint8_t *p = chunk.data() + v.off;
	switch (t) {
	case t_provider:
	case t_source:
	case t_computer: {
		if (v.type != v_string) return false;
		Out &out = t == t_provider ? provider : t == t_source ? source_name : computer;
		out.clear();
		size_t used;
		out.done(put_utf16(out.room(3 * (v.size / 2)), p, v.size / 2, used));
		break;
	}
	case t_time:
		if (v.type != v_filetime || v.size < 8) return false;
		time_created = le64(p);
		time_raw = true;
		break;
	case t_user:
		if (v.type != v_sid) return false;
		ev->sid.assign(p, p + sid_size(p, v.size));
		sid_raw = true;
		break;
	default: return false;
	}
	text.clear();
	num_raw = false;
	target = t_none;
	return true;
}

// The other fields' pieces: the fields of one value taken as it stands,
// and the text of the rest.
void Log::Impl::put_field_piece(uint8_t type, const uint8_t *p, size_t n)
{
	switch (target) {
	case t_time:
		if (type == v_filetime && n >= 8) {
			time_created = le64(p);
			time_raw = true;
			return;
		}
		break;
	case t_user:
		if (type == v_sid) {
			ev->sid.assign(p, p + sid_size(p, n));
			sid_raw = true;
			return;
		}
		break;
	case t_binary:
		if (type == v_binary) {
			ev->data.insert(ev->data.end(), p, p + n);
			data_raw = true;
			return;
		}
		break;
	case t_event_id:
	case t_qualifiers:
	case t_level:
	case t_task:
	case t_keywords:
		// A second piece: the number is read back from the text.
		if (num_raw) {
			num_raw = false;
			put_value(text, num_type, num_p, num_size);
		}
		break;
	case t_provider: put_items(provider, type, p, n); return;
	case t_source: put_items(source_name, type, p, n); return;
	case t_computer: put_items(computer, type, p, n); return;
	default: break;
	}
	put_items(text, type, p, n);
}

// A value, or an array's items, into out.  In an insertion string each
// item is a string of its own; elsewhere the items run together.
void Log::Impl::put_items(Out &out, uint8_t type, const uint8_t *p, size_t n)
{
	if (!(type & v_array)) {
		put_value(out, type, p, n);
		return;
	}
	uint8_t base = type & 0x7f;
	bool split = &out == &strings;
	bool first = true;
	auto next_item = [&] {
		if (!first && split) {
			open_string();
		}
		first = false;
	};
	if (base == v_string || base == v_ansi) {
		size_t unit = base == v_string ? 2 : 1;
		size_t i = 0, count = n / unit;
		while (i < count) {
			size_t j = i;
			while (j < count && (unit == 2 ? (p[2 * j] | p[2 * j + 1]) : p[j])) j++;
			next_item();
			put_value(out, base, p + unit * i, unit * (j - i));
			i = j + 1;
		}
		return;
	}
	for (size_t i = 0; i < n;) {
		size_t len = base == v_sid ? sid_size(p + i, n - i) : item_size(base, n);
		if (!len) len = n - i; // one item of a type without a fixed size
		if (len > n - i) break;
		next_item();
		put_value(out, base, p + i, len);
		i += len;
	}
}

void Log::Impl::finish()
{
	close_string();
	Event &e = *ev;
	if (data_items == 1 && !first_named && !first_valued && first_index + 1 == e.string_offsets.size()) {
		strings.cut(e.string_offsets[first_index]);
		e.string_offsets.pop_back();
	}
	std::string_view source = source_name.empty() ? provider.view() : source_name.view();
	// Into the room the fields kept (they were cleared when the record
	// began): an append is the plainest copy a std::string has.
	e.source.append(source.data(), source.size());
	e.computer.append(computer.data(), computer.size());
	e.strings.append(strings.data(), strings.size());
	e.event_id = static_cast<uint32_t>((nums[t_qualifiers] & 0xFFFF) << 16 | (nums[t_event_id] & 0xFFFF));
	e.category = static_cast<uint16_t>(nums[t_task]);
	uint64_t kw = nums[t_keywords], level = nums[t_level];
	if (kw & keyword_audit_success)
		e.event_type = event_audit_success;
	else if (kw & keyword_audit_failure)
		e.event_type = event_audit_failure;
	else if (level == 1 || level == 2)
		e.event_type = event_error;
	else if (level == 3)
		e.event_type = event_warning;
	else if (level == 0 || level == 4 || level == 5)
		e.event_type = event_information;
	else
		e.event_type = 0;
	auto seconds = [](uint64_t ft) -> uint32_t {
		if (ft < filetime_1970) return 0;
		uint64_t s = (ft - filetime_1970) / 10000000;
		return s > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s);
	};
	e.time_generated = seconds(time_created);
}

bool Log::read(uint64_t number, Event &ev) noexcept
{
	if (!impl_) return false;
	try {
		return impl_->read(number, ev);
	} catch (const std::bad_alloc &) {
		return false;
	}
}

size_t Log::records() const
{
	return impl_ ? impl_->entries.size() : 0;
}

uint64_t Log::number_at(size_t place) const
{
	return impl_->entries[place].id;
}

std::optional<size_t> Log::place_of(uint64_t number) const
{
	if (!impl_) return std::nullopt;
	return impl_->place_of(number);
}

bool Log::read_at(size_t place, Event &ev) noexcept
{
	if (!impl_ || place >= impl_->entries.size()) return false;
	try {
		return impl_->render(place, ev);
	} catch (const std::bad_alloc &) {
		return false;
	}
}

Log::RecordBytes Log::record_bytes(size_t place) const
{
	RecordBytes r;
	if (!impl_ || place >= impl_->entries.size()) return r;
	const uint32_t at = impl_->entries[place].at;
	const uint32_t chunk_at =
	    static_cast<uint32_t>(file_header_size + (at - file_header_size) / chunk_size * chunk_size);
	r.chunk = impl_->file.sub(chunk_at, std::min(chunk_size, impl_->file.size() - chunk_at));
	r.offset = at - chunk_at;
	r.chunk.u32(r.offset + 4, r.size);
	return r;
}

void append_value_text(std::string &out, uint8_t type, const uint8_t *p, size_t n)
{
	// Written straight into out's room, each form at its longest.
	auto into = [&](size_t most, auto put) {
		size_t at = out.size();
		out.resize(at + most);
		char *end = put(&out[at]);
		out.resize(static_cast<size_t>(end - out.data()));
	};
	switch (type) {
	case v_string:
		append_utf16(out, p, n / 2);
		return;
	case v_null: return;
	case v_sid:
		if (sid_size(p, n)) into(sid_text_max(p), [&](char *w) { return put_sid(w, p); });
		return;
	case v_ansi: {
		Out o;
		put_value(o, type, p, n);
		out.append(o.view());
		return;
	}
	default: break;
	}
	size_t need = item_size(type, n);
	if (!need) {
		into(2 * n, [&](char *w) { return put_binary(w, p, n); });
		return;
	}
	if (n >= need) into(fixed_max, [&](char *w) { return put_fixed(w, type, p, n); });
}

std::optional<size_t> Log::Impl::place_of(uint64_t number)
{
	size_t i = hint;
	if (i < entries.size() && entries[i].id == number) return i;
	if (i + 1 < entries.size() && entries[i + 1].id == number) return i + 1;
	if (i > 0 && i - 1 < entries.size() && entries[i - 1].id == number) return i - 1;
	auto it = std::lower_bound(entries.begin(), entries.end(), number,
	                           [](const Entry &e, uint64_t n) { return e.id < n; });
	if (it == entries.end() || it->id != number) return std::nullopt;
	return static_cast<size_t>(it - entries.begin());
}

bool Log::Impl::read(uint64_t number, Event &ev)
{
	auto place = place_of(number);
	return place && render(*place, ev);
}

bool Log::Impl::render(size_t i, Event &ev)
{
	Impl &m = *this;
	m.hint = i;
	const Entry &e = m.entries[i];
	const uint32_t chunk_at =
	    static_cast<uint32_t>(file_header_size + (e.at - file_header_size) / chunk_size * chunk_size);
	const uint32_t off = e.at - chunk_at;
	m.chunk = m.file.sub(chunk_at, std::min(chunk_size, m.file.size() - chunk_at));
	m.chunk_at = chunk_at;
	uint32_t size = 0;
	m.chunk.u32(off + 4, size); // checked when the record was indexed
	m.ev = &ev;
	ev.strings.clear();
	ev.string_offsets.clear();
	ev.sid.clear();
	ev.data.clear();
	ev.source.clear();
	ev.computer.clear();
	m.provider.clear();
	m.source_name.clear();
	m.computer.clear();
	m.strings.clear();
	std::fill(std::begin(m.nums), std::end(m.nums), 0);
	m.time_created = 0;
	m.target = t_none;
	m.string_open = false;
	m.data_items = 0;
	m.values.clear();
	// Each record may cost operations in proportion to its size and no more.
	m.budget = 16384 + 64 * static_cast<uint64_t>(size);
	ev.record_number = static_cast<uint32_t>(e.id);
	uint64_t written = 0;
	get64(m.chunk, off + 16, written);
	bool ok = m.run_fragment(off + record_header_size, off + size - 4, w_root, 0);
	m.finish();
	uint64_t ft = written;
	ev.time_written = ft < filetime_1970 ? 0
	                  : (ft - filetime_1970) / 10000000 > UINT32_MAX
	                      ? UINT32_MAX
	                      : static_cast<uint32_t>((ft - filetime_1970) / 10000000);
	return ok;
}

} // namespace evtx
} // namespace platform
