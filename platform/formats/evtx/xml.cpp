// The XML form of the event document.
#include "formats/evtx/xml.h"

#include "formats/evtx/value_text.h"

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

// What a writer records of a record's XML as it writes it, as the JSON
// writer does (see evtx_json.cpp): the text between the values, and
// which value goes where.
struct Recorder {
	const uint8_t *chunk;
	const std::vector<Value> &values;
	XmlProgram &prog;
	size_t start; // where the text not yet recorded begins in out
	bool fixed = true;
	int64_t index(const Tree::Node &v) const
	{
		const size_t off = static_cast<size_t>(v.p - chunk);
		for (size_t i = 0; i < values.size(); i++)
			if (values[i].off == off && values[i].size == v.n && values[i].type == v.type)
				return static_cast<int64_t>(i);
		return -1;
	}
	void value(const std::string &out, const Tree::Node &v, bool attribute)
	{
		int64_t i = index(v);
		if (i < 0) {
			fixed = false;
			return;
		}
		prog.text.append(out, start, out.size() - start);
		prog.pieces.push_back({static_cast<uint32_t>(prog.text.size()), static_cast<uint32_t>(i), attribute});
	}
	void done(const std::string &out) { start = out.size(); }
	void finish(const std::string &out) { prog.text.append(out, start, out.size() - start); }
};

class Writer {
public:
	Writer(const Tree &t, std::string &out, std::string &scratch, Recorder *rec = nullptr)
	    : t_(t), out_(out), text_(scratch), rec_(rec)
	{
	}

	void element(uint32_t e)
	{
		const Tree::Node &x = t_.node(e);
		// One array value as the whole content: the element once per item.
		if (x.first && !t_.node(x.first).next && t_.node(x.first).kind == Tree::value &&
		    (t_.node(x.first).type & 0x80)) {
			// As many elements as it has items: no text fixed around it.
			if (rec_) rec_->fixed = false;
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
				piece(c, false);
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
			// Piece by piece: the references stand for single bytes.
			for (uint32_t v = t_.node(a).first; v; v = t_.node(v).next) piece(v, true);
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

	// A text or value of an element or attribute.
	void piece(uint32_t c, bool attribute)
	{
		const bool value = rec_ && t_.node(c).kind == Tree::value;
		if (value) rec_->value(out_, t_.node(c), attribute);
		text_.clear();
		t_.append_text(c, text_);
		append_xml_text(out_, text_, attribute);
		if (value) rec_->done(out_);
	}

	const Tree &t_;
	std::string &out_;
	std::string &text_;
	Recorder *rec_;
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

bool append_xml_record(Bytes chunk, uint32_t offset, uint32_t size, Tree &tree, TreeScratch &ts,
                       std::string &out, XmlScratch &xs)
{
	PlainRecord &r = xs.plain;
	const bool plain = find_plain(chunk, offset, size, tree, ts, r);
	if (plain) {
		plain_kinds(tree, r, xs.kinds);
		auto it = xs.programs.find(r.instances[1].prototype->serial);
		const XmlProgram *found = nullptr;
		if (it != xs.programs.end())
			for (const XmlProgram &p : it->second)
				if (p.kinds == xs.kinds) found = &p;
		if (found) {
			if (!charge_plain(size, ts, r)) return false;
			size_t at = 0;
			for (const XmlProgram::Piece &pc : found->pieces) {
				out.append(found->text, at, pc.at - at);
				xs.text.clear();
				tree.append_node_text(plain_value(r, pc.index), xs.text);
				append_xml_text(out, xs.text, pc.attribute);
				at = pc.at;
			}
			out.append(found->text, at, std::string::npos);
			return true;
		}
		xs.values.assign(r.values, r.values + r.count);
	}
	const uint64_t serial = plain ? r.instances[1].prototype->serial : 0;
	std::string kinds = plain ? xs.kinds : std::string();
	if (!read_tree(chunk, offset, size, tree, ts)) return false;
	XmlProgram prog;
	Recorder rec{chunk.data(), xs.values, prog, out.size()};
	if (tree.size()) {
		Writer w(tree, out, xs.text, plain ? &rec : nullptr);
		for (uint32_t c = tree.node(0).first; c; c = tree.node(c).next)
			if (tree.node(c).kind == Tree::element) w.element(c);
	}
	if (!plain || !rec.fixed) return true;
	rec.finish(out);
	prog.kinds = std::move(kinds);
	// A few kinds of values for each prototype, all forgotten past a bound.
	if (xs.programs.size() > 4096 || xs.program_bytes > (32u << 20)) {
		xs.programs.clear();
		xs.program_bytes = 0;
	}
	std::vector<XmlProgram> &list = xs.programs[serial];
	if (list.size() >= 8) return true;
	xs.program_bytes += prog.text.size() + prog.kinds.size() + prog.pieces.size() * sizeof(XmlProgram::Piece);
	list.push_back(std::move(prog));
	return true;
}

} // namespace evtx
} // namespace platform
