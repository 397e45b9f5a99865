// Reading a selector into its compiled form.  Whatever the subset does
// not allow is refused here, with the reason and its place.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "formats/common/text.h"
#include "xpath_parse.h"

namespace evtcat {
namespace xpath {

// Bytes from 0x80 up count as letters, so a UTF-8 name passes whole without being decoded. The
// parameter is unsigned because std::isalpha is undefined for a negative char; callers cast first.
bool name_start(unsigned char c)
{
	return std::isalpha(c) || c == '_' || c >= 0x80;
}

bool name_char(unsigned char c)
{
	// Hyphen and dot belong to a name once it has begun, so Level-1 is one name and not a
	// subtraction.
	return name_start(c) || std::isdigit(c) || c == '-' || c == '.';
}

namespace {

constexpr int max_depth = 64;        // parentheses and predicates within each other
constexpr size_t max_predicates = 16; // on one step

// Recursive descent over one cursor, i_. or_expr calls and_expr, which calls comparison, which
// calls primary; primary returns to expr for parentheses and function arguments, and goes to
// parse_path for paths, whose predicates are expr again. Operands are appended to the Program
// before the node that uses them, so an operand's index is lower than its user's. A false return
// is passed straight up and nothing is retried.
class Parser {
public:
	// Only references are kept, so the source and the program must outlive the parser.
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
		// parse_path returns true only after it has pushed a step, so steps[0] exists. This
		// reference points into path and must be done with before path is moved into the program.
		// An empty name stands for * and passes.
		const Step &first = path.steps[0];
		if (first.attribute || (!first.name.empty() && first.name != "Event"))
			return fail(start, "a selector begins with * or Event: it chooses events, not " +
			                       std::string(first.attribute ? "attributes" : "<" + first.name + "> elements"));
		out = add_path(std::move(path));
		skip();
		// At the top only one path is taken and no operators: in "* or *" the first * is the
		// selector and "or *" is refused here.
		if (i_ < s_.size()) return fail(i_, "'" + s_.substr(i_, 12) + "' follows a whole selector");
		return true;
	}

	size_t fail_at = 0;
	std::string reason;

private:
	bool fail(size_t at, const std::string &why)
	{
		// The first failure wins, since it is the one nearest the cause.
		if (reason.empty()) {
			// Positions here count bytes of the selector's text, and at turns them into offsets in
			// the query. Its extra last entry serves the end of the text, so it must hold at least
			// that one.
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
		// The blanks stay skipped even when the token does not match, so after a peek i_ stands on
		// the next token and can be given to fail as its place.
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
		// Without this check "order" would be read as the operator or followed by a name "der".
		if (i_ + n < s_.size() && name_char(static_cast<unsigned char>(s_[i_ + n]))) return false;
		i_ += n;
		return true;
	}

	uint32_t add(Expr e)
	{
		// Nodes are named by index, not by pointer, because the vector may move them as it grows.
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
		// Function arguments count towards the depth as well, as they come through here. A failure
		// leaves depth_ raised, which does no harm because it ends the parse.
		if (++depth_ > max_depth) return fail(i_, "nested more than 64 deep");
		bool ok = or_expr(out);
		depth_--;
		return ok;
	}

	// The loosest operator, so "A or B and C" becomes or(A, and(B, C)). Equal operators group from
	// the left: "A or B or C" becomes or(or(A, B), C).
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
		// The two-character operators come first: were < tried before <=, it would match and leave
		// a stray = behind.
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
				// A second operator, as in "1 < Level < 4", is refused instead of comparing the
				// result of the first. The peek has already moved i_ to that operator.
				for (auto &again : ops)
					if (peek(again.tok))
						return fail(i_, "one comparison at a time: join them with and, or");
				break;
			}
		return true;
	}

	bool number(uint32_t &out)
	{
		// The caller has made sure that a digit, a dot or a minus stands at i_, so the first read
		// is within the text.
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
		// Catches "4and", "1.2.3" and "4-1" alike, since letters, dots and hyphens are all name
		// characters.
		if (i_ < s_.size() && name_char(static_cast<unsigned char>(s_[i_])))
			return fail(i_, "a number runs into a name");
		Expr e{Op::number};
		e.text = text;
		// Nineteen digits reach at most 9999999999999999999, below 2^64, so strtoull cannot
		// overflow. The sign is left out of the count.
		if (integer && text.size() - negative <= 19) {
			uint64_t mag = std::strtoull(text.c_str() + negative, nullptr, 10);
			e.num = Num::of(mag);
			// Zero is never marked negative, so -0 has the same sign flag and magnitude as 0.
			e.num.negative = negative && mag;
			e.num.d = negative ? -double(mag) : double(mag);
		} else if (integer && text.size() - negative == 20 && text.compare(negative, 20, "18446744073709551615") <= 0) {
			// With twenty digits on both sides, comparing as text is comparing as numbers:
			// 18446744073709551615 stays exact, while 18446744073709551616 goes on to the double
			// below.
			e.num = Num::of(std::strtoull(text.c_str() + negative, nullptr, 10));
			if (negative) {
				e.num.negative = true;
				e.num.d = -e.num.d;
			}
		} else {
			// Fractions and integers too long for the cases above are held as double only, and so
			// may be rounded.
			e.num = Num::real(std::strtod(text.c_str(), nullptr));
		}
		out = add(std::move(e));
		return true;
	}

	bool function(const std::string &name, size_t at, uint32_t &out)
	{
		// The opening parenthesis is eaten.
		auto args = [&](std::vector<uint32_t> &v) {
			// An empty list is accepted only here; after a comma a value must follow, so
			// "band(1,)" fails in expr.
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
			// Names are matched exactly apart from this one pair, so "Not(" is refused, although
			// and and or are taken in either case.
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
		// Operands not given stay none, which is how timediff with one argument differs from
		// timediff with two.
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
			// There is no escape for a quote: a text holding one kind of quote must be enclosed in
			// the other.
			size_t end = s_.find(char(c), i_ + 1);
			if (end == std::string::npos) return fail(at, "a text begun here is never closed");
			Expr e{Op::string};
			e.text = s_.substr(i_ + 1, end - i_ - 1);
			i_ = end + 1;
			out = add(std::move(e));
			return true;
		}
		// A minus begins a number only when a digit or a dot follows at once; "- 1" falls through
		// to refuse_token as arithmetic.
		if (std::isdigit(c) || c == '.' || (c == '-' && i_ + 1 < s_.size() &&
		                                    (std::isdigit(static_cast<unsigned char>(s_[i_ + 1])) || s_[i_ + 1] == '.'))) {
			if (c == '.' && !(i_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_ + 1]))))
				return fail(at, "the context node (. and ..) is not in the subset: name the element");
			return number(out);
		}
		if (name_start(c)) {
			size_t end = i_;
			while (end < s_.size() && name_char(static_cast<unsigned char>(s_[end]))) end++;
			// Looks past the name, and any blanks, for a parenthesis before i_ moves. If there is
			// none, i_ still stands at the start of the name for parse_path.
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
		// Saved first because word moves i_ past the operator when it matches.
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
		// Callers make sure that at lies within the text. A * reaches this only from unclosed,
		// where a value has already been read; elsewhere it begins a path.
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
			// Tested before the single colon, so "child::System" is reported as an axis and not as
			// a namespace prefix.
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
			// // must be tried before /, which would match its first character.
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

} // namespace

// On failure, nodes already added stay in p. On success fail_at and reason are left untouched, and
// expr is the index in p.exprs of the selector's path expression.
bool read_selector(const Source &src, Program &p, uint32_t &expr, size_t &fail_at, std::string &reason)
{
	Parser parser(src, p);
	if (parser.selector(expr)) return true;
	fail_at = parser.fail_at;
	reason = parser.reason;
	return false;
}

} // namespace xpath
} // namespace evtcat
