// A disk image read as it is, through The Sleuth Kit: raw and split raw,
// E01 with its segments, VMDK, VHD, and VHDX and qcow2 (see
// virtual_disk.h) with their parents; an MBR, a GPT or no partition
// table; NTFS or FAT.  Nothing is mounted and nothing needs privileges.
// Every answer comes from the library's reads of the image, which is
// hostile input: nothing here throws, loops on what the image claims, or
// trusts a size it did not read.
#ifndef PLATFORM_POSIX_IMAGE_H
#define PLATFORM_POSIX_IMAGE_H

#include "file_buffer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Why an image gave no volume.  The programs say only "cannot open";
// these are for the manual's list of causes.
enum class ImageError {
	none,
	cannot_open,      // not an image the library reads, or unreadable
	no_volume,        // no volume holds the inner path as a directory
	unsupported_fs,   // a volume holds no file system the library reads
	encrypted,        // a volume is BitLocker-encrypted ("-FVE-FS-")
	parent_missing,   // a VHDX's parent or a qcow2's backing file is not there
	parent_outside,   // ... is named by an absolute path, "..", or a link out of the image's folder
	no_library,       // the library that reads its kind cannot be loaded
	segment_missing,  // an E01's segment that the one before says follows is not there
	parent_loop,      // a parent or backing file is one the chain has already passed through
	chain_too_deep,   // more than 16 parents or backing files, one below the other
	log_unreplayable, // a VHDX's log holds writes still to replay, and they cannot be replayed
};
// A short English phrase for why.
const char *describe(ImageError why);

// One name in a directory of the volume.
struct ImageEntry {
	std::string name; // UTF-8, as the file system stores it
	bool directory = false;
	uint64_t id = 0;  // reaches the entry: pass it to list() or read()
};

// One file system volume of an image, kept open.  Each directory is
// listed once, when first asked for, and then looked up by its names'
// folded forms.
//
// A volume and its open files are safe from several threads at once:
// every call is served in turn behind the volume's own lock, since The
// Sleuth Kit's reads of a file system are not known to be safe from
// several threads, nor are the VHDX and qcow2 readers below them (their
// tables read as reads reach them, and the libraries' handles).
class ImageVolume {
public:
	// Opens the image at host_path, a regular file or a block device (its
	// segments found beside it), and picks the first volume, in partition
	// order (or the whole image when there is no partition table), on
	// which inner (components separated by '/' or '\', matched without
	// regard to case) names a directory.  Nothing, with why set when
	// given, otherwise; looked_for, when given, then names the parent or
	// backing file, the segment or the library (its soname) that was
	// looked for if that is why, the file met again in a loop or the one
	// too deep in a chain, or the VHDX whose log cannot be replayed (else
	// empty).  A VHDX whose log holds writes still to replay is read as
	// it is once they are replayed, in memory: nothing is written.
	static std::unique_ptr<ImageVolume> open(const std::string &host_path, std::string_view inner,
	                                         ImageError *why = nullptr,
	                                         std::string *looked_for = nullptr) noexcept;
	~ImageVolume();
	ImageVolume(const ImageVolume &) = delete;
	ImageVolume &operator=(const ImageVolume &) = delete;

	// The volume's root directory: C:\ of the installation.
	uint64_t root() const noexcept;
	// Byte offset of the volume in the image (0 without a partition table).
	uint64_t offset() const noexcept;

	// The directory's allocated entries that are directories or regular
	// files, in the order the file system keeps them; without ".", "..",
	// and names that no path can give (empty, or holding '/' or '\').
	// Nothing when dir is not a readable directory.
	std::optional<std::vector<ImageEntry>> list(uint64_t dir) const noexcept;
	// The entry of dir named name without regard to case (the exact
	// spelling first when several match).  Nothing when none does.
	std::optional<ImageEntry> find(uint64_t dir, std::string_view name) const noexcept;

	// The regular file's contents: its unnamed data stream, compressed and
	// sparse data as it reads.  Nothing when it is not a regular file, is
	// larger than limit, is encrypted or stored by Windows' compact mode
	// (WofCompressedData), or when any of it cannot be read.
	std::optional<FileBuffer> read(uint64_t file, uint64_t limit) const noexcept;
	// The size of what read() gives; nothing for a file that is not
	// there to read() (not a regular file, encrypted, compact mode).
	std::optional<uint64_t> size(uint64_t file) const noexcept;

	// A regular file held open, read a part at a time: the same contents
	// as read() gives, by the same rules.  It keeps its volume open.
	class File {
	public:
		~File();
		File(const File &) = delete;
		File &operator=(const File &) = delete;
		// The size of its contents.
		uint64_t size() const noexcept { return size_; }
		// Its n bytes at offset at into out: how many were read, fewer
		// past its end, and none when any of them cannot be read.
		size_t read(uint64_t at, uint8_t *out, size_t n) const noexcept;

		struct Open;

	private:
		friend class ImageVolume;
		File(std::shared_ptr<const ImageVolume> volume, std::unique_ptr<Open> open, uint64_t size) noexcept;
		std::shared_ptr<const ImageVolume> volume_;
		std::unique_ptr<Open> open_;
		uint64_t size_;
	};
	// The file of the volume, held open; nothing when read() would give
	// nothing for it at any limit.
	static std::unique_ptr<File> open_file(std::shared_ptr<const ImageVolume> volume, uint64_t file) noexcept;

	struct Handles;

private:
	explicit ImageVolume(std::unique_ptr<Handles> h) noexcept;
	std::unique_ptr<Handles> h_;
};

} // namespace platform

#endif
