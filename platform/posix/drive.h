// The drive an installation lives on: a host folder or a disk image's
// volume, the two kinds behind one interface.  installation.cpp picks
// the kind once, when it finds SystemRoot, and from then on asks the
// drive alone; each kind keeps what it has listed until
// forget_installation.
//
// What the drive holds is hostile input: nothing outside it is opened,
// only regular files are, and a file is read no further than the size it
// had when it was opened.
#ifndef PLATFORM_POSIX_DRIVE_H
#define PLATFORM_POSIX_DRIVE_H

#include "file_buffer.h"
#include "installation.h"
#include "windows_path.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace platform {

// A regular file open on a drive, read through it.
class DriveFile {
public:
	virtual ~DriveFile() = default;
	// Its first size bytes, fewer if it has shrunk since it was opened;
	// nothing when they cannot be read, or when it has grown past largest.
	virtual std::optional<FileBuffer> read(uint64_t size, uint64_t largest) const = 0;
	// A descriptor open on a copy in memory of its first size bytes, kept
	// by this object; -1 when none can be made.  Made at the first call;
	// a host file is read through the copy from then on.
	virtual int memory_copy(uint64_t size) = 0;
	// Whether read_part serves it (a host file, a file of an image).
	virtual bool reads_parts() const { return false; }
	// The n bytes at offset at, below size, into out; how many were
	// read: fewer past size, where it has been cut short since it was
	// opened, or when they cannot be read.  Safe from several threads at
	// once (but not alongside the first memory_copy); a file of an image
	// is read behind its volume's lock, one read at a time.
	virtual size_t read_part(uint64_t, uint8_t *, size_t, uint64_t) const noexcept { return 0; }
};

class Drive {
public:
	virtual ~Drive() = default;

	// The Windows folder as this host names it (what system_root() says),
	// and its components from the drive.
	const std::string &root() const { return root_; }
	const std::vector<std::string> &windows() const { return windows_; }

	// The regular file that todo leads to from the drive, found as
	// find_file promises; nothing otherwise.
	virtual std::optional<InstalledFile> open(Pending todo) const = 0;

	// The folder that todo leads to, as open walks to a file: the names of
	// its subfolders, in the order of their folded names, one for names
	// that fold alike, that may hold an entry of the folded name wanted
	// (those that list it, and links, whose targets only open may
	// follow); without those whose folded names are in skip, or that hold
	// a backslash, which would part them in a Windows path.  Nothing when
	// todo leads to no folder.
	virtual std::optional<std::vector<std::string>> subfolders_holding(
	    Pending todo, const std::string &wanted, const std::unordered_set<std::string> &skip) const = 0;

	// The names in the folder that todo leads to that are not folders
	// (links among them: only open may follow one), in the order of
	// their folded names, one for names that fold alike.  Nothing when
	// todo leads to no folder.
	virtual std::optional<std::vector<std::string>> files_in(Pending todo) const = 0;

protected:
	Drive(std::string root, std::vector<std::string> windows)
	    : root_(std::move(root)), windows_(std::move(windows))
	{
	}

private:
	std::string root_;
	std::vector<std::string> windows_;
};

// The names of found (folded name, name as listed) in the order of their
// folded names, the first of those that fold alike.
std::vector<std::string> by_folded_name(std::vector<std::pair<std::string, std::string>> found);

// The host folder that SystemRoot, as spelled, names, or null.
std::shared_ptr<const Drive> host_drive(const char *spelled);
// The volume of the disk image that SystemRoot runs through, or null.
// Opened once for as long as SystemRoot and the image file stay as they
// were.
std::shared_ptr<const Drive> image_drive(const char *spelled);

// What each kind keeps (the drive last found, the listings), forgotten.
void forget_host_listings();
void forget_image_drive();

} // namespace platform

#endif
