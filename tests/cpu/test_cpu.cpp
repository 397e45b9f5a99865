// cpu end to end: on this machine's /proc, and on fixed /proc/stat
// contents served through the provider's test seam.  Each run waits five
// seconds, so the runs go side by side.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "run.h"

namespace {

TEST(Cpu, PrintsOneFractionWhateverTheArguments)
{
	const std::vector<std::vector<std::string>> argument_lists = {{}, {"System", "-x", "5"}};
	std::vector<std::future<RunResult>> runs;
	for (auto &args : argument_lists)
		runs.push_back(
		    std::async(std::launch::async, [args] { return run_program(CPU_EXE, args); }));
	// And through the Processor object, where "2" has no counter 240.
	RunOptions without240;
	without240.env["PLATFORM_TEST_WITHOUT_240"] = "1";
	runs.push_back(std::async(std::launch::async,
	                          [without240] { return run_program(CPU_EXE, {}, without240); }));
	RunOptions full;
	full.stdout_path = "/dev/full";
	auto unwritable =
	    std::async(std::launch::async, [full] { return run_program(CPU_EXE, {}, full); });

	for (size_t i = 0; i < runs.size(); i++) {
		SCOPED_TRACE(i);
		RunResult r = runs[i].get();
		EXPECT_EQ(r.status, 0) << r.out;
		EXPECT_TRUE(std::regex_match(r.out, std::regex("[01]\\.[0-9][0-9]\n"))) << r.out;
		EXPECT_EQ(r.err, "");
	}
	EXPECT_EQ(unwritable.get().status, 1);
}

// A /proc standing in for the kernel's: the cpu line of stat, and loadavg.
std::string fixed_proc(const std::string &cpu_line)
{
	std::string dir = make_temp_dir("proc");
	write_file(dir + "/stat", cpu_line + "\ncpu0 0\ncpu1 0\nctxt 1\nbtime 1700000000\n");
	write_file(dir + "/loadavg", "0.00 0.00 0.00 1/99 5\n");
	return dir;
}

// The wall clock stepped an hour while cpu waits, and two stat contents
// a tenth of a second apart on the kernel's accounting: the figure is the
// one those contents give, 1 - 700 idle ticks (iowait among them) / 1000
// ticks (steal among them), whatever the clock did.  A stat that did not
// move is a time stamp that did not advance.  With a "2" that lacks
// counter 240, as Windows has answered since 2000, the same figure comes
// through the Processor object.
TEST(Cpu, FigureComesFromTheTicksWhateverTheWallClockDoes)
{
	const std::string before = fixed_proc("cpu  10000 0 2000 500000 300 0 0 100");
	const std::string after = fixed_proc("cpu  10200 0 2050 500600 400 0 0 150");
	struct Case {
		const char *what;
		std::string roots, step;
		bool without240;
		int status;
		std::string out;
	} cases[] = {
	    {"an hour forward", before + ":" + after, "3600", false, 0, "0.30\n"},
	    {"an hour back", before + ":" + after, "-3600", false, 0, "0.30\n"},
	    {"a frozen stat", before, "3600", false, 1,
	     "Error sampling processor time: the time stamp did not advance.\n"},
	    // "2", then "238" twice.
	    {"the Processor object, an hour forward", before + ":" + before + ":" + after, "3600",
	     true, 0, "0.30\n"},
	};
	std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
	std::vector<std::future<RunResult>> runs;
	for (auto &c : cases) {
		RunOptions o;
		o.env["PLATFORM_TEST_PROC"] = c.roots;
		o.env["LD_PRELOAD"] = CLOCKSTEP_SO;
		o.env["CLOCK_STEP_SECONDS"] = c.step;
		if (c.without240) o.env["PLATFORM_TEST_WITHOUT_240"] = "1";
		// The shim comes before a sanitizer's runtime, and does not mind.
		o.env["ASAN_OPTIONS"] = asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0";
		runs.push_back(std::async(std::launch::async, [o] { return run_program(CPU_EXE, {}, o); }));
	}
	for (size_t i = 0; i < runs.size(); i++) {
		SCOPED_TRACE(cases[i].what);
		RunResult r = runs[i].get();
		EXPECT_EQ(r.status, cases[i].status);
		EXPECT_EQ(r.out, cases[i].out);
		EXPECT_EQ(r.err, "");
	}
}

} // namespace
