// Renders every record of .evtx logs through evtcat's Publishers, as the
// record pipeline's message stage will: for checking messages and names
// by hand against an installation's modules, and for timing the lookups.
//
//   rendercat [-q] [-n TIMES] [--names|--none] [--messages-from WINDOWS] LOG...
//
// Each record: its number, provider, event id and version, where its
// message came from (manifest, legacy id, none), the names, then the
// message; at the end the records by provider, event and version, with
// how many got a text.  -q prints the counts alone, -n renders each log
// that many times over and gives the time a record's rendering took;
// --names finds the names alone, --none renders nothing (the time of
// reading the records and their fields, to weigh the rest against).
// The installation is SystemRoot's, or the folder --messages-from names.
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "fields.h"
#include "formats/evtx/evtx.h"
#include "formats/evtx/tree.h"
#include "host.h"
#include "message_step.h"
#include "publishers.h"

namespace {

using platform::evtx::Tree;

std::vector<uint8_t> read_all(const char *path)
{
	std::ifstream in(path, std::ios::binary);
	return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

int main(int argc, char **argv)
{
	bool quiet = false, none = false;
	unsigned what = evtcat::Publishers::everything;
	long times = 1;
	int i = 1;
	for (; i < argc && argv[i][0] == '-'; i++) {
		if (!std::strcmp(argv[i], "-q")) {
			quiet = true;
		} else if (!std::strcmp(argv[i], "--names")) {
			what = evtcat::Publishers::names;
		} else if (!std::strcmp(argv[i], "--none")) {
			none = quiet = true;
		} else if (!std::strcmp(argv[i], "-n") && i + 1 < argc) {
			times = std::atol(argv[++i]);
		} else if (!std::strcmp(argv[i], "--messages-from") && i + 1 < argc) {
			std::string why;
			if (!evtcat::use_modules_of(argv[++i], why)) {
				std::fprintf(stderr, "rendercat: %s\n", why.c_str());
				return 1;
			}
		} else {
			break;
		}
	}
	if (i == argc) {
		std::fprintf(stderr, "usage: rendercat [-q] [-n TIMES] [--names|--none] [--messages-from WINDOWS] LOG...\n");
		return 2;
	}
	evtcat::Publishers pubs;
	// By provider, event id and version: records, with a text from the
	// manifest, by the legacy id.
	std::map<std::tuple<std::string, unsigned, unsigned>, std::array<size_t, 3>> counts;
	double rendering = 0, reading = 0;
	size_t rendered = 0;
	for (; i < argc; i++) {
		std::vector<uint8_t> file = read_all(argv[i]);
		platform::evtx::Log log{platform::Bytes(file)};
		platform::evtx::TreeScratch scratch;
		Tree tree;
		evtcat::Fields f;
		evtcat::Rendering out;
		for (long t = 0; t < times; t++)
			for (size_t place = 0; place < log.records(); place++) {
				auto read_start = std::chrono::steady_clock::now();
				auto r = log.record_bytes(place);
				if (!platform::evtx::read_tree(r.chunk, r.offset, r.size, tree, scratch)) continue;
				evtcat::read_fields(tree, f);
				const evtcat::RecordKey key = evtcat::MessageStep::key(f, "");
				auto start = std::chrono::steady_clock::now();
				reading += std::chrono::duration<double>(start - read_start).count();
				rendered++;
				if (none) continue;
				pubs.render(key, f.strings, out, what);
				rendering += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
				if (t) continue;
				auto &c = counts[{f.provider, f.event_id, f.version}];
				c[0]++;
				if (out.has_message) c[out.from_manifest ? 1 : 2]++;
				if (quiet) continue;
				std::string kw;
				for (const std::string &k : *out.keywords) kw += (kw.empty() ? "" : ",") + k;
				std::printf("record %llu %s %u v%u %s 0x%08X | level %.*s | task %.*s | opcode %.*s | channel %.*s | "
				            "provider %.*s | keywords %s\n%s\n",
				            static_cast<unsigned long long>(log.number_at(place)), f.provider.c_str(), f.event_id,
				            f.version, !out.has_message ? "none" : out.from_manifest ? "manifest" : "legacy",
				            out.message_id, int(out.level.size()), out.level.data(), int(out.task.size()),
				            out.task.data(), int(out.opcode.size()), out.opcode.data(), int(out.channel.size()),
				            out.channel.data(), int(out.provider.size()), out.provider.data(), kw.c_str(),
				            out.has_message ? out.message.c_str() : "(no message)\n");
			}
	}
	std::printf("provider event version: records, texts from the manifest, texts by the legacy id\n");
	for (auto &c : counts)
		std::printf("%s %u %u: %zu, %zu, %zu\n", std::get<0>(c.first).c_str(), std::get<1>(c.first),
		            std::get<2>(c.first), c.second[0], c.second[1], c.second[2]);
	auto kept = pubs.counts();
	std::printf("%zu records, %.2f us a record read, %.2f us rendered; %zu publishers, %zu manifests (%zu bytes "
	            "kept)\n",
	            rendered, rendered ? 1e6 * reading / double(rendered) : 0.0,
	            rendered ? 1e6 * rendering / double(rendered) : 0.0, kept.publishers, kept.manifests,
	            kept.manifest_bytes);
	return 0;
}
