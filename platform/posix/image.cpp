// Disk images through The Sleuth Kit.  The library parses the image, the
// partition table and the file system; what comes back is still the
// image's word, so every count and size is checked against what was read.
#include "image.h"
#include "image_parts.h"

#include "formats/common/bytes.h"
#include "formats/disk/ewf.h"
#include "formats/common/text.h"
#include "tsk_library.h"
#include "virtual_disk.h"
#include "windows_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

namespace platform {

namespace {

std::optional<std::vector<ImageEntry>> entries(TSK_FS_INFO *fs, TSK_INUM_T dir)
{
	Dir d(tsk().tsk_fs_dir_open_meta(fs, dir));
	if (!d) return std::nullopt;
	std::vector<ImageEntry> out;
	size_t n = tsk().tsk_fs_dir_getsize(d.get());
	for (size_t i = 0; i < n; i++) {
		const TSK_FS_NAME *name = tsk().tsk_fs_dir_get_name(d.get(), i);
		if (!name || !name->name || !(name->flags & TSK_FS_NAME_FLAG_ALLOC)) continue;
		if (name->type != TSK_FS_NAME_TYPE_DIR && name->type != TSK_FS_NAME_TYPE_REG) continue;
		// What no path can name is not listed.
		std::string_view n(name->name);
		if (n.empty() || n == "." || n == ".." || n.find_first_of("/\\") != n.npos) continue;
		out.push_back({name->name, name->type == TSK_FS_NAME_TYPE_DIR, name->meta_addr});
	}
	return out;
}

// The container's kind, from its signatures.  Asking the library to try
// every kind on a raw image leaves the handles of the failed attempts
// allocated; a file that shows no other kind's signature is raw.
TSK_IMG_TYPE_ENUM image_type(const std::string &path)
{
	std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path.c_str(), "rb"), std::fclose);
	if (!f) return TSK_IMG_TYPE_RAW;
	char head[21] = {0}, foot[8] = {0};
	size_t n = std::fread(head, 1, sizeof head, f.get());
	if (n >= 8 && !std::memcmp(head, "EVF\x09\x0d\x0a\xff\x00", 8)) return TSK_IMG_TYPE_EWF_EWF;
	if (n >= 4 && !std::memcmp(head, "KDMV", 4)) return TSK_IMG_TYPE_VMDK_VMDK;
	if (n >= 21 && !std::memcmp(head, "# Disk DescriptorFile", 21)) return TSK_IMG_TYPE_VMDK_VMDK;
	// A VHD ends in its footer; a dynamic one begins with a copy.
	if (n >= 8 && !std::memcmp(head, "conectix", 8)) return TSK_IMG_TYPE_VHD_VHD;
	if (std::fseek(f.get(), -512, SEEK_END) == 0 && std::fread(foot, 1, sizeof foot, f.get()) == sizeof foot &&
	    !std::memcmp(foot, "conectix", 8))
		return TSK_IMG_TYPE_VHD_VHD;
	return TSK_IMG_TYPE_RAW;
}

// Whether the section chain of the EWF segment file at path ends in a
// "next" section: another segment follows it.  A chain that cannot be
// followed is left to the library.
bool says_next(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) return false;
	struct stat st;
	bool next = false;
	if (fstat(fd, &st) == 0 && st.st_size > 0) {
		const uint64_t size = uint64_t(st.st_size);
		uint8_t d[ewf_descriptor_size];
		// Each descriptor lies past the one before: as many reads as
		// the file has room for descriptors, at most.
		for (uint64_t off = ewf_header_size; off <= size && size - off >= sizeof d;) {
			if (pread(fd, d, sizeof d, off_t(off)) != ssize_t(sizeof d)) break;
			auto s = ewf_section(Bytes(d, sizeof d));
			if (!s || s->type == "done") break;
			if (s->type == "next") {
				next = true;
				break;
			}
			if (s->next <= off) break;
			off = s->next;
		}
	}
	close(fd);
	return next;
}

// The segment of the EWF image whose first is at path that is not
// there, as named after it; "" when none is missing.  The segments
// are looked for as the library looks for them: E02, E03... beside
// the E01 (e02... beside an e01), until one is not there; the last
// found must then be the last of the image.
std::string missing_segment(const std::string &path)
{
	if (path.size() < 4 || path[path.size() - 4] != '.') return "";
	const std::string ext = path.substr(path.size() - 3);
	if (ext != "E01" && ext != "e01") return "";
	const bool upper = ext[0] == 'E';
	const std::string stem = path.substr(0, path.size() - 3);
	std::string last = path;
	for (unsigned n = 2;; n++) {
		std::string e = ewf_segment_extension(n, upper);
		if (e.empty()) return "";
		struct stat st;
		if (stat((stem + e).c_str(), &st) != 0) return says_next(last) ? stem + e : "";
		last = stem + e;
	}
}

// BitLocker leaves its signature where a boot sector has its OEM name.
bool bitlocker_at(TSK_IMG_INFO *img, TSK_OFF_T off)
{
	char boot[11];
	if (tsk().tsk_img_read(img, off, boot, sizeof boot) != ssize_t(sizeof boot)) return false;
	return std::memcmp(boot + 3, "-FVE-FS-", 8) == 0;
}

// The library walks every entry a GPT header declares, and inserts each
// used one into a sorted list: a header that claims billions keeps it
// busy for hours.  Windows makes 128 entries and uses at most as many;
// a header (primary or backup, for either sector size) that declares more
// than gpt_entries, or more than gpt_bytes of them, is no table.
constexpr uint32_t gpt_entries = 1024;
constexpr uint64_t gpt_bytes = 16u << 20;

bool gpt_bounded(TSK_IMG_INFO *img)
{
	TSK_OFF_T size = img->size;
	for (TSK_OFF_T at : {TSK_OFF_T(512), TSK_OFF_T(4096), size - 512, size - 4096}) {
		uint8_t h[92];
		if (at < 0 || tsk().tsk_img_read(img, at, reinterpret_cast<char *>(h), sizeof h) != ssize_t(sizeof h))
			continue;
		Bytes header(h, sizeof h);
		uint32_t count, each;
		if (std::memcmp(h, "EFI PART", 8) || !header.u32(80, count) || !header.u32(84, each)) continue;
		if (count > gpt_entries || uint64_t(count) * each > gpt_bytes) return false;
	}
	return true;
}

// Only the file systems a Windows installation lives on are parsed.
Fs open_fs(TSK_IMG_INFO *img, TSK_OFF_T off)
{
	if (TSK_FS_INFO *fs = tsk().tsk_fs_open_img(img, off, TSK_FS_TYPE_NTFS_DETECT)) return Fs(fs);
	return Fs(tsk().tsk_fs_open_img(img, off, TSK_FS_TYPE_FAT_DETECT));
}

// The worse of two reasons, for the image as a whole: a volume that
// could not be read says more than one that was read and lacked the path.
ImageError worse(ImageError a, ImageError b)
{
	return int(b) > int(a) ? b : a;
}

} // namespace

// A directory as listed once: its entries in the file system's order,
// looked up by exact and by folded name (the first listed kept for each).
struct Listing {
	std::vector<ImageEntry> entries;
	std::unordered_map<std::string, size_t> exact, by_folded;
};

struct ImageVolume::Handles {
	// Taken by every call on the volume and its files (see image.h).
	std::mutex lock;
	Img img;
	Vs vs;
	Fs fs;
	// Every directory listed so far, by id; nothing for one that could not
	// be read.  Bounded by the directories of the volume.
	std::unordered_map<uint64_t, std::optional<Listing>> listings;

	const Listing *listing(TSK_FS_INFO *on, uint64_t dir);
};

const Listing *ImageVolume::Handles::listing(TSK_FS_INFO *on, uint64_t dir)
{
	auto it = listings.find(dir);
	if (it == listings.end()) {
		std::optional<Listing> l;
		if (auto all = entries(on, dir)) {
			l.emplace();
			l->entries = std::move(*all);
			for (size_t i = 0; i < l->entries.size(); i++) {
				l->exact.emplace(l->entries[i].name, i);
				l->by_folded.emplace(folded(l->entries[i].name), i);
			}
		}
		it = listings.emplace(dir, std::move(l)).first;
	}
	return it->second ? &*it->second : nullptr;
}

namespace {

std::optional<ImageEntry> find_in(ImageVolume::Handles &h, TSK_FS_INFO *fs, uint64_t dir, std::string_view name)
{
	const Listing *l = h.listing(fs, dir);
	if (!l) return std::nullopt;
	auto it = l->exact.find(std::string(name));
	if (it != l->exact.end()) return l->entries[it->second];
	it = l->by_folded.find(folded(name));
	if (it == l->by_folded.end()) return std::nullopt;
	return l->entries[it->second];
}

std::optional<ImageEntry> lookup_in(ImageVolume::Handles &h, TSK_FS_INFO *fs, std::string_view path)
{
	ImageEntry at{"", true, fs->root_inum};
	std::vector<ImageEntry> trail; // for "..": the directories above
	for (auto &c : components(path)) {
		if (c == ".") continue;
		if (c == "..") {
			if (!trail.empty()) {
				at = trail.back();
				trail.pop_back();
			}
			continue;
		}
		if (!at.directory) return std::nullopt;
		auto next = find_in(h, fs, at.id, c);
		if (!next) return std::nullopt;
		trail.push_back(at);
		at = *next;
	}
	return at;
}

} // namespace

TSK_IMG_INFO *open_image(const std::string &host_path, ImageError &why, std::string &looked_for) noexcept
{
	why = ImageError::cannot_open;
	looked_for.clear();
	// Anything but a file or a disk could block the open, or never end.
	struct stat st;
	if (stat(host_path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) return nullptr;
	// Without the library no image can be read.
	if (!load_tsk()) {
		why = ImageError::no_library;
		looked_for = TSK_SONAME;
		return nullptr;
	}
	// One segment named is enough: the library finds the others
	// (.002..., .E02...) beside it.
	if (is_virtual_disk(host_path)) return open_virtual_disk(host_path, why, looked_for);
	const TSK_IMG_TYPE_ENUM type = image_type(host_path);
	// The library reads the segments there are, and a file held
	// in one that is not fails to read, or reads as zeros.
	if (type == TSK_IMG_TYPE_EWF_EWF) {
		std::string gone = missing_segment(host_path);
		if (!gone.empty()) {
			why = ImageError::segment_missing;
			looked_for = gone;
			return nullptr;
		}
	}
	return tsk().tsk_img_open_sing(host_path.c_str(), type, 0);
}

bool is_plain_raw(const std::string &host_path, const TSK_IMG_INFO *img) noexcept
{
	struct stat st;
	// A split image's first piece is shorter than the image.
	return img && !is_virtual_disk(host_path) && image_type(host_path) == TSK_IMG_TYPE_RAW &&
	       stat(host_path.c_str(), &st) == 0 &&
	       (S_ISBLK(st.st_mode) || (S_ISREG(st.st_mode) && img->size == st.st_size));
}

TSK_VS_INFO *open_volume_system(TSK_IMG_INFO *img) noexcept
{
	TSK_VS_INFO *vs = nullptr;
	if (gpt_bounded(img)) vs = tsk().tsk_vs_open(img, 0, TSK_VS_TYPE_GPT);
	if (!vs) vs = tsk().tsk_vs_open(img, 0, TSK_VS_TYPE_DOS);
	return vs;
}

std::optional<uint64_t> partition_offset(TSK_IMG_INFO *img, TSK_VS_INFO *vs, TSK_PNUM_T i) noexcept
{
	const TSK_VS_PART_INFO *part = tsk().tsk_vs_part_get(vs, i);
	if (!part || !(part->flags & TSK_VS_PART_FLAG_ALLOC)) return std::nullopt;
	// A partition past the end of the image has nothing to
	// read, and its offset may not even be a number.
	if (!vs->block_size || img->size <= 0 || part->start >= uint64_t(img->size) / vs->block_size)
		return std::nullopt;
	return part->start * vs->block_size;
}

TSK_FS_INFO *open_file_system(TSK_IMG_INFO *img, uint64_t offset, ImageError &why) noexcept
{
	// Its boot sector may still pass for a file system's.
	if (bitlocker_at(img, TSK_OFF_T(offset))) {
		why = ImageError::encrypted;
		return nullptr;
	}
	Fs fs = open_fs(img, TSK_OFF_T(offset));
	if (!fs) why = ImageError::unsupported_fs;
	return fs.release();
}

ImageVolume::ImageVolume(std::unique_ptr<Handles> h) noexcept : h_(std::move(h)) {}
ImageVolume::~ImageVolume() = default;

const char *describe(ImageError why)
{
	switch (why) {
	case ImageError::none: return "opened";
	case ImageError::cannot_open: return "not a disk image that can be read";
	case ImageError::no_volume: return "no volume holds the path";
	case ImageError::unsupported_fs: return "no NTFS or FAT file system where a volume should be";
	case ImageError::encrypted: return "a volume is encrypted with BitLocker";
	case ImageError::parent_missing: return "the parent or backing file it names is not there";
	case ImageError::parent_outside: return "the parent or backing file it names lies outside the image's folder";
	case ImageError::no_library: return "the library that reads disk images is not installed";
	case ImageError::segment_missing: return "a segment of it is not there";
	case ImageError::parent_loop: return "its parents or backing files run round in a loop";
	case ImageError::chain_too_deep: return "its chain of parents or backing files is more than 16 deep";
	case ImageError::log_unreplayable: return "its log holds writes still to replay that cannot be replayed";
	}
	return "unknown";
}

std::unique_ptr<ImageVolume> ImageVolume::open(const std::string &host_path, std::string_view inner,
                                               ImageError *why, std::string *looked_for) noexcept
{
	ImageError reason = ImageError::cannot_open;
	if (why) *why = reason;
	if (looked_for) looked_for->clear();
	try {
		auto h = std::make_unique<Handles>();
		std::string looked;
		h->img.reset(open_image(host_path, reason, looked));
		if (why) *why = reason;
		if (looked_for) *looked_for = looked;
		if (!h->img) return nullptr;
		reason = ImageError::no_volume;

		// The listings kept are those of the volume taken.
		auto holds = [&](Fs &fs) {
			auto e = lookup_in(*h, fs.get(), inner);
			if (!e || !e->directory) h->listings.clear();
			return e && e->directory;
		};
		auto try_volume = [&](uint64_t off) -> Fs {
			ImageError failed = ImageError::none;
			Fs fs(open_file_system(h->img.get(), off, failed));
			if (!fs) {
				reason = worse(reason, failed);
				return nullptr;
			}
			if (!holds(fs)) return nullptr;
			return fs;
		};

		Vs vs(open_volume_system(h->img.get()));
		if (vs) {
			for (TSK_PNUM_T i = 0; i < vs->part_count; i++) {
				auto off = partition_offset(h->img.get(), vs.get(), i);
				if (!off) continue;
				if (Fs fs = try_volume(*off)) {
					h->fs = std::move(fs);
					break;
				}
			}
		}
		// No table: the image may be a volume by itself.
		if (!vs) h->fs = try_volume(0);
		if (!h->fs) {
			if (why) *why = reason;
			return nullptr;
		}
		h->vs = std::move(vs);
		if (why) *why = ImageError::none;
		return std::unique_ptr<ImageVolume>(new ImageVolume(std::move(h)));
	} catch (const std::bad_alloc &) {
		return nullptr;
	}
}

uint64_t ImageVolume::root() const noexcept
{
	return h_->fs->root_inum;
}

uint64_t ImageVolume::offset() const noexcept
{
	return uint64_t(h_->fs->offset);
}

std::optional<std::vector<ImageEntry>> ImageVolume::list(uint64_t dir) const noexcept
{
	std::lock_guard<std::mutex> held(h_->lock);
	try {
		const Listing *l = h_->listing(h_->fs.get(), dir);
		if (!l) return std::nullopt;
		return l->entries;
	} catch (const std::bad_alloc &) {
		return std::nullopt;
	}
}

std::optional<ImageEntry> ImageVolume::find(uint64_t dir, std::string_view name) const noexcept
{
	std::lock_guard<std::mutex> held(h_->lock);
	try {
		return find_in(*h_, h_->fs.get(), dir, name);
	} catch (const std::bad_alloc &) {
		return std::nullopt;
	}
}

namespace {

// An attribute's type as stored: the library copies it from the disk
// into its enumeration, where any other number than the ones it names
// may not be read as one.
uint32_t type_of(const TSK_FS_ATTR *a)
{
	static_assert(sizeof a->type == sizeof(uint32_t), "the attribute type is a 32-bit number");
	uint32_t type;
	std::memcpy(&type, &a->type, sizeof type);
	return type;
}

// The file's unnamed data stream, or nothing when the file has none that
// can be read as it stands.
const TSK_FS_ATTR *unnamed_data(TSK_FS_FILE *f, bool ntfs)
{
	if (!ntfs) return tsk().tsk_fs_file_attr_get(f);
	const TSK_FS_ATTR *data = nullptr;
	int n = tsk().tsk_fs_file_attr_getsize(f);
	for (int i = 0; i < n; i++) {
		const TSK_FS_ATTR *a = tsk().tsk_fs_file_attr_get_idx(f, i);
		if (!a || type_of(a) != TSK_FS_ATTR_TYPE_NTFS_DATA) continue;
		bool named = a->name && a->name[0] && std::strcmp(a->name, "$Data") != 0;
		// Compact mode leaves the unnamed stream empty and the contents
		// in a stream the library cannot decompress.
		if (named && !std::strcmp(a->name, "WofCompressedData")) return nullptr;
		if (!named && !data) data = a;
	}
	return data;
}

} // namespace

const TSK_FS_ATTR *file_contents(TSK_FS_INFO *fs, TSK_FS_FILE *f) noexcept
{
	if (!f || !f->meta || f->meta->type != TSK_FS_META_TYPE_REG) return nullptr;
	const TSK_FS_ATTR *data = unnamed_data(f, TSK_FS_TYPE_ISNTFS(fs->ftype));
	if (!data || (data->flags & TSK_FS_ATTR_ENC) || data->size < 0) return nullptr;
	return data;
}

namespace {

// The stream read as the file's contents, from f opened for it, or
// nothing when the file is not there as a regular file can be.
const TSK_FS_ATTR *contents(TSK_FS_INFO *fs, FsFile &f, uint64_t file)
{
	f.reset(tsk().tsk_fs_file_open_meta(fs, nullptr, file));
	return file_contents(fs, f.get());
}

// The n bytes of the stream at at, into out, which lie within it.  The
// library answers in pieces; each must be as long as it says and make
// progress, and no read of the disk below may fail meanwhile (it would
// give zeros for what it could not read), or they are not there.
bool read_stream(TSK_IMG_INFO *img, const TSK_FS_ATTR *data, uint64_t at, uint8_t *out, size_t n)
{
	uint64_t failed = virtual_disk_failures(img);
	size_t got = 0;
	while (got < n) {
		size_t want = n - got;
		ssize_t r = tsk().tsk_fs_attr_read(data, TSK_OFF_T(at + got), reinterpret_cast<char *>(out + got), want,
		                                   TSK_FS_FILE_READ_FLAG_NONE);
		if (r <= 0 || size_t(r) > want) return false;
		got += size_t(r);
	}
	return virtual_disk_failures(img) == failed;
}

} // namespace

std::optional<uint64_t> ImageVolume::size(uint64_t file) const noexcept
{
	std::lock_guard<std::mutex> held(h_->lock);
	FsFile f;
	const TSK_FS_ATTR *data = contents(h_->fs.get(), f, file);
	if (!data) return std::nullopt;
	return uint64_t(data->size);
}

std::optional<FileBuffer> ImageVolume::read(uint64_t file, uint64_t limit) const noexcept
{
	std::lock_guard<std::mutex> held(h_->lock);
	try {
		FsFile f;
		const TSK_FS_ATTR *data = contents(h_->fs.get(), f, file);
		if (!data || uint64_t(data->size) > limit) return std::nullopt;
		FileBuffer out(size_t(data->size));
		if (!read_stream(h_->img.get(), data, 0, out.data(), out.size())) return std::nullopt;
		return out;
	} catch (const std::bad_alloc &) {
		return std::nullopt;
	}
}

// The file as opened for reading by parts: the library's file, and the
// stream read as its contents.
struct ImageVolume::File::Open {
	FsFile file;
	const TSK_FS_ATTR *data = nullptr;
};

ImageVolume::File::File(std::shared_ptr<const ImageVolume> volume, std::unique_ptr<Open> open, uint64_t size) noexcept
    : volume_(std::move(volume)), open_(std::move(open)), size_(size)
{
}

ImageVolume::File::~File()
{
	std::lock_guard<std::mutex> held(volume_->h_->lock);
	open_.reset();
}

std::unique_ptr<ImageVolume::File> ImageVolume::open_file(std::shared_ptr<const ImageVolume> volume,
                                                          uint64_t file) noexcept
{
	if (!volume) return nullptr;
	std::lock_guard<std::mutex> held(volume->h_->lock);
	try {
		auto open = std::make_unique<File::Open>();
		open->data = contents(volume->h_->fs.get(), open->file, file);
		if (!open->data) return nullptr;
		uint64_t size = uint64_t(open->data->size);
		return std::unique_ptr<File>(new File(std::move(volume), std::move(open), size));
	} catch (const std::bad_alloc &) {
		return nullptr;
	}
}

size_t ImageVolume::File::read(uint64_t at, uint8_t *out, size_t n) const noexcept
{
	if (at >= size_) return 0;
	n = size_t(std::min<uint64_t>(n, size_ - at));
	std::lock_guard<std::mutex> held(volume_->h_->lock);
	return read_stream(volume_->h_->img.get(), open_->data, at, out, n) ? n : 0;
}

} // namespace platform
