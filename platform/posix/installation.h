// The installation on disk: the Windows folder that SystemRoot names, and
// its files, found by their Windows paths.
//
// SystemRoot names a host folder, or a folder inside a disk image: where
// a leading part of it names a regular file or a block device, that is
// the image, the rest is a path on the first volume (in partition order)
// that holds it as a directory, and the drive is that volume's root.  The
// image is read as it is (see image.h), never mounted.
//
// The installation is hostile input: whoever wrote the disk chose its
// links, special files and sizes.  So nothing outside its drive (the
// folder above SystemRoot, or the image's volume) is ever opened, only
// regular files are, and a file is read no further than the size it had
// when it was opened.
#ifndef PLATFORM_POSIX_INSTALLATION_H
#define PLATFORM_POSIX_INSTALLATION_H

#include "file_buffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace platform {

// The largest files taken.  An event log's offsets are 32-bit numbers; a
// hive's cells are numbered in 31 bits (the top bit names volatile
// storage), so no hive file can be larger; the largest message modules of
// real installations are a few megabytes, and 256 MiB bounds what one
// module may cost while staying far above them.
constexpr uint64_t largest_log = uint64_t(1) << 32;
constexpr uint64_t largest_hive = uint64_t(1) << 31;
constexpr uint64_t largest_module = uint64_t(256) << 20;

// The installation's Windows folder as this host names it: the
// environment's SystemRoot when it names a directory (the real path of
// the drive above it, then its own name: a link there is the
// installation's, followed inside the drive by find_file), or
// a folder inside an image that can be opened (the image's real path,
// then the path inside), else nothing.  Read afresh on each call, so
// tests may point it elsewhere between calls; an image is opened once for
// as long as SystemRoot and the image file stay as they were.
std::optional<std::string> system_root();

// Why system_root() gives nothing, in a phrase that says what to do
// ("SystemRoot is not set: ..."); empty when it gives a folder.  The
// programs of the platform's API say only that a log cannot be opened;
// this is for those that can say more.
std::string installation_problem();

class DriveFile;

// A regular file of the installation, open for reading.
class InstalledFile {
public:
	// What a drive opened (drive.h).
	InstalledFile(std::string key, uint64_t size, std::unique_ptr<DriveFile> file);
	InstalledFile(InstalledFile &&other) noexcept;
	InstalledFile &operator=(InstalledFile &&other) noexcept;
	InstalledFile(const InstalledFile &) = delete;
	InstalledFile &operator=(const InstalledFile &) = delete;
	~InstalledFile();

	// The same for every Windows path that leads to this file: what
	// caches of parsed files are keyed by.
	const std::string &key() const { return key_; }
	// Its size when it was opened: all of it that will be read.
	uint64_t size() const { return size_; }
	// A name that opens this file's contents, for libraries that open
	// files by name; good while this object lives.  A copy in memory of
	// what read_file gives (nothing is written to disk), made at the first
	// call, so that no change to the file on disk reaches the library; an
	// empty name, which opens nothing, when it cannot be.
	std::string library_path() const;

private:
	friend std::optional<FileBuffer> read_file(const InstalledFile &file, uint64_t largest);
	friend bool reads_parts(const InstalledFile &file);
	friend size_t read_part(const InstalledFile &file, uint64_t at, uint8_t *out, size_t n) noexcept;

	std::string key_;
	uint64_t size_;
	std::unique_ptr<DriveFile> file_;
};

// The file at a Windows path.  Backslashes and slashes both separate
// components, and every component is matched without regard to case (the
// exact name first, else the first entry listed that matches).  "C:\..."
// and "\..." are taken on the drive; a path that already begins with the
// host SystemRoot is taken as it stands; any other relative path is taken
// in System32.  ".." never climbs above the drive.  Symbolic links met on
// the way are followed as if the drive were the host's root (an absolute
// target starts from the drive, ".." stops there), their targets matched
// without regard to case too, at most 40 of them per path.  Nothing when a
// component is missing, a link leads nowhere or too far, the file is not a
// regular file (a device, a FIFO, a directory), or there is no
// installation.  In an image the same holds, the volume's root as the
// drive; a file there is its unnamed data stream, and one that
// ImageVolume::read would not give (encrypted, in compact mode) is not
// there.
std::optional<InstalledFile> find_file(std::string_view windows_path);

// The first file <folder>\<sub>\<file_name> that find_file finds, sub
// taken of the folders in the folder at a Windows path (resolved as
// find_file resolves one, the folder itself in place of a file) and the
// links among them, for they may lead to folders, in the order of their
// ASCII-lowercased names, passing over those whose lowercased names are
// in skip; one for names that differ only in case, the first listed.
// Cheaper than find_file on each: a subfolder is looked into through its
// listing, kept as every listing find_file makes is, and only one that
// lists the name (or a link) is walked to.  Nothing when the path leads
// to no folder or no such file exists.
std::optional<InstalledFile> find_in_subfolders(std::string_view folder, std::string_view file_name,
                                               const std::unordered_set<std::string> &skip);

// The names of the entries of the folder at a Windows path (resolved as
// find_file resolves one, the folder itself in place of a file) that
// may be files (regular files, links, and what the listing cannot
// tell), in the order of their ASCII-lowercased names, one for names
// that differ only in case.  Nothing when the path leads to no folder.
// For the programs that list what an installation holds; a name listed
// is still to be opened by find_file.
std::optional<std::vector<std::string>> folder_files(std::string_view folder);

// The whole of the file as it was when opened (fewer bytes if it has
// shrunk since), or nothing when it is larger than largest or cannot be
// read.
std::optional<FileBuffer> read_file(const InstalledFile &file, uint64_t largest);

// Whether the file can be read a part at a time, without holding it whole
// (a host file can, and a file of a disk image: its contents by the rules
// of read_file, compressed and sparse data as they read), and its n bytes
// at offset at into out, no further than its size at open: how many were
// read, fewer where it ends or has been cut short, or when they cannot be
// read (a part of an image's file none of whose bytes can be read gives
// none).  read_part is safe from several threads at once; an image's
// volume serves them one at a time behind a lock of its own (The Sleuth
// Kit's reads are not known to be safe from several threads).
bool reads_parts(const InstalledFile &file);
size_t read_part(const InstalledFile &file, uint64_t at, uint8_t *out, size_t n) noexcept;

// Forgets the directory listings and the image kept, as if the process
// had just begun.
void forget_installation();

} // namespace platform

#endif
