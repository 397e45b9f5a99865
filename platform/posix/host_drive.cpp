// The host folder as a drive: Windows paths resolved from directory
// descriptors, matched without regard to case through listings kept for
// the run, links followed inside the drive.
#include "drive.h"

#include "descriptor.h"
#include "formats/common/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unordered_map>
#include <utility>

namespace platform {

namespace {

// At most this many symbolic links are followed for one path, as the
// Linux kernel does.
constexpr int link_limit = 40;

// The names of every directory listed so far, by folded form, the first
// listed kept for each.  A directory is known by its inode and its last
// change, so one that changed (in the tests, between installations) is
// listed afresh.  Bounded by the directories of the installation.
struct Listed {
	std::string name;
	unsigned char type; // as readdir gives it: DT_DIR, DT_LNK, DT_UNKNOWN...
};
struct Listing {
	std::unordered_map<std::string, Listed> names;
	// Those that may be directories, in folded order, once asked for:
	// a large System32 is asked for them by every module without a table.
	bool subfolders_known = false;
	std::vector<std::string> subfolders;
};
std::unordered_map<std::string, Listing> listings;

std::string directory_key(const struct stat &st)
{
	return std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
	       std::to_string(st.st_ctim.tv_sec) + '.' + std::to_string(st.st_ctim.tv_nsec);
}

Listing *listing(int dir)
{
	struct stat st;
	if (fstat(dir, &st) != 0) return nullptr;
	std::string key = directory_key(st);
	auto it = listings.find(key);
	if (it != listings.end()) return &it->second;
	Descriptor readable(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (readable.get() < 0) return nullptr;
	std::unique_ptr<DIR, int (*)(DIR *)> d(fdopendir(readable.get()), closedir);
	if (!d) return nullptr;
	readable.release();
	Listing names;
	while (struct dirent *e = readdir(d.get())) {
		std::string_view n = e->d_name;
		if (n == "." || n == "..") continue;
		names.names.emplace(folded(n), Listed{std::string(n), e->d_type});
	}
	return &listings.emplace(std::move(key), std::move(names)).first->second;
}

// The real name of one component in dir, and what it is (links not
// followed): the exact name when it exists, else the listed one that
// matches without regard to case.
std::optional<std::string> entry(int dir, const std::string &name, struct stat &st)
{
	if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return name;
	if (errno != ENOENT) return std::nullopt;
	const Listing *listed = listing(dir);
	if (!listed) return std::nullopt;
	auto it = listed->names.find(folded(name));
	if (it == listed->names.end()) return std::nullopt;
	if (fstatat(dir, it->second.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
	return it->second.name;
}

std::optional<std::string> read_link(int dir, const std::string &name)
{
	char target[PATH_MAX];
	ssize_t n = readlinkat(dir, name.c_str(), target, sizeof target);
	if (n <= 0 || size_t(n) >= sizeof target) return std::nullopt;
	return std::string(target, n);
}

// What todo leads to from the drive: finish(dir, name, st) is given the
// last component, its directory and what it is, and answers for the walk.
// Every directory between the drive and where the walk stands is held
// open, so ".." returns to the one before and can never pass the drive.
template <typename Finish>
auto walk(int drive, Pending todo, Finish finish)
    -> decltype(finish(0, std::string(), std::declval<const struct stat &>()))
{
	std::vector<Descriptor> below; // the directories under the drive, in order
	int links = 0;
	while (!todo.empty()) {
		std::string name = std::move(todo.back());
		todo.pop_back();
		if (name == ".") continue;
		if (name == "..") {
			if (!below.empty()) below.pop_back();
			continue;
		}
		int at = below.empty() ? drive : below.back().get();
		struct stat st;
		auto real = entry(at, name, st);
		if (!real) return std::nullopt;
		if (S_ISLNK(st.st_mode)) {
			if (++links > link_limit) return std::nullopt;
			auto target = read_link(at, *real);
			if (!target) return std::nullopt;
			if ((*target)[0] == '/') below.clear();
			push_reversed(todo, *target, false);
			continue;
		}
		if (!todo.empty()) {
			if (!S_ISDIR(st.st_mode)) return std::nullopt;
			Descriptor d(openat(at, real->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
			if (d.get() < 0) return std::nullopt;
			below.push_back(std::move(d));
			continue;
		}
		return finish(at, *real, st);
	}
	return std::nullopt;
}

// A host file, read by its descriptor.
class HostFile final : public DriveFile {
public:
	explicit HostFile(Descriptor fd) : fd_(std::move(fd)) {}
	std::optional<FileBuffer> read(uint64_t size, uint64_t largest) const override;
	int memory_copy(uint64_t size) override;
	bool reads_parts() const override { return true; }
	size_t read_part(uint64_t at, uint8_t *out, size_t n, uint64_t size) const noexcept override;

private:
	Descriptor fd_; // the memory copy, once made
	bool copied_ = false;
};

// The regular file named in dir.  Only a regular file is opened, so no
// device or FIFO is touched; O_NONBLOCK covers one swapped in since the
// look.
std::optional<InstalledFile> open_regular(int dir, const std::string &name, const struct stat &st)
{
	if (!S_ISREG(st.st_mode)) return std::nullopt;
	Descriptor f(openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
	struct stat opened;
	if (f.get() < 0 || fstat(f.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
	    opened.st_size < 0)
		return std::nullopt;
	std::string key = std::to_string(opened.st_dev) + ':' + std::to_string(opened.st_ino);
	return InstalledFile(std::move(key), uint64_t(opened.st_size), std::make_unique<HostFile>(std::move(f)));
}

// The entries of the directory named in dir that may be directories
// (directories, links, and what readdir cannot tell), as listed, in
// folded order.
std::optional<std::vector<std::string>> list_subfolders(int dir, const std::string &name,
                                                        const struct stat &st)
{
	if (!S_ISDIR(st.st_mode)) return std::nullopt;
	Descriptor d(openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	if (d.get() < 0) return std::nullopt;
	Listing *listed = listing(d.get());
	if (!listed) return std::nullopt;
	if (!listed->subfolders_known) {
		std::vector<std::pair<std::string, std::string>> found;
		for (const auto &n : listed->names) {
			unsigned char t = n.second.type;
			if (t == DT_DIR || t == DT_LNK || t == DT_UNKNOWN) found.emplace_back(n.first, n.second.name);
		}
		std::sort(found.begin(), found.end());
		listed->subfolders.clear();
		for (auto &f : found) listed->subfolders.push_back(std::move(f.second));
		listed->subfolders_known = true;
	}
	return listed->subfolders;
}

// Of the subfolders of the directory named in dir (list_subfolders), in
// order, those that may hold the entry wanted (a folded name): those whose
// listing names it, and links, which only a walk from the drive may
// follow.  Those named in skip (folded) are passed over, and those with a
// backslash in their names, which would part them in a Windows path.
std::optional<std::vector<std::string>> holding_in(int dir, const std::string &name, const struct stat &st,
                                                   const std::string &wanted,
                                                   const std::unordered_set<std::string> &skip)
{
	auto subs = list_subfolders(dir, name, st);
	if (!subs) return std::nullopt;
	Descriptor at(openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	if (at.get() < 0) return std::nullopt;
	std::vector<std::string> out;
	for (std::string &sub : *subs) {
		if (sub.find('\\') != std::string::npos || skip.count(folded(sub))) continue;
		Descriptor d(openat(at.get(), sub.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
		const Listing *listed = d.get() < 0 ? nullptr : listing(d.get());
		if (d.get() < 0 || (listed && listed->names.count(wanted))) out.push_back(std::move(sub));
	}
	return out;
}

// The components of the Windows folder, from the drive.
std::vector<std::string> windows_of(const std::string &root)
{
	size_t slash = root.find_last_of('/');
	std::string windows = slash == std::string::npos ? root : root.substr(slash + 1);
	std::vector<std::string> from;
	if (!windows.empty()) from.push_back(windows); // empty: SystemRoot is /
	return from;
}

// The drive: the folder above the Windows folder.
Descriptor open_drive(const std::string &root)
{
	size_t slash = root.find_last_of('/');
	std::string drive = slash == 0 || slash == std::string::npos ? "/" : root.substr(0, slash);
	return Descriptor(open(drive.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// A copy in memory of the first size bytes of the host file open as
// from (fewer if it has shrunk since), or -1.  Holes stay holes, and so
// do pieces of zeros: a sparse file costs what it holds, not what its
// size says.
int sparse_copy(int from, uint64_t size)
{
	Descriptor fd(memfd_create("installed-file", MFD_CLOEXEC));
	if (fd.get() < 0 || ftruncate(fd.get(), off_t(size)) != 0) return -1;
	std::vector<uint8_t> piece(1 << 20);
	uint64_t at = 0;
	while (at < size) {
		// Where the next data lies; a file system that cannot tell has
		// data everywhere.
		off_t data = lseek(from, off_t(at), SEEK_DATA);
		if (data < 0 && errno == ENXIO) {
			// Only a hole is left, or the file has been cut short here.
			struct stat st;
			if (fstat(from, &st) == 0 && uint64_t(st.st_size) < size &&
			    ftruncate(fd.get(), std::max<off_t>(st.st_size, off_t(at))) != 0)
				return -1;
			break;
		}
		if (data >= 0) at = uint64_t(data);
		if (at >= size) break;
		ssize_t n = pread(from, piece.data(), size_t(std::min<uint64_t>(piece.size(), size - at)), off_t(at));
		if (n < 0 && errno == EINTR) continue;
		if (n < 0) return -1;
		if (n == 0) {
			// Cut short since it was opened: the copy ends where it does.
			if (ftruncate(fd.get(), off_t(at)) != 0) return -1;
			break;
		}
		bool zeros = std::all_of(piece.begin(), piece.begin() + n, [](uint8_t b) { return b == 0; });
		if (!zeros && pwrite(fd.get(), piece.data(), size_t(n), off_t(at)) != n) return -1;
		at += uint64_t(n);
	}
	return fd.release();
}

std::optional<FileBuffer> HostFile::read(uint64_t size, uint64_t) const
{
	// The whole file in one piece, and no more than it held at open: a
	// file that grows meanwhile is not followed.
	FileBuffer out{size_t(size)};
	size_t got = 0;
	while (got < out.size()) {
		ssize_t n = pread(fd_.get(), out.data() + got, out.size() - got, off_t(got));
		if (n < 0 && errno == EINTR) continue;
		if (n < 0) return std::nullopt;
		if (n == 0) break;
		got += size_t(n);
	}
	out.shrink(got);
	return out;
}

// Read by pread, not mapped: a file cut short while it is read ends the
// read there, where a mapping would take its pages away (SIGBUS).
size_t HostFile::read_part(uint64_t at, uint8_t *out, size_t n, uint64_t size) const noexcept
{
	if (at >= size) return 0;
	n = size_t(std::min<uint64_t>(n, size - at));
	return read_fully(fd_.get(), at, out, n);
}

int HostFile::memory_copy(uint64_t size)
{
	// A library may map the file, and a host file cut short meanwhile
	// would take the mapped pages away: it too gets a copy, of the bytes
	// there were at open.
	if (!copied_) {
		fd_ = Descriptor(sparse_copy(fd_.get(), size));
		copied_ = true;
	}
	return fd_.get();
}

// The real path of a host folder, or nothing.
std::optional<std::string> real_path(const std::string &path)
{
	std::unique_ptr<char, void (*)(void *)> real(realpath(path.c_str(), nullptr), std::free);
	if (!real) return std::nullopt;
	return std::string(real.get());
}

// A host folder that SystemRoot names: the drive by its real path, then
// the Windows folder by its name.  The drive is the host's, but the
// Windows folder is the installation's own, so a link there is followed
// inside the drive, as any other link of the installation, whatever it
// names on the host (a folder, nothing, an image file).
std::optional<std::string> host_folder(const char *spelled)
{
	std::string path(spelled);
	// "WINDOWS/" and "WINDOWS/." name the folder WINDOWS, and the link
	// that may stand there.
	for (;;) {
		if (path.size() > 1 && path.back() == '/') path.pop_back();
		else if (path.size() > 2 && path.compare(path.size() - 2, 2, "/.") == 0) path.resize(path.size() - 2);
		else break;
	}
	struct stat st;
	bool link = lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
	if (!link && (stat(spelled, &st) != 0 || !S_ISDIR(st.st_mode))) return std::nullopt;
	size_t slash = path.find_last_of('/');
	std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
	if (name.empty() || name == "." || name == "..") return real_path(path);
	auto drive = real_path(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
	if (!drive) return std::nullopt;
	return (*drive == "/" ? "" : *drive) + "/" + name;
}

// A host folder: the drive is the folder above the Windows folder, and
// paths are walked from directory descriptors.
class HostDrive final : public Drive {
public:
	explicit HostDrive(std::string root) : Drive(root, windows_of(root)) {}
	std::optional<InstalledFile> open(Pending todo) const override
	{
		Descriptor d = open_drive(root());
		if (d.get() < 0) return std::nullopt;
		return walk(d.get(), std::move(todo), open_regular);
	}
	std::optional<std::vector<std::string>> subfolders_holding(
	    Pending todo, const std::string &wanted, const std::unordered_set<std::string> &skip) const override
	{
		Descriptor d = open_drive(root());
		if (d.get() < 0) return std::nullopt;
		auto holding = [&](int dir, const std::string &name, const struct stat &st) {
			return holding_in(dir, name, st, wanted, skip);
		};
		return walk(d.get(), std::move(todo), holding);
	}

	std::optional<std::vector<std::string>> files_in(Pending todo) const override
	{
		Descriptor d = open_drive(root());
		if (d.get() < 0) return std::nullopt;
		auto files = [](int dir, const std::string &name,
		                const struct stat &st) -> std::optional<std::vector<std::string>> {
			if (!S_ISDIR(st.st_mode)) return std::nullopt;
			Descriptor at(openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
			const Listing *listed = at.get() < 0 ? nullptr : listing(at.get());
			if (!listed) return std::nullopt;
			std::vector<std::pair<std::string, std::string>> found;
			for (const auto &n : listed->names)
				if (n.second.type != DT_DIR) found.emplace_back(n.first, n.second.name);
			return by_folded_name(std::move(found));
		};
		return walk(d.get(), std::move(todo), files);
	}
};

// The drive last asked for, kept while SystemRoot names the same folder.
std::shared_ptr<const HostDrive> kept;

} // namespace

std::vector<std::string> by_folded_name(std::vector<std::pair<std::string, std::string>> found)
{
	std::stable_sort(found.begin(), found.end(),
	                 [](const auto &x, const auto &y) { return x.first < y.first; });
	std::vector<std::string> out;
	for (size_t i = 0; i < found.size(); i++)
		if (i == 0 || found[i].first != found[i - 1].first) out.push_back(std::move(found[i].second));
	return out;
}

std::shared_ptr<const Drive> host_drive(const char *spelled)
{
	auto folder = host_folder(spelled);
	if (!folder) return nullptr;
	if (!kept || kept->root() != *folder) kept = std::make_shared<HostDrive>(std::move(*folder));
	return kept;
}

void forget_host_listings()
{
	listings.clear();
	kept.reset();
}

} // namespace platform
