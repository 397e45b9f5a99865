// cpu end to end on this machine's /proc.  Each run waits five seconds,
// so the runs go side by side.
#include <gtest/gtest.h>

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

} // namespace
