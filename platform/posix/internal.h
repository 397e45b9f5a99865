// Pieces shared by the POSIX services: the installation on disk, text
// conversion, bounded reads of outside bytes, and the hooks one service
// offers another.  Nothing here is seen by the programs.
#ifndef PLATFORM_POSIX_INTERNAL_H
#define PLATFORM_POSIX_INTERNAL_H

#include "win32.h"
#include "formats/bytes.h"
#include "formats/text.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// The host folder of the installation's Windows folder: the environment's
// SystemRoot when it names a directory, else nothing.  Read afresh on each
// call, so tests may point it elsewhere between calls.
std::optional<std::string> system_root();

// A Windows path as a host path inside the installation.  Backslashes
// become slashes and every component is matched without regard to case.
// "C:\..." and "\..." are taken on the drive that holds SystemRoot (the
// folder above it); a path that already begins with the host SystemRoot
// is taken as it stands; any other relative path is taken in System32.
// ".." never climbs above the drive.  Nothing when a component is
// missing.  Answers are remembered per process.
std::optional<std::string> resolve_path(std::string_view windows_path);

// An allocator that leaves new elements uninitialised: a file's bytes are
// read straight into them, so filling them with zeros first is wasted
// work, and for a large log a good part of the time it takes to open.
template <class T> struct Uninitialised : std::allocator<T> {
	template <class U> struct rebind {
		using other = Uninitialised<U>;
	};
	Uninitialised() = default;
	template <class U> Uninitialised(const Uninitialised<U> &) noexcept {}
	template <class U> void construct(U *p) noexcept { ::new (static_cast<void *>(p)) U; }
	template <class U, class... A> void construct(U *p, A &&...a)
	{
		::new (static_cast<void *>(p)) U(std::forward<A>(a)...);
	}
};
using FileBytes = std::vector<uint8_t, Uninitialised<uint8_t>>;

// The whole file, or nothing when it cannot be read.
std::optional<FileBytes> read_file(const std::string &host_path);

// Value "2" of HKEY_PERFORMANCE_DATA, with RegQueryValueExA's contract.
LONG query_performance_data(LPCSTR value_name, LPDWORD type, LPBYTE data, LPDWORD cb);

// Where the performance provider finds stat and loadavg ("/proc" unless
// a test says otherwise).
void set_proc_root(std::string dir);

} // namespace platform

#endif
