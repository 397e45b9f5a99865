// The XML form of the event document.
#include "formats/evtx/xml.h"

#include <unordered_set>

#include "formats/evtx/value_text.h"

namespace platform {
namespace evtx {

namespace {

const char hex_digits[] = "0123456789ABCDEF";

// The UTF-8 sequence at p (at most left bytes): its code point and
// length, or 0 for a byte that begins no valid sequence (a surrogate
// included).
size_t utf8_at(const unsigned char *p, size_t left, uint32_t &c)
{
	const unsigned char b = p[0];
	if (b < 0x80) {
		c = b;
		return 1;
	}
	const size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
	if (!len || b > 0xF4 || len > left) return 0;
	c = b & (0x7F >> len);
	for (size_t k = 1; k < len; k++) {
		if ((p[k] & 0xC0) != 0x80) return 0;
		c = c << 6 | (p[k] & 0x3F);
	}
	if ((len == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)))
		return 0;
	return len;
}

} // namespace

void append_xml_text(std::string &out, std::string_view s, bool attribute)
{
	const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data());
	size_t i = 0, n = s.size();
	auto plain = [&](unsigned char c) {
		return c >= 0x20 && c < 0x80 && c != '&' && c != '<' && c != '>' && !(attribute && (c == '\'' || c == '"'));
	};
	while (i < n) {
		size_t j = i;
		while (j < n && plain(p[j])) j++;
		out.append(s.data() + i, j - i);
		if (j == n) break;
		const unsigned char c = p[j];
		i = j + 1;
		switch (c) {
		case '&': out += "&amp;"; continue;
		case '<': out += "&lt;"; continue;
		case '>': out += "&gt;"; continue;
		case '\'': out += "&apos;"; continue;
		case '"': out += "&quot;"; continue;
		case '\t':
			out += attribute ? "&#x9;" : "\t";
			continue;
		// Line ends as references, so that a record is one line.
		case '\n': out += "&#xA;"; continue;
		case '\r': out += "&#xD;"; continue;
		default: break;
		}
		// What XML 1.0 cannot hold at all, even as a reference (the other
		// controls, NUL included), and what is no UTF-8 or no character
		// (a surrogate, U+FFFE, U+FFFF) is U+FFFD.
		uint32_t cp = 0;
		const size_t len = c < 0x80 ? 0 : utf8_at(p + j, n - j, cp);
		if (len && cp != 0xFFFE && cp != 0xFFFF) out.append(s.data() + j, len);
		else
			out += "\xEF\xBF\xBD";
		if (len) i = j + len;
	}
}

namespace {

// The characters that may begin an XML name, and those that may stand
// in one, that every XML 1.0 reader takes (expat's are those of the
// first editions, which later ones only widened): ASCII's, and the
// letters of a few scripts beside.  Any other is written as an escape.
// ASCII's: 1 a name's first character, 2 any other.
struct AsciiName {
	uint8_t b[128] = {};
	constexpr AsciiName()
	{
		for (int c = 0; c < 128; c++) {
			const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
			b[c] = static_cast<uint8_t>((letter ? 1 : 0) | (letter || (c >= '0' && c <= '9') || c == '-' || c == '.' ? 2 : 0));
		}
	}
};
constexpr AsciiName ascii_name;

bool name_letter(uint32_t c)
{
	static const uint32_t ranges[][2] = {{0xC0, 0xD6},     {0xD8, 0xF6},     {0xF8, 0xFF},     {0x391, 0x3A1},
	                                     {0x3A3, 0x3A9},   {0x3B1, 0x3C9},   {0x410, 0x44F},   {0x3041, 0x3094},
	                                     {0x30A1, 0x30FA}, {0x4E00, 0x9FA5}, {0xAC00, 0xD7A3}};
	if (c < 0x80) return ascii_name.b[c] & 1;
	for (auto &r : ranges)
		if (c >= r[0] && c <= r[1]) return true;
	return false;
}

bool name_char(uint32_t c)
{
	if (c < 0x80) return ascii_name.b[c] & 2;
	return name_letter(c) || c == 0xB7;
}

void put_escape(std::string &out, uint32_t c)
{
	out += "_x";
	for (int i = c > 0xFFFF ? 7 : 3; i >= 0; i--) out += hex_digits[c >> (4 * i) & 0xF];
	out += '_';
}

// A part of a name (all of it, or a prefix or a local part) as an XML
// name without a colon: each character that cannot stand where it does
// as _xHHHH_ (its code point: eight digits past U+FFFF), an underscore
// before an x as _x005F_ (so that no name's escape is another's own
// spelling, and the renaming can be undone), an empty one as _x_.
void put_ncname(std::string &out, std::string_view s)
{
	if (s.empty()) {
		out += "_x_";
		return;
	}
	const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data());
	// Nearly every name is ASCII letters and digits: those go out whole.
	size_t plain = 0;
	while (plain < s.size() && p[plain] < 0x80 && (ascii_name.b[p[plain]] & 2) &&
	       !(p[plain] == '_' && plain + 1 < s.size() && p[plain + 1] == 'x'))
		plain++;
	if (plain == s.size() && p[0] < 0x80 && (ascii_name.b[p[0]] & 1)) {
		out.append(s.data(), s.size());
		return;
	}
	for (size_t i = 0; i < s.size();) {
		uint32_t c = 0;
		size_t len = utf8_at(p + i, s.size() - i, c);
		if (!len) {
			c = 0xFFFD;
			len = 1;
		}
		const bool ok = i == 0 ? name_letter(c) : name_char(c);
		if (c == '_' && i + 1 < s.size() && p[i + 1] == 'x')
			out += "_x005F_";
		else if (ok)
			out.append(s.data() + i, len);
		else
			put_escape(out, c);
		i += len;
	}
}

bool is_ncname(std::string_view s)
{
	std::string t;
	put_ncname(t, s);
	return t == s;
}

const char xml_uri[] = "http://www.w3.org/XML/1998/namespace";
const char xmlns_uri[] = "http://www.w3.org/2000/xmlns/";

} // namespace

namespace {

class Writer {
public:
	Writer(const Tree &t, std::string &out, std::string &scratch, Recorder *rec = nullptr)
	    : t_(t), out_(out), text_(scratch), rec_(rec)
	{
	}

	void element(uint32_t e)
	{
		const Tree::Node &x = t_.node(e);
		const size_t scope = scope_.size();
		for (uint32_t a = x.attrs; a; a = t_.node(a).next)
			if (declaration(a) == bound_prefix) scope_.push_back({t_.name(t_.node(a)).substr(6), uri_});
		// One array value as the whole content: the element once per item.
		if (const uint32_t v = t_.sole_array(e)) {
			// As many elements as it has items: no text fixed around it.
			if (rec_) rec_->fixed = false;
			bool any = false;
			t_.for_each_item(t_.node(v), [&](uint8_t type, const uint8_t *p, size_t n) {
				any = true;
				start(e);
				text_.clear();
				append_value_text(text_, type, p, n);
				append_xml_text(out_, text_, false);
				finish(e);
			});
			if (any) {
				scope_.resize(scope);
				return;
			}
		}
		start(e);
		if (!x.first) {
			out_.insert(out_.size() - 1, "/");
			scope_.resize(scope);
			return;
		}
		for (uint32_t c = x.first; c; c = t_.node(c).next) {
			if (t_.node(c).kind == Tree::element) {
				element(c);
			} else {
				piece(c, false);
			}
		}
		finish(e);
		scope_.resize(scope);
	}

private:
	// What an attribute is as a namespace declaration: none, one of the
	// default namespace or one binding a prefix (its URI then in uri_),
	// or one that XML's namespaces forbid (a reserved prefix or URI, a
	// prefix bound to nothing), written under another name.
	enum Declaration { not_one, default_ns, bound_prefix, forbidden };
	Declaration declaration(uint32_t a)
	{
		const std::string_view name = t_.name(t_.node(a));
		if (name.compare(0, 5, "xmlns") != 0 || (name.size() > 5 && name[5] != ':')) return not_one;
		uri_.clear();
		for (uint32_t v = t_.node(a).first; v; v = t_.node(v).next) {
			// Its value decides how names are written.
			if (rec_ && t_.node(v).kind == Tree::value) rec_->fixed = false;
			t_.append_text(v, uri_);
		}
		const bool reserved = uri_ == xml_uri || uri_ == xmlns_uri;
		if (name.size() == 5) return reserved ? forbidden : default_ns;
		const std::string_view prefix = name.substr(6);
		if (!is_ncname(prefix) || prefix == "xmlns" || uri_.empty()) return forbidden;
		if (prefix == "xml") return uri_ == xml_uri ? bound_prefix : forbidden;
		return reserved ? forbidden : bound_prefix;
	}
	// The URI a prefix is bound to where the writer is; null when none.
	const std::string *bound(std::string_view prefix) const
	{
		static const std::string xml(xml_uri);
		if (prefix == "xml") return &xml;
		for (size_t i = scope_.size(); i > 0; i--)
			if (scope_[i - 1].prefix == prefix) return &scope_[i - 1].uri;
		return nullptr;
	}
	// A name of the file as an XML name (see put_ncname): one colon
	// kept where it parts a bound prefix from a name, every other
	// escaped.  An attribute's is kept only when no attribute before it
	// in the tag has the same namespace and local name.
	void name(std::string_view raw, bool attribute)
	{
		const size_t colon = raw.find(':');
		if (colon != std::string_view::npos && colon > 0 && colon + 1 < raw.size() &&
		    raw.find(':', colon + 1) == std::string_view::npos) {
			const std::string_view prefix = raw.substr(0, colon), local = raw.substr(colon + 1);
			const std::string *uri = bound(prefix);
			if (uri && attribute) {
				std::string key = *uri;
				key += '\0';
				key.append(local.data(), local.size());
				if (!qualified_.insert(std::move(key)).second) uri = nullptr;
			}
			if (uri) {
				out_.append(prefix.data(), prefix.size());
				out_ += ':';
				put_ncname(out_, local);
				return;
			}
		}
		put_ncname(out_, raw);
	}
	void attribute_name(uint32_t a)
	{
		const std::string_view raw = t_.name(t_.node(a));
		switch (declaration(a)) {
		case not_one: name(raw, true); return;
		case default_ns:
		case bound_prefix: out_.append(raw.data(), raw.size()); return;
		case forbidden:
			// An ordinary attribute: the default namespace's with its x
			// escaped, a prefix's with its colon.
			if (raw.size() == 5)
				out_ += "_x0078_mlns";
			else
				put_ncname(out_, raw);
			return;
		}
	}
	void start(uint32_t e)
	{
		const Tree::Node &x = t_.node(e);
		out_ += '<';
		name(t_.name(x), false);
		qualified_.clear();
		for (uint32_t a = x.attrs; a; a = t_.node(a).next) {
			out_ += ' ';
			attribute_name(a);
			out_ += "='";
			// Piece by piece: the references stand for single bytes.
			for (uint32_t v = t_.node(a).first; v; v = t_.node(v).next) piece(v, true);
			out_ += '\'';
		}
		out_ += '>';
	}
	void finish(uint32_t e)
	{
		out_ += "</";
		name(t_.name(t_.node(e)), false);
		out_ += '>';
	}

	// A text or value of an element or attribute.
	void piece(uint32_t c, bool attribute)
	{
		const bool value = rec_ && t_.node(c).kind == Tree::value;
		if (value) rec_->value(out_, t_.node(c), uint8_t(attribute));
		text_.clear();
		t_.append_text(c, text_);
		append_xml_text(out_, text_, attribute);
		if (value) rec_->done(out_);
	}

	const Tree &t_;
	std::string &out_;
	std::string &text_;
	Recorder *rec_;
	struct Binding {
		std::string_view prefix;
		std::string uri;
	};
	std::vector<Binding> scope_; // the prefixes bound where the writer is, innermost last
	std::string uri_;            // the last declaration's
	std::unordered_set<std::string> qualified_; // the tag's attributes with a prefix: namespace, NUL, local name
};

} // namespace

void append_xml(const Tree &tree, std::string &out)
{
	std::string scratch;
	append_xml(tree, out, scratch);
}

namespace {

// The document's elements, within one of the writer's own when there are
// not exactly one (only a forged record's): a record is one XML
// document.  A name of the record is never written so (see put_ncname).
void document(const Tree &tree, Writer &w, std::string &out)
{
	size_t top = 0;
	for (uint32_t c = tree.node(0).first; c; c = tree.node(c).next) top += tree.node(c).kind == Tree::element;
	if (top != 1) out += top ? "<_xRecord_>" : "<_xRecord_/>";
	for (uint32_t c = tree.node(0).first; c; c = tree.node(c).next)
		if (tree.node(c).kind == Tree::element) w.element(c);
	if (top > 1) out += "</_xRecord_>";
}

} // namespace

void append_xml(const Tree &tree, std::string &out, std::string &scratch)
{
	if (tree.size() == 0) return;
	Writer w(tree, out, scratch);
	document(tree, w, out);
}

bool append_xml_decoded(Bytes chunk, uint32_t offset, uint32_t size, const Shape *shape, const std::string &kinds,
                        Tree &tree, TreeScratch &ts, Programs &programs, std::string &out, XmlScratch &xs,
                        bool tree_read)
{
	if (shape) {
		if (const Program *p = programs.find(Programs::xml, shape->serial, kinds)) {
			p->replay(out, [&](const Program::Piece &pc) {
				xs.text.clear();
				tree.append_node_text(shape_value(*shape, pc.index), xs.text);
				append_xml_text(out, xs.text, pc.how != 0);
			});
			return true;
		}
		if (!tree_read) xs.values.assign(shape->values, shape->values + shape->count);
	}
	const uint64_t serial = shape ? shape->serial : 0;
	if (!(tree_read || (shape ? read_shaped_tree(chunk, offset, size, tree, ts) : read_tree(chunk, offset, size, tree, ts))))
		return false;
	Program prog;
	const Value *values = tree_read && shape ? shape->values : xs.values.data();
	Recorder rec{chunk.data(), values, shape ? shape->count : 0, prog, out.size()};
	if (tree.size()) {
		Writer w(tree, out, xs.text, shape ? &rec : nullptr);
		document(tree, w, out);
	}
	if (!shape || !rec.fixed) return true;
	rec.finish(out);
	programs.keep(Programs::xml, serial, kinds, std::move(prog));
	return true;
}

bool append_xml_record(Bytes chunk, uint32_t offset, uint32_t size, Tree &tree, TreeScratch &ts,
                       std::string &out, XmlScratch &xs)
{
	const bool shaped = read_shape(chunk, offset, size, tree, ts, xs.shape);
	if (shaped) shape_kinds(xs.shape, xs.kinds);
	return append_xml_decoded(chunk, offset, size, shaped ? &xs.shape : nullptr, xs.kinds, tree, ts, xs.programs, out,
	                          xs, false);
}

} // namespace evtx
} // namespace platform
