// Running a built program the way a user would, for end-to-end tests.
#ifndef TESTS_RUN_H
#define TESTS_RUN_H

#include <map>
#include <optional>
#include <string>
#include <vector>

struct RunResult {
	int status = -1;   // exit status, or 128 + signal when killed
	std::string out;   // standard output
	std::string err;   // standard error
};

struct RunOptions {
	// Variables to set (a value) or remove (nothing) for the child.
	std::map<std::string, std::optional<std::string>> env;
	// When set, standard output goes to this file instead of a pipe.
	std::string stdout_path;
	// Limits the child's address space (bytes), to make allocations fail.
	size_t address_space_limit = 0;
	// argv[0] as the child sees it; the path when empty.
	std::string argv0;
	// Standard output on a pseudo-terminal in raw mode (the bytes as
	// written), as a responder at a console sees it, instead of a pipe.
	bool terminal = false;
	// The same for standard error.
	bool error_terminal = false;
};

RunResult run_program(const std::string &path, const std::vector<std::string> &args,
                      const RunOptions &opts = {});

// A fresh empty directory below $TMPDIR (or /tmp), removed with all it
// holds when the process that made it ends.  The tests run with TMPDIR
// in the build tree, so their installations go with it.
std::string make_temp_dir(const std::string &tag);

void write_file(const std::string &path, const std::string &bytes);
// The whole file; empty when it cannot be read.
std::vector<unsigned char> read_bytes(const std::string &path);
void write_file(const std::string &path, const std::vector<unsigned char> &bytes);

#endif
