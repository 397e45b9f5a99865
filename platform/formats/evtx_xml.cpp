// The XML form of the event document.
#include "formats/evtx_xml.h"

#include "formats/value_text.h"

namespace platform {
namespace evtx {

void append_xml_text(std::string &out, std::string_view s, bool attribute)
{
	static const char hex[] = "0123456789ABCDEF";
	size_t i = 0, n = s.size();
	while (i < n) {
		size_t j = i;
		auto plain = [&](unsigned char c) {
			return c >= 0x20 && c != '&' && c != '<' && c != '>' &&
			       !(attribute && (c == '\'' || c == '"'));
		};
		while (j < n && plain(static_cast<unsigned char>(s[j]))) j++;
		out.append(s.data() + i, j - i);
		if (j == n) break;
		unsigned char c = static_cast<unsigned char>(s[j]);
		switch (c) {
		case '&': out += "&amp;"; break;
		case '<': out += "&lt;"; break;
		case '>': out += "&gt;"; break;
		case '\'': out += "&apos;"; break;
		case '"': out += "&quot;"; break;
		case '\t':
			if (!attribute) {
				out += '\t';
				break;
			}
			[[fallthrough]];
		default:
			out += "&#x";
			if (c >= 16) out += hex[c >> 4];
			out += hex[c & 15];
			out += ';';
		}
		i = j + 1;
	}
}

namespace {

class Writer {
public:
	Writer(const Tree &t, std::string &out, std::string &scratch) : t_(t), out_(out), text_(scratch) {}

	void element(uint32_t e)
	{
		const Tree::Node &x = t_.node(e);
		// One array value as the whole content: the element once per item.
		if (x.first && !t_.node(x.first).next && t_.node(x.first).kind == Tree::value &&
		    (t_.node(x.first).type & 0x80)) {
			bool any = false;
			t_.for_each_item(t_.node(x.first), [&](uint8_t type, const uint8_t *p, size_t n) {
				any = true;
				start(e);
				text_.clear();
				append_value_text(text_, type, p, n);
				append_xml_text(out_, text_, false);
				finish(e);
			});
			if (any) return;
		}
		start(e);
		if (!x.first) {
			out_.insert(out_.size() - 1, "/");
			return;
		}
		for (uint32_t c = x.first; c; c = t_.node(c).next) {
			if (t_.node(c).kind == Tree::element) {
				element(c);
			} else {
				text_.clear();
				t_.append_text(c, text_);
				append_xml_text(out_, text_, false);
			}
		}
		finish(e);
	}

private:
	void start(uint32_t e)
	{
		const Tree::Node &x = t_.node(e);
		out_ += '<';
		name(x);
		for (uint32_t a = x.attrs; a; a = t_.node(a).next) {
			out_ += ' ';
			name(t_.node(a));
			out_ += "='";
			text_.clear();
			for (uint32_t v = t_.node(a).first; v; v = t_.node(v).next) t_.append_text(v, text_);
			append_xml_text(out_, text_, true);
			out_ += '\'';
		}
		out_ += '>';
	}
	// A name as the file spells it: one that holds markup, quotes or
	// line ends (only a forged file's does) has them written as
	// references, so that it cannot end the tag or the line.
	void name(const Tree::Node &x) { append_xml_text(out_, t_.name(x), true); }
	void finish(uint32_t e)
	{
		out_ += "</";
		name(t_.node(e));
		out_ += '>';
	}

	const Tree &t_;
	std::string &out_;
	std::string &text_;
};

} // namespace

void append_xml(const Tree &tree, std::string &out)
{
	std::string scratch;
	append_xml(tree, out, scratch);
}

void append_xml(const Tree &tree, std::string &out, std::string &scratch)
{
	if (tree.size() == 0) return;
	Writer w(tree, out, scratch);
	for (uint32_t c = tree.node(0).first; c; c = tree.node(c).next)
		if (tree.node(c).kind == Tree::element) w.element(c);
}

} // namespace evtx
} // namespace platform
