// VHDX and qcow2 disks as The Sleuth Kit's images: the chain of a disk
// and its parents or backing files opened (vhdx_disk.cpp, qcow2_disk.cpp),
// each name they record followed only inside the case folder, and the
// whole handed to the library as an image of its own.
#include "virtual_disk.h"

#include "disk_chain.h"

#include <tsk/libtsk.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

extern "C" void tsk_deinit_lock(tsk_lock_t *);

namespace platform {
namespace disk_chain {

Opened fail(ImageError why, std::string looked_for)
{
	Opened o;
	o.why = why;
	o.looked_for = std::move(looked_for);
	return o;
}

Kind kind_of(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) return Kind::raw;
	char head[21] = {0}, foot[8] = {0};
	ssize_t n = pread(fd, head, sizeof head, 0);
	struct stat st;
	// A VHD ends in its footer.
	bool vhd = fstat(fd, &st) == 0 && st.st_size >= 512 && pread(fd, foot, 8, st.st_size - 512) == 8 &&
	           !std::memcmp(foot, "conectix", 8);
	close(fd);
	if (n >= 8 && !std::memcmp(head, "vhdxfile", 8)) return Kind::vhdx;
	if (n >= 4 && !std::memcmp(head, "QFI\xfb", 4)) return Kind::qcow2;
	if (vhd || (n >= 8 && (!std::memcmp(head, "EVF\x09\x0d\x0a\xff\x00", 8) || !std::memcmp(head, "conectix", 8))) ||
	    (n >= 4 && !std::memcmp(head, "KDMV", 4)) || (n >= 21 && !std::memcmp(head, "# Disk DescriptorFile", 21)))
		return Kind::other;
	return Kind::raw;
}

namespace {

std::string real_path(const std::string &p)
{
	std::unique_ptr<char, void (*)(void *)> real(realpath(p.c_str(), nullptr), std::free);
	return real ? std::string(real.get()) : std::string();
}

std::string folder_of(const std::string &file)
{
	size_t slash = file.rfind('/');
	return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : file.substr(0, slash);
}

} // namespace

Found locate(const std::string &case_folder, const std::string &child, const std::string &name)
{
	Found out;
	out.path = name;
	if (name.empty()) {
		out.why = ImageError::parent_missing;
		return out;
	}
	// An absolute name (a Windows drive's too) or one that climbs is not
	// followed, wherever it would lead.
	bool refused = name[0] == '/' || name[0] == '\\' || (name.size() >= 2 && name[1] == ':');
	std::string joined = folder_of(child);
	for (size_t at = 0; !refused && at <= name.size();) {
		size_t end = std::min(name.find_first_of("/\\", at), name.size());
		std::string part = name.substr(at, end - at);
		if (part == "..") refused = true;
		else if (!part.empty() && part != ".") joined += '/' + part;
		at = end + 1;
	}
	if (refused) {
		out.why = ImageError::parent_outside;
		return out;
	}
	// What is not there is missing, a link that leads nowhere too; what
	// is there is read only inside the case folder.
	out.path = joined;
	std::string real = real_path(joined);
	struct stat st;
	if (real.empty()) {
		out.why = ImageError::parent_missing;
	} else if (real.rfind(case_folder == "/" ? "/" : case_folder + '/', 0) != 0) {
		out.why = ImageError::parent_outside;
	} else if (stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
		out.why = ImageError::parent_missing;
	} else {
		out.path = real;
	}
	return out;
}

namespace {

class RawDisk : public Disk {
public:
	explicit RawDisk(int fd) : fd_(fd) {}
	~RawDisk() override { close(fd_); }
	// A backing file shorter than its child reads as zeros past its end,
	// as QEMU reads it.
	bool read(uint64_t off, uint8_t *buf, size_t len) override
	{
		size_t got = 0;
		while (got < len) {
			ssize_t n = pread(fd_, buf + got, len - got, off_t(off + got));
			if (n < 0) return false;
			if (n == 0) break;
			got += size_t(n);
		}
		std::memset(buf + got, 0, len - got);
		return true;
	}

private:
	int fd_;
};

} // namespace

ImageError Chain::join(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0) return ImageError::cannot_open;
	std::pair<uint64_t, uint64_t> id(uint64_t(st.st_dev), uint64_t(st.st_ino));
	for (auto &f : files)
		if (f == id) return ImageError::parent_loop;
	if (files.size() > deepest) return ImageError::chain_too_deep;
	try {
		files.push_back(id);
	} catch (const std::bad_alloc &) {
		return ImageError::cannot_open;
	}
	return ImageError::none;
}

Opened open_disk(Chain &chain, const std::string &path, Kind kind)
{
	try {
		switch (kind) {
		case Kind::vhdx: return open_vhdx(chain, path);
		case Kind::qcow2: return open_qcow2(chain, path);
		case Kind::other: return fail(ImageError::cannot_open, path);
		case Kind::raw: {
			int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
			struct stat st;
			if (fd < 0) return fail(ImageError::cannot_open, path);
			auto disk = std::make_unique<RawDisk>(fd);
			if (fstat(fd, &st) != 0) return fail(ImageError::cannot_open, path);
			disk->size = uint64_t(st.st_size);
			Opened o;
			o.why = ImageError::none;
			o.disk = std::move(disk);
			return o;
		}
		}
	} catch (const std::bad_alloc &) {
	}
	return fail(ImageError::cannot_open);
}

} // namespace disk_chain

using namespace disk_chain;

namespace {

// The Sleuth Kit is loaded already: an image is being opened through it.
#define TSK_EXTERNAL_FUNCTIONS(X) X(tsk_img_open_external) X(tsk_deinit_lock)
DISK_CHAIN_LIBRARY(TskExternal, TSK_SONAME, TSK_EXTERNAL_FUNCTIONS)

// The Sleuth Kit's view of a disk: its image structure, then the disk.
struct External {
	TSK_IMG_INFO img;
	Disk *disk;
	uint64_t failures; // reads refused so far
};

ssize_t external_read(TSK_IMG_INFO *img, TSK_OFF_T off, char *buf, size_t len)
{
	External *e = reinterpret_cast<External *>(img);
	if (off < 0 || uint64_t(off) >= e->disk->size) return -1;
	len = size_t(std::min<uint64_t>(len, e->disk->size - uint64_t(off)));
	if (e->disk->read(uint64_t(off), reinterpret_cast<uint8_t *>(buf), len)) return ssize_t(len);
	e->failures++;
	return -1;
}

void external_close(TSK_IMG_INFO *img)
{
	External *e = reinterpret_cast<External *>(img);
	delete e->disk;
	load_TskExternal()->tsk_deinit_lock(&img->cache_lock);
	std::free(e);
}

void external_stat(TSK_IMG_INFO *, FILE *out)
{
	std::fputs("IMAGE FILE INFORMATION\nType: virtual disk (VHDX or qcow2)\n", out);
}

} // namespace

uint64_t virtual_disk_failures(const TSK_IMG_INFO *img) noexcept
{
	if (img->itype != TSK_IMG_TYPE_EXTERNAL || img->close != external_close) return 0;
	return reinterpret_cast<const External *>(img)->failures;
}

bool is_virtual_disk(const std::string &path) noexcept
{
	Kind kind = kind_of(path);
	return kind == Kind::vhdx || kind == Kind::qcow2;
}

TSK_IMG_INFO *open_virtual_disk(const std::string &path, ImageError &why, std::string &looked_for) noexcept
{
	why = ImageError::cannot_open;
	looked_for.clear();
	const TskExternal *tsk = load_TskExternal();
	std::string real = real_path(path);
	if (!tsk || real.empty()) return nullptr;
	Chain chain;
	chain.case_folder = real_path(folder_of(real));
	if (chain.join(real) != ImageError::none) return nullptr;
	Opened o = open_disk(chain, real, kind_of(real));
	if (!o.disk || o.disk->size == 0 || o.disk->size > uint64_t(INT64_MAX)) {
		why = o.disk ? ImageError::cannot_open : o.why;
		looked_for = o.looked_for;
		return nullptr;
	}
	External *e = static_cast<External *>(std::calloc(1, sizeof(External)));
	if (!e) return nullptr;
	e->disk = o.disk.get();
	if (!tsk->tsk_img_open_external(e, TSK_OFF_T(e->disk->size), 0, external_read, external_close, external_stat)) {
		std::free(e);
		return nullptr;
	}
	o.disk.release();
	why = ImageError::none;
	return &e->img;
}

} // namespace platform
