// Writes a Windows installation from readable sources, for the sample
// and the benchmarks:
//   mkinstall TOP [--hive KEYLIST] [--software KEYLIST] [--log FILE.Evt=RECORDLIST]...
//             [--evtx REL=EVTXLIST]... [--copy REL=SRC]...
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "installation.h"

// Builds an installation under TOP by applying the options in the order given, each as a pair of
// option and value. The hive and log sources are read here and passed on as text, while --copy
// hands over its source path. Bad usage returns 2, an exception 1.
int main(int argc, char **argv)
{
	if (argc < 2) {
		std::fprintf(stderr,
		             "usage: %s TOP [--hive KEYLIST] [--software KEYLIST] [--log FILE=RECORDLIST]... "
		             "[--evtx REL=EVTXLIST]... "
		             "[--copy REL=SRC]...\n",
		             argv[0]);
		return 2;
	}
	try {
		Installation inst(argv[1]);
		for (int i = 2; i + 1 < argc; i += 2) {
			std::string opt = argv[i], arg = argv[i + 1];
			// The first = splits the value, so the part after it may hold more of them. Without
			// one, --log, --evtx and --copy end as bad options.
			size_t eq = arg.find('=');
			if (opt == "--hive") {
				inst.hive(read_text(arg));
			} else if (opt == "--software") {
				inst.software_hive(read_text(arg));
			} else if (opt == "--log" && eq != std::string::npos) {
				inst.log_text(arg.substr(0, eq), read_text(arg.substr(eq + 1)));
			} else if (opt == "--evtx" && eq != std::string::npos) {
				inst.evtx_text(arg.substr(0, eq), read_text(arg.substr(eq + 1)));
			} else if (opt == "--copy" && eq != std::string::npos) {
				inst.copy(arg.substr(0, eq), arg.substr(eq + 1));
			} else {
				std::fprintf(stderr, "%s: bad option %s %s\n", argv[0], opt.c_str(), arg.c_str());
				return 2;
			}
		}
		// Program name, TOP and whole pairs make argc even; odd means a last option without its
		// value, found only after the pairs before it were applied.
		if (argc % 2 != 0) {
			std::fprintf(stderr, "%s: %s wants a value\n", argv[0], argv[argc - 1]);
			return 2;
		}
	} catch (const std::exception &e) {
		std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
		return 1;
	}
	return 0;
}
