// Times the layer's scan of an installation's folders for the modules
// that hold manifests, as a provider that no publisher is registered
// for first asks for it:
//
//   mscan WINDOWS [GUID...]
//
// Prints the modules looked into, the manifests found, the scan's wall
// time, and for each GUID the module found.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "internal.h"

int main(int argc, char **argv)
{
	if (argc < 2) {
		std::fprintf(stderr, "usage: %s WINDOWS [GUID...]\n", argv[0]);
		return 2;
	}
	setenv("SystemRoot", argv[1], 1);
	const auto start = std::chrono::steady_clock::now();
	platform::scanned_manifest("{00000000-0000-0000-0000-000000000000}", "");
	const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
	auto counts = platform::manifest_scan_counts();
	std::printf("%zu modules looked into, %zu manifests, %.1f ms\n", counts.first, counts.second, ms);
	for (int i = 2; i < argc; i++) {
		auto found = platform::scanned_manifest(argv[i], "");
		std::printf("%s %s\n", argv[i], found ? found->module.c_str() : "(none)");
	}
	return 0;
}
