// The JSON form's texts and values: strings escaped, numbers and reals
// as the crate writes them.
#include "formats/evtx/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "formats/common/text.h"
#include "formats/evtx/value_text.h"

namespace platform {
namespace evtx {

namespace {

// The bytes that go out as they are: printable ASCII but the quote and
// the backslash.
struct Plain {
	bool b[256] = {};
	constexpr Plain()
	{
		for (int c = 0x20; c < 0x80; c++) b[c] = c != '"' && c != '\\';
	}
	constexpr bool operator[](unsigned char c) const { return b[c]; }
};
constexpr Plain plain_char;

} // namespace

namespace {

// What the escaping writes to: a std::string, or room made at its
// longest (six bytes a byte of the text).
struct StringSink {
	std::string &out;
	void add(const char *p, size_t n) { out.append(p, n); }
	void add(char c) { out += c; }
};
struct RoomSink {
	char *w;
	void add(const char *p, size_t n)
	{
		std::memcpy(w, p, n);
		w += n;
	}
	void add(char c) { *w++ = c; }
};

// The characters of s in a JSON string literal, without its quotes.
template <class Sink>
void put_json_chars(Sink &out, std::string_view s)
{
	static const char hex[] = "0123456789abcdef";
	const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data());
	const size_t n = s.size();
	size_t i = 0;
	while (i < n) {
		// The plain run first, in one piece.
		size_t j = i;
#ifdef __SSE2__
		// Sixteen bytes at a time while none is a control, a quote, a
		// backslash or above ASCII (a byte from 0x80 is negative, so below
		// 0x20 as a signed one).
		const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
		while (n - j >= 16) {
			__m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + j));
			__m128i bad = _mm_or_si128(_mm_cmplt_epi8(v, space),
			                           _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
			if (_mm_movemask_epi8(bad)) break;
			j += 16;
		}
#endif
		while (j < n && plain_char[p[j]]) j++;
		out.add(s.data() + i, j - i);
		i = j;
		if (i == n) break;
		unsigned char c = p[i];
		if (c < 0x80) {
			out.add('\\');
			switch (c) {
			case '"': out.add('"'); break;
			case '\\': out.add('\\'); break;
			case '\n': out.add('n'); break;
			case '\r': out.add('r'); break;
			case '\t': out.add('t'); break;
			case '\b': out.add('b'); break;
			case '\f': out.add('f'); break;
			default: {
				const char u[] = {'u', '0', '0', hex[c >> 4], hex[c & 15]};
				out.add(u, sizeof u);
			}
			}
			i++;
			continue;
		}
		// A UTF-8 sequence goes out as it stands when it is a valid one
		// (shortest form, no surrogate, at most U+10FFFF).
		const size_t len = utf8_sequence(p + i, n - i);
		if (len) {
			out.add(s.data() + i, len);
			i += len;
		} else {
			out.add("\xEF\xBF\xBD", 3);
			i++;
		}
	}
}

void append_json_chars(std::string &out, std::string_view s)
{
	StringSink sink{out};
	put_json_chars(sink, s);
}

} // namespace

void append_json_string(std::string &out, std::string_view s)
{
	out += '"';
	append_json_chars(out, s);
	out += '"';
}

namespace {

// A string value of n UTF-16LE units (up to the NULs that end it, a NUL
// before them \u0000) as append_json_string writes its UTF-8: its run of
// plain ASCII straight from the units, the rest through text.
void append_json_utf16(std::string &out, std::string &text, const uint8_t *p, size_t n)
{
	n = without_final_nuls(p, n);
	out += '"';
	size_t i = 0;
	char buf[256];
	for (bool plain = true; plain && i < n;) {
		char *w = buf;
#ifdef __SSE2__
		// Eight units at a time while each is printable ASCII but the
		// quote and the backslash (signed, a unit from 0x8000 is below
		// 0x20).
		const __m128i space = _mm_set1_epi16(0x20), del = _mm_set1_epi16(0x7f), quote = _mm_set1_epi16('"'),
		              backslash = _mm_set1_epi16('\\');
		for (; n - i >= 8 && w != buf + sizeof buf; i += 8, w += 8) {
			__m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2 * i));
			__m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi16(v, space), _mm_cmpgt_epi16(v, del)),
			                           _mm_or_si128(_mm_cmpeq_epi16(v, quote), _mm_cmpeq_epi16(v, backslash)));
			if (_mm_movemask_epi8(bad)) break;
			_mm_storel_epi64(reinterpret_cast<__m128i *>(w), _mm_packus_epi16(v, v));
		}
#endif
		for (; i < n && w != buf + sizeof buf; i++) {
			const unsigned c = p[2 * i] | p[2 * i + 1] << 8;
			if (c >= 0x80 || !plain_char[c]) {
				plain = false;
				break;
			}
			*w++ = static_cast<char>(c);
		}
		out.append(buf, w);
	}
	if (i < n) {
		text.clear();
		append_utf16_counted(text, p + 2 * i, n - i);
		append_json_chars(out, text);
	}
	out += '"';
}

} // namespace

namespace {

bool is_number_type(uint8_t type)
{
	return (type >= v_int8 && type <= v_uint64) || type == v_bool; // the integers and bool
}

// A real as the crate writes it (a string, so that NaN and the
// infinities are JSON too): the shortest digits that read back as the
// value, in plain notation while the decimal point falls more than low
// and at most high places after the first digit ((-5, 16] for a double,
// (-6, 13] for a float), a whole number with ".0"; else d.ddde+x or
// d.ddde-x.  NaN, inf and -inf as such.
template <class F>
void append_real(std::string &out, F x, int low, int high)
{
	out += '"';
	if (std::isnan(x)) {
		out += "NaN\"";
		return;
	}
	if (std::isinf(x)) {
		out += x < 0 ? "-inf\"" : "inf\"";
		return;
	}
	char buf[64];
	auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
	const char *q = buf, *end = r.ec == std::errc() ? r.ptr : buf;
	if (q < end && *q == '-') out += *q++;
	char digits[32];
	int len = 0;
	for (; q < end && *q != 'e'; q++)
		if (*q != '.' && len < static_cast<int>(sizeof digits)) digits[len++] = *q;
	int exponent = 0;
	if (q < end) std::from_chars(q + 1 + (q[1] == '+'), end, exponent);
	if (!len) digits[len++] = '0';
	const int point = exponent + 1; // the decimal point, in places after the first digit
	if (point >= len && point <= high) {
		out.append(digits, static_cast<size_t>(len));
		out.append(static_cast<size_t>(point - len), '0');
		out += ".0";
	} else if (point > 0 && point <= high) {
		out.append(digits, static_cast<size_t>(point));
		out += '.';
		out.append(digits + point, static_cast<size_t>(len - point));
	} else if (point > low && point <= 0) {
		out += "0.";
		out.append(static_cast<size_t>(-point), '0');
		out.append(digits, static_cast<size_t>(len));
	} else {
		out += digits[0];
		if (len > 1) {
			out += '.';
			out.append(digits + 1, static_cast<size_t>(len - 1));
		}
		out += exponent < 0 ? "e-" : "e+";
		out += std::to_string(exponent < 0 ? -exponent : exponent);
	}
	out += '"';
}

} // namespace

void append_json_scalar(std::string &out, std::string &text, uint8_t type, const uint8_t *p, size_t n)
{
	if (is_number_type(type) && n >= item_size(type, n)) {
		append_value_text(out, type, p, n);
		return;
	}
	if (type == v_real32 && n >= 4) {
		float f;
		const uint32_t bits = le32(p);
		std::memcpy(&f, &bits, 4);
		append_real(out, f, -6, 13);
		return;
	}
	if (type == v_real64 && n >= 8) {
		double f;
		const uint64_t bits = le64(p);
		std::memcpy(&f, &bits, 8);
		append_real(out, f, -5, 16);
		return;
	}
	if (type == v_string) {
		append_json_utf16(out, text, p, n / 2);
		return;
	}
	if (type != v_ansi) {
		// Every other type's text is digits, hex, a GUID's, a time's or
		// a SID's: nothing in it to escape.
		out += '"';
		append_value_text(out, type, p, n);
		out += '"';
		return;
	}
	text.clear();
	append_value_text(text, type, p, n);
	append_json_string(out, text);
}

namespace {

// append_json_utf16 into room: the plain run straight from the units,
// the rest through text.  The units lie before end, and so may the
// bytes after them, which are read but not used.
void put_json_utf16(Room<char> &out, std::string &text, const uint8_t *p, size_t n, const uint8_t *end)
{
	n = without_final_nuls(p, n);
	// Eight bytes more: the units go out eight at a time.
	char *w = out.room(n + 2 + 8);
	*w++ = '"';
	size_t i = 0;
#ifdef __SSE2__
	// Eight units at a time while each is printable ASCII but the quote
	// and the backslash (signed, a unit from 0x8000 is below 0x20); a
	// short string's too, while the sixteen bytes lie before end.
	const __m128i space = _mm_set1_epi16(0x20), del = _mm_set1_epi16(0x7f), quote = _mm_set1_epi16('"'),
	              backslash = _mm_set1_epi16('\\');
	auto is_bad = [&](__m128i v) {
		return _mm_or_si128(_mm_or_si128(_mm_cmplt_epi16(v, space), _mm_cmpgt_epi16(v, del)),
		                    _mm_or_si128(_mm_cmpeq_epi16(v, quote), _mm_cmpeq_epi16(v, backslash)));
	};
	// Sixteen while they last and all are plain.
	for (; n - i >= 16; i += 16, w += 16) {
		const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2 * i));
		const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2 * i + 16));
		if (_mm_movemask_epi8(_mm_or_si128(is_bad(a), is_bad(b)))) break;
		_mm_storeu_si128(reinterpret_cast<__m128i *>(w), _mm_packus_epi16(a, b));
	}
	while (i < n && end - (p + 2 * i) >= 16) {
		__m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2 * i));
		unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(is_bad(v)));
		const size_t left = n - i;
		if (left < 8) mask &= (1u << (2 * left)) - 1;
		_mm_storel_epi64(reinterpret_cast<__m128i *>(w), _mm_packus_epi16(v, v));
		if (mask) {
			const size_t k = static_cast<size_t>(__builtin_ctz(mask)) / 2;
			i += k;
			w += k;
			break;
		}
		const size_t k = left < 8 ? left : 8;
		i += k;
		w += k;
	}
#endif
	for (; i < n; i++) {
		const unsigned c = p[2 * i] | p[2 * i + 1] << 8;
		if (c >= 0x80 || !plain_char[c]) break;
		*w++ = static_cast<char>(c);
	}
	if (i < n) {
		out.done(w);
		text.clear();
		append_utf16_counted(text, p + 2 * i, n - i);
		RoomSink sink{out.room(6 * text.size() + 1)};
		put_json_chars(sink, text);
		w = sink.w;
	}
	*w++ = '"';
	out.done(w);
}

template <class T>
void put_integer(Room<char> &out, T x)
{
	char *w = out.room(20);
	out.done(std::to_chars(w, w + 20, x).ptr);
}

void put_json_scalar(Room<char> &out, JsonValueRoom &r, uint8_t type, const uint8_t *p, size_t n,
                     const uint8_t *end)
{
	// The integers and bool as numbers, where their bytes are enough.
	switch (type) {
	case v_string: put_json_utf16(out, r.text, p, n / 2, end); return;
	case v_uint8:
		if (n < 1) break;
		put_integer(out, p[0]);
		return;
	case v_int8:
		if (n < 1) break;
		put_integer(out, static_cast<int8_t>(p[0]));
		return;
	case v_uint16:
		if (n < 2) break;
		put_integer(out, le16(p));
		return;
	case v_int16:
		if (n < 2) break;
		put_integer(out, static_cast<int16_t>(le16(p)));
		return;
	case v_uint32:
		if (n < 4) break;
		put_integer(out, le32(p));
		return;
	case v_int32:
		if (n < 4) break;
		put_integer(out, static_cast<int32_t>(le32(p)));
		return;
	case v_uint64:
		if (n < 8) break;
		put_integer(out, le64(p));
		return;
	case v_int64:
		if (n < 8) break;
		put_integer(out, static_cast<int64_t>(le64(p)));
		return;
	case v_bool:
		if (n < 4) break;
		if (le32(p))
			out.add("true", 4);
		else
			out.add("false", 5);
		return;
	case v_real32:
	case v_real64:
	case v_ansi:
		r.spill.clear();
		append_json_scalar(r.spill, r.text, type, p, n);
		out.add(r.spill.data(), r.spill.size());
		return;
	default: break;
	}
	// Digits, hex, a GUID's, a time's or a SID's text: nothing in it to
	// escape.
	char *w = out.room(value_text_room(type, p, n) + 2);
	*w++ = '"';
	w = put_value_text(w, type, p, n, &r.times);
	*w++ = '"';
	out.done(w);
}

} // namespace

namespace {

// A value that is an array, as append_json_value writes it.
void put_json_array(Room<char> &out, JsonValueRoom &r, const Tree::Node &v, bool in_list, const uint8_t *end)
{
	size_t k = 0;
	Tree::for_each_item(v, [&](uint8_t, const uint8_t *, size_t) { k++; });
	const bool brackets = !in_list && k != 1;
	if (brackets) out.add('[');
	bool first = true;
	Tree::for_each_item(v, [&](uint8_t type, const uint8_t *p, size_t n) {
		if (!first) out.add(',');
		first = false;
		put_json_scalar(out, r, type, p, n, end);
	});
	if (first && !brackets) out.add("\"\"", 2);
	if (brackets) out.add(']');
}

// n bytes of s at w, sixteen at a time: up to 15 more of each are read
// and written, past what is used.
inline char *put_text(char *w, const char *s, size_t n)
{
#ifdef __SSE2__
	for (size_t i = 0; i < n; i += 16)
		_mm_storeu_si128(reinterpret_cast<__m128i *>(w + i), _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i)));
#else
	std::memcpy(w, s, n);
#endif
	return w + n;
}

template <class T>
inline char *put_int(char *w, T x)
{
	return std::to_chars(w, w + 20, x).ptr;
}

} // namespace

void put_json_program(Room<char> &out, JsonValueRoom &r, const Program &prog, const Shape &shape)
{
	const char *text = prog.text.data();
	size_t at = 0;
	for (const Program::Piece &pc : prog.pieces) {
		// The text before the value, and room enough for a value of a
		// fixed size (the longest, a GUID's, is 40 bytes with its quotes).
		const size_t seg = pc.at - at;
		char *w = put_text(out.room(seg + 16 + 64), text + at, seg);
		at = pc.at;
		const Value &v = shape.values[pc.index];
		const uint8_t *p = shape.chunk + v.off;
		const size_t n = v.size;
		// The commonest types here, the others as put_json_scalar writes
		// them, with the same tests of their size.
		switch (v.type) {
		case v_uint8:
			if (n < 1) break;
			out.done(put_int(w, p[0]));
			continue;
		case v_uint16:
			if (n < 2) break;
			out.done(put_int(w, le16(p)));
			continue;
		case v_uint32:
			if (n < 4) break;
			out.done(put_int(w, le32(p)));
			continue;
		case v_uint64:
			if (n < 8) break;
			out.done(put_int(w, le64(p)));
			continue;
		case v_filetime:
			if (n < 8) break;
			*w++ = '"';
			w = r.times.put(w, le64(p));
			*w++ = '"';
			out.done(w);
			continue;
		case v_hex64:
			if (n < 8) break;
			*w++ = '"';
			w = put_value_text(w, v.type, p, n, nullptr);
			*w++ = '"';
			out.done(w);
			continue;
		case v_string:
			out.done(w);
			put_json_utf16(out, r.text, p, n / 2, shape.chunk_end);
			continue;
		default: break;
		}
		out.done(w);
		Tree::Node x = shape_value(shape, pc.index);
		if (x.type & 0x80)
			put_json_array(out, r, x, pc.how != 0, shape.chunk_end);
		else
			put_json_scalar(out, r, x.type, x.p, x.n, shape.chunk_end);
	}
	const size_t seg = prog.size - at;
	out.done(put_text(out.room(seg + 16), text + at, seg));
}

} // namespace evtx
} // namespace platform
