// recwalk's walk over a scripted platform whose event log calls do what
// their documentation says and nothing more: the runs, the records found
// below them and the damage line come from seek and sequential reads
// alone, and the reads made follow the records, not the numbers.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "run.h"

namespace {

struct Walk {
	RunResult run;
	std::vector<std::string> out, calls;
};

std::vector<std::string> lines(const std::string &text)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	for (std::string l; std::getline(in, l);) out.push_back(l);
	return out;
}

Walk walk(const std::string &script)
{
	std::string dir = make_temp_dir("scripted-walk");
	write_file(dir + "/log", script);
	RunOptions o;
	o.env["RECWALK_SCRIPT"] = dir;
	o.argv0 = "recwalk";
	Walk w;
	w.run = run_program(RECWALK_SCRIPTED_EXE, {"System"}, o);
	w.out = lines(w.run.out);
	for (auto &l : w.out) l = l.substr(l.find("Info:  ") + 7); // the string alone
	std::vector<unsigned char> calls = read_bytes(dir + "/calls");
	w.calls = lines(std::string(calls.begin(), calls.end()));
	return w;
}

const char *const damaged = "Error:  System Event Log is damaged; records may be missing.\n";

struct Case {
	const char *what;
	std::string script;
	std::vector<std::string> out; // each record's string, in the order printed
	std::string err;
	size_t most_reads;
};

TEST(ScriptedWalk, RunsAndDamageFromDocumentedReadsAlone)
{
	const Case cases[] = {
	    {"an empty log, as a cleared one is", "count 0\noldest 0\n", {}, "", 1},
	    {"an empty log whose records were all lost", "count 0\noldest 0\nend 1500\n", {},
	     damaged, 1},
	    {"a sound log", "count 3\noldest 1\nrecord 1 a\nrecord 2 b\nrecord 3 c\n",
	     {"c ", "b ", "a "}, "", 4},
	    {"gaps, each one run",
	     "count 9\noldest 1\nend 1500\n"
	     "record 1 a\nrecord 2 b\nrecord 5 e\nrecord 6 f\nrecord 9 i\n",
	     {"i ", "f ", "e ", "b ", "a "},
	     std::string("Error:  cannot read records 7 to 8 of System Event Log.\n"
	                 "Error:  cannot read records 3 to 4 of System Event Log.\n") +
	         damaged,
	     10},
	    {"a number damaged to 4,000,000,000",
	     "count 4000000000\noldest 1\nend 1500\n"
	     "record 1 a\nrecord 2 b\nrecord 3 c\nrecord 4000000000 d\n",
	     {"d ", "c ", "b ", "a "},
	     std::string("Error:  cannot read records 4 to 3999999999 of System Event Log.\n") +
	         damaged,
	     7},
	    {"two records with one number: the later one",
	     "count 3\noldest 1\nend 1500\nrecord 1 a\nrecord 2 old\nrecord 2 new\nrecord 3 c\n",
	     {"c ", "new ", "a "}, damaged, 4},
	    {"a damaged log with every number there",
	     "count 2\noldest 1\nend 1500\nrecord 1 a\nrecord 2 b\n", {"b ", "a "}, damaged, 3},
	    // Counted from the header, the log has 1 to 6; the record meant to
	    // be 4 carries a damaged number and lies between 3 and 5.  Reading
	    // on from 5 meets it first: it is above the missing number, so the
	    // walk reads on to 3.
	    {"a record above the missing number is passed over",
	     "count 6\noldest 1\nend 1500\n"
	     "record 1 a\nrecord 2 b\nrecord 3 c\nrecord 4000000000 x\nrecord 5 e\nrecord 6 f\n",
	     {"f ", "e ", "c ", "b ", "a "},
	     std::string("Error:  cannot read record 4 of System Event Log.\n") + damaged, 9},
	    {"the record below a run is longer than the buffer",
	     "count 3\noldest 1\nend 1500\nrecord 1 " + std::string(1500, 'x') + "\nrecord 3 c\n",
	     {"c ", std::string(1500, 'x') + " "},
	     std::string("Error:  cannot read record 2 of System Event Log.\n") + damaged, 6},
	    {"no record below a missing number: the run goes down to the oldest",
	     "count 5\noldest 1\nrecord 3 c\nrecord 4 d\nrecord 5 e\n", {"e ", "d ", "c "},
	     std::string("Error:  cannot read records 1 to 2 of System Event Log.\n") + damaged, 7},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		Walk w = walk(c.script);
		EXPECT_EQ(w.run.status, c.err.empty() ? 0 : 255);
		EXPECT_EQ(w.out, c.out);
		EXPECT_EQ(w.run.err, c.err);
		EXPECT_LE(w.calls.size(), c.most_reads);
	}
}

} // namespace
