// Dumps the records of an .evtx file as our reader sees them, one block
// a record, oldest first, for comparisons and timing.
//
//   evtxdump [-q] [-n TIMES] FILE
//
// -q reads every record without printing it; -n reads the file that
// many times over (for timing).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "evtx_testing.h"

namespace {

// Takes t as seconds since 1970 and formats it in UTC, so dumps compare equal whatever the
// machine's time zone: 1331698658 prints as 2012-03-14 04:17:38.
void
print_time(const char *label, uint32_t t)
{
	time_t tt = t;
	struct tm tm;
	gmtime_r(&tt, &tm);
	char buf[64];
	strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
	std::printf("%s %s\n", label, buf);
}

// The sid and data lines appear only when those fields hold bytes, and both are raw hex; the blank
// line at the end closes the block.
void
print_event(const platform::evtx::Event &ev)
{
	std::printf("record %u\n", ev.record_number);
	print_time("generated", ev.time_generated);
	print_time("written", ev.time_written);
	std::printf("id 0x%08X type %u category %u\n", ev.event_id, ev.event_type, ev.category);
	std::printf("source %s\ncomputer %s\n", ev.source.c_str(), ev.computer.c_str());
	if (!ev.sid.empty()) {
		std::printf("sid");
		for (uint8_t b : ev.sid) std::printf(" %02X", b);
		std::printf("\n");
	}
	for (size_t i = 0; i < ev.num_strings(); i++) {
		std::string_view s = ev.string(i);
		// A string_view need not end in NUL, so the length goes in as the precision, which printf
		// wants as an int. Numbering starts at 1.
		std::printf("string %zu %.*s\n", i + 1, static_cast<int>(s.size()), s.data());
	}
	if (!ev.data.empty()) {
		std::printf("data ");
		for (uint8_t b : ev.data) std::printf("%02X", b);
		std::printf("\n");
	}
	std::printf("\n");
}

} // namespace

int
main(int argc, char **argv)
{
	bool quiet = false;
	long times = 1;
	int i = 1;
	for (; i < argc && argv[i][0] == '-'; i++) {
		if (std::strcmp(argv[i], "-q") == 0)
			quiet = true;
		else if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc)
			times = std::atol(argv[++i]);
		else
			break;
	}
	// Exactly one argument must remain after the options: for "-q FILE", i is 2 and argc 3. An
	// unknown option before FILE stops the loop early and ends up here.
	if (i + 1 != argc) {
		std::fprintf(stderr, "usage: evtxdump [-q] [-n TIMES] FILE\n");
		return 2;
	}
	std::ifstream in(argv[i], std::ios::binary);
	if (!in) {
		std::fprintf(stderr, "evtxdump: cannot open %s\n", argv[i]);
		return 1;
	}
	in.seekg(0, std::ios::end);
	std::vector<uint8_t> file(static_cast<size_t>(in.tellg()));
	in.seekg(0);
	in.read(reinterpret_cast<char *>(file.data()), static_cast<std::streamsize>(file.size()));
	// The file is already in memory, so the timing leaves out disk reads but includes building an
	// EvtxLog on each pass.
	auto start = std::chrono::steady_clock::now();
	uint64_t read = 0, failed = 0;
	platform::evtx::Event ev;
	for (long t = 0; t < times; t++) {
		fixture::EvtxLog log{platform::Bytes(file)};
		// Both ends are inclusive: oldest 10 and newest 12 read 10, 11 and 12. The count test
		// keeps an empty log from being walked.
		for (uint64_t n = log.oldest(); log.count() && n <= log.newest(); n++) {
			if (!log.read(n, ev)) {
				failed++;
				if (!quiet) std::printf("record %llu unreadable\n\n", static_cast<unsigned long long>(n));
				continue;
			}
			read++;
			if (!quiet) print_event(ev);
		}
		if (t == 0 && !quiet)
			std::printf("oldest %llu count %llu damaged %d\n",
			            static_cast<unsigned long long>(log.oldest()),
			            static_cast<unsigned long long>(log.count()), log.damaged());
	}
	double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	// Both counters add up over the passes, so 1000 readable records with -n 5 report 5000.
	if (quiet)
		std::printf("%llu records read, %llu unreadable, %.3f s, %.0f records/s\n",
		            static_cast<unsigned long long>(read), static_cast<unsigned long long>(failed),
		            secs, read / secs);
	// Unreadable records are only counted; they do not change the exit status.
	return 0;
}
