// --xpath: the platform's event query language, the XPath 1.0 subset
// that Event Viewer's XML filters, wevtutil qe /q: and Get-WinEvent
// -FilterXPath take, compiled once and evaluated over each record's
// document.
//
// A query is a selector (a location path that begins with * or Event,
// its steps child elements or @attributes, with predicates of and, or,
// not(), the comparisons = != < <= > >=, band(), timediff() and
// position()), or a <QueryList> of <Query> elements, each a union of its
// <Select Path="CHANNEL"> selectors less its <Suppress Path="CHANNEL">
// ones.  Anything else is refused when it is compiled, with the reason
// and its place, so that no query is half run.
#ifndef EVTCAT_XPATH_H
#define EVTCAT_XPATH_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "formats/evtx/tree.h"

namespace evtcat {

namespace xpath {
struct Program;
}

class Query {
public:
	// The query compiled; now is the run's start (a FILETIME), which
	// timediff() measures against.  Null when the subset does not allow
	// it, with error set to "at character N: REASON" (N counted from 1
	// in the text as given, entities and all).
	static std::unique_ptr<Query> compile(std::string_view text, uint64_t now, std::string &error);
	~Query();
	Query(const Query &) = delete;
	Query &operator=(const Query &) = delete;

	// Whether the record's document is chosen.  channel is the record's
	// Channel (else its log's name), which a QueryList's Path names;
	// file the log's path as given, which a Path of file:// names.
	bool matches(const platform::evtx::Tree &tree, std::string_view channel, std::string_view file) const;
	// The Paths of a QueryList; empty for a bare selector, which takes
	// every log.
	std::vector<std::string> paths() const;

private:
	Query();
	std::unique_ptr<xpath::Program> p_;
};

} // namespace evtcat

#endif
