// The installation on disk: SystemRoot, Windows paths resolved inside its
// drive from directory descriptors, and whole files read.
#include "installation.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "formats/text.h"

namespace platform {

namespace {

// At most this many symbolic links are followed for one path, as the
// Linux kernel does.
constexpr int link_limit = 40;

class Descriptor {
public:
	explicit Descriptor(int fd = -1) : fd_(fd) {}
	Descriptor(Descriptor &&o) noexcept : fd_(o.release()) {}
	Descriptor &operator=(Descriptor &&o) noexcept
	{
		if (this != &o) {
			if (fd_ >= 0) close(fd_);
			fd_ = o.release();
		}
		return *this;
	}
	Descriptor(const Descriptor &) = delete;
	Descriptor &operator=(const Descriptor &) = delete;
	~Descriptor()
	{
		if (fd_ >= 0) close(fd_);
	}
	int get() const { return fd_; }
	int release()
	{
		int fd = fd_;
		fd_ = -1;
		return fd;
	}

private:
	int fd_;
};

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

// Components still to be taken, the next one last.
using Pending = std::vector<std::string>;

void push_reversed(Pending &todo, std::string_view path, bool windows)
{
	size_t end = path.size();
	while (end > 0) {
		size_t cut = end;
		while (cut > 0 && path[cut - 1] != '/' && !(windows && path[cut - 1] == '\\')) cut--;
		if (cut < end) todo.emplace_back(path.substr(cut, end - cut));
		end = cut > 0 ? cut - 1 : 0;
	}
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
	return InstalledFile(std::move(key), f.release(), uint64_t(opened.st_size));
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
std::optional<std::vector<std::string>> subfolders_holding(int dir, const std::string &name,
                                                           const struct stat &st,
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

// The length of the host SystemRoot at the start of path (as the
// environment spells it, or as the real path), or 0.  Expanding
// %SystemRoot% yields such paths.
size_t host_prefix(std::string_view path, const std::string &root)
{
	std::string slashed(path);
	for (char &c : slashed)
		if (c == '\\') c = '/';
	std::string spelled = std::getenv("SystemRoot") ? std::getenv("SystemRoot") : "";
	while (spelled.size() > 1 && spelled.back() == '/') spelled.pop_back();
	for (const std::string &p : {root, spelled}) {
		if (p.empty()) continue;
		if (slashed.compare(0, p.size(), p) == 0 &&
		    (slashed.size() == p.size() || slashed[p.size()] == '/'))
			return p.size();
	}
	return 0;
}

// The Windows path's components, to be walked from the drive, in todo;
// false when it names nothing.
bool components(const std::string &root, std::string_view path, Pending &todo)
{
	if (path.empty()) return false;
	size_t slash = root.find_last_of('/');
	std::string windows = slash == std::string::npos ? root : root.substr(slash + 1);

	if (size_t n = host_prefix(path, root)) {
		push_reversed(todo, path.substr(n), true);
		if (!windows.empty()) todo.push_back(windows); // empty: SystemRoot is /
	} else if (path.size() >= 2 && path[1] == ':' &&
	           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
		push_reversed(todo, path.substr(2), true);
	} else if (path[0] == '\\' || path[0] == '/') {
		push_reversed(todo, path, true);
	} else {
		push_reversed(todo, path, true);
		todo.push_back("System32");
		if (!windows.empty()) todo.push_back(windows);
	}
	return true;
}

// The drive: the folder above the Windows folder.
Descriptor open_drive(const std::string &root)
{
	size_t slash = root.find_last_of('/');
	std::string drive = slash == 0 || slash == std::string::npos ? "/" : root.substr(0, slash);
	return Descriptor(open(drive.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// A large log is read over and over as its records are walked: large
// pages spare the faults and the address translations (measured: 0.02 s
// of 0.07 s for a log of 100 000 records).  Advice only.
void advise_large_pages(const void *data, size_t size)
{
#ifdef MADV_HUGEPAGE
	const uintptr_t page = uintptr_t(1) << 21;
	uintptr_t from = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
	uintptr_t to = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
	if (to > from) madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
#else
	(void)data;
	(void)size;
#endif
}

} // namespace

InstalledFile::InstalledFile(std::string key, int descriptor, uint64_t size)
    : key_(std::move(key)), fd_(descriptor), size_(size)
{
}

InstalledFile::InstalledFile(InstalledFile &&o) noexcept
    : key_(std::move(o.key_)), fd_(o.fd_), size_(o.size_)
{
	o.fd_ = -1;
}

InstalledFile &InstalledFile::operator=(InstalledFile &&o) noexcept
{
	if (this != &o) {
		if (fd_ >= 0) close(fd_);
		key_ = std::move(o.key_);
		fd_ = o.fd_;
		size_ = o.size_;
		o.fd_ = -1;
	}
	return *this;
}

InstalledFile::~InstalledFile()
{
	if (fd_ >= 0) close(fd_);
}

std::string InstalledFile::library_path() const
{
	return "/proc/self/fd/" + std::to_string(fd_);
}

std::optional<std::string> system_root()
{
	const char *r = std::getenv("SystemRoot");
	if (!r || !*r) return std::nullopt;
	struct stat st;
	if (stat(r, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
	std::unique_ptr<char, void (*)(void *)> real(realpath(r, nullptr), std::free);
	if (!real) return std::nullopt;
	return std::string(real.get());
}

std::optional<InstalledFile> find_file(std::string_view windows_path)
{
	auto root = system_root();
	Pending todo;
	if (!root || !components(*root, windows_path, todo)) return std::nullopt;
	Descriptor drive = open_drive(*root);
	if (drive.get() < 0) return std::nullopt;
	return walk(drive.get(), std::move(todo), open_regular);
}

std::optional<InstalledFile> find_in_subfolders(std::string_view folder, std::string_view file_name,
                                               const std::unordered_set<std::string> &skip)
{
	auto root = system_root();
	Pending todo;
	if (!root || !components(*root, folder, todo)) return std::nullopt;
	Descriptor drive = open_drive(*root);
	if (drive.get() < 0) return std::nullopt;
	const std::string wanted = folded(file_name);
	auto holding = [&](int dir, const std::string &name, const struct stat &st) {
		return subfolders_holding(dir, name, st, wanted, skip);
	};
	auto candidates = walk(drive.get(), std::move(todo), holding);
	if (!candidates) return std::nullopt;
	for (const std::string &sub : *candidates) {
		std::string path(folder);
		path += '\\';
		path += sub;
		path += '\\';
		path += file_name;
		if (auto file = find_file(path)) return file;
	}
	return std::nullopt;
}

std::optional<std::vector<uint8_t>> read_file(const InstalledFile &file, uint64_t largest)
{
	if (file.size() > largest || file.size() > SIZE_MAX) return std::nullopt;
	// The whole file in one piece, and no more than it held at open: a
	// file that grows meanwhile is not followed.
	std::vector<uint8_t> out;
	out.reserve(file.size());
	advise_large_pages(out.data(), out.capacity());
	out.resize(file.size());
	size_t got = 0;
	while (got < out.size()) {
		ssize_t n = pread(file.descriptor(), out.data() + got, out.size() - got, off_t(got));
		if (n < 0 && errno == EINTR) continue;
		if (n < 0) return std::nullopt;
		if (n == 0) break;
		got += size_t(n);
	}
	out.resize(got);
	return out;
}

std::optional<std::vector<uint8_t>> read_host_file(const std::string &host_path)
{
	std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(host_path.c_str(), "rb"), std::fclose);
	if (!f) return std::nullopt;
	std::vector<uint8_t> out;
	uint8_t chunk[65536];
	size_t n;
	while ((n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0)
		out.insert(out.end(), chunk, chunk + n);
	if (std::ferror(f.get())) return std::nullopt;
	return out;
}

void forget_installation() { listings.clear(); }

} // namespace platform
