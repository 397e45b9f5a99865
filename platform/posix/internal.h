// Pieces shared by the POSIX services: the installation on disk, text
// conversion, bounded reads of outside bytes, and the hooks one service
// offers another.  Nothing here is seen by the programs.
#ifndef PLATFORM_POSIX_INTERNAL_H
#define PLATFORM_POSIX_INTERNAL_H

#include "win32.h"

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

// UTF-16LE code units (n of them, not bytes) as UTF-8.  Unpaired
// surrogates become U+FFFD.  Stops at the first NUL unit.
std::string utf16_to_utf8(const uint8_t *units, size_t n);

// UTF-8 as UTF-16LE units (for writers and for comparisons).
std::u16string utf8_to_utf16(std::string_view s);

bool iequals(std::string_view a, std::string_view b);

// A read-only window on outside bytes.  Every accessor checks its range
// and reports failure instead of reading past the end.
class Bytes {
public:
	Bytes() = default;
	Bytes(const uint8_t *data, size_t size) : data_(data), size_(size) {}
	template <class A>
	explicit Bytes(const std::vector<uint8_t, A> &v) : data_(v.data()), size_(v.size()) {}

	const uint8_t *data() const { return data_; }
	size_t size() const { return size_; }
	bool has(size_t off, size_t len) const { return off <= size_ && len <= size_ - off; }

	bool u16(size_t off, uint16_t &out) const {
		if (!has(off, 2)) return false;
		out = static_cast<uint16_t>(data_[off] | data_[off + 1] << 8);
		return true;
	}
	bool u32(size_t off, uint32_t &out) const {
		if (!has(off, 4)) return false;
		out = static_cast<uint32_t>(data_[off]) | static_cast<uint32_t>(data_[off + 1]) << 8 |
		      static_cast<uint32_t>(data_[off + 2]) << 16 |
		      static_cast<uint32_t>(data_[off + 3]) << 24;
		return true;
	}
	// The window [off, off + len), or an empty one when out of range.
	Bytes sub(size_t off, size_t len) const {
		return has(off, len) ? Bytes(data_ + off, len) : Bytes();
	}

private:
	const uint8_t *data_ = nullptr;
	size_t size_ = 0;
};

inline void put_u16(std::vector<uint8_t> &v, size_t off, uint16_t x) {
	v[off] = static_cast<uint8_t>(x);
	v[off + 1] = static_cast<uint8_t>(x >> 8);
}
inline void put_u32(std::vector<uint8_t> &v, size_t off, uint32_t x) {
	for (int i = 0; i < 4; i++) v[off + i] = static_cast<uint8_t>(x >> (8 * i));
}

// Value "2" of HKEY_PERFORMANCE_DATA, with RegQueryValueExA's contract.
LONG query_performance_data(LPCSTR value_name, LPDWORD type, LPBYTE data, LPDWORD cb);

// Where the performance provider finds stat and loadavg ("/proc" unless
// a test says otherwise).
void set_proc_root(std::string dir);

} // namespace platform

#endif
