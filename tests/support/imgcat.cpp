// Writes a file of a disk image to standard output, read as the layer
// reads it; or a host file, for comparison:
//   imgcat IMAGE PATH      (PATH from the root of the first volume holding it)
//   imgcat --host FILE
#include <cstdio>
#include <fstream>
#include <string>

#include "image_paths.h"

int main(int argc, char **argv)
{
	if (argc != 3) {
		std::fprintf(stderr, "usage: %s IMAGE PATH | --host FILE\n", argv[0]);
		return 2;
	}
	std::string first = argv[1], path = argv[2];
	std::optional<platform::FileBuffer> data;
	if (first == "--host") {
		std::ifstream in(path, std::ios::binary | std::ios::ate);
		if (in) {
			data.emplace(size_t(in.tellg()));
			if (!in.seekg(0) || !in.read(reinterpret_cast<char *>(data->data()), std::streamsize(data->size())))
				data.reset();
		}
	} else {
		// The volume is the first that holds the file's folder.
		std::string folder = path.substr(0, path.find_last_of("/\\") == std::string::npos
		                                         ? 0
		                                         : path.find_last_of("/\\"));
		platform::ImageError why;
		std::string looked_for;
		auto v = platform::ImageVolume::open(first, folder, &why, &looked_for);
		if (!v) {
			std::fprintf(stderr, "%s: %s: %s%s%s\n", argv[0], first.c_str(), describe(why),
			             looked_for.empty() ? "" : ": ", looked_for.c_str());
			return 1;
		}
		auto e = lookup(*v, path);
		if (e && !e->directory) data = v->read(e->id, uint64_t(1) << 32);
	}
	if (!data) {
		std::fprintf(stderr, "%s: cannot read %s\n", argv[0], path.c_str());
		return 1;
	}
	if (std::fwrite(data->data(), 1, data->size(), stdout) != data->size() || std::fflush(stdout)) {
		std::fprintf(stderr, "%s: cannot write\n", argv[0]);
		return 1;
	}
	return 0;
}
