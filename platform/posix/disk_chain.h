// What the readers of VHDX and qcow2 disks share (see virtual_disk.h): a
// disk of a chain and how one is opened, how the name of a parent or a
// backing file is followed, and how their libraries are loaded.  For
// virtual_disk.cpp, vhdx_disk.cpp and qcow2_disk.cpp only.
#ifndef PLATFORM_POSIX_DISK_CHAIN_H
#define PLATFORM_POSIX_DISK_CHAIN_H

#include "image.h"

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform {
namespace disk_chain {

// One disk of a chain: what reads it, and below it the disk its holes
// are read from.
class Disk {
public:
	virtual ~Disk() = default;
	uint64_t size = 0;
	// Exactly len bytes at off, which lie within size; false when any of
	// them cannot be read.
	virtual bool read(uint64_t off, uint8_t *buf, size_t len) = 0;
};


// What opening a disk gives: the disk, or why not, and the parent or
// backing file looked for when that file is why.
struct Opened {
	std::unique_ptr<Disk> disk;
	ImageError why = ImageError::cannot_open;
	std::string looked_for;
};
Opened fail(ImageError why, std::string looked_for = std::string());

// other: an image of a kind that The Sleuth Kit reads (E01, VMDK, VHD),
// which is no backing file.
enum class Kind { raw, vhdx, qcow2, other };
// The kind the file's signatures show; raw for none.
Kind kind_of(const std::string &path);

// A chain of disks must end; so must one that runs round.  Real ones are
// a few files long: below the disk named, at most this many.
constexpr size_t deepest = 16;

// The files of a chain taken so far, the disk named first, and the folder
// (a real path) that the names they record are followed in.
struct Chain {
	std::string case_folder;
	std::vector<std::pair<uint64_t, uint64_t>> files; // each one's device and inode
	// Takes the file at path (found by locate, or the disk named) into
	// the chain: none, or why it may not be (a file already in the chain,
	// or one more than deepest below the first), or cannot_open when it
	// cannot be looked at.
	ImageError join(const std::string &path);
};

// What is looked for, and whether it was found there.
struct Found {
	ImageError why = ImageError::none;
	std::string path; // the file to open, or the one looked for
};

// The file that name, recorded in the file at child (a real path), names:
// relative to the child's folder, its components separated by '/' or
// '\' (Windows writes the one, QEMU the other), and inside case_folder
// (a real path) once every link on the way is followed.
Found locate(const std::string &case_folder, const std::string &child, const std::string &name);

// The disk at path, of that kind, with the disks below it; path has
// joined the chain, and those below join it as they are found.  open_disk
// takes any kind and checks that its library is there.
Opened open_disk(Chain &chain, const std::string &path, Kind kind);
Opened open_vhdx(Chain &chain, const std::string &path);
Opened open_qcow2(Chain &chain, const std::string &path);

template <class F>
bool bind(void *library, const char *name, F &slot)
{
	void *p = dlsym(library, name);
	slot = reinterpret_cast<F>(p);
	return p != nullptr;
}

} // namespace disk_chain
} // namespace platform

// A table of a library's functions, listed by LIST(X), and load_Type(),
// which loads the library by soname when first called and gives the
// table with every function found, or null (no library, or a function
// missing).  The library stays mapped to the end, as The Sleuth Kit does
// (see image.cpp).
#define DISK_CHAIN_DECLARE(f) decltype(&::f) f = nullptr;
#define DISK_CHAIN_BIND(f) all = ::platform::disk_chain::bind(library, #f, table.f) && all;
#define DISK_CHAIN_LIBRARY(Type, soname, LIST) \
	struct Type { \
		LIST(DISK_CHAIN_DECLARE) \
	}; \
	const Type *load_##Type() noexcept \
	{ \
		static const Type *loaded = []() -> const Type * { \
			static Type table; \
			void *library = dlopen(soname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE); \
			if (!library) return nullptr; \
			bool all = true; \
			LIST(DISK_CHAIN_BIND) \
			return all ? &table : nullptr; \
		}(); \
		return loaded; \
	}

#endif
