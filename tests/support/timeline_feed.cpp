// The timeline engine on a stream of record lines, for its benchmark
// (bench/timeline): lines of LOGS logs made up as it goes, each log in
// time order but for a record in 50 a little early (as real logs are,
// roughly), their times overlapping, until BYTES of text; through the
// timeline to standard output, or (--plain) straight to it, log after
// log, as evtcat without --timeline writes them.
//   timeline_feed BYTES LOGS [--plain] [--memory MIB] [-T DIR]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "timeline.h"

int main(int argc, char **argv)
{
	if (argc < 3) {
		std::fputs("usage: timeline_feed BYTES LOGS [--plain] [--memory MIB] [-T DIR]\n", stderr);
		return 2;
	}
	const uint64_t bytes = std::strtoull(argv[1], nullptr, 10);
	const uint32_t logs = uint32_t(std::strtoul(argv[2], nullptr, 10));
	bool plain = false;
	evtcat::Timeline::Settings s;
	for (int i = 3; i < argc; i++) {
		if (!std::strcmp(argv[i], "--plain")) plain = true;
		else if (!std::strcmp(argv[i], "--memory") && i + 1 < argc) s.memory = size_t(std::strtoull(argv[++i], nullptr, 10)) << 20;
		else if (!std::strcmp(argv[i], "-T") && i + 1 < argc) s.folder = argv[++i];
	}
	evtcat::Timeline t(s);
	std::string out, why, line;
	uint64_t written = 0, n = 0;
	const uint64_t per_log = bytes / logs;
	uint64_t state = 88172645463325252ULL;
	auto rnd = [&] {
		state ^= state << 13;
		state ^= state >> 7;
		state ^= state << 17;
		return state;
	};
	for (uint32_t log = 0; log < logs; log++) {
		uint64_t time = 130000000000000000ULL + rnd() % 10000000000ULL, log_bytes = 0;
		for (uint64_t record = 0; log_bytes < per_log; record++, n++) {
			time += rnd() % 20000000;
			uint64_t at = rnd() % 50 ? time : time - rnd() % 600000000;
			line = "2016-07-08T18:12:51.6816408Z Security " + std::to_string(record) + " 4624 Information " +
			       "Microsoft-Windows-Security-Auditing DC" + std::to_string(log) + ".example.local S-1-5-18: " +
			       std::string(60 + rnd() % 120, char('a' + rnd() % 26)) + " " + std::to_string(at) + "\n";
			log_bytes += line.size();
			written += line.size();
			if (plain) {
				out += line;
				if (out.size() >= (1 << 20)) {
					std::fwrite(out.data(), 1, out.size(), stdout);
					out.clear();
				}
			} else if (!t.add(at, log, record, line, why)) {
				std::fprintf(stderr, "timeline_feed: %s\n", why.c_str());
				return 1;
			}
		}
	}
	if (!plain && !t.finish([&](std::string_view x) {
		    out.append(x);
		    if (out.size() >= (1 << 20)) {
			    std::fwrite(out.data(), 1, out.size(), stdout);
			    out.clear();
		    }
		    return true;
	    }, why)) {
		std::fprintf(stderr, "timeline_feed: %s\n", why.c_str());
		return 1;
	}
	std::fwrite(out.data(), 1, out.size(), stdout);
	std::fprintf(stderr, "timeline_feed: %llu lines, %llu bytes, %zu runs spilled\n",
	             static_cast<unsigned long long>(n), static_cast<unsigned long long>(written), t.runs_spilled());
	return 0;
}
