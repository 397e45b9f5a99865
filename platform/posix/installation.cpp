// The installation on disk: SystemRoot found and its drive chosen, files
// found by their Windows paths and read whole through that drive.
#include "installation.h"

#include "drive.h"
#include "formats/common/text.h"
#include "image.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace platform {

namespace {

// The drive that SystemRoot names now: a host folder, else an image's
// volume; null when it names neither.
std::shared_ptr<const Drive> find_drive()
{
	const char *r = std::getenv("SystemRoot");
	// An empty SystemRoot counts as unset. A folder is tried before an image, so the image code
	// runs only when host_drive gives nothing.
	if (!r || !*r) return nullptr;
	if (auto folder = host_drive(r)) return folder;
	return image_drive(r);
}

std::optional<InstalledFile> open_on(const Drive &drive, std::string_view windows_path)
{
	// The root and its Windows components let a path that already starts with the host SystemRoot
	// be told from one on the drive.
	auto todo = from_drive(windows_path, drive.root(), drive.windows());
	if (!todo) return std::nullopt;
	return drive.open(std::move(*todo));
}

} // namespace

InstalledFile::InstalledFile(std::string key, uint64_t size, std::unique_ptr<DriveFile> file)
    : key_(std::move(key)), size_(size), file_(std::move(file))
{
}

// Defaulted here and not in the header, where DriveFile is only declared: destroying the
// unique_ptr needs the complete type.
InstalledFile::InstalledFile(InstalledFile &&) noexcept = default;
InstalledFile &InstalledFile::operator=(InstalledFile &&) noexcept = default;
InstalledFile::~InstalledFile() = default;

std::string InstalledFile::library_path() const
{
	// The descriptor stays with file_, so the name returned stops working once this object is
	// destroyed.
	int fd = file_->memory_copy(size_);
	if (fd < 0) return std::string();
	return "/proc/self/fd/" + std::to_string(fd);
}

std::optional<std::string> system_root()
{
	auto drive = find_drive();
	if (!drive) return std::nullopt;
	return drive->root();
}

std::string installation_problem()
{
	const char *r = std::getenv("SystemRoot");
	if (!r || !*r)
		return "SystemRoot is not set: set it to the Windows folder of an installation, or to "
		       "that folder inside a disk image";
	// From here on the drive could not be had, and the rest only looks for the reason.
	if (system_root()) return "";
	const std::string spelled(r);
	RootPlace place = split_system_root(spelled);
	if (place.kind == RootPlace::missing) {
		// The first leading part that does not exist, or that is no
		// folder with more after it.
		size_t at = 0;
		struct stat st;
		// Grows the path one component a pass: "/mnt/gone/Windows" tries "/mnt", then "/mnt/gone",
		// and stops at the first that fails. The search starts at at + 1 to step past the slash
		// just found; npos makes the last pass take the whole string.
		while (at != std::string::npos) {
			at = spelled.find('/', at + 1);
			std::string part = spelled.substr(0, at);
			if (part.empty()) continue;
			if (stat(part.c_str(), &st) != 0)
				return "SystemRoot " + spelled + ": " + part + " does not exist";
			if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
				return "SystemRoot " + spelled + ": " + part + " is neither a folder nor a disk image";
		}
		return "SystemRoot " + spelled + " cannot be read";
	}
	if (place.kind == RootPlace::folder)
		return "SystemRoot " + spelled + " cannot be read as a folder";
	ImageError why = ImageError::none;
	std::string looked_for;
	// Opened again only to learn why it fails, since find_drive passes no reason on.
	auto volume = ImageVolume::open(place.host, place.inner, &why, &looked_for);
	if (volume) return "SystemRoot " + spelled + ": the image " + place.host + " cannot be read";
	std::string detail = looked_for.empty() ? place.inner : looked_for;
	return "SystemRoot " + spelled + ": the image " + place.host + ": " + describe(why) +
	       (detail.empty() ? "" : " (" + detail + ")");
}

std::optional<InstalledFile> find_file(std::string_view windows_path)
{
	auto drive = find_drive();
	if (!drive) return std::nullopt;
	return open_on(*drive, windows_path);
}

std::optional<InstalledFile> find_in_subfolders(std::string_view folder, std::string_view file_name,
                                               const std::unordered_set<std::string> &skip)
{
	auto drive = find_drive();
	if (!drive) return std::nullopt;
	auto todo = from_drive(folder, drive->root(), drive->windows());
	if (!todo) return std::nullopt;
	// Null means the path led to no folder; an empty list means that no subfolder qualifies. Both
	// end in nothing.
	auto candidates = drive->subfolders_holding(std::move(*todo), folded(file_name), skip);
	if (!candidates) return std::nullopt;
	for (const std::string &sub : *candidates) {
		std::string path(folder);
		path += '\\';
		path += sub;
		path += '\\';
		path += file_name;
		// A listed name may still not open, being a directory for instance, so the next candidate
		// is tried. The same drive serves them all, with no new look at SystemRoot.
		if (auto file = open_on(*drive, path)) return file;
	}
	return std::nullopt;
}

std::optional<std::vector<std::string>> folder_files(std::string_view folder)
{
	auto drive = find_drive();
	if (!drive) return std::nullopt;
	auto todo = from_drive(folder, drive->root(), drive->windows());
	if (!todo) return std::nullopt;
	return drive->files_in(std::move(*todo));
}

std::optional<FileBuffer> read_file(const InstalledFile &file, uint64_t largest)
{
	// A size equal to largest passes. The SIZE_MAX test matters where size_t has 32 bits: a file
	// of 1 << 32 bytes is within largest_log but fits no buffer there.
	if (file.size() > largest || file.size() > SIZE_MAX) return std::nullopt;
	return file.file_->read(file.size(), largest);
}

bool reads_parts(const InstalledFile &file) { return file.file_->reads_parts(); }

size_t read_part(const InstalledFile &file, uint64_t at, uint8_t *out, size_t n) noexcept
{
	// The size at open bounds the read: with size 100, at 90 and n 20, an image's file gives at
	// most 10 bytes.
	return file.file_->read_part(at, out, n, file.size());
}

void forget_installation()
{
	// Both go, as find_drive may answer from either. An image's file already open keeps its own
	// share of the volume and stays readable.
	forget_host_listings();
	forget_image_drive();
}

} // namespace platform
