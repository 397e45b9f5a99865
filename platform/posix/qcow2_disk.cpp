// QEMU's qcow2 through libqcow: versions 2 and 3, compressed clusters,
// and a backing file, raw or qcow2.  libqcow takes only a qcow2 parent,
// opened for it (it does not look for one itself), so a qcow2 with a
// backing file is read twice, against two parents made here that hold
// nothing but zeros and nothing but 0xFF bytes: where the two reads
// differ the child holds nothing, and the backing file, read as a disk of
// its own, answers.  What libqcow reads wrongly is set right from the
// file's own tables (formats/qcow2.h).
#include "disk_chain.h"
#include "libyal.h"

#include "formats/disk/qcow2.h"

#include <libqcow.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

namespace platform {
namespace disk_chain {

namespace {

#define QCOW_FUNCTIONS(X) \
	LIBYAL_FILE_FUNCTIONS(X, libqcow) X(libqcow_file_set_parent_file) X(libqcow_file_get_media_size) \
	X(libqcow_file_get_encryption_method) X(libqcow_file_get_utf8_backing_filename_size) \
	X(libqcow_file_get_utf8_backing_filename)
DISK_CHAIN_LIBRARY(Qcow, QCOW_SONAME, QCOW_FUNCTIONS)
LIBYAL_SHAPE(Qcow, libqcow, LIBQCOW_OPEN_READ)
using QcowFile = YalFile<QcowShape>;
using QcowError = YalError<QcowShape>;

// The largest qcow2 read on a backing file: 256 TiB, far above any disk
// of a machine, while the first-level tables of the parents made for it
// (see uniform_parent) stay within 4 MiB.
constexpr uint64_t largest_backed = uint64_t(1) << 48;

// QEMU's own bound on a qcow2's first-level table; what a header claims
// beyond it is not read.
constexpr uint64_t largest_l1 = uint64_t(32) << 20;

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
	if (fd < 0) return {};
	bool written = pwrite(fd, head.data(), head.size(), 0) == ssize_t(head.size());
	if (fill && written) {
		std::vector<uint8_t> table(cluster);
		for (uint64_t i = 0; i < cluster / 8; i++) put_be(table, size_t(8 * i), data_at | copied, 8);
		std::vector<uint8_t> data(cluster, fill);
		written = pwrite(fd, table.data(), table.size(), off_t(l2_at)) == ssize_t(cluster) &&
		          pwrite(fd, data.data(), data.size(), off_t(data_at)) == ssize_t(cluster);
	}
	QcowFile f = written ? yal_open<QcowShape>("/proc/self/fd/" + std::to_string(fd)) : QcowFile();
	close(fd); // the library holds a descriptor of its own
	return f;
}

// One cluster at a time: a read that libqcow begins in a cluster its
// parent answers for goes on in the parent's clusters past the ones the
// file holds.
bool read_qcow(libqcow_file_t *f, uint32_t cluster_bits, uint64_t off, uint8_t *buf, size_t len)
{
	return yal_read<QcowShape>(f, off, buf, len, uint64_t(1) << cluster_bits);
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
			if (!read_qcow(file.get(), check.cluster_bits(), off, buf, len)) return false;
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
	// the child holds nothing and the backing file answers; a cluster at
	// a time, so that what is kept beside a long read stays one cluster.
	bool fill_holes(uint64_t off, uint8_t *buf, size_t len)
	{
		const uint32_t bits = check.cluster_bits();
		const uint64_t cluster = uint64_t(1) << bits;
		for (size_t got = 0; got < len;) {
			size_t n = size_t(std::min<uint64_t>(len - got, cluster - (off + got) % cluster));
			uint8_t *to = buf + got;
			ones_buf_.resize(n);
			if (!read_qcow(file_ff.get(), bits, off + got, ones_buf_.data(), n)) return false;
			bool holes = false;
			for (size_t i = 0; i < n && !holes; i++) holes = to[i] != ones_buf_[i];
			if (holes) {
				below_.resize(n);
				if (!backing->read(off + got, below_.data(), n)) return false;
				for (size_t i = 0; i < n; i++)
					if (to[i] != ones_buf_[i]) to[i] = below_[i];
			}
			got += n;
		}
		return true;
	}

	std::vector<uint8_t> ones_buf_, below_;
	std::vector<uint64_t> zeros_;
};

} // namespace

Opened open_qcow2(Chain &chain, const std::string &path)
{
	if (!load_Qcow()) return fail(ImageError::no_library, QCOW_SONAME);
	const Qcow &l = *load_Qcow();
	// A file below the one named is named when it is the cause.
	const std::string named = chain.files.size() > 1 ? path : std::string();
	auto disk = std::make_unique<QcowDisk>();
	disk->file = yal_open<QcowShape>(path);
	if (!disk->file || !disk->check.open(path)) return fail(ImageError::cannot_open, named);
	QcowError e;
	uint32_t method = 0;
	size64_t size = 0;
	if (l.libqcow_file_get_encryption_method(disk->file.get(), &method, &e) != 1 ||
	    method != LIBQCOW_ENCRYPTION_METHOD_NONE || l.libqcow_file_get_media_size(disk->file.get(), &size, &e) != 1)
		return fail(ImageError::cannot_open, named);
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
		Found backing = locate(chain.case_folder, path, reinterpret_cast<const char *>(name.data()));
		if (backing.why != ImageError::none) return fail(backing.why, backing.path);
		ImageError joined = chain.join(backing.path);
		if (joined != ImageError::none) return fail(joined, backing.path);
		if (size > largest_backed) return fail(ImageError::cannot_open);
		// Raw or qcow2: what QEMU's own images stand on.
		Kind kind = kind_of(backing.path);
		if (kind != Kind::raw && kind != Kind::qcow2) return fail(ImageError::cannot_open, backing.path);
		Opened below = open_disk(chain, backing.path, kind);
		if (!below.disk) return fail(below.why, below.looked_for.empty() ? backing.path : below.looked_for);
		disk->backing = std::move(below.disk);
		disk->file_ff = yal_open<QcowShape>(path);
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

} // namespace disk_chain
} // namespace platform
