// The installation on disk: the Windows folder that SystemRoot names, and
// its files, found by their Windows paths.
#ifndef PLATFORM_POSIX_INSTALLATION_H
#define PLATFORM_POSIX_INSTALLATION_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The installation's Windows folder as this host names it: the
// environment's SystemRoot when it names a directory, else nothing.
// Read afresh on each call, so tests may point it elsewhere between calls.
std::optional<std::string> system_root();

// A file of the installation.
struct InstalledFile {
	// The same for every Windows path that leads to this file: what
	// caches of parsed files are keyed by.
	std::string key;
	// Where the file lies on this host, for libraries that open files by
	// name.
	std::string host_path;
};

// The file at a Windows path.  Backslashes and slashes both separate
// components, and every component is matched without regard to case.
// "C:\..." and "\..." are taken on the drive that holds SystemRoot (the
// folder above it); a path that already begins with the host SystemRoot
// is taken as it stands; any other relative path is taken in System32.
// ".." never climbs above the drive.  Nothing when a component is missing
// or there is no installation.
std::optional<InstalledFile> find_file(std::string_view windows_path);

// The whole of the file, or nothing when it cannot be read.
std::optional<std::vector<uint8_t>> read_file(const InstalledFile &file);

// The whole of a file of this host, or nothing when it cannot be read.
std::optional<std::vector<uint8_t>> read_host_file(const std::string &host_path);

} // namespace platform

#endif
