// Writes an .evtx file from a record list (see evtx_writer.h).
//
//   mkevtx LIST OUT            the list from a file ("-": standard input)
//   mkevtx -n COUNT OUT        COUNT records of the shapes a System log
//                              holds most, for timing
//   mkevtx --hostile NAME OUT  one of the hostile logs of evtx_hostile.h
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "evtx_hostile.h"
#include "evtx_writer.h"

namespace {

// Turns the command line into one .evtx file. The list text comes from a file, from standard input
// or from many(), which generates it one record a line, so all three go through the same parsers;
// --hostile skips the list and asks for finished bytes by name. main settles the source first and
// writes afterwards, returning 2 for bad usage and 1 when reading, building or writing fails.
std::string
many(long count)
{
	std::ostringstream out;
	for (long i = 1; i <= count; i++) {
		int s = static_cast<int>(i % 60), m = static_cast<int>(i / 60 % 60),
		    h = static_cast<int>(i / 3600 % 24);
		char when[64];
		// Each record is one second after the last: record 90061 gets 2020-01-02 01:01:01. The day
		// wraps after 28, and the modulo keeps the fraction to seven digits, .0007919 for record
		// 1.
		std::snprintf(when, sizeof when, "2020-01-%02ld %02d:%02d:%02d.%07ld", 1 + i / 86400 % 28, h, m,
		              s, i * 7919 % 10000000);
		out << i << "|written=" << when;
		switch (i % 3) {
		case 0:
			out << "|provider=Service Control Manager|source=Service Control Manager|id=7036"
			       "|qualifiers=16384|keywords=0x8080000000000000"
			       "|Data.param1=string:Windows Update " << i << "|Data.param2=string:running"
			    << "|Binary=770075006100750073007600630000";
			break;
		case 1:
			// i % 10 is one digit, so the seconds of NewTime stay two digits wide, 00 to 09.
			out << "|provider=Microsoft-Windows-Kernel-General|id=1|level=4|task=5"
			       "|sid=S-1-5-18|Data.NewTime=filetime:2020-01-01 00:00:0" << i % 10
			    << "|Data.OldTime=filetime:2020-01-01 00:00:00|Data.Reason=uint32:" << i % 7;
			break;
		default:
			out << "|provider=EventLog|source=EventLog|id=6013|qualifiers=32768"
			       "|Data=string[]:," << i << ",60 Minutes,0,-"
			    << "|Binary=";
			break;
		}
		out << "\n";
	}
	return out.str();
}

} // namespace

int
main(int argc, char **argv)
{
	std::string text, out, hostile;
	if (argc == 4 && std::strcmp(argv[1], "--hostile") == 0) {
		hostile = argv[2];
		out = argv[3];
	} else if (argc == 4 && std::strcmp(argv[1], "-n") == 0) {
		text = many(std::atol(argv[2]));
		out = argv[3];
	} else if (argc == 3) {
		if (std::strcmp(argv[1], "-") == 0) {
			text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
		} else {
			std::ifstream in(argv[1], std::ios::binary);
			if (!in) {
				std::fprintf(stderr, "mkevtx: cannot read %s\n", argv[1]);
				return 1;
			}
			text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
		}
		out = argv[2];
	} else {
		std::fprintf(stderr, "usage: mkevtx LIST OUT | mkevtx -n COUNT OUT | mkevtx --hostile NAME OUT\n");
		return 2;
	}
	try {
		// The text is parsed twice, once for the records and once for the layout.
		auto file = !hostile.empty() ? fixture::hostile_evtx(hostile)
		                             : fixture::write_evtx(fixture::parse_evtx_list(text), fixture::parse_evtx_layout(text));
		std::ofstream o(out, std::ios::binary);
		o.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
		// A failed open leaves the stream failed too, so this one test covers both opening and
		// writing.
		if (!o) throw std::runtime_error("cannot write " + out);
	} catch (const std::exception &e) {
		std::fprintf(stderr, "mkevtx: %s\n", e.what());
		return 1;
	}
	return 0;
}
