// The compiled form of a query (xpath.h), between its reader and its
// evaluator.
#ifndef EVTCAT_XPATH_PROGRAM_H
#define EVTCAT_XPATH_PROGRAM_H

#include <cstdint>
#include <string>
#include <vector>

namespace evtcat {
namespace xpath {

// A number as the query and the record hold it: 64-bit integers exact
// (keywords are masks of 64 bits, past a double's 53), others as double.
struct Num {
	bool integer = false;
	bool negative = false;
	uint64_t mag = 0; // |value| when integer
	double d = 0;     // the value, always
	static Num of(uint64_t u)
	{
		Num n;
		n.integer = true;
		n.mag = u;
		n.d = double(u);
		return n;
	}
	static Num real(double x)
	{
		Num n;
		n.d = x;
		return n;
	}
};

enum class Op : uint8_t {
	or_, and_, not_,           // a, b
	eq, ne, lt, le, gt, ge,    // a, b
	string, number,            // text, num
	path,                      // path
	band, timediff,            // a, b (timediff's b: none, or the later time)
	position, true_, false_,
};

constexpr uint32_t none = UINT32_MAX;

struct Expr {
	explicit Expr(Op o) : op(o) {}
	Op op;
	uint32_t a = none, b = none; // operands, in Program::exprs
	uint32_t path = none;        // in Program::paths
	std::string text;
	Num num;
};

struct Step {
	bool attribute = false;
	std::string name; // "" for *
	std::vector<uint32_t> predicates;
};

struct Path {
	std::vector<Step> steps;
};

struct Selector {
	std::string path;   // a channel, file://..., or "" for every log
	uint32_t expr;      // a path expression from the document
};

struct QueryPart {
	std::vector<Selector> select, suppress;
};

struct Program {
	std::vector<Expr> exprs;
	std::vector<Path> paths;
	std::vector<QueryPart> queries;
	bool list = false; // written as a QueryList
	uint64_t now = 0;
};

} // namespace xpath
} // namespace evtcat

#endif
