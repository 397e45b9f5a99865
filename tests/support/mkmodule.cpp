// Writes message modules, for the benchmarks and for checks by hand:
//
//   mkmodule OUT MIB TEXT
//       a hostile module of about MIB MiB whose one message table (en-US)
//       has one block claiming every id, 0 to 2^32-1, over 4-byte
//       entries: id 0 is TEXT, the others as many empty texts as the
//       size holds;
//   mkmodule --source SOURCE OUT
//       the module a readable source describes (manifest_writer.h), its
//       language files beside it (FOLDER/NAME.mui);
//   mkmodule --folder WINDOWS COUNT
//       a Windows folder's System32, SysWOW64 and SystemResources filled
//       with COUNT modules as an installation holds them: one in seven
//       with a manifest of one to three providers (each of 60 events,
//       their templates and names), one in four with a message table, the
//       rest a version resource and a MUI one; one in twenty beside them
//       is no module at all.  The providers' GUIDs are
//       {00000000-0000-0000-0000-NNNNNNNNNNNN}, N the module's number
//       times 4 plus the provider's.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <stdexcept>
#include <fstream>
#include <iterator>
#include <string>

#include "manifest_writer.h"
#include "pe_writer.h"

namespace {

bool write(const std::string &path, const std::vector<uint8_t> &bytes)
{
	std::ofstream out(path, std::ios::binary);
	out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
	if (out.flush()) return true;
	std::fprintf(stderr, "mkmodule: cannot write %s\n", path.c_str());
	return false;
}

// The folder and those above it.
void make_dir(const std::string &path)
{
	for (size_t i = 1; i <= path.size(); i++)
		if (i == path.size() || path[i] == '/')
			if (mkdir(path.substr(0, i).c_str(), 0755) != 0 && errno != EEXIST)
				throw std::runtime_error("cannot make " + path.substr(0, i));
}

int hostile(const char *out, const char *mib, const char *text)
{
	const size_t size = size_t(std::strtoul(mib, nullptr, 10)) << 20;
	fixture::TableBytes t(1);
	t.block(0, 0, 0xFFFFFFFF, t.entry(text, false));
	const size_t headers = 0x400; // the PE headers and the resource tree
	if (size > headers + t.size()) t.empty_entries((size - headers - t.size()) / 4);
	return write(out, fixture::message_module({{0x409, t.bytes}})) ? 0 : 1;
}

int from_source(const char *source, const std::string &out)
{
	std::ifstream in(source, std::ios::binary);
	if (!in) throw std::runtime_error(std::string("cannot read ") + source);
	std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	fixture::ModuleFiles f = fixture::write_module(text);
	if (!write(out, f.module)) return 1;
	const size_t cut = out.find_last_of('/');
	const std::string dir = cut == std::string::npos ? "." : out.substr(0, cut);
	const std::string name = cut == std::string::npos ? out : out.substr(cut + 1);
	for (auto &l : f.languages) {
		make_dir(dir + "/" + l.first);
		if (!write(dir + "/" + l.first + "/" + name + ".mui", l.second)) return 1;
	}
	return 0;
}

std::string manifest_of_module(size_t n)
{
	std::string s = "manifest " + std::string(n % 2 ? "5" : "3") + "\n";
	for (size_t p = 0; p < 1 + n % 3; p++) {
		char guid[64];
		std::snprintf(guid, sizeof guid, "{00000000-0000-0000-0000-%012zX}", n * 4 + p);
		s += "provider " + std::string(guid) + " name Provider-" + std::to_string(n * 4 + p) + " message 0x9" +
		     std::to_string(p) + "000001\n";
		s += "channel 16 Provider-" + std::to_string(n) + "/Operational message 0x9" + std::to_string(p) + "000002\n";
		for (int l = 1; l <= 5; l++) s += "level " + std::to_string(l) + " win:Level" + std::to_string(l) + "\n";
		for (int t = 1; t <= 10; t++) s += "task " + std::to_string(t) + " Task" + std::to_string(t) + "\n";
		for (int k = 0; k < 8; k++) s += "keyword " + std::to_string(1ull << k) + " Keyword" + std::to_string(k) + "\n";
		for (int t = 0; t < 6; t++) {
			s += "template T" + std::to_string(t) + " eventdata";
			for (int i = 0; i < 4 + 3 * t; i++) s += " Field" + std::to_string(i) + ":string";
			s += "\n";
		}
		for (int e = 1; e <= 60; e++)
			s += "event " + std::to_string(e) + " " + std::to_string(e % 3) + " channel 16 level 4 task " +
			     std::to_string(e % 10 + 1) + " template T" + std::to_string(e % 6) + "\n";
	}
	return s;
}

int folder(const std::string &windows, long count)
{
	make_dir(windows);
	const char *const folders[] = {"System32", "SysWOW64", "SystemResources"};
	for (const char *f : folders) make_dir(windows + "/" + f);
	std::vector<uint8_t> plain_module;
	{
		std::vector<fixture::ResourceData> rs(2);
		rs[0].type = 16;
		rs[0].bytes.assign(1024, 0x56);
		rs[1].type_name = "MUI";
		rs[1].bytes.assign(200, 0x4D);
		plain_module = fixture::resource_module(rs);
	}
	std::vector<uint8_t> table_module;
	{
		std::map<uint32_t, std::string> texts;
		for (uint32_t id = 1; id <= 100; id++) texts[id] = "Message " + std::to_string(id) + " of %1.";
		std::vector<fixture::ResourceData> rs(3);
		rs[0].type = 16;
		rs[0].bytes.assign(1024, 0x56);
		rs[1].type = 11;
		rs[1].bytes = fixture::message_table(texts);
		rs[2].type_name = "MUI";
		rs[2].bytes.assign(200, 0x4D);
		table_module = fixture::resource_module(rs);
	}
	for (long n = 0; n < count; n++) {
		// Most in System32, as an installation holds them.
		const char *where = n % 10 < 7 ? folders[0] : n % 10 < 9 ? folders[1] : folders[2];
		std::string name = "module" + std::to_string(n) + (n % 13 == 0 ? ".exe" : ".dll");
		if (where == folders[2]) name += ".mun";
		const std::string path = windows + "/" + where + "/" + name;
		std::vector<uint8_t> bytes;
		if (n % 7 == 0) {
			bytes = fixture::write_module(manifest_of_module(size_t(n)) + "mui\n").module;
		} else if (n % 4 == 0) {
			bytes = table_module;
		} else {
			bytes = plain_module;
		}
		if (!write(path, bytes)) return 1;
		if (n % 20 == 0 && !write(windows + "/" + where + "/notes" + std::to_string(n) + ".dll",
		                          std::vector<uint8_t>(3000, 'x')))
			return 1;
	}
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	try {
		if (argc == 4 && std::strcmp(argv[1], "--source") == 0) return from_source(argv[2], argv[3]);
		if (argc == 4 && std::strcmp(argv[1], "--folder") == 0) return folder(argv[2], std::atol(argv[3]));
		if (argc == 4 && argv[1][0] != '-') return hostile(argv[1], argv[2], argv[3]);
	} catch (const std::exception &e) {
		std::fprintf(stderr, "mkmodule: %s\n", e.what());
		return 1;
	}
	std::fprintf(stderr,
	             "usage: %s OUT MIB TEXT\n       %s --source SOURCE OUT\n       %s --folder WINDOWS COUNT\n",
	             argv[0], argv[0], argv[0]);
	return 2;
}
