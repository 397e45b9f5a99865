// Reading a query into its compiled form: a selector, or a QueryList
// whose selectors stand in XML text (entities and all).  Whatever the
// subset does not allow is refused here, with the reason and its place.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>

#include "formats/common/text.h"
#include "xpath.h"
#include "xpath_program.h"

namespace evtcat {
namespace xpath {

namespace {

constexpr int max_depth = 64;        // parentheses and predicates within each other
constexpr size_t max_predicates = 16; // on one step

bool name_start(unsigned char c)
{
	return std::isalpha(c) || c == '_' || c >= 0x80;
}

bool name_char(unsigned char c)
{
	return name_start(c) || std::isdigit(c) || c == '-' || c == '.';
}

// A selector's text, and where each of its bytes stood in the query.
struct Source {
	std::string text;
	std::vector<size_t> at; // at[i]: the offset of text[i] in the query; one more for its end
};

class Parser {
public:
	Parser(const Source &src, Program &p) : s_(src.text), src_(src), p_(p) {}

	// A whole selector, from the document; false with the failure set.
	bool selector(uint32_t &out)
	{
		skip();
		if (i_ >= s_.size()) return fail(i_, "an empty selector: write *[System[EventID=4624]] or the like");
		if (s_[i_] == '/')
			return fail(i_, "a selector begins with * or Event (no leading / or //)");
		size_t start = i_;
		Path path;
		if (!parse_path(path, true)) return false;
		const Step &first = path.steps[0];
		if (first.attribute || (!first.name.empty() && first.name != "Event"))
			return fail(start, "a selector begins with * or Event: it chooses events, not " +
			                       std::string(first.attribute ? "attributes" : "<" + first.name + "> elements"));
		out = add_path(std::move(path));
		skip();
		if (i_ < s_.size()) return fail(i_, "'" + s_.substr(i_, 12) + "' follows a whole selector");
		return true;
	}

	size_t fail_at = 0;
	std::string reason;

private:
	bool fail(size_t at, const std::string &why)
	{
		if (reason.empty()) {
			fail_at = at < src_.at.size() ? src_.at[at] : src_.at.back();
			reason = why;
		}
		return false;
	}

	void skip()
	{
		while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) i_++;
	}

	bool peek(const char *tok)
	{
		skip();
		return s_.compare(i_, std::strlen(tok), tok) == 0;
	}

	bool eat(const char *tok)
	{
		if (!peek(tok)) return false;
		i_ += std::strlen(tok);
		return true;
	}

	// An operator word (and, or), in either case, standing alone.
	bool word(const char *w)
	{
		skip();
		size_t n = std::strlen(w);
		if (i_ + n > s_.size() || !platform::iequals(s_.substr(i_, n), w)) return false;
		if (i_ + n < s_.size() && name_char(static_cast<unsigned char>(s_[i_ + n]))) return false;
		i_ += n;
		return true;
	}

	uint32_t add(Expr e)
	{
		p_.exprs.push_back(std::move(e));
		return uint32_t(p_.exprs.size() - 1);
	}

	uint32_t add_path(Path path)
	{
		p_.paths.push_back(std::move(path));
		Expr e{Op::path};
		e.path = uint32_t(p_.paths.size() - 1);
		return add(std::move(e));
	}

	bool expr(uint32_t &out)
	{
		if (++depth_ > max_depth) return fail(i_, "nested more than 64 deep");
		bool ok = or_expr(out);
		depth_--;
		return ok;
	}

	bool or_expr(uint32_t &out)
	{
		if (!and_expr(out)) return false;
		while (word("or")) {
			uint32_t b;
			if (!and_expr(b)) return false;
			Expr e{Op::or_};
			e.a = out;
			e.b = b;
			out = add(std::move(e));
		}
		return true;
	}

	bool and_expr(uint32_t &out)
	{
		if (!comparison(out)) return false;
		while (word("and")) {
			uint32_t b;
			if (!comparison(b)) return false;
			Expr e{Op::and_};
			e.a = out;
			e.b = b;
			out = add(std::move(e));
		}
		return true;
	}

	bool comparison(uint32_t &out)
	{
		if (!primary(out)) return false;
		static const struct {
			const char *tok;
			Op op;
		} ops[] = {{"!=", Op::ne}, {"<=", Op::le}, {">=", Op::ge}, {"=", Op::eq}, {"<", Op::lt}, {">", Op::gt}};
		for (auto &o : ops)
			if (eat(o.tok)) {
				uint32_t b;
				if (!primary(b)) return false;
				Expr e{o.op};
				e.a = out;
				e.b = b;
				out = add(std::move(e));
				for (auto &again : ops)
					if (peek(again.tok))
						return fail(i_, "one comparison at a time: join them with and, or");
				break;
			}
		return true;
	}

	bool number(uint32_t &out)
	{
		size_t start = i_;
		bool negative = s_[i_] == '-';
		if (negative) i_++;
		size_t digits = i_;
		while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) i_++;
		bool integer = i_ > digits;
		if (i_ < s_.size() && s_[i_] == '.') {
			integer = false;
			i_++;
			while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) i_++;
		}
		std::string text = s_.substr(start, i_ - start);
		if (text == "-" || text == "." || text == "-.")
			return fail(start, "arithmetic is not in the subset: only numbers, texts, paths and band(), timediff()");
		if (text == "0" && i_ < s_.size() && (s_[i_] == 'x' || s_[i_] == 'X'))
			return fail(i_, "hex numbers are not in the subset: write the number in decimal");
		if (i_ < s_.size() && name_char(static_cast<unsigned char>(s_[i_])))
			return fail(i_, "a number runs into a name");
		Expr e{Op::number};
		e.text = text;
		if (integer && text.size() - negative <= 19) {
			uint64_t mag = std::strtoull(text.c_str() + negative, nullptr, 10);
			e.num = Num::of(mag);
			e.num.negative = negative && mag;
			e.num.d = negative ? -double(mag) : double(mag);
		} else if (integer && text.size() - negative == 20 && text.compare(negative, 20, "18446744073709551615") <= 0) {
			e.num = Num::of(std::strtoull(text.c_str() + negative, nullptr, 10));
			if (negative) {
				e.num.negative = true;
				e.num.d = -e.num.d;
			}
		} else {
			e.num = Num::real(std::strtod(text.c_str(), nullptr));
		}
		out = add(std::move(e));
		return true;
	}

	bool function(const std::string &name, size_t at, uint32_t &out)
	{
		// The opening parenthesis is eaten.
		auto args = [&](std::vector<uint32_t> &v) {
			if (eat(")")) return true;
			for (;;) {
				uint32_t a;
				if (!expr(a)) return false;
				v.push_back(a);
				if (eat(")")) return true;
				if (!eat(",")) return fail(i_, "expected , or ) in the arguments of " + name + "()");
			}
		};
		std::vector<uint32_t> v;
		if (!args(v)) return false;
		auto count = [&](size_t lo, size_t hi) {
			if (v.size() >= lo && v.size() <= hi) return true;
			return fail(at, name + "() takes " +
			                    (lo == hi ? std::to_string(lo) : std::to_string(lo) + " or " + std::to_string(hi)) +
			                    " argument" + (hi == 1 ? "" : "s"));
		};
		Expr e{Op::true_};
		if (name == "not") {
			if (!count(1, 1)) return false;
			e.op = Op::not_;
		} else if (name == "band" || name == "Band") {
			if (!count(2, 2)) return false;
			e.op = Op::band;
		} else if (name == "timediff") {
			if (!count(1, 2)) return false;
			e.op = Op::timediff;
		} else if (name == "position") {
			if (!count(0, 0)) return false;
			e.op = Op::position;
		} else if (name == "true" || name == "false") {
			if (!count(0, 0)) return false;
			e.op = name == "true" ? Op::true_ : Op::false_;
		} else {
			return fail(at, "the function " + name +
			                    "() is not in the subset: band(), timediff(), position(), not(), true(), false()");
		}
		if (!v.empty()) e.a = v[0];
		if (v.size() > 1) e.b = v[1];
		out = add(std::move(e));
		return true;
	}

	bool primary(uint32_t &out)
	{
		skip();
		if (i_ >= s_.size()) return fail(i_, "the query ends where a value or a path was expected");
		const unsigned char c = static_cast<unsigned char>(s_[i_]);
		const size_t at = i_;
		if (c == '(') {
			i_++;
			if (!expr(out)) return false;
			if (!eat(")")) return unclosed(')', at);
			return true;
		}
		if (c == '\'' || c == '"') {
			size_t end = s_.find(char(c), i_ + 1);
			if (end == std::string::npos) return fail(at, "a text begun here is never closed");
			Expr e{Op::string};
			e.text = s_.substr(i_ + 1, end - i_ - 1);
			i_ = end + 1;
			out = add(std::move(e));
			return true;
		}
		if (std::isdigit(c) || c == '.' || (c == '-' && i_ + 1 < s_.size() &&
		                                    (std::isdigit(static_cast<unsigned char>(s_[i_ + 1])) || s_[i_ + 1] == '.'))) {
			if (c == '.' && !(i_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_ + 1]))))
				return fail(at, "the context node (. and ..) is not in the subset: name the element");
			return number(out);
		}
		if (name_start(c)) {
			size_t end = i_;
			while (end < s_.size() && name_char(static_cast<unsigned char>(s_[end]))) end++;
			size_t after = end;
			while (after < s_.size() && std::isspace(static_cast<unsigned char>(s_[after]))) after++;
			if (after < s_.size() && s_[after] == '(') {
				std::string name = s_.substr(i_, end - i_);
				i_ = after + 1;
				return function(name, at, out);
			}
		}
		if (name_start(c) || c == '*' || c == '@') {
			Path path;
			if (!parse_path(path, false)) return false;
			out = add_path(std::move(path));
			return true;
		}
		return refuse_token(at);
	}

	// Where a bracket should close: an operator the subset lacks is named.
	bool unclosed(char close, size_t open)
	{
		skip();
		if (i_ < s_.size() && std::strchr("+-*|$/", s_[i_])) return refuse_token(i_);
		const size_t at = i_;
		if (word("div") || word("mod")) return fail(at, "arithmetic is not in the subset");
		if (i_ >= s_.size())
			return fail(src_.text.size(), std::string("the query ends before the ") + (close == ']' ? "[" : "(") +
			                                  " at character " + std::to_string(src_.at[open] + 1) + " is closed");
		return fail(i_, std::string("expected ") + close + " to close the " + (close == ']' ? "[" : "(") +
		                    " at character " + std::to_string(src_.at[open] + 1));
	}

	// Why what stands at `at` cannot begin a value.
	bool refuse_token(size_t at)
	{
		const char c = s_[at];
		if (c == '$') return fail(at, "variables are not in the subset");
		if (c == '|') return fail(at, "unions of node sets (|) are not in the subset: use or");
		if (c == '+' || c == '-' || c == '*') return fail(at, "arithmetic is not in the subset");
		if (c == '/') return fail(at, "a path within a predicate is relative: no leading / or //");
		if (c == ')' || c == ']') return fail(at, std::string("a value or a path was expected before ") + c);
		return fail(at, std::string("'") + c + "' cannot begin a value or a path");
	}

	bool parse_path(Path &path, bool top)
	{
		for (;;) {
			Step step;
			skip();
			const size_t at = i_;
			if (i_ >= s_.size()) return fail(i_, "the query ends where a step of a path was expected");
			if (s_[i_] == '@') {
				step.attribute = true;
				i_++;
			}
			if (i_ < s_.size() && s_[i_] == '*') {
				i_++;
			} else if (i_ < s_.size() && name_start(static_cast<unsigned char>(s_[i_]))) {
				size_t end = i_;
				while (end < s_.size() && name_char(static_cast<unsigned char>(s_[end]))) end++;
				step.name = s_.substr(i_, end - i_);
				i_ = end;
			} else if (i_ < s_.size() && s_[i_] == '.') {
				return fail(i_, "the context node (. and ..) is not in the subset: name the element");
			} else {
				return i_ < s_.size() ? refuse_token(i_) : fail(i_, "a path ends in /");
			}
			if (i_ + 1 < s_.size() && s_[i_] == ':' && s_[i_ + 1] == ':')
				return fail(at, "only the child axis and the attribute axis (@) are in the subset");
			if (i_ < s_.size() && s_[i_] == ':') return fail(i_, "namespace prefixes are not in the subset");
			if (i_ < s_.size() && s_[i_] == '(')
				return fail(at, "node tests such as " + step.name + "() are not in the subset: name the element");
			while (peek("[")) {
				const size_t open = i_;
				i_++;
				if (step.predicates.size() == max_predicates)
					return fail(open, "more than 16 predicates on one step");
				uint32_t e;
				if (++depth_ > max_depth) return fail(open, "nested more than 64 deep");
				bool ok = expr(e);
				depth_--;
				if (!ok) return false;
				if (!eat("]")) return unclosed(']', open);
				step.predicates.push_back(e);
			}
			const bool attribute = step.attribute;
			path.steps.push_back(std::move(step));
			if (peek("//")) return fail(i_, "the descendant axis (//) is not in the subset: name each step");
			if (!peek("/")) return true;
			if (attribute) return fail(i_, "an attribute has no children: @NAME ends a path");
			i_++;
			(void)top;
		}
	}

	const std::string &s_;
	const Source &src_;
	Program &p_;
	size_t i_ = 0;
	int depth_ = 0;
};

// The QueryList form: its XML read as far as the form needs, texts and
// attribute values with their entities replaced.
class ListReader {
public:
	ListReader(std::string_view q, Program &p) : q_(q), p_(p) {}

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
			std::string query_path = attrs_["Path"];
			if (!self_closed_) {
				for (;;) {
					skip_misc();
					if (closing("Query")) break;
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
					Parser parser(src, p_);
					if (!parser.selector(sel.expr)) {
						fail_at = parser.fail_at;
						reason = parser.reason;
						return false;
					}
					(which == "Select" ? part.select : part.suppress).push_back(sel);
				}
			}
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
				out.at.push_back(k);
				k++;
				continue;
			}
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
			std::string utf8;
			if (code < 0x80) utf8 += char(code);
			else if (code < 0x800) utf8 = {char(0xC0 | code >> 6), char(0x80 | (code & 0x3F))};
			else if (code < 0x10000)
				utf8 = {char(0xE0 | code >> 12), char(0x80 | (code >> 6 & 0x3F)), char(0x80 | (code & 0x3F))};
			else
				utf8 = {char(0xF0 | code >> 18), char(0x80 | (code >> 12 & 0x3F)), char(0x80 | (code >> 6 & 0x3F)),
				        char(0x80 | (code & 0x3F))};
			for (char c : utf8) {
				out.text += c;
				out.at.push_back(k);
			}
			k = semi + 1;
		}
		out.at.push_back(to);
		return true;
	}

	bool content(Source &src, const std::string &which)
	{
		std::string close = "</" + which;
		size_t end = q_.find(close, i_);
		size_t lt = q_.find('<', i_);
		if (end == std::string_view::npos) return fail(tag_at_, "<" + which + "> is never closed");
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
	size_t n = 1;
	for (size_t i = 0; i < offset && i < text.size(); i++)
		if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) n++;
	return n;
}

} // namespace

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
		for (size_t i = 0; i <= text.size(); i++) src.at.push_back(i);
		Parser parser(src, p);
		QueryPart part;
		Selector sel;
		if (parser.selector(sel.expr)) {
			part.select.push_back(sel);
			p.queries.push_back(std::move(part));
			return true;
		}
		at = parser.fail_at;
		reason = parser.reason;
	}
	error = "at character " + std::to_string(character(text, at)) + ": " + reason;
	return false;
}

} // namespace xpath
} // namespace evtcat
