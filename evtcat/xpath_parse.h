// Between the readers of a query's two forms (xpath_parse.cpp, the
// selector; xpath_list.cpp, the QueryList).
#ifndef EVTCAT_XPATH_PARSE_H
#define EVTCAT_XPATH_PARSE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "xpath_program.h"

namespace evtcat {
namespace xpath {

// A selector's text, and where each of its bytes stood in the query.
struct Source {
	std::string text;
	std::vector<size_t> at; // at[i]: the offset of text[i] in the query; one more for its end
};

bool name_start(unsigned char c);
bool name_char(unsigned char c);

// A selector, read from the document's root into p; false with the
// offset in the query where it fails and why.
bool read_selector(const Source &src, Program &p, uint32_t &expr, size_t &fail_at, std::string &reason);

// The whole query, either form; false with error "at character N: WHY".
bool compile(std::string_view text, Program &p, std::string &error);

} // namespace xpath
} // namespace evtcat

#endif
