// VHDX and qcow2 through libvhdi and libqcow.  Neither library follows a
// parent's name by itself: each is handed the parent as an opened file.
// libvhdi takes a VHDX or VHD parent that way and reads through it.
// libqcow takes only a qcow2 parent, and a backing file is as often raw;
// so a qcow2 with a backing file is read twice, against two parents made
// here that hold nothing but zeros and nothing but 0xFF bytes: where the
// two reads differ the child holds nothing, and the backing file (read
// as a disk of its own, raw or qcow2) answers.
#include "virtual_disk.h"

#include "formats/qcow2.h"
#include "formats/vhdx.h"

#include <libqcow.h>
#include <libvhdi.h>
#include <tsk/libtsk.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

extern "C" void tsk_deinit_lock(tsk_lock_t *);

namespace platform {

namespace {

// The functions called, found in each library when it is first needed.
#define VHDI_FUNCTIONS(X) \
	X(libvhdi_file_initialize) X(libvhdi_file_free) X(libvhdi_file_open) X(libvhdi_file_close) \
	X(libvhdi_file_read_buffer_at_offset) X(libvhdi_file_set_parent_file) X(libvhdi_file_get_disk_type) \
	X(libvhdi_file_get_media_size) X(libvhdi_file_get_bytes_per_sector) X(libvhdi_error_free)
#define QCOW_FUNCTIONS(X) \
	X(libqcow_file_initialize) X(libqcow_file_free) X(libqcow_file_open) X(libqcow_file_close) \
	X(libqcow_file_read_buffer_at_offset) X(libqcow_file_set_parent_file) X(libqcow_file_get_media_size) \
	X(libqcow_file_get_encryption_method) X(libqcow_file_get_utf8_backing_filename_size) \
	X(libqcow_file_get_utf8_backing_filename) X(libqcow_error_free)
// The Sleuth Kit is loaded already: an image is being opened through it.
#define TSK_EXTERNAL_FUNCTIONS(X) X(tsk_img_open_external) X(tsk_deinit_lock)

#define DECLARE(f) decltype(&::f) f = nullptr;
struct Vhdi {
	VHDI_FUNCTIONS(DECLARE)
};
struct Qcow {
	QCOW_FUNCTIONS(DECLARE)
};
struct TskExternal {
	TSK_EXTERNAL_FUNCTIONS(DECLARE)
};
#undef DECLARE

template <class F>
bool bind(void *library, const char *name, F &slot)
{
	void *p = dlsym(library, name);
	slot = reinterpret_cast<F>(p);
	return p != nullptr;
}

// Kept mapped to the end, as The Sleuth Kit is (see image.cpp).
#define BIND(f) all = bind(library, #f, table.f) && all;
#define LOADER(Type, soname, LIST) \
	const Type *load_##Type() noexcept \
	{ \
		static const Type *loaded = []() -> const Type * { \
			static Type table; \
			void *library = dlopen(soname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE); \
			if (!library) return nullptr; \
			bool all = true; \
			LIST(BIND) \
			return all ? &table : nullptr; \
		}(); \
		return loaded; \
	}
LOADER(Vhdi, VHDI_SONAME, VHDI_FUNCTIONS)
LOADER(Qcow, QCOW_SONAME, QCOW_FUNCTIONS)
LOADER(TskExternal, TSK_SONAME, TSK_EXTERNAL_FUNCTIONS)
#undef LOADER
#undef BIND

enum class Kind { raw, vhdx, qcow2 };

Kind kind_of(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) return Kind::raw;
	char head[8] = {0};
	ssize_t n = pread(fd, head, sizeof head, 0);
	close(fd);
	if (n == 8 && !std::memcmp(head, "vhdxfile", 8)) return Kind::vhdx;
	if (n >= 4 && !std::memcmp(head, "QFI\xfb", 4)) return Kind::qcow2;
	return Kind::raw;
}

// A chain of qcow2 files backed by qcow2 files must end; so must one that
// runs round.  Real ones are a few files long.
constexpr int deepest = 16;

// The largest qcow2 read on a backing file: 256 TiB, far above any disk
// of a machine, while the first-level tables of the parents made for it
// (see uniform_parent) stay within 4 MiB.
constexpr uint64_t largest_backed = uint64_t(1) << 48;

// QEMU's own bound on a qcow2's first-level table; what a header claims
// beyond it is not read.
constexpr uint64_t largest_l1 = uint64_t(32) << 20;

// What is looked for, and whether it was found there.
struct Found {
	ImageError why = ImageError::none;
	std::string path; // the file to open, or the one looked for
};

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

// The file that name, recorded in the file at child (a real path), names:
// relative to the child's folder, its components separated by '/' or
// '\' (Windows writes the one, QEMU the other), and inside case_folder
// once every link on the way is followed.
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

struct VhdiClose {
	void operator()(libvhdi_file_t *f) const noexcept
	{
		const Vhdi &l = *load_Vhdi();
		l.libvhdi_file_close(f, nullptr);
		l.libvhdi_file_free(&f, nullptr);
	}
};
struct QcowClose {
	void operator()(libqcow_file_t *f) const noexcept
	{
		const Qcow &l = *load_Qcow();
		l.libqcow_file_close(f, nullptr);
		l.libqcow_file_free(&f, nullptr);
	}
};
using VhdiFile = std::unique_ptr<libvhdi_file_t, VhdiClose>;
using QcowFile = std::unique_ptr<libqcow_file_t, QcowClose>;

// The libraries' errors are not kept: the reason the caller is given
// says what matters, and the chain of messages would be lost anyway.
struct VhdiError {
	libvhdi_error_t *e = nullptr;
	~VhdiError()
	{
		if (e) load_Vhdi()->libvhdi_error_free(&e);
	}
	libvhdi_error_t **operator&() { return &e; }
};
struct QcowError {
	libqcow_error_t *e = nullptr;
	~QcowError()
	{
		if (e) load_Qcow()->libqcow_error_free(&e);
	}
	libqcow_error_t **operator&() { return &e; }
};

VhdiFile open_vhdi(const std::string &path)
{
	const Vhdi &l = *load_Vhdi();
	VhdiError e;
	libvhdi_file_t *f = nullptr;
	if (l.libvhdi_file_initialize(&f, &e) != 1) return nullptr;
	if (l.libvhdi_file_open(f, path.c_str(), LIBVHDI_OPEN_READ, &e) != 1) {
		l.libvhdi_file_free(&f, nullptr);
		return nullptr;
	}
	return VhdiFile(f);
}

QcowFile open_qcow(const std::string &path)
{
	const Qcow &l = *load_Qcow();
	QcowError e;
	libqcow_file_t *f = nullptr;
	if (l.libqcow_file_initialize(&f, &e) != 1) return nullptr;
	if (l.libqcow_file_open(f, path.c_str(), LIBQCOW_OPEN_READ, &e) != 1) {
		l.libqcow_file_free(&f, nullptr);
		return nullptr;
	}
	return QcowFile(f);
}

void put_be(std::vector<uint8_t> &b, size_t at, uint64_t v, int n)
{
	for (int i = 0; i < n; i++) b[at + size_t(i)] = uint8_t(v >> 8 * (n - 1 - i));
}

// A qcow2 file of size bytes (at most largest_backed) in memory, every
// byte of it fill (0 or 0xFF), opened by libqcow: its header, an empty
// reference count table, its first-level table, and for 0xFF one
// second-level table and one cluster that every entry shares.  Its
// clusters are the child's, at least 64 KiB: libqcow reads a parent's
// cluster whole for every hole of the child in it.
QcowFile uniform_parent(uint64_t size, uint8_t fill, uint32_t cluster_bits)
{
	const uint64_t cluster = uint64_t(1) << cluster_bits;
	const uint64_t per_l2 = cluster / 8 * cluster;
	uint64_t l1_entries = (size + per_l2 - 1) / per_l2;
	uint64_t l1_at = 2 * cluster, l1_clusters = (l1_entries * 8 + cluster - 1) / cluster;
	uint64_t l2_at = l1_at + l1_clusters * cluster, data_at = l2_at + cluster;
	std::vector<uint8_t> head(size_t(l1_at + l1_clusters * cluster), 0);
	std::memcpy(head.data(), "QFI\xfb", 4);
	put_be(head, 4, 2, 4);       // version
	put_be(head, 20, cluster_bits, 4);
	put_be(head, 24, size, 8);
	put_be(head, 36, l1_entries, 4);
	put_be(head, 40, l1_at, 8);
	put_be(head, 48, cluster, 8); // the reference count table
	put_be(head, 56, 1, 4);
	const uint64_t copied = uint64_t(1) << 63;
	if (fill)
		for (uint64_t i = 0; i < l1_entries; i++) put_be(head, size_t(l1_at + 8 * i), l2_at | copied, 8);
	int fd = memfd_create("qcow2-parent", MFD_CLOEXEC);
	if (fd < 0) return nullptr;
	bool written = pwrite(fd, head.data(), head.size(), 0) == ssize_t(head.size());
	if (fill && written) {
		std::vector<uint8_t> table(cluster);
		for (uint64_t i = 0; i < cluster / 8; i++) put_be(table, size_t(8 * i), data_at | copied, 8);
		std::vector<uint8_t> data(cluster, fill);
		written = pwrite(fd, table.data(), table.size(), off_t(l2_at)) == ssize_t(cluster) &&
		          pwrite(fd, data.data(), data.size(), off_t(data_at)) == ssize_t(cluster);
	}
	QcowFile f = written ? open_qcow("/proc/self/fd/" + std::to_string(fd)) : nullptr;
	close(fd); // the library holds a descriptor of its own
	return f;
}

// One disk of a chain: what reads it, and below it the disk its holes
// are read from.
class Disk {
public:
	virtual ~Disk() = default;
	uint64_t size = 0;
	// Exactly len bytes at off, which lie within size; false when any of
	// them cannot be read.
	virtual bool read(uint64_t off, uint8_t *buf, size_t len) = 0;
};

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

bool read_vhdi(libvhdi_file_t *f, uint64_t off, uint8_t *buf, size_t len)
{
	const Vhdi &l = *load_Vhdi();
	size_t got = 0;
	while (got < len) {
		VhdiError e;
		ssize_t n = l.libvhdi_file_read_buffer_at_offset(f, buf + got, len - got, off64_t(off + got), &e);
		if (n <= 0 || size_t(n) > len - got) return false;
		got += size_t(n);
	}
	return true;
}

// What a VHDX's own tables say (see formats/vhdx.h).
struct VhdxFacts {
	std::string parent_name; // relative, else absolute; empty when none is given
	std::optional<VhdxExtent> bat;
	std::optional<uint32_t> block_size;
};

VhdxFacts vhdx_facts(int fd)
{
	VhdxFacts out;
	std::vector<uint8_t> buf;
	auto at = [&](uint64_t off, size_t len) -> Bytes {
		buf.resize(len);
		ssize_t n = off <= uint64_t(INT64_MAX) ? pread(fd, buf.data(), len, off_t(off)) : -1;
		return Bytes(buf.data(), n > 0 ? size_t(n) : 0);
	};
	for (uint64_t table : vhdx_region_tables) {
		Bytes regions = at(table, vhdx_table_size);
		auto bat = vhdx_region(regions, VhdxRegion::bat);
		auto region = vhdx_region(regions, VhdxRegion::metadata);
		if (!bat || !region || region->offset > uint64_t(INT64_MAX)) continue;
		out.bat = bat;
		std::vector<uint8_t> items(vhdx_table_size);
		Bytes t = at(region->offset, vhdx_table_size);
		items.assign(t.data(), t.data() + t.size());
		// An item is at most a few hundred bytes; 64 KiB bounds what is read.
		auto parameters = vhdx_item(Bytes(items), region->length, VhdxItem::file_parameters);
		if (parameters && parameters->length <= vhdx_table_size)
			out.block_size = vhdx_block_size(at(region->offset + parameters->offset, size_t(parameters->length)));
		auto item = vhdx_item(Bytes(items), region->length, VhdxItem::parent_locator);
		if (item && item->length <= vhdx_table_size) {
			Bytes locator = at(region->offset + item->offset, size_t(item->length));
			auto v = vhdx_locator_value(locator, "relative_path");
			if (!v) v = vhdx_locator_value(locator, "absolute_win32_path");
			if (v) out.parent_name = *v;
		}
		break;
	}
	return out;
}

// One file of a VHDX chain.  In a differencing one, a block that is not
// present in a chunk without a sector bitmap is the parent's: libvhdi
// would look it up in a bitmap read from offset 0 of the file, and take
// the file's own first bytes for some of its sectors.
struct VhdxLayer {
	VhdiFile file;
	bool differencing = false;
	int fd = -1;
	VhdxExtent bat;
	uint32_t block_size = 0;
	uint64_t chunk_ratio = 0;
	// The table's entries, read 64 KiB at a time as reads reach them;
	// nothing for a piece that lies outside the table or the file.
	std::unordered_map<uint64_t, std::optional<std::vector<uint8_t>>> pieces;

	~VhdxLayer()
	{
		if (fd >= 0) close(fd);
	}
	bool entry(uint64_t index, uint64_t &out)
	{
		constexpr uint64_t piece = 64 << 10;
		uint64_t at = index * 8, first = at / piece * piece;
		if (index > bat.length / 8 || at + 8 > bat.length) return false;
		auto it = pieces.find(first);
		if (it == pieces.end()) {
			std::optional<std::vector<uint8_t>> p(std::vector<uint8_t>(size_t(std::min(piece, bat.length - first))));
			if (pread(fd, p->data(), p->size(), off_t(bat.offset + first)) != ssize_t(p->size())) p.reset();
			it = pieces.emplace(first, std::move(p)).first;
		}
		if (!it->second) return false;
		const uint8_t *e = it->second->data() + (at - first);
		out = 0;
		for (int i = 7; i >= 0; i--) out = out << 8 | e[i];
		return true;
	}
};

class VhdxDisk : public Disk {
public:
	// Child first: libvhdi's handle of each holds one of the next.
	std::vector<std::unique_ptr<VhdxLayer>> chain;
	bool read(uint64_t off, uint8_t *buf, size_t len) override { return read_from(0, off, buf, len); }

private:
	bool read_from(size_t layer, uint64_t off, uint8_t *buf, size_t len)
	{
		VhdxLayer &l = *chain[layer];
		if (!l.differencing) return read_vhdi(l.file.get(), off, buf, len);
		while (len) {
			uint64_t block = off / l.block_size, entry, bitmap;
			size_t n = size_t(std::min<uint64_t>(len, l.block_size - off % l.block_size));
			if (!l.entry(vhdx_block_entry(block, l.chunk_ratio), entry) ||
			    !l.entry(vhdx_bitmap_entry(block, l.chunk_ratio), bitmap))
				return false;
			bool parents = (entry & 7) == vhdx_not_present && (bitmap & 7) != vhdx_bitmap_present;
			if (!(parents ? read_from(layer + 1, off, buf, n) : read_vhdi(l.file.get(), off, buf, n))) return false;
			off += n;
			buf += n;
			len -= n;
		}
		return true;
	}
};

bool read_qcow(libqcow_file_t *f, uint64_t off, uint8_t *buf, size_t len)
{
	const Qcow &l = *load_Qcow();
	size_t got = 0;
	while (got < len) {
		QcowError e;
		ssize_t n = l.libqcow_file_read_buffer_at_offset(f, buf + got, len - got, off64_t(off + got), &e);
		if (n <= 0 || size_t(n) > len - got) return false;
		got += size_t(n);
	}
	return true;
}

// What the clusters of a qcow2 that a read reaches hold: whether they
// are wholly in the file, and which read as zeros (see formats/qcow2.h).
// Its tables are read as reads reach them, and kept.
class ClusterCheck {
public:
	~ClusterCheck()
	{
		if (fd_ >= 0) close(fd_);
	}
	bool open(const std::string &path)
	{
		fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
		struct stat st;
		uint8_t head[qcow2_header_size] = {0};
		if (fd_ < 0 || fstat(fd_, &st) != 0 || pread(fd_, head, sizeof head, 0) < 72) return false;
		file_size_ = uint64_t(st.st_size);
		auto layout = qcow2_layout(Bytes(head, sizeof head));
		if (!layout) return false;
		layout_ = *layout;
		// What lies past the end is not read, and a table cut short
		// there is as good as none.
		uint64_t want = std::min(uint64_t(layout_.l1_entries) * 8, largest_l1);
		if (layout_.l1_offset < file_size_) {
			l1_.resize(size_t(std::min(want, file_size_ - layout_.l1_offset)));
			ssize_t n = pread(fd_, l1_.data(), l1_.size(), off_t(layout_.l1_offset));
			l1_.resize(n > 0 ? size_t(n) / 8 * 8 : 0);
		}
		return true;
	}
	uint32_t cluster_bits() const { return layout_.cluster_bits; }
	// Whether [off, off + len) can be read; zeros then holds the first
	// clusters (by number) that read as zeros.
	bool whole(uint64_t off, size_t len, std::vector<uint64_t> &zeros)
	{
		zeros.clear();
		if (!len) return true;
		uint32_t bits = layout_.cluster_bits, l2_bits = bits - 3;
		for (uint64_t c = off >> bits; c <= (off + len - 1) >> bits; c++) {
			uint64_t l1_at = c >> l2_bits;
			if (l1_at >= layout_.l1_entries) return true; // past the disk: libqcow refuses it
			uint64_t entry;
			if (!qcow2_u64(Bytes(l1_), size_t(l1_at * 8), entry)) return false;
			uint64_t table = qcow2_l2_offset(entry);
			if (!table) continue;
			const std::vector<uint8_t> *l2 = second_level(table);
			if (!l2 || !qcow2_u64(Bytes(*l2), size_t((c & ((uint64_t(1) << l2_bits) - 1)) * 8), entry))
				return false;
			if (qcow2_reads_zeros(entry, layout_.version)) {
				zeros.push_back(c);
				continue;
			}
			auto end = qcow2_cluster_end(entry, bits);
			// Compressed data ends inside a sector that QEMU writes whole.
			uint64_t limit = entry >> 62 & 1 ? (file_size_ + 511) / 512 * 512 : file_size_;
			if (end && *end > limit) return false;
		}
		return true;
	}

private:
	const std::vector<uint8_t> *second_level(uint64_t table)
	{
		auto it = l2_.find(table);
		if (it == l2_.end()) {
			std::optional<std::vector<uint8_t>> t;
			uint64_t size = uint64_t(1) << layout_.cluster_bits;
			if (table <= file_size_ && size <= file_size_ - table) {
				t.emplace(size);
				if (pread(fd_, t->data(), t->size(), off_t(table)) != ssize_t(size)) t.reset();
			}
			it = l2_.emplace(table, std::move(t)).first;
		}
		return it->second ? &*it->second : nullptr;
	}

	int fd_ = -1;
	uint64_t file_size_ = 0;
	Qcow2Layout layout_;
	std::vector<uint8_t> l1_;
	std::unordered_map<uint64_t, std::optional<std::vector<uint8_t>>> l2_;
};

class QcowDisk : public Disk {
public:
	ClusterCheck check;
	QcowFile file, file_ff;          // file alone, or against zeros and against 0xFF
	QcowFile zeros, ones;            // those parents
	std::unique_ptr<Disk> backing;   // what the holes hold
	bool read(uint64_t off, uint8_t *buf, size_t len) override
	{
		try {
			if (!check.whole(off, len, zeros_)) return false;
			if (!read_qcow(file.get(), off, buf, len)) return false;
			if (backing && !fill_holes(off, buf, len)) return false;
			uint32_t bits = check.cluster_bits();
			for (uint64_t c : zeros_) {
				uint64_t from = std::max(c << bits, off), to = std::min((c + 1) << bits, off + len);
				std::memset(buf + (from - off), 0, size_t(to - from));
			}
			return true;
		} catch (const std::bad_alloc &) {
			return false;
		}
	}

private:
	// Where the read against 0xFF differs from the one against zeros,
	// the child holds nothing and the backing file answers.
	bool fill_holes(uint64_t off, uint8_t *buf, size_t len)
	{
		ones_buf_.resize(len);
		if (!read_qcow(file_ff.get(), off, ones_buf_.data(), len)) return false;
		bool holes = false;
		for (size_t i = 0; i < len && !holes; i++) holes = buf[i] != ones_buf_[i];
		if (!holes) return true;
		below_.resize(len);
		if (!backing->read(off, below_.data(), len)) return false;
		for (size_t i = 0; i < len; i++)
			if (buf[i] != ones_buf_[i]) buf[i] = below_[i];
		return true;
	}

	std::vector<uint8_t> ones_buf_, below_;
	std::vector<uint64_t> zeros_;
};

struct Opened {
	std::unique_ptr<Disk> disk;
	ImageError why = ImageError::cannot_open;
	std::string looked_for;
};

Opened open_disk(const std::string &case_folder, const std::string &path, Kind kind, int depth);

Opened fail(ImageError why, std::string looked_for = std::string())
{
	Opened o;
	o.why = why;
	o.looked_for = std::move(looked_for);
	return o;
}

Opened open_vhdx(const std::string &case_folder, const std::string &path, int depth)
{
	const Vhdi &l = *load_Vhdi();
	auto disk = std::make_unique<VhdxDisk>();
	std::string at = path;
	for (;;) {
		auto layer = std::make_unique<VhdxLayer>();
		layer->file = open_vhdi(at);
		if (!layer->file) return fail(ImageError::cannot_open, at == path ? std::string() : at);
		if (!disk->chain.empty()) {
			VhdiError e;
			if (l.libvhdi_file_set_parent_file(disk->chain.back()->file.get(), layer->file.get(), &e) != 1)
				return fail(ImageError::cannot_open, at);
		}
		uint32_t type = 0, sector = 0;
		VhdiError e;
		if (l.libvhdi_file_get_disk_type(layer->file.get(), &type, &e) != 1) return fail(ImageError::cannot_open);
		layer->differencing = type == LIBVHDI_DISK_TYPE_DIFFERENTIAL;
		if (!layer->differencing) {
			disk->chain.push_back(std::move(layer));
			break;
		}
		// A differencing VHD (libvhdi reads those too) has no such tables.
		layer->fd = open(at.c_str(), O_RDONLY | O_CLOEXEC);
		VhdxFacts facts = layer->fd >= 0 && kind_of(at) == Kind::vhdx ? vhdx_facts(layer->fd) : VhdxFacts{};
		std::optional<uint64_t> ratio;
		if (facts.block_size && l.libvhdi_file_get_bytes_per_sector(layer->file.get(), &sector, &e) == 1)
			ratio = vhdx_chunk_ratio(sector, *facts.block_size);
		if (!facts.bat || !ratio) return fail(ImageError::cannot_open, at == path ? std::string() : at);
		layer->bat = *facts.bat;
		layer->block_size = *facts.block_size;
		layer->chunk_ratio = *ratio;
		disk->chain.push_back(std::move(layer));
		if (++depth > deepest) return fail(ImageError::cannot_open, at);
		Found parent = locate(case_folder, at, facts.parent_name);
		if (parent.why != ImageError::none) return fail(parent.why, parent.path);
		at = parent.path;
	}
	size64_t size = 0;
	VhdiError e;
	if (l.libvhdi_file_get_media_size(disk->chain.front()->file.get(), &size, &e) != 1)
		return fail(ImageError::cannot_open);
	disk->size = size;
	Opened o;
	o.why = ImageError::none;
	o.disk = std::move(disk);
	return o;
}

Opened open_qcow2(const std::string &case_folder, const std::string &path, int depth)
{
	const Qcow &l = *load_Qcow();
	auto disk = std::make_unique<QcowDisk>();
	disk->file = open_qcow(path);
	if (!disk->file || !disk->check.open(path)) return fail(ImageError::cannot_open, depth ? path : std::string());
	QcowError e;
	uint32_t method = 0;
	size64_t size = 0;
	if (l.libqcow_file_get_encryption_method(disk->file.get(), &method, &e) != 1 ||
	    method != LIBQCOW_ENCRYPTION_METHOD_NONE || l.libqcow_file_get_media_size(disk->file.get(), &size, &e) != 1)
		return fail(ImageError::cannot_open, depth ? path : std::string());
	disk->size = size;
	size_t name_size = 0;
	int has = l.libqcow_file_get_utf8_backing_filename_size(disk->file.get(), &name_size, &e);
	if (has < 0) return fail(ImageError::cannot_open);
	if (has == 1 && name_size > 0) {
		// QEMU keeps the name below 1 KiB.
		if (name_size > 4096) return fail(ImageError::cannot_open);
		std::vector<uint8_t> name(name_size + 1, 0);
		if (l.libqcow_file_get_utf8_backing_filename(disk->file.get(), name.data(), name_size, &e) != 1)
			return fail(ImageError::cannot_open);
		if (++depth > deepest) return fail(ImageError::cannot_open, path);
		Found backing = locate(case_folder, path, reinterpret_cast<const char *>(name.data()));
		if (backing.why != ImageError::none) return fail(backing.why, backing.path);
		if (size > largest_backed) return fail(ImageError::cannot_open);
		Kind kind = kind_of(backing.path);
		if (kind == Kind::vhdx) return fail(ImageError::cannot_open, backing.path);
		Opened below = open_disk(case_folder, backing.path, kind, depth);
		if (!below.disk) return fail(below.why, below.looked_for.empty() ? backing.path : below.looked_for);
		disk->backing = std::move(below.disk);
		disk->file_ff = open_qcow(path);
		uint32_t bits = std::max<uint32_t>(16, disk->check.cluster_bits());
		disk->zeros = uniform_parent(size, 0, bits);
		disk->ones = uniform_parent(size, 0xFF, bits);
		if (!disk->file_ff || !disk->zeros || !disk->ones ||
		    l.libqcow_file_set_parent_file(disk->file.get(), disk->zeros.get(), &e) != 1 ||
		    l.libqcow_file_set_parent_file(disk->file_ff.get(), disk->ones.get(), &e) != 1)
			return fail(ImageError::cannot_open);
	}
	Opened o;
	o.why = ImageError::none;
	o.disk = std::move(disk);
	return o;
}

Opened open_disk(const std::string &case_folder, const std::string &path, Kind kind, int depth)
{
	try {
		switch (kind) {
		case Kind::vhdx:
			if (!load_Vhdi()) return fail(ImageError::cannot_open);
			return open_vhdx(case_folder, path, depth);
		case Kind::qcow2:
			if (!load_Qcow()) return fail(ImageError::cannot_open);
			return open_qcow2(case_folder, path, depth);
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
	return kind_of(path) != Kind::raw;
}

TSK_IMG_INFO *open_virtual_disk(const std::string &path, ImageError &why, std::string &looked_for) noexcept
{
	why = ImageError::cannot_open;
	looked_for.clear();
	const TskExternal *tsk = load_TskExternal();
	std::string real = real_path(path);
	if (!tsk || real.empty()) return nullptr;
	Opened o = open_disk(real_path(folder_of(real)), real, kind_of(real), 0);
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
