// Windows paths taken apart: the components a caller's path names from
// the drive, and where SystemRoot leaves the host for a disk image.
#ifndef PLATFORM_POSIX_WINDOWS_PATH_H
#define PLATFORM_POSIX_WINDOWS_PATH_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The components of a path, separated by '/' or '\', empty ones dropped.
std::vector<std::string> components(std::string_view path);

// Components still to be walked, the next one last.
using Pending = std::vector<std::string>;

// Pushes the components of path on todo, the first last, separated by
// '/' (a link's target), or by '\' too when windows (a caller's path).
void push_reversed(Pending &todo, std::string_view path, bool windows);

// The components of a Windows path from the drive, the next one last.
// root is the Windows folder as system_root() gives it, and windows its
// components from the drive.  "C:\..." and "\..." start at the drive; a
// path that begins with root, or with SystemRoot as the environment
// spells it, is taken as it stands; any other relative path is taken in
// System32.  Nothing for an empty path.
std::optional<Pending> from_drive(std::string_view path, const std::string &root,
                                  const std::vector<std::string> &windows);

// Where SystemRoot points: a host folder, or a path inside a disk image
// (a leading part names a regular file or a block device; the rest lies
// inside it), or nothing that exists.
struct RootPlace {
	enum Kind { missing, folder, image } kind = missing;
	std::string host;  // the folder, or the image file (its first segment)
	std::string inner; // inside an image: the components after it, '/'-joined, no leading '/'
};

// Splits system_root at its first leading part that is not a directory.
// Only the host is asked (stat, following links); whether that file
// really is an image is for ImageVolume::open to find out.  A path whose
// every part is a directory is a folder; a part that does not exist, or
// that is neither a directory, a regular file nor a block device, makes
// it missing.
RootPlace split_system_root(std::string_view system_root);

} // namespace platform

#endif
