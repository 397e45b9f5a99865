// Writes a hostile message module, for the benchmarks:
//
//   mkmodule OUT MIB TEXT
//
// a module of about MIB MiB whose one message table (en-US) has one block
// claiming every id, 0 to 2^32-1, over 4-byte entries: id 0 is TEXT, the
// others as many empty texts as the size holds.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "pe_writer.h"

int main(int argc, char **argv)
{
	if (argc != 4) {
		std::fprintf(stderr, "usage: %s OUT MIB TEXT\n", argv[0]);
		return 2;
	}
	const size_t size = size_t(std::strtoul(argv[2], nullptr, 10)) << 20;
	fixture::TableBytes t(1);
	t.block(0, 0, 0xFFFFFFFF, t.entry(argv[3], false));
	const size_t headers = 0x400; // the PE headers and the resource tree
	if (size > headers + t.size()) t.empty_entries((size - headers - t.size()) / 4);
	std::vector<uint8_t> module = fixture::message_module({{0x409, t.bytes}});
	std::ofstream out(argv[1], std::ios::binary);
	out.write(reinterpret_cast<const char *>(module.data()), std::streamsize(module.size()));
	if (!out.flush()) {
		std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
		return 1;
	}
	return 0;
}
