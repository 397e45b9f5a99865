// The installation on disk: SystemRoot, Windows paths resolved inside its
// drive from directory descriptors, or inside an image's volume through
// the image reader, and whole files read.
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
#include "image.h"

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

// The components of a Windows path from the drive, the next one last;
// windows holds those of the Windows folder, from the drive.  Nothing for
// an empty path.
std::optional<Pending> from_drive(std::string_view path, const std::string &root,
                                  const std::vector<std::string> &windows)
{
	if (path.empty()) return std::nullopt;
	Pending todo;
	auto in_windows = [&] {
		for (size_t i = windows.size(); i-- > 0;) todo.push_back(windows[i]);
	};
	if (size_t n = host_prefix(path, root)) {
		push_reversed(todo, path.substr(n), true);
		in_windows();
	} else if (path.size() >= 2 && path[1] == ':' &&
	           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
		push_reversed(todo, path.substr(2), true);
	} else if (path[0] == '\\' || path[0] == '/') {
		push_reversed(todo, path, true);
	} else {
		push_reversed(todo, path, true);
		todo.push_back("System32");
		in_windows();
	}
	return todo;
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

std::optional<InstalledFile> resolve(const std::string &root, std::string_view path)
{
	auto todo = from_drive(path, root, windows_of(root));
	if (!todo) return std::nullopt;
	Descriptor d = open_drive(root);
	if (d.get() < 0) return std::nullopt;
	return walk(d.get(), std::move(*todo), open_regular);
}

// The installation inside an image, as last opened.
struct ImageInstallation {
	std::string spelled;              // SystemRoot as the environment gave it
	std::string identity;             // of the image file, as it was when opened
	std::string root;                 // the image's real path, then the path inside
	std::vector<std::string> windows; // the path inside, by components
	std::shared_ptr<const ImageVolume> volume; // null: none could be opened
};
std::optional<ImageInstallation> image_installation;

// The image file as it stands: a file rewritten or replaced is another
// image.
std::optional<std::string> identity_of(const std::string &host)
{
	struct stat st;
	if (stat(host.c_str(), &st) != 0) return std::nullopt;
	return "image " + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
	       std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
	       std::to_string(st.st_mtim.tv_nsec);
}

// The installation in the image that SystemRoot runs through, or null.
const ImageInstallation *in_image(const char *spelled)
{
	RootPlace place = split_system_root(spelled);
	if (place.kind != RootPlace::image) return nullptr;
	auto identity = identity_of(place.host);
	if (!identity) return nullptr;
	ImageInstallation &kept = image_installation ? *image_installation : image_installation.emplace();
	if (kept.spelled != spelled || kept.identity != *identity) {
		kept = ImageInstallation{};
		std::unique_ptr<char, void (*)(void *)> real(realpath(place.host.c_str(), nullptr), std::free);
		if (!real) return nullptr;
		kept.spelled = spelled;
		kept.identity = *identity;
		kept.root = real.get();
		if (!place.inner.empty()) kept.root += '/' + place.inner;
		push_reversed(kept.windows, place.inner, false);
		std::reverse(kept.windows.begin(), kept.windows.end());
		kept.volume = ImageVolume::open(place.host, place.inner);
	}
	return kept.volume ? &kept : nullptr;
}

// What todo leads to from the volume's root: finish is given the last
// component's entry and answers for the walk.  The image holds no links
// to follow: its entries are directories and files.
template <typename Finish>
auto walk_image(const ImageInstallation &in, Pending todo, Finish finish)
    -> decltype(finish(std::declval<const ImageEntry &>()))
{
	const ImageVolume &volume = *in.volume;
	std::vector<uint64_t> below; // the directories under the root, in order
	while (!todo.empty()) {
		std::string name = std::move(todo.back());
		todo.pop_back();
		if (name == ".") continue;
		if (name == "..") {
			if (!below.empty()) below.pop_back();
			continue;
		}
		auto e = volume.find(below.empty() ? volume.root() : below.back(), name);
		if (!e) return std::nullopt;
		if (!todo.empty()) {
			if (!e->directory) return std::nullopt;
			below.push_back(e->id);
			continue;
		}
		return finish(*e);
	}
	return std::nullopt;
}

// The regular file of the image at e.
std::optional<InstalledFile> open_image_file(const ImageInstallation &in, const ImageEntry &e)
{
	if (e.directory) return std::nullopt;
	auto size = in.volume->size(e.id);
	if (!size) return std::nullopt;
	std::string key = in.identity + '@' + std::to_string(in.volume->offset()) + ':' + std::to_string(e.id);
	return InstalledFile(std::move(key), in.volume, e.id, *size);
}

// As subfolders_holding, for the folder of the image that todo leads to:
// its subfolders, in folded order, that hold an entry of the folded name
// wanted.
std::optional<std::vector<std::string>> image_subfolders_holding(
    const ImageInstallation &in, Pending todo, const std::string &wanted,
    const std::unordered_set<std::string> &skip)
{
	auto holding = [&](const ImageEntry &e) -> std::optional<std::vector<std::string>> {
		if (!e.directory) return std::nullopt;
		auto entries = in.volume->list(e.id);
		if (!entries) return std::nullopt;
		std::vector<std::pair<std::string, std::string>> found;
		for (const ImageEntry &sub : *entries) {
			std::string key = folded(sub.name);
			if (!sub.directory || sub.name.find('\\') != std::string::npos || skip.count(key))
				continue;
			if (in.volume->find(sub.id, wanted)) found.emplace_back(std::move(key), sub.name);
		}
		std::stable_sort(found.begin(), found.end(),
		                 [](const auto &x, const auto &y) { return x.first < y.first; });
		std::vector<std::string> out;
		for (size_t i = 0; i < found.size(); i++)
			if (i == 0 || found[i].first != found[i - 1].first) out.push_back(found[i].second);
		return out;
	};
	return walk_image(in, std::move(todo), holding);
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

// A copy in memory of a file's bytes, for a library that opens by name,
// or -1.
int memory_copy(const std::optional<FileBytes> &bytes)
{
	if (!bytes) return -1;
	Descriptor fd(memfd_create("installed-file", MFD_CLOEXEC));
	if (fd.get() < 0) return -1;
	size_t put = 0;
	while (put < bytes->size()) {
		ssize_t n = write(fd.get(), bytes->data() + put, bytes->size() - put);
		if (n < 0 && errno == EINTR) continue;
		if (n <= 0) return -1;
		put += size_t(n);
	}
	return fd.release();
}

// A copy in memory of the first size bytes of the host file open as
// from (fewer if it has shrunk since), or -1.  Holes stay holes, and so
// do pieces of zeros: a sparse file costs what it holds, not what its
// size says.
int memory_copy(int from, uint64_t size)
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

constexpr size_t large_page = size_t(1) << 21;

// Under the address checker every file comes from the heap, where a read
// past its end is caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t least_for_own_room = SIZE_MAX;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t least_for_own_room = SIZE_MAX;
#else
constexpr size_t least_for_own_room = large_page / 2;
#endif
#else
constexpr size_t least_for_own_room = large_page / 2;
#endif

// The large pages a room of this size is given: a last piece of less
// than half a large page is left to small ones, so that no more than
// half of one is spent on nothing.
size_t large_pages_for(size_t size) { return (size + large_page / 2) / large_page; }

// What is mapped for a room of this size.
size_t room_span(size_t size)
{
	const size_t small_page = 4096;
	return std::max(large_pages_for(size) * large_page, (size + small_page - 1) & ~(small_page - 1));
}

} // namespace

void *file_room(size_t size)
{
	if (size < least_for_own_room) return ::operator new(size);
	if (size > SIZE_MAX - 2 * large_page) throw std::bad_alloc();
	size_t span = room_span(size);
	// Mapped one large page over, so that the part kept can start on a
	// boundary; the rest is given back.
	void *m = mmap(nullptr, span + large_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (m == MAP_FAILED) throw std::bad_alloc();
	uintptr_t base = reinterpret_cast<uintptr_t>(m);
	uintptr_t at = (base + large_page - 1) & ~(large_page - 1);
	if (at > base) munmap(m, at - base);
	munmap(reinterpret_cast<void *>(at + span), base + span + large_page - (at + span));
#ifdef MADV_HUGEPAGE
	madvise(reinterpret_cast<void *>(at), large_pages_for(size) * large_page, MADV_HUGEPAGE); // advice only
#endif
	return reinterpret_cast<void *>(at);
}

void free_file_room(void *room, size_t size) noexcept
{
	if (size < least_for_own_room) {
		::operator delete(room);
		return;
	}
	munmap(room, room_span(size));
}

InstalledFile::InstalledFile(std::string key, int descriptor, uint64_t size)
    : key_(std::move(key)), fd_(descriptor), size_(size)
{
}

InstalledFile::InstalledFile(std::string key, std::shared_ptr<const ImageVolume> volume, uint64_t id,
                             uint64_t size)
    : key_(std::move(key)), fd_(-1), size_(size), volume_(std::move(volume)), id_(id)
{
}

InstalledFile::InstalledFile(InstalledFile &&o) noexcept
    : key_(std::move(o.key_)), fd_(o.fd_), size_(o.size_), volume_(std::move(o.volume_)), id_(o.id_),
      copied_(o.copied_)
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
		volume_ = std::move(o.volume_);
		id_ = o.id_;
		copied_ = o.copied_;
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
	// A library may map the file, and a host file cut short meanwhile
	// would take the mapped pages away: it too gets a copy, of the bytes
	// there were at open.
	if (!copied_) {
		int copy = volume_ ? memory_copy(read_file(*this, size_)) : memory_copy(fd_, size_);
		if (fd_ >= 0) close(fd_);
		fd_ = copy;
		copied_ = true;
	}
	if (fd_ < 0) return std::string();
	return "/proc/self/fd/" + std::to_string(fd_);
}

std::optional<std::string> system_root()
{
	const char *r = std::getenv("SystemRoot");
	if (!r || !*r) return std::nullopt;
	if (auto folder = host_folder(r)) return folder;
	if (const ImageInstallation *in = in_image(r)) return in->root;
	return std::nullopt;
}

std::string installation_problem()
{
	const char *r = std::getenv("SystemRoot");
	if (!r || !*r)
		return "SystemRoot is not set: set it to the Windows folder of an installation, or to "
		       "that folder inside a disk image";
	if (system_root()) return "";
	const std::string spelled(r);
	RootPlace place = split_system_root(spelled);
	if (place.kind == RootPlace::missing) {
		// The first leading part that does not exist, or that is no
		// folder with more after it.
		size_t at = 0;
		struct stat st;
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
	auto volume = ImageVolume::open(place.host, place.inner, &why);
	if (volume) return "SystemRoot " + spelled + ": the image " + place.host + " cannot be read";
	return "SystemRoot " + spelled + ": the image " + place.host + ": " + describe(why) +
	       (place.inner.empty() ? "" : " (" + place.inner + ")");
}

std::optional<InstalledFile> find_file(std::string_view windows_path)
{
	const char *r = std::getenv("SystemRoot");
	if (!r || !*r) return std::nullopt;
	if (auto folder = host_folder(r)) return resolve(*folder, windows_path);
	const ImageInstallation *in = in_image(r);
	if (!in) return std::nullopt;
	auto todo = from_drive(windows_path, in->root, in->windows);
	if (!todo) return std::nullopt;
	return walk_image(*in, std::move(*todo),
	                  [in](const ImageEntry &e) { return open_image_file(*in, e); });
}

std::optional<InstalledFile> find_in_subfolders(std::string_view folder, std::string_view file_name,
                                               const std::unordered_set<std::string> &skip)
{
	const char *r = std::getenv("SystemRoot");
	if (!r || !*r) return std::nullopt;
	const std::string wanted = folded(file_name);
	std::vector<std::string> candidates;
	if (auto root = host_folder(r)) {
		auto todo = from_drive(folder, *root, windows_of(*root));
		if (!todo) return std::nullopt;
		Descriptor d = open_drive(*root);
		if (d.get() < 0) return std::nullopt;
		auto holding = [&](int dir, const std::string &name, const struct stat &st) {
			return subfolders_holding(dir, name, st, wanted, skip);
		};
		auto found = walk(d.get(), std::move(*todo), holding);
		if (!found) return std::nullopt;
		candidates = std::move(*found);
	} else if (const ImageInstallation *in = in_image(r)) {
		auto todo = from_drive(folder, in->root, in->windows);
		if (!todo) return std::nullopt;
		auto found = image_subfolders_holding(*in, std::move(*todo), wanted, skip);
		if (!found) return std::nullopt;
		candidates = std::move(*found);
	} else {
		return std::nullopt;
	}
	for (const std::string &sub : candidates) {
		std::string path(folder);
		path += '\\';
		path += sub;
		path += '\\';
		path += file_name;
		if (auto file = find_file(path)) return file;
	}
	return std::nullopt;
}

std::optional<std::vector<std::string>> folder_files(std::string_view folder)
{
	const char *r = std::getenv("SystemRoot");
	if (!r || !*r) return std::nullopt;
	std::vector<std::pair<std::string, std::string>> found;
	if (auto root = host_folder(r)) {
		auto todo = from_drive(folder, *root, windows_of(*root));
		if (!todo) return std::nullopt;
		Descriptor d = open_drive(*root);
		if (d.get() < 0) return std::nullopt;
		auto files = [&](int dir, const std::string &name, const struct stat &st) -> std::optional<bool> {
			if (!S_ISDIR(st.st_mode)) return std::nullopt;
			Descriptor at(openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
			const Listing *listed = at.get() < 0 ? nullptr : listing(at.get());
			if (!listed) return std::nullopt;
			for (const auto &n : listed->names)
				if (n.second.type != DT_DIR) found.emplace_back(n.first, n.second.name);
			return true;
		};
		if (!walk(d.get(), std::move(*todo), files)) return std::nullopt;
	} else if (const ImageInstallation *in = in_image(r)) {
		auto todo = from_drive(folder, in->root, in->windows);
		if (!todo) return std::nullopt;
		auto files = [&](const ImageEntry &e) -> std::optional<bool> {
			if (!e.directory) return std::nullopt;
			auto entries = in->volume->list(e.id);
			if (!entries) return std::nullopt;
			for (const ImageEntry &sub : *entries)
				if (!sub.directory) found.emplace_back(folded(sub.name), sub.name);
			return true;
		};
		if (!walk_image(*in, std::move(*todo), files)) return std::nullopt;
	} else {
		return std::nullopt;
	}
	std::stable_sort(found.begin(), found.end(),
	                 [](const auto &x, const auto &y) { return x.first < y.first; });
	std::vector<std::string> out;
	for (size_t i = 0; i < found.size(); i++)
		if (i == 0 || found[i].first != found[i - 1].first) out.push_back(found[i].second);
	return out;
}

std::optional<FileBytes> read_file(const InstalledFile &file, uint64_t largest)
{
	if (file.size() > largest || file.size() > SIZE_MAX) return std::nullopt;
	if (file.volume_) {
		// No more than it held when found, as for a host file.
		auto bytes = file.volume_->read(file.id_, largest);
		if (bytes && bytes->size() > file.size()) bytes->resize(file.size());
		return bytes;
	}
	// The whole file in one piece, and no more than it held at open: a
	// file that grows meanwhile is not followed.
	FileBytes out;
	out.resize(file.size());
	size_t got = 0;
	while (got < out.size()) {
		ssize_t n = pread(file.fd_, out.data() + got, out.size() - got, off_t(got));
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

void forget_installation()
{
	listings.clear();
	image_installation.reset();
}

} // namespace platform
