// The JSON form of the event document.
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

// The characters of s in a JSON string literal, without its quotes.
void append_json_chars(std::string &out, std::string_view s)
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
		out.append(s.data() + i, j - i);
		i = j;
		if (i == n) break;
		unsigned char c = p[i];
		if (c < 0x80) {
			out += '\\';
			switch (c) {
			case '"': out += '"'; break;
			case '\\': out += '\\'; break;
			case '\n': out += 'n'; break;
			case '\r': out += 'r'; break;
			case '\t': out += 't'; break;
			case '\b': out += 'b'; break;
			case '\f': out += 'f'; break;
			default:
				out += "u00";
				out += hex[c >> 4];
				out += hex[c & 15];
			}
			i++;
			continue;
		}
		// A UTF-8 sequence goes out as it stands when it is a valid one
		// (shortest form, no surrogate, at most U+10FFFF).
		size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
		bool ok = len && c <= 0xF4 && i + len <= n;
		for (size_t k = 1; ok && k < len; k++) ok = (p[i + k] & 0xC0) == 0x80;
		if (ok && len == 3) ok = !(c == 0xE0 && p[i + 1] < 0xA0) && !(c == 0xED && p[i + 1] >= 0xA0);
		if (ok && len == 4) ok = !(c == 0xF0 && p[i + 1] < 0x90) && !(c == 0xF4 && p[i + 1] >= 0x90);
		if (ok) {
			out.append(s.data() + i, len);
			i += len;
		} else {
			out += "\xEF\xBF\xBD";
			i++;
		}
	}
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

void scalar(std::string &out, std::string &text, uint8_t type, const uint8_t *p, size_t n)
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

// What a writer records of a record's JSON as it writes it, to write
// the next of the same prototype and the same kinds of values from its
// values alone: the text between the values, and which value goes
// where.  fixed is cleared where the text between them depends on
// their content (a value in a text of several pieces, or in a key).
struct Recorder {
	const uint8_t *chunk;
	const std::vector<Value> &values;
	JsonProgram &prog;
	size_t start;      // where the record's text begins in out
	size_t value_start = 0;
	bool fixed = true;
	// The value's index from where its bytes lie; -1 when it is none.
	int64_t index(const Tree::Node &v) const
	{
		if (v.kind != Tree::value) return -1;
		const size_t off = static_cast<size_t>(v.p - chunk);
		for (size_t i = 0; i < values.size(); i++)
			if (values[i].off == off && values[i].size == v.n && values[i].type == v.type)
				return static_cast<int64_t>(i);
		return -1;
	}
	// Around the text of the value v.
	void value(const std::string &out, const Tree::Node &v, bool in_list)
	{
		int64_t i = index(v);
		if (i < 0) {
			fixed = false;
			return;
		}
		prog.text.append(out, start, out.size() - start);
		prog.pieces.push_back({static_cast<uint32_t>(prog.text.size()), static_cast<uint32_t>(i), in_list});
	}
	void done(const std::string &out) { start = out.size(); }
	void finish(const std::string &out) { prog.text.append(out, start, out.size() - start); }
};

class Writer {
public:
	Writer(const Tree &t, std::string &out, JsonScratch &s, Recorder *rec = nullptr)
	    : t_(t), out_(out), text_(s.text), name_(s.name), keys_(s.keys), made_(s.made), indexes_(s.indexes),
	      rec_(rec)
	{
		keys_.clear();
	}
	// An item of an array value that stands as an element's content.
	struct Item {
		uint8_t type;
		const uint8_t *p;
		size_t n;
	};
	// The members of parent's object: an element's, beside its
	// #attributes and #text, or (top) the document's, beside the line's
	// own keys; a member takes none of those.
	void members(uint32_t parent, bool top);
	void element(uint32_t e, bool skip_name_attr, const Item *item = nullptr);
	// e as an object whatever it holds (see append_json_object).
	void object(uint32_t e);

private:
	void content(uint32_t parent, bool in_list, const Item *item = nullptr);
	// An element under its key (name, else its Name attribute's text in
	// name_): once, or once for each item of the array that is its whole
	// content.
	void keyed(size_t start, uint32_t e, std::string_view name, bool skip_name_attr);
	// The keys of the objects being written, innermost last: each
	// object's from its own start.
	void key(size_t start, std::string_view name);
	bool has_content(const Tree::Node &x) const { return x.holds & Tree::holds_content; }
	bool has_children(const Tree::Node &x) const { return x.holds & Tree::holds_elements; }
	// Whether the pieces of x all come to no text: nothing but empty
	// strings.
	bool empty_text(const Tree::Node &x) const
	{
		for (uint32_t c = x.first; c; c = t_.node(c).next) {
			const Tree::Node &y = t_.node(c);
			if (y.kind == Tree::element) continue;
			if (y.kind == Tree::value && y.type != v_string && y.type != v_ansi) return false;
			if (!Tree::blank(y)) return false;
		}
		return true;
	}
	static bool empty_item(const Item &i)
	{
		Tree::Node x;
		x.kind = Tree::value;
		x.type = i.type;
		x.p = i.p;
		x.n = static_cast<uint32_t>(i.n);
		return (i.type == v_string || i.type == v_ansi) && Tree::blank(x);
	}
	// The number of items the unnamed Data element d contributes: an
	// array's items, else one.
	size_t items_of(uint32_t d) const
	{
		const Tree::Node &y = t_.node(d);
		if (y.first && !t_.node(y.first).next && t_.node(y.first).kind == Tree::value &&
		    (t_.node(y.first).type & 0x80)) {
			size_t k = 0;
			t_.for_each_item(t_.node(y.first), [&](uint8_t, const uint8_t *, size_t) { k++; });
			return k;
		}
		return 1;
	}
	uint32_t name_attr(uint32_t e) const
	{
		return t_.name(t_.node(e)) == "Data" ? t_.attr(e, "Name") : 0;
	}

	const Tree &t_;
	std::string &out_;
	std::string &text_, &name_;
	std::vector<std::string_view> &keys_; // the keys in use
	std::deque<std::string> &made_;
	size_t made_used_ = 0; // made_[0, made_used_) hold keys in use
	std::vector<std::unordered_map<std::string_view, uint32_t>> &indexes_;
	size_t depth_ = 0; // of the object being written
	Recorder *rec_;
	// An object begins and ends: its index, if it needs one, is its own.
	void open_object()
	{
		if (++depth_ >= indexes_.size()) indexes_.resize(depth_ + 1);
		if (!indexes_[depth_].empty()) indexes_[depth_].clear();
	}
	void close_object() { depth_--; }
};

void Writer::key(size_t start, std::string_view name)
{
	// Past a few keys an object's are looked up in an index, and each
	// name's suffixes go on from the last it took: a forged element of
	// thousands of children named alike costs no more than their number.
	auto &index = indexes_[depth_];
	const size_t count = keys_.size() - start;
	if (count >= 64 && index.empty())
		for (size_t i = start; i < keys_.size(); i++) index.emplace(keys_[i], 0);
	const bool indexed = !index.empty();
	auto taken = [&](std::string_view k) {
		if (indexed) return index.count(k) != 0;
		for (size_t i = start; i < keys_.size(); i++)
			if (keys_[i] == k) return true;
		return false;
	};
	// A name is kept as it stands where it lies (in the tree, which does
	// not change while it is written); one made here goes into room that
	// stays put.
	auto made = [&]() -> std::string & {
		if (made_used_ == made_.size()) made_.emplace_back();
		return made_[made_used_++];
	};
	std::string_view k = name;
	if (taken(k)) {
		std::string &m = made();
		uint32_t i = indexed ? index[name] : 0;
		for (;;) {
			i++;
			m.assign(name.data(), name.size());
			m += '_';
			m += std::to_string(i);
			if (!taken(m)) break;
		}
		k = m;
		if (indexed) index[name] = i;
	} else if (name.data() == name_.data()) {
		std::string &m = made();
		m.assign(name.data(), name.size());
		k = m;
	}
	keys_.push_back(k);
	if (indexed) index.emplace(k, 0);
	append_json_string(out_, k);
	out_ += ':';
}

// One value as the whole content of an element or attribute: a number,
// a string, or an array's items (in_list: as items of a list being
// written).
void write_value(const Tree &t, std::string &out, std::string &text, const Tree::Node &v, bool in_list)
{
	if (v.type & 0x80) {
		// A list of its items, unless it is one of a list being
		// written or has one item only, which stands alone.
		size_t k = 0;
		t.for_each_item(v, [&](uint8_t, const uint8_t *, size_t) { k++; });
		bool brackets = !in_list && k != 1;
		if (brackets) out += '[';
		bool first = true;
		t.for_each_item(v, [&](uint8_t type, const uint8_t *p, size_t n) {
			if (!first) out += ',';
			first = false;
			scalar(out, text, type, p, n);
		});
		if (first && !brackets) append_json_string(out, "");
		if (brackets) out += ']';
		return;
	}
	scalar(out, text, v.type, v.p, v.n);
}

// The content of an element or attribute (its texts and values) as one
// JSON value; in_list: as items of a list being written.
void Writer::content(uint32_t parent, bool in_list, const Item *item)
{
	if (item) {
		scalar(out_, text_, item->type, item->p, item->n);
		return;
	}
	const Tree::Node &x = t_.node(parent);
	uint32_t only = 0;
	int pieces = 0;
	bool values = false;
	for (uint32_t c = x.first; c; c = t_.node(c).next)
		if (t_.node(c).kind != Tree::element) {
			only = c;
			pieces++;
			values = values || t_.node(c).kind == Tree::value;
		}
	if (pieces == 1 && t_.node(only).kind == Tree::value) {
		if (rec_) rec_->value(out_, t_.node(only), in_list);
		write_value(t_, out_, text_, t_.node(only), in_list);
		if (rec_) rec_->done(out_);
		return;
	}
	if (rec_ && values) rec_->fixed = false;
	text_.clear();
	for (uint32_t c = x.first; c; c = t_.node(c).next)
		if (t_.node(c).kind != Tree::element) t_.append_text(c, text_);
	append_json_string(out_, text_);
}

void Writer::element(uint32_t e, bool skip_name_attr, const Item *item)
{
	const Tree::Node &x = t_.node(e);
	uint32_t skip = skip_name_attr ? name_attr(e) : 0;
	bool attrs = false;
	for (uint32_t a = x.attrs; a; a = t_.node(a).next) attrs = attrs || a != skip;
	bool children = has_children(x), text = has_content(x);
	if (!attrs && !children) {
		// A named Data item is always a text; any other element without
		// text (none, or only empty pieces) is null.
		if (skip_name_attr && skip)
			content(e, false, item);
		else if (text && !(item ? empty_item(*item) : empty_text(x)))
			content(e, false, item);
		else
			out_ += "null";
		return;
	}
	out_ += '{';
	bool first = true;
	if (attrs) {
		out_ += "\"#attributes\":{";
		const size_t start = keys_.size(), made = made_used_;
		open_object();
		for (uint32_t a = x.attrs; a; a = t_.node(a).next) {
			if (a == skip) continue;
			if (keys_.size() != start) out_ += ',';
			key(start, t_.name(t_.node(a)));
			content(a, false);
		}
		keys_.resize(start);
		made_used_ = made;
		close_object();
		out_ += '}';
		first = false;
	}
	if (children) {
		if (!first) out_ += ',';
		members(e, false);
		first = false;
	}
	if (text) {
		if (!first) out_ += ',';
		out_ += "\"#text\":";
		content(e, false, item);
	}
	out_ += '}';
}

void Writer::object(uint32_t e)
{
	const Tree::Node &x = t_.node(e);
	if (x.attrs || has_children(x)) {
		element(e, false);
	} else if (has_content(x) && !empty_text(x)) {
		out_ += "{\"#text\":";
		content(e, false);
		out_ += '}';
	} else {
		out_ += "{}";
	}
}

void Writer::keyed(size_t start, uint32_t e, std::string_view name, bool skip_name_attr)
{
	if (const uint32_t a = t_.sole_array(e)) {
		size_t k = 0;
		t_.for_each_item(t_.node(a), [&](uint8_t, const uint8_t *, size_t) { k++; });
		if (k > 1) {
			// As the XML view repeats the element: a key each, _1, _2...
			// after the first, their number the record's.
			if (rec_) rec_->fixed = false;
			bool first = true;
			t_.for_each_item(t_.node(a), [&](uint8_t type, const uint8_t *p, size_t n) {
				if (!first) out_ += ',';
				first = false;
				key(start, name);
				const Item item{type, p, n};
				element(e, skip_name_attr, &item);
			});
			return;
		}
	}
	key(start, name);
	element(e, skip_name_attr);
}

namespace {

// The keys of an element's object that are the shape's own, and those
// that a line of evtcat has beside the document: a name of the record
// cannot take them, it takes the next free one (#text_1).
const std::string_view element_keys[] = {"#attributes", "#text"};
const std::string_view line_keys[] = {"Log", "Message", "Recovered"};

} // namespace

void Writer::members(uint32_t parent, bool top)
{
	const size_t start = keys_.size(), made = made_used_;
	open_object();
	if (top)
		keys_.insert(keys_.end(), std::begin(line_keys), std::end(line_keys));
	else
		keys_.insert(keys_.end(), std::begin(element_keys), std::end(element_keys));
	const size_t own = keys_.size(); // the members' keys from here on
	bool unnamed_done = false;
	for (uint32_t c = t_.node(parent).first; c; c = t_.node(c).next) {
		const Tree::Node &x = t_.node(c);
		if (x.kind != Tree::element) continue;
		bool is_data = t_.name(x) == "Data";
		uint32_t named = is_data ? t_.attr(c, "Name") : 0;
		if (is_data && !named) {
			// The unnamed Data items of this element, together, where the
			// first of them stands.
			if (unnamed_done) continue;
			unnamed_done = true;
			// An array's items count one by one: a single item is no list.
			size_t items = 0;
			for (uint32_t d = c; d; d = t_.node(d).next) {
				const Tree::Node &y = t_.node(d);
				if (y.kind == Tree::element && t_.name(y) == "Data" && !t_.attr(d, "Name"))
					items += items_of(d);
			}
			if (keys_.size() != own) out_ += ',';
			key(start, "Data");
			out_ += "{\"#text\":";
			bool list = items > 1;
			if (list) out_ += '[';
			bool first = true;
			for (uint32_t d = c; d; d = t_.node(d).next) {
				const Tree::Node &y = t_.node(d);
				if (y.kind != Tree::element || t_.name(y) != "Data" || t_.attr(d, "Name")) continue;
				if (!first) out_ += ',';
				first = false;
				if (has_children(y))
					element(d, false);
				else
					content(d, list);
			}
			if (list) out_ += ']';
			out_ += '}';
			continue;
		}
		if (keys_.size() != own) out_ += ',';
		if (named) {
			name_.clear();
			for (uint32_t v = t_.node(named).first; v; v = t_.node(v).next) {
				if (rec_ && t_.node(v).kind == Tree::value) rec_->fixed = false;
				t_.append_text(v, name_);
			}
			keyed(start, c, name_, true);
		} else {
			keyed(start, c, t_.name(x), false);
		}
	}
	keys_.resize(start);
	made_used_ = made;
	close_object();
}

} // namespace

void append_json_members(const Tree &tree, std::string &out, JsonScratch &scratch)
{
	if (tree.size() == 0) return;
	Writer(tree, out, scratch).members(0, true);
}

void append_json_object(const Tree &tree, uint32_t e, std::string &out, JsonScratch &scratch)
{
	if (e >= tree.size()) {
		out += "{}";
		return;
	}
	Writer(tree, out, scratch).object(e);
}

void append_json_members(const Tree &tree, std::string &out)
{
	JsonScratch scratch;
	append_json_members(tree, out, scratch);
}

namespace {

uint32_t provider_guid_attr(const Tree &t)
{
	uint32_t ev = t.size() ? t.child(0, "Event") : 0;
	uint32_t sys = ev ? t.child(ev, "System") : 0;
	uint32_t prov = sys ? t.child(sys, "Provider") : 0;
	return prov ? t.attr(prov, "Guid") : 0;
}

} // namespace

bool append_json_record(Bytes chunk, uint32_t offset, uint32_t size, Tree &tree, TreeScratch &ts,
                        std::string &out, JsonScratch &js, std::string *guid)
{
	PlainRecord &r = js.plain;
	JsonProgram *found = nullptr;
	const bool plain = find_plain(chunk, offset, size, tree, ts, r);
	if (plain) {
		plain_kinds(tree, r, js.text);
		auto it = js.programs.find(r.instances[1].prototype->serial);
		if (it != js.programs.end())
			for (JsonProgram &p : it->second)
				if (p.kinds == js.text && (!guid || p.guid_known)) found = &p;
		if (found) {
			if (!charge_plain(size, ts, r)) return false;
			size_t at = 0;
			for (const JsonProgram::Piece &pc : found->pieces) {
				out.append(found->text, at, pc.at - at);
				write_value(tree, out, js.name, plain_value(r, pc.index), pc.in_list);
				at = pc.at;
			}
			out.append(found->text, at, std::string::npos);
			if (guid) {
				guid->clear();
				if (found->guid_index >= 0)
					tree.append_node_text(plain_value(r, static_cast<size_t>(found->guid_index)), *guid);
				else
					*guid = found->guid;
			}
			return true;
		}
	}
	// Read and written in full; what is written recorded when the record
	// is a plain one.
	const bool record = plain;
	if (record) js.values.assign(r.values, r.values + r.count);
	const uint64_t serial = record ? r.instances[1].prototype->serial : 0;
	std::string kinds = record ? js.text : std::string();
	if (!read_tree(chunk, offset, size, tree, ts)) return false;
	const size_t mark = out.size();
	JsonProgram prog;
	Recorder rec{chunk.data(), js.values, prog, mark};
	Writer(tree, out, js, record ? &rec : nullptr).members(0, true);
	const uint32_t g = provider_guid_attr(tree);
	if (guid) {
		guid->clear();
		for (uint32_t v = g ? tree.node(g).first : 0; v; v = tree.node(v).next) tree.append_text(v, *guid);
	}
	if (!record || !rec.fixed) return true;
	rec.finish(out);
	prog.kinds = std::move(kinds);
	for (uint32_t v = g ? tree.node(g).first : 0; v; v = tree.node(v).next) {
		const Tree::Node &x = tree.node(v);
		if (x.kind == Tree::value) {
			int64_t i = rec.index(x);
			if (i < 0 || prog.guid_index >= 0 || !prog.guid.empty())
				prog.guid_known = false;
			else
				prog.guid_index = i;
		} else {
			if (prog.guid_index >= 0) prog.guid_known = false;
			tree.append_text(v, prog.guid);
		}
	}
	// What is kept stays in proportion: a few kinds of values for each
	// prototype, and all of them forgotten past a bound.
	if (js.programs.size() > 4096 || js.program_bytes > (32u << 20)) {
		js.programs.clear();
		js.program_bytes = 0;
	}
	std::vector<JsonProgram> &list = js.programs[serial];
	if (list.size() >= 8) return true;
	js.program_bytes += prog.text.size() + prog.kinds.size() + prog.pieces.size() * sizeof(JsonProgram::Piece);
	list.push_back(std::move(prog));
	return true;
}

} // namespace evtx
} // namespace platform
