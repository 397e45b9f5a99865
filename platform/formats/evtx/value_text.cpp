// The texts of binary XML values, both ways.
#include "formats/evtx/value_text.h"
#include "formats/common/calendar.h"
#include "formats/common/text.h"

#include <charconv>
#include <cstring>

namespace platform {
namespace evtx {

namespace {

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
	uint64_t secs = ft / filetime_per_second;
	int64_t days = static_cast<int64_t>(secs / 86400) - days_1601_to_1970;
	uint64_t rem = secs % 86400;
	int64_t y;
	unsigned m, d;
	civil_from_days(days, y, m, d);
	return put_time(w, y, m, d, static_cast<unsigned>(rem / 3600),
	                static_cast<unsigned>(rem / 60 % 60), static_cast<unsigned>(rem % 60),
	                ft % filetime_per_second * 100);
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
		uint32_t bits = le32(p);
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

// An 8-bit string (each byte one code point below U+0100: two bytes at
// most, three for a NUL as U+FFFD) up to the NULs that end it, a NUL
// before them as U+FFFD or as a NUL byte.
char *put_ansi(char *w, const uint8_t *p, size_t n, bool nul_replaced)
{
	while (n && p[n - 1] == 0) n--;
	for (size_t i = 0; i < n; i++) {
		if (p[i] == 0 && nul_replaced) {
			*w++ = '\xEF';
			*w++ = '\xBF';
			*w++ = '\xBD';
		} else if (p[i] < 0x80) {
			*w++ = static_cast<char>(p[i]);
		} else {
			*w++ = static_cast<char>(0xC0 | p[i] >> 6);
			*w++ = static_cast<char>(0x80 | (p[i] & 0x3F));
		}
	}
	return w;
}

} // namespace

void put_value(Out &out, uint8_t type, const uint8_t *p, size_t n)
{
	switch (type) {
	case v_string: {
		const size_t units = without_final_nuls(p, n / 2);
		out.done(put_utf16_counted(out.room(3 * units), p, units));
		return;
	}
	case v_ansi: out.done(put_ansi(out.room(3 * n), p, n, true)); return;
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

size_t value_text_room(uint8_t type, const uint8_t *p, size_t n)
{
	switch (type) {
	case v_null: return 0;
	case v_sid: return sid_size(p, n) ? sid_text_max(p) : 0;
	default: break;
	}
	const size_t need = item_size(type, n);
	if (!need) return 2 * n; // binary, and types this reader does not know
	return n >= need ? fixed_max : 0;
}

char *put_value_text(char *w, uint8_t type, const uint8_t *p, size_t n, TimeText *times)
{
	switch (type) {
	case v_null: return w;
	case v_sid: return sid_size(p, n) ? put_sid(w, p) : w;
	case v_filetime:
		if (times && n >= 8) return times->put(w, le64(p));
		break;
	default: break;
	}
	const size_t need = item_size(type, n);
	if (!need) return put_binary(w, p, n);
	return n >= need ? put_fixed(w, type, p, n) : w;
}

namespace {

// The numbers 00 to 99, two digits each.
struct Pairs {
	char d[200] = {};
	constexpr Pairs()
	{
		for (int i = 0; i < 100; i++) {
			d[2 * i] = static_cast<char>('0' + i / 10);
			d[2 * i + 1] = static_cast<char>('0' + i % 10);
		}
	}
};
constexpr Pairs pairs;

char *put_pair(char *w, unsigned x)
{
	std::memcpy(w, pairs.d + 2 * x, 2);
	return w + 2;
}

} // namespace

char *TimeText::put(char *w, uint64_t ft)
{
	const uint64_t secs = ft / filetime_per_second;
	const uint64_t d = secs / 86400;
	if (d != day) {
		// The text up to the hour: put_filetime's, whose time of day,
		// 9 digits of fraction and Z take 19 bytes after it.
		char *end = put_filetime(head, ft);
		len = static_cast<size_t>(end - head) - 19;
		day = d;
	}
	std::memcpy(w, head, len);
	w += len;
	const unsigned rem = static_cast<unsigned>(secs % 86400);
	w = put_pair(w, rem / 3600);
	*w++ = ':';
	w = put_pair(w, rem / 60 % 60);
	*w++ = ':';
	w = put_pair(w, rem % 60);
	*w++ = '.';
	// The 100 ns as nanoseconds: 7 digits and two zeros.
	const unsigned frac = static_cast<unsigned>(ft % filetime_per_second);
	*w++ = static_cast<char>('0' + frac / 1000000);
	w = put_pair(w, frac / 10000 % 100);
	w = put_pair(w, frac / 100 % 100);
	w = put_pair(w, frac % 100);
	std::memcpy(w, "00Z", 3);
	return w + 3;
}

void append_value_text(std::string &out, uint8_t type, const uint8_t *p, size_t n)
{
	switch (type) {
	case v_string: append_utf16_counted(out, p, without_final_nuls(p, n / 2)); return;
	case v_ansi: {
		// Straight into out's room at its longest.
		const size_t at = out.size();
		out.resize(at + 2 * n);
		char *end = put_ansi(&out[at], p, n, false);
		out.resize(static_cast<size_t>(end - out.data()));
		return;
	}
	default: break;
	}
	// The short forms through a buffer on the stack, the long ones
	// straight into out's room at their longest.
	const size_t most = value_text_room(type, p, n);
	char buf[fixed_max];
	if (most <= sizeof buf) {
		out.append(buf, static_cast<size_t>(put_value_text(buf, type, p, n, nullptr) - buf));
		return;
	}
	const size_t at = out.size();
	out.resize(at + most);
	char *end = put_value_text(&out[at], type, p, n, nullptr);
	out.resize(static_cast<size_t>(end - out.data()));
}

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
	int64_t days = days_from_civil(num(0, 4), mo, d) + days_1601_to_1970;
	if (days < 0) return 0;
	uint64_t secs = static_cast<uint64_t>(days) * 86400 + num(11, 2) * 3600 + num(14, 2) * 60 +
	                num(17, 2);
	uint64_t frac = 0;
	size_t i = 19;
	if (i < s.size() && s[i] == '.')
		for (int k = 0; k < 7; k++) frac = frac * 10 + (++i < s.size() && s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : 0);
	return secs * filetime_per_second + frac;
}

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

void parse_binary(std::string_view hex, std::vector<uint8_t> &out)
{
	out.clear();
	for (size_t i = 0; i + 1 < hex.size(); i += 2) {
		int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
		if (hi < 0 || lo < 0) break;
		out.push_back(static_cast<uint8_t>(hi << 4 | lo));
	}
}

} // namespace evtx
} // namespace platform
