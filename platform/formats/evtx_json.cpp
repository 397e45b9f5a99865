// The JSON form of the event document.
#include "formats/evtx_json.h"

#include <cstring>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <vector>

#include "formats/value_text.h"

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
constexpr Plain plain;

} // namespace

void append_json_string(std::string &out, std::string_view s)
{
	static const char hex[] = "0123456789abcdef";
	out += '"';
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
		while (j < n && plain[p[j]]) j++;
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
	out += '"';
}

namespace {

bool is_number_type(uint8_t type)
{
	return (type >= 0x03 && type <= 0x0d); // the integers, the reals and bool
}

class Writer {
public:
	Writer(const Tree &t, std::string &out, JsonScratch &s)
	    : t_(t), out_(out), text_(s.text), name_(s.name), keys_(s.keys), made_(s.made), indexes_(s.indexes)
	{
		keys_.clear();
	}
	void members(uint32_t parent);
	void element(uint32_t e, bool skip_name_attr);

private:
	void content(uint32_t parent, bool in_list);
	void scalar(uint8_t type, const uint8_t *p, size_t n);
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
			if (y.kind == Tree::value && y.type != 0x01 && y.type != 0x02) return false;
			if (y.n && !(y.kind == Tree::value && y.p[0] == 0 && (y.type == 0x02 || y.p[1] == 0)))
				return false;
		}
		return true;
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

void Writer::scalar(uint8_t type, const uint8_t *p, size_t n)
{
	if (is_number_type(type) && n >= item_size(type, n)) {
		append_value_text(out_, type, p, n);
		return;
	}

	text_.clear();
	append_value_text(text_, type, p, n);
	append_json_string(out_, text_);
}

// The content of an element or attribute (its texts and values) as one
// JSON value; in_list: as items of a list being written.
void Writer::content(uint32_t parent, bool in_list)
{
	const Tree::Node &x = t_.node(parent);
	uint32_t only = 0;
	int pieces = 0;
	for (uint32_t c = x.first; c; c = t_.node(c).next)
		if (t_.node(c).kind != Tree::element) {
			only = c;
			pieces++;
		}
	if (pieces == 1 && t_.node(only).kind == Tree::value) {
		const Tree::Node &v = t_.node(only);
		if (v.type & 0x80) {
			// A list of its items, unless it is one of a list being
			// written or has one item only, which stands alone.
			size_t k = 0;
			t_.for_each_item(v, [&](uint8_t, const uint8_t *, size_t) { k++; });
			bool brackets = !in_list && k != 1;
			if (brackets) out_ += '[';
			bool first = true;
			t_.for_each_item(v, [&](uint8_t type, const uint8_t *p, size_t n) {
				if (!first) out_ += ',';
				first = false;
				scalar(type, p, n);
			});
			if (first && !brackets) append_json_string(out_, "");
			if (brackets) out_ += ']';
			return;
		}
		scalar(v.type, v.p, v.n);
		return;
	}
	text_.clear();
	for (uint32_t c = x.first; c; c = t_.node(c).next)
		if (t_.node(c).kind != Tree::element) t_.append_text(c, text_);
	append_json_string(out_, text_);
}

void Writer::element(uint32_t e, bool skip_name_attr)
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
			content(e, false);
		else if (text && !empty_text(x))
			content(e, false);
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
		members(e);
		first = false;
	}
	if (text) {
		if (!first) out_ += ',';
		out_ += "\"#text\":";
		content(e, false);
	}
	out_ += '}';
}

void Writer::members(uint32_t parent)
{
	const size_t start = keys_.size(), made = made_used_;
	open_object();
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
			if (keys_.size() != start) out_ += ',';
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
		if (keys_.size() != start) out_ += ',';
		if (named) {
			name_.clear();
			for (uint32_t v = t_.node(named).first; v; v = t_.node(v).next) t_.append_text(v, name_);
			key(start, name_);
			element(c, true);
		} else {
			key(start, t_.name(x));
			element(c, false);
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
	Writer(tree, out, scratch).members(0);
}

void append_json_members(const Tree &tree, std::string &out)
{
	JsonScratch scratch;
	append_json_members(tree, out, scratch);
}

} // namespace evtx
} // namespace platform
