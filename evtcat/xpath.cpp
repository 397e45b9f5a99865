// A compiled query evaluated over a record's document, as the platform
// evaluates its subset: a path is true when it selects something, a
// comparison of a path holds when it holds for one of the nodes it
// selects, numbers of 64 bits are compared exactly, and a time is
// compared with a text that is a time as times.
#include "xpath.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "formats/common/text.h"
#include "formats/evtx/value_text.h"
#include "options.h"
#include "xpath_parse.h"

namespace evtcat {

using platform::evtx::Tree;
using namespace xpath;

namespace {

// An atomic value: what a node or an expression stands for when
// compared.
struct Scalar {
	enum Kind { num, str, boolean, time } kind = str;
	Num n;
	std::string s;
	bool b = false;
	uint64_t ft = 0; // time: a FILETIME
};

// Reads a whole text, blanks at either end aside, as one number. A plain decimal or hex integer
// keeps all 64 bits; other forms go through a double. False means the text is no number, which
// to_number turns into NaN.
bool trim_number(std::string_view s, Num &out)
{
	while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
	while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
	if (s.empty()) return false;
	std::string t(s);
	// The sign is taken off by hand for the integer forms, so that -0x10 and -16 both read a
	// magnitude of 16 and are negated at the end.
	bool negative = t[0] == '-';
	const char *digits = t.c_str() + negative;
	char *end = nullptr;
	// The record's own hex (keywords written as text) as well as decimal.
	if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X') && digits[2]) {
		// strtoull reports overflow through errno alone and never resets it, so it is cleared
		// first. Hex too wide for 64 bits is then no number at all.
		errno = 0;
		uint64_t v = std::strtoull(digits + 2, &end, 16);
		if (*end || errno) return false;
		out = Num::of(v);
	} else if (std::isdigit(static_cast<unsigned char>(digits[0])) && std::strspn(digits, "0123456789") == std::strlen(digits)) {
		errno = 0;
		uint64_t v = std::strtoull(digits, &end, 10);
		if (errno) {
			// A decimal too large for 64 bits still compares, as a double: 18446744073709551616
			// comes here, while one less stays exact.
			out = Num::real(std::strtod(digits, nullptr));
		} else {
			out = Num::of(v);
		}
	} else {
		// Fractions, exponents and a leading plus end here. strtod reads the sign from t itself,
		// so this branch returns before the negation below.
		double d = std::strtod(t.c_str(), &end);
		if (end == t.c_str() || *end) return false;
		out = Num::real(d);
		return true;
	}
	if (negative) {
		// A zero never carries the sign: order() decides on differing signs before it looks at
		// magnitudes, so -0 marked negative would sort below 0.
		out.negative = out.mag != 0;
		out.d = -out.d;
	}
	return true;
}

// A text that is no number becomes NaN, which order() refuses to rank. A time becomes its raw
// FILETIME count.
Num to_number(const Scalar &x)
{
	switch (x.kind) {
	case Scalar::num: return x.n;
	case Scalar::boolean: return Num::of(x.b ? 1 : 0);
	case Scalar::time: return Num::of(x.ft);
	case Scalar::str: {
		Num n;
		if (trim_number(x.s, n)) return n;
		return Num::real(NAN);
	}
	}
	return Num::real(NAN);
}

// An integer that is not negative is taken as a FILETIME count, and a text must satisfy
// parse_time. On false ft is left as it was, which timediff's default for its second time relies
// on.
bool to_time(const Scalar &x, uint64_t &ft)
{
	if (x.kind == Scalar::time) {
		ft = x.ft;
		return true;
	}
	if (x.kind == Scalar::num) {
		if (!x.n.integer || x.n.negative) return false;
		ft = x.n.mag;
		return true;
	}
	if (x.kind != Scalar::str) return false;
	auto t = parse_time(x.s);
	if (!t) return false;
	ft = *t;
	return true;
}

// A text is true when it is not empty, whatever it says: "0" and "false" are both true. A number
// is false when it is zero or NaN, and a time is always true.
bool truth(const Scalar &x)
{
	switch (x.kind) {
	case Scalar::boolean: return x.b;
	case Scalar::num: return x.n.integer ? x.n.mag != 0 : (x.n.d != 0 && !std::isnan(x.n.d));
	case Scalar::time: return true;
	case Scalar::str: return !x.s.empty();
	}
	return false;
}

// -1, 0 or 1; false when either is not a number.
bool order(const Num &a, const Num &b, int &c)
{
	// Two integers are ranked by sign and magnitude, never through a double, which cannot tell
	// neighbours above 2^53 apart. For two negatives the magnitudes rank the other way round: -5
	// against -3 has 5 < 3 false, and the sign turns that into -1.
	if (a.integer && b.integer) {
		if (a.negative != b.negative) c = a.negative ? -1 : 1;
		else if (a.mag == b.mag) c = 0;
		else c = (a.mag < b.mag) != a.negative ? -1 : 1;
		return true;
	}
	if (std::isnan(a.d) || std::isnan(b.d)) return false;
	c = a.d < b.d ? -1 : a.d > b.d ? 1 : 0;
	return true;
}

bool holds(Op op, int c)
{
	switch (op) {
	case Op::eq: return c == 0;
	case Op::ne: return c != 0;
	case Op::lt: return c < 0;
	case Op::le: return c <= 0;
	case Op::gt: return c > 0;
	case Op::ge: return c >= 0;
	default: return false;
	}
}

// The kinds of the two sides choose the comparison, and the order of the tests matters: truth
// values first for = and !=, then times, then numbers, and text only for = and != when nothing
// earlier applied. An ordering such as < never compares texts as texts.
bool compare(const Scalar &a, Op op, const Scalar &b)
{
	const bool equality = op == Op::eq || op == Op::ne;
	if (equality && (a.kind == Scalar::boolean || b.kind == Scalar::boolean))
		return holds(op, truth(a) == truth(b) ? 0 : 1);
	if (a.kind == Scalar::time || b.kind == Scalar::time) {
		uint64_t x, y;
		if (to_time(a, x) && to_time(b, y)) return holds(op, x < y ? -1 : x > y ? 1 : 0);
		// A side that is no time cannot be ordered against one. Equality goes on, to compare as
		// numbers if the other side is one, else as texts.
		if (!equality) return false;
	}
	if (!equality || a.kind == Scalar::num || b.kind == Scalar::num) {
		int c;
		// With a NaN on either side only != holds; each of the other operators is false.
		if (!order(to_number(a), to_number(b), c)) return op == Op::ne;
		return holds(op, c);
	}
	auto text = [](const Scalar &x) {
		if (x.kind != Scalar::time) return x.s;
		std::string out;
		uint8_t le[8];
		// append_value_text takes the value as a record stores it, lowest byte first, so the time
		// is laid out in that order whatever the machine's own.
		for (int i = 0; i < 8; i++) le[i] = uint8_t(x.ft >> (8 * i));
		platform::evtx::append_value_text(out, platform::evtx::v_filetime, le, 8);
		return out;
	};
	return holds(op, text(a) == text(b) ? 0 : 1);
}

// Evaluates one program over one tree. Both are held by reference and must outlive it. Expressions
// and paths call each other: each() tests a step's predicates through truth_of(), which walks the
// paths inside them from the node being tested.
class Eval {
public:
	Eval(const Program &p, const Tree &t) : p_(p), t_(t) {}

	// ctx is the node that paths start from and pos its position for the predicate being tested.
	// The operators handled here and those handled in scalar() must together cover every Op: each
	// function's default hands over to the other, so an operator missing from both would recurse
	// without end.
	bool truth_of(uint32_t e, uint32_t ctx, uint64_t pos)
	{
		const Expr &x = p_.exprs[e];
		switch (x.op) {
		case Op::or_: return truth_of(x.a, ctx, pos) || truth_of(x.b, ctx, pos);
		case Op::and_: return truth_of(x.a, ctx, pos) && truth_of(x.b, ctx, pos);
		case Op::not_: return !truth_of(x.a, ctx, pos);
		case Op::eq: case Op::ne: case Op::lt: case Op::le: case Op::gt: case Op::ge:
			return comparison(x, ctx, pos);
		case Op::path: {
			bool any = false;
			each(p_.paths[x.path], 0, ctx, [&](uint32_t) { return any = true; });
			return any;
		}
		case Op::true_: return true;
		case Op::false_: return false;
		default: return truth(scalar(e, ctx, pos));
		}
	}

	// A predicate: a number stands for a position, anything else for
	// its truth.
	bool predicate(uint32_t e, uint32_t ctx, uint64_t pos)
	{
		const Expr &x = p_.exprs[e];
		// Only a literal number is a position, so [2] means position() = 2. A computed number,
		// such as a band(), is tested for being nonzero instead.
		if (x.op == Op::number) return x.num.integer && !x.num.negative && x.num.mag == pos;
		return truth_of(e, ctx, pos);
	}

	// The nodes the path selects from ctx, each handed to f until f
	// answers true; true when it did.
	template <class F>
	bool each(const Path &path, size_t step, uint32_t ctx, F f)
	{
		const Step &s = path.steps[step];
		uint64_t counts[16] = {};
		const Tree::Node &c = t_.node(ctx);
		// Node 0 is the document, the one context allowed that is not an element. Since 0 also
		// ends the sibling links, it can never be met as a child.
		if (ctx && c.kind != Tree::element) return false;
		for (uint32_t n = s.attribute ? c.attrs : c.first; n; n = t_.node(n).next) {
			const Tree::Node &x = t_.node(n);
			if (x.kind != (s.attribute ? Tree::attribute : Tree::element)) continue;
			if (!s.name.empty() && t_.name(x) != s.name) continue;
			bool chosen = true;
			// Each predicate counts only the nodes that passed those before it. In *[@a][2] the
			// second predicate sees position 2 at the second child that has the attribute, not at
			// the second child.
			for (size_t k = 0; k < s.predicates.size() && chosen; k++)
				chosen = predicate(s.predicates[k], n, ++counts[k]);
			if (!chosen) continue;
			// The last step hands the node to f and earlier ones go down a level. A true from
			// either unwinds the whole walk, so callers that need one node stop at the first in
			// document order.
			if (step + 1 == path.steps.size() ? f(n) : each(path, step + 1, n, f)) return true;
		}
		return false;
	}

	// The value of a node: its one number or time as it stands, else its
	// text (an element's, all the text below it).
	void atom(uint32_t n, Scalar &out)
	{
		const Tree::Node &x = t_.node(n);
		out.kind = Scalar::str;
		out.s.clear();
		// Only a node whose sole child is a value can be a number or a time; mixed or nested
		// content is read as text.
		if (x.first && !t_.node(x.first).next && t_.node(x.first).kind == Tree::value) {
			const Tree::Node &v = t_.node(x.first);
			size_t size = 0;
			bool sign = false;
			switch (v.type) {
			case 0x03: sign = true; size = 1; break;
			case 0x04: size = 1; break;
			case 0x05: sign = true; size = 2; break;
			case 0x06: size = 2; break;
			case 0x07: sign = true; size = 4; break;
			case 0x08: case 0x14: size = 4; break;
			case 0x09: sign = true; size = 8; break;
			case 0x0a: case 0x15: size = 8; break;
			// This type comes in two widths, so the stored length decides. Any other length leaves
			// size 0 and the value is read as text.
			case 0x10: size = v.n == 4 || v.n == 8 ? v.n : 0; break;
			case 0x11: size = 8; break;
			default: break;
			}
			if (size && v.n == size) {
				uint64_t u = 0;
				for (size_t k = size; k > 0; k--) u = u << 8 | v.p[k - 1];
				if (v.type == 0x11) {
					out.kind = Scalar::time;
					out.ft = u;
					return;
				}
				out.kind = Scalar::num;
				// The sign bit is spread over the upper bytes: a one-byte 0xFF becomes 64 set
				// bits, which the next test turns into magnitude 1 and negative. Eight bytes are
				// left out, since a shift by 64 is undefined.
				if (sign && size < 8 && (u >> (8 * size - 1)) & 1) u |= ~uint64_t(0) << (8 * size);
				if (sign && int64_t(u) < 0) {
					out.n = Num::of(uint64_t(0) - u);
					out.n.negative = true;
					out.n.d = -out.n.d;
				} else {
					out.n = Num::of(u);
				}
				return;
			}
		}
		text(n, out.s, 0);
		// A time written as text (a record of plain elements) is a time too.
		if (x.kind == Tree::attribute && t_.name(x) == "SystemTime")
			if (auto ft = parse_time(out.s)) {
				out.kind = Scalar::time;
				out.ft = *ft;
			}
	}

	void text(uint32_t n, std::string &out, int depth)
	{
		for (uint32_t c = t_.node(n).first; c; c = t_.node(c).next) {
			const Tree::Node &x = t_.node(c);
			if (x.kind == Tree::element) {
				// The depth limit bounds the recursion on deeply nested records; text below it is
				// left out of the value.
				if (depth < 64) text(c, out, depth + 1);
			} else if (x.kind != Tree::attribute) {
				t_.append_text(c, out);
			}
		}
	}

	// An expression that is no path, as one value.
	Scalar scalar(uint32_t e, uint32_t ctx, uint64_t pos)
	{
		const Expr &x = p_.exprs[e];
		Scalar out;
		switch (x.op) {
		case Op::string: out.kind = Scalar::str; out.s = x.text; return out;
		case Op::number: out.kind = Scalar::num; out.n = x.num; return out;
		case Op::position: out.kind = Scalar::num; out.n = Num::of(pos); return out;
		case Op::path: {
			// The first node's value: what functions take of a path.
			out.kind = Scalar::str;
			bool found = false;
			each(p_.paths[x.path], 0, ctx, [&](uint32_t n) {
				atom(n, out);
				return found = true;
			});
			// A path that selects nothing counts as NaN rather than as an empty text.
			if (!found) out.kind = Scalar::num, out.n = Num::real(NAN);
			return out;
		}
		case Op::band: {
			Num a = to_number(scalar(x.a, ctx, pos)), b = to_number(scalar(x.b, ctx, pos));
			// A negative integer gives its two's complement, so -1 has all 64 bits set. A double
			// is cut to a whole number, and gives 0 when it is NaN or outside the range, where the
			// conversion would be undefined.
			auto bits = [](const Num &n) -> uint64_t {
				if (n.integer) return n.negative ? uint64_t(0) - n.mag : n.mag;
				return std::isnan(n.d) || n.d < 0 || n.d >= 18446744073709551616.0 ? 0 : uint64_t(n.d);
			};
			out.kind = Scalar::num;
			out.n = Num::of(bits(a) & bits(b));
			return out;
		}
		case Op::timediff: {
			uint64_t from = 0, to = p_.now;
			out.kind = Scalar::num;
			// The result is the second time less the first, or the run's start less the first when
			// there is no second. A side that is no time makes it NaN, and comparisons with it
			// then fail, but for !=.
			if (!to_time(scalar(x.a, ctx, pos), from) || (x.b != none && !to_time(scalar(x.b, ctx, pos), to))) {
				out.n = Num::real(NAN);
				return out;
			}
			// Milliseconds, whole as the platform gives them.
			int64_t diff = int64_t(to - from) / 10000;
			// The division drops the fraction towards zero: 25000 ticks of 100 ns give 2 and
			// -25000 give -2. The sign is kept apart from the magnitude, as order() needs it.
			out.n = Num::of(uint64_t(diff < 0 ? -diff : diff));
			out.n.negative = diff < 0;
			out.n.d = double(diff);
			return out;
		}
		default:
			out.kind = Scalar::boolean;
			out.b = truth_of(e, ctx, pos);
			return out;
		}
	}

	// Since one node is enough, a path that selects the values 1 and 2 satisfies both = 1 and !=
	// 1, and a path that selects nothing satisfies neither.
	bool comparison(const Expr &x, uint32_t ctx, uint64_t pos)
	{
		const Expr &a = p_.exprs[x.a], &b = p_.exprs[x.b];
		// A path on either side holds where one node of it holds.
		if (a.op == Op::path && b.op == Op::path) {
			Scalar va, vb;
			return each(p_.paths[a.path], 0, ctx, [&](uint32_t n) {
				atom(n, va);
				return each(p_.paths[b.path], 0, ctx, [&](uint32_t m) {
					atom(m, vb);
					return compare(va, x.op, vb);
				});
			});
		}
		if (a.op == Op::path || b.op == Op::path) {
			const bool left = a.op == Op::path;
			const Expr &path = left ? a : b;
			Scalar other = scalar(left ? x.b : x.a, ctx, pos), v;
			// Against a truth value the path stands for whether it selects anything, not for its
			// nodes' values, so an empty path does equal false().
			if (other.kind == Scalar::boolean) {
				bool any = false;
				each(p_.paths[path.path], 0, ctx, [&](uint32_t) { return any = true; });
				Scalar p;
				p.kind = Scalar::boolean;
				p.b = any;
				return left ? compare(p, x.op, other) : compare(other, x.op, p);
			}
			return each(p_.paths[path.path], 0, ctx, [&](uint32_t n) {
				atom(n, v);
				// The sides keep the order they were written in, since < and > are not symmetric.
				return left ? compare(v, x.op, other) : compare(other, x.op, v);
			});
		}
		return compare(scalar(x.a, ctx, pos), x.op, scalar(x.b, ctx, pos));
	}

private:
	const Program &p_;
	const Tree &t_;
};

// The file name at the end of a path, either kind of separator.
std::string_view base_name(std::string_view path)
{
	size_t slash = path.find_last_of("/\\");
	return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool path_names(const std::string &path, std::string_view channel, std::string_view file)
{
	if (path.empty() || path == "*") return true;
	if (path.size() > 7 && platform::iequals(path.substr(0, 7), "file://"))
		return platform::iequals(std::string(base_name(path.substr(7))), std::string(base_name(file)));
	return platform::iequals(path, std::string(channel));
}

} // namespace

// Constructor and destructor stand here because unique_ptr needs the complete Program to delete
// it, and the header only declares it.
Query::Query() : p_(std::make_unique<Program>()) {}
Query::~Query() = default;

std::unique_ptr<Query> Query::compile(std::string_view text, uint64_t now, std::string &error)
{
	std::unique_ptr<Query> q(new Query());
	q->p_->now = now;
	if (!xpath::compile(text, *q->p_, error)) return nullptr;
	return q;
}

// The record is chosen when at least one Query selects it and does not suppress it. A Suppress
// acts only within its own Query, so another Query may still choose the same record. A tree with
// no nodes is refused first, since the walk starts by reading node 0.
bool Query::matches(const Tree &tree, std::string_view channel, std::string_view file) const
{
	if (tree.size() == 0) return false;
	Eval ev(*p_, tree);
	auto selects = [&](const Selector &s) {
		if (!path_names(s.path, channel, file)) return false;
		const Expr &x = p_->exprs[s.expr];
		bool any = false;
		ev.each(p_->paths[x.path], 0, 0, [&](uint32_t) { return any = true; });
		return any;
	};
	for (const QueryPart &q : p_->queries) {
		bool chosen = false;
		for (const Selector &s : q.select) chosen = chosen || selects(s);
		if (!chosen) continue;
		bool suppressed = false;
		for (const Selector &s : q.suppress) suppressed = suppressed || selects(s);
		if (!suppressed) return true;
	}
	return false;
}

// Paths come in the order of the Selects, repeats included, and one may be empty where neither
// Select nor Query named any. Suppress paths are left out, as they add no records.
std::vector<std::string> Query::paths() const
{
	std::vector<std::string> out;
	if (!p_->list) return out;
	for (const QueryPart &q : p_->queries)
		for (const Selector &s : q.select) out.push_back(s.path);
	return out;
}

} // namespace evtcat
