// Reading a query: a selector, or the QueryList form, whose selectors
// stand in XML text (entities and all), read as far as the form needs.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>

#include "xpath_parse.h"

namespace evtcat {
namespace xpath {

namespace {

// The QueryList form: its XML read as far as the form needs, texts and
// attribute values with their entities replaced.
class ListReader {
public:
	// The text is only viewed and the program is filled in place, so both must outlive the reader.
	ListReader(std::string_view q, Program &p) : q_(q), p_(p) {}

	// Reads the whole list in one pass, with i_ as the shared cursor, and adds a QueryPart to the
	// program for each Query. On false, fail_at and reason say what stopped it, and the program
	// may already hold parts of the query.
	bool read()
	{
		skip_misc();
		if (!open_tag("QueryList")) return false;
		if (self_closed_) return fail(tag_at_, "a QueryList with no Query chooses nothing");
		for (;;) {
			skip_misc();
			if (closing("QueryList")) break;
			const size_t query_at = i_;
			if (!open_tag("Query")) return false;
			QueryPart part;
			// Copied now, because reading the first Select replaces attrs_. It is the Path of each
			// selector that names none of its own; without one it is empty, which takes every log.
			std::string query_path = attrs_["Path"];
			if (!self_closed_) {
				for (;;) {
					skip_misc();
					if (closing("Query")) break;
					// Errors about this element as a whole point at its <, which the cursor soon
					// leaves behind.
					size_t at = i_;
					if (!element_start(name_)) return false;
					if (name_ != "Select" && name_ != "Suppress")
						return fail(at, "<" + name_ + "> in a Query: it holds Select and Suppress");
					std::string which = name_;
					if (!attributes()) return false;
					for (auto &a : attrs_)
						if (a.first != "Path")
							return fail(at, "<" + which + "> takes a Path attribute only, not " + a.first);
					Selector sel;
					sel.path = attrs_.count("Path") ? attrs_["Path"] : query_path;
					Source src;
					if (self_closed_) return fail(at, "an empty <" + which + ">");
					if (!content(src, which)) return false;
					// read_selector is given the decoded text together with the place of each byte
					// in the query, and this reader's own fields for its error.
					if (!read_selector(src, p_, sel.expr, fail_at, reason)) return false;
					(which == "Select" ? part.select : part.suppress).push_back(sel);
				}
			}
			// This also catches a self-closed Query and one that holds only Suppress elements.
			if (part.select.empty()) return fail(query_at, "a Query with no Select chooses nothing");
			p_.queries.push_back(std::move(part));
		}
		skip_misc();
		if (i_ < q_.size()) return fail(i_, "text after </QueryList>");
		if (p_.queries.empty()) return fail(0, "a QueryList with no Query chooses nothing");
		return true;
	}

	size_t fail_at = 0;
	std::string reason;

private:
	bool fail(size_t at, const std::string &why)
	{
		// The first reason stands. closing() may record a tag without its > and return false, and
		// the caller then tries to read an element there; that second failure must not hide the
		// first.
		if (reason.empty()) {
			fail_at = at;
			reason = why;
		}
		return false;
	}

	void skip_space()
	{
		while (i_ < q_.size() && std::isspace(static_cast<unsigned char>(q_[i_]))) i_++;
	}

	// Blanks, comments and the XML declaration.
	void skip_misc()
	{
		for (;;) {
			skip_space();
			// compare throws when its start lies past the end, so i_ must never exceed the size.
			// That is why an unclosed comment moves it exactly to the end, where the next reader
			// finds the text missing.
			if (q_.compare(i_, 4, "<!--") == 0) {
				size_t end = q_.find("-->", i_ + 4);
				i_ = end == std::string_view::npos ? q_.size() : end + 3;
			} else if (q_.compare(i_, 5, "<?xml") == 0) {
				size_t end = q_.find("?>", i_);
				i_ = end == std::string_view::npos ? q_.size() : end + 2;
			} else {
				return;
			}
		}
	}

	// Leaves the cursor just after the name, where attributes() takes over, and keeps the place of
	// the < in tag_at_ for errors found later.
	bool element_start(std::string &name)
	{
		tag_at_ = i_;
		if (i_ >= q_.size() || q_[i_] != '<') return fail(i_, i_ >= q_.size() ? "the QueryList is not closed"
		                                                                       : "text where an element was expected");
		i_++;
		size_t start = i_;
		while (i_ < q_.size() && name_char(static_cast<unsigned char>(q_[i_]))) i_++;
		name.assign(q_.substr(start, i_ - start));
		if (name.empty()) return fail(start, "an element without a name");
		return true;
	}

	bool open_tag(const char *want)
	{
		size_t at = i_;
		if (!element_start(name_)) return false;
		if (name_ != want) return fail(at, std::string("expected <") + want + ">, found <" + name_ + ">");
		return attributes();
	}

	// False without a reason means that some other thing stands here and the cursor has not moved.
	// The tag is matched as a prefix, so </QueryList> met while a Query is open passes the first
	// test and fails at the missing >.
	bool closing(const char *name)
	{
		std::string tag = std::string("</") + name;
		if (q_.compare(i_, tag.size(), tag) != 0) return false;
		size_t at = i_;
		i_ += tag.size();
		skip_space();
		if (i_ >= q_.size() || q_[i_] != '>') return fail(at, "</" + std::string(name) + " is not closed with >");
		i_++;
		return true;
	}

	// Reads up to and including the > or />, and replaces what attrs_ and self_closed_ held of the
	// tag before. Callers must take what they need from them before the next tag is read.
	bool attributes()
	{
		attrs_.clear();
		self_closed_ = false;
		for (;;) {
			skip_space();
			if (i_ >= q_.size()) return fail(tag_at_, "the tag <" + name_ + " is never closed");
			if (q_[i_] == '>') {
				i_++;
				return true;
			}
			if (q_.compare(i_, 2, "/>") == 0) {
				i_ += 2;
				self_closed_ = true;
				return true;
			}
			size_t start = i_;
			while (i_ < q_.size() && name_char(static_cast<unsigned char>(q_[i_]))) i_++;
			std::string name(q_.substr(start, i_ - start));
			if (name.empty()) return fail(start, "an attribute without a name in <" + name_ + ">");
			skip_space();
			if (i_ >= q_.size() || q_[i_] != '=') return fail(i_, "expected = after the attribute " + name);
			i_++;
			skip_space();
			if (i_ >= q_.size() || (q_[i_] != '"' && q_[i_] != '\''))
				return fail(i_, "the value of " + name + " is not quoted");
			char quote = q_[i_++];
			// Only the same kind of quote ends the value, so one in double quotes may hold an
			// apostrophe.
			size_t end = q_.find(quote, i_);
			if (end == std::string_view::npos) return fail(i_ - 1, "the value of " + name + " is never closed");
			Source v;
			if (!decode(i_, end, v)) return false;
			attrs_[name] = v.text;
			i_ = end + 1;
		}
	}

	// The text of q_[from, to) with its entities replaced.
	bool decode(size_t from, size_t to, Source &out)
	{
		for (size_t k = from; k < to;) {
			if (q_[k] == '<') return fail(k, "an element inside a selector's text");
			if (q_[k] != '&') {
				out.text += q_[k];
				// Each byte of the decoded text keeps its place in the query, so that an error in
				// the selector can be reported where the user typed it.
				out.at.push_back(k);
				k++;
				continue;
			}
			// The ; must lie inside the range and at most 10 bytes after the &, which leaves room
			// for the longest plain reference: in &#x10FFFF; it is 9 after.
			size_t semi = q_.find(';', k);
			if (semi == std::string_view::npos || semi >= to || semi - k > 10)
				return fail(k, "an & that begins no entity: write &amp;");
			std::string_view name = q_.substr(k + 1, semi - k - 1);
			unsigned long code = 0;
			if (name == "lt") code = '<';
			else if (name == "gt") code = '>';
			else if (name == "amp") code = '&';
			else if (name == "quot") code = '"';
			else if (name == "apos") code = '\'';
			else if (name.size() > 1 && name[0] == '#') {
				std::string digits(name.substr(name[1] == 'x' ? 2 : 1));
				char *end = nullptr;
				code = std::strtoul(digits.c_str(), &end, name[1] == 'x' ? 16 : 10);
				if (digits.empty() || *end || code == 0 || code > 0x10FFFF)
					return fail(k, "a character reference that names no character");
			} else {
				return fail(k, "the entity &" + std::string(name) + "; is not XML's");
			}
			// The character is written as UTF-8 in one to four bytes: &#xE9; gives 0xC3 0xA9.
			std::string utf8;
			if (code < 0x80) utf8 += char(code);
			else if (code < 0x800) utf8 = {char(0xC0 | code >> 6), char(0x80 | (code & 0x3F))};
			else if (code < 0x10000)
				utf8 = {char(0xE0 | code >> 12), char(0x80 | (code >> 6 & 0x3F)), char(0x80 | (code & 0x3F))};
			else
				utf8 = {char(0xF0 | code >> 18), char(0x80 | (code >> 12 & 0x3F)), char(0x80 | (code >> 6 & 0x3F)),
				        char(0x80 | (code & 0x3F))};
			// All the bytes of a decoded entity point back at its &.
			for (char c : utf8) {
				out.text += c;
				out.at.push_back(k);
			}
			k = semi + 1;
		}
		// One place more than there are bytes, so that an error at the very end of the selector
		// has a place too.
		out.at.push_back(to);
		return true;
	}

	bool content(Source &src, const std::string &which)
	{
		std::string close = "</" + which;
		size_t end = q_.find(close, i_);
		size_t lt = q_.find('<', i_);
		if (end == std::string_view::npos) return fail(tag_at_, "<" + which + "> is never closed");
		// The closing tag itself begins with <, so an earlier one means that something else stands
		// in the text. Comments are refused here as well.
		if (lt < end) return fail(lt, "an element inside <" + which + ">: its text is a selector");
		if (!decode(i_, end, src)) return false;
		i_ = end;
		return closing(which.c_str());
	}

	std::string_view q_;
	Program &p_;
	size_t i_ = 0, tag_at_ = 0;
	std::string name_;
	std::map<std::string, std::string> attrs_;
	bool self_closed_ = false;
};

// The place of a byte offset of the text, counted in characters from 1.
size_t character(std::string_view text, size_t offset)
{
	// Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted: in a text that
	// begins with a two-byte letter, offset 2 is character 2.
	size_t n = 1;
	for (size_t i = 0; i < offset && i < text.size(); i++)
		if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) n++;
	return n;
}

} // namespace

// The first character that is not blank decides the form: < begins a list, anything else a bare
// selector. On failure p may be partly filled, so the caller must discard it.
bool compile(std::string_view text, Program &p, std::string &error)
{
	size_t first = 0;
	while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first]))) first++;
	size_t at = 0;
	std::string reason;
	if (first < text.size() && text[first] == '<') {
		p.list = true;
		ListReader r(text, p);
		if (r.read()) return true;
		at = r.fail_at;
		reason = r.reason;
	} else {
		Source src;
		src.text.assign(text);
		// Nothing is decoded in a bare selector, so each byte stands at its own offset, with the
		// end included as in decode().
		for (size_t i = 0; i <= text.size(); i++) src.at.push_back(i);
		QueryPart part;
		Selector sel;
		if (read_selector(src, p, sel.expr, at, reason)) {
			// The selector's path stays empty and p.list is not set, so it applies to every log
			// and Query::paths() returns nothing.
			part.select.push_back(sel);
			p.queries.push_back(std::move(part));
			return true;
		}
	}
	error = "at character " + std::to_string(character(text, at)) + ": " + reason;
	return false;
}

} // namespace xpath
} // namespace evtcat
