// What libevtx's evtxexport makes of an .evtx file, for tests that
// compare our reading of a log with an independent one.  evtxexport is
// run as a program, its text and XML forms parsed.
#ifndef TESTS_LIBEVTX_H
#define TESTS_LIBEVTX_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace libevtx {

// What evtxexport shows of one record.
struct Theirs {
	uint64_t number = 0;
	long long written = 0;
	std::string computer, source, sid;
	uint32_t event_id = 0;
	std::vector<std::string> strings;
	// From the XML form: the System element's values.
	long long created = -1;
	uint32_t qualifiers = 0;
	int task = -1, level = -1;
	uint64_t keywords = 0;
};

bool have_evtxexport();

// The records of the file by number.  mode: evtxexport's options, "-m
// all" to see also what it calls recovered (the records of chunks whose
// CRC fails).
std::map<uint64_t, Theirs> evtxexport(const std::string &path, const std::string &mode);

// What the legacy view makes of level and keywords.
uint16_t legacy_type(int level, uint64_t keywords);

// libevtx writes hex numbers with leading zeros (and size_t in
// decimal), reals as 5.000000e-001 and GUIDs in lower case: a string in
// a form where such values compare by value.
std::string normal(const std::string &s);

// A binary SID as S-1-...
std::string sid_text(const std::vector<uint8_t> &sid);

// Bytes as evtxexport shows binary values: upper-case hex.
std::string hex(const std::vector<uint8_t> &b);

} // namespace libevtx

#endif
