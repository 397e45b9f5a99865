// Hyper-V's VHDX through libvhdi: fixed, dynamic and differencing
// disks.  libvhdi reads a differencing disk through its parent once it is
// handed the parent opened, which it does not look for itself; the
// parent's name and what libvhdi reads wrongly come from the disk's own
// tables (formats/vhdx.h).  libvhdi reads a file as it lies, though its
// log may hold writes still to replay: it reads each file through an I/O
// handle of ours, which lays those writes over the file's bytes
// (formats/vhdx_log.h), as the tables read here do.
#include "disk_chain.h"
#include "libyal.h"

#include "formats/disk/vhdx.h"
#include "formats/disk/vhdx_log.h"

#include <libvhdi.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

// libvhdi's open through an I/O handle, which its header leaves out (see
// libyal.h).
extern "C" int libvhdi_file_open_file_io_handle(libvhdi_file_t *file, libyal_bfio_handle *io, int access_flags,
                                                libvhdi_error_t **error);

namespace platform {
namespace disk_chain {

namespace {

#define VHDI_FUNCTIONS(X) \
	LIBYAL_FILE_FUNCTIONS(X, libvhdi) LIBYAL_IO_FUNCTIONS(X, libvhdi) X(libvhdi_file_set_parent_file) \
	X(libvhdi_file_get_disk_type) X(libvhdi_file_get_media_size) X(libvhdi_file_get_bytes_per_sector)
DISK_CHAIN_LIBRARY(Vhdi, VHDI_SONAME, VHDI_FUNCTIONS)
LIBYAL_SHAPE(Vhdi, libvhdi, LIBVHDI_OPEN_READ)
using VhdiFile = YalFile<VhdiShape>;
using VhdiError = YalError<VhdiShape>;

// A VHDX file as it is read, by libvhdi and by the tables below: its
// bytes, and over them the writes its log still holds, replayed.  The
// file reads as zeros from its end to where the log would extend it.
class VhdxBytes final : public Presented {
public:
	~VhdxBytes() override
	{
		if (fd >= 0) close(fd);
	}
	uint64_t size() const override { return size_; }
	bool read(uint64_t at, uint8_t *out, size_t n) const override
	{
		if (at > size_ || n > size_ - at) return false;
		size_t want = at < file_size ? size_t(std::min<uint64_t>(n, file_size - at)) : 0, got = 0;
		while (got < want) {
			ssize_t r = pread(fd, out + got, want - got, off_t(at + got));
			if (r < 0 && errno == EINTR) continue;
			if (r <= 0) return false;
			got += size_t(r);
		}
		// Past the file's end, where the log extends it.
		if (got < n) std::fill(out + got, out + n, uint8_t(0));
		if (replay) replay->apply(at, out, n);
		return true;
	}

	int fd = -1;
	uint64_t file_size = 0, size_ = 0;
	std::optional<VhdxReplay> replay;
};

// The file at path as read; nothing when it cannot be opened, or when
// its log holds writes still to replay that cannot be (why then says so).
std::shared_ptr<const VhdxBytes> vhdx_bytes(const std::string &path, ImageError &why)
{
	why = ImageError::cannot_open;
	auto b = std::make_shared<VhdxBytes>();
	b->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	struct stat st;
	if (b->fd < 0 || fstat(b->fd, &st) != 0 || st.st_size < 0) return nullptr;
	b->file_size = b->size_ = uint64_t(st.st_size);
	std::vector<uint8_t> first(vhdx_header_size), second(vhdx_header_size);
	auto at = [&](uint64_t off, std::vector<uint8_t> &buf) {
		return off < b->file_size && b->file_size - off >= buf.size() && b->read(off, buf.data(), buf.size());
	};
	// Either header may be the current one: both are read.
	const bool has_first = at(vhdx_header_at[0], first), has_second = at(vhdx_header_at[1], second);
	std::optional<VhdxHeader> h;
	if (has_first || has_second)
		h = vhdx_header(has_first ? Bytes(first) : Bytes(), has_second ? Bytes(second) : Bytes());
	if (h && h->log_pending()) {
		// The log lies in whole MiB from the first on, inside the file.
		why = ImageError::log_unreplayable;
		constexpr uint64_t mib = 1 << 20;
		if (h->log_offset < mib || h->log_offset % mib || h->log_length > vhdx_largest_log ||
		    h->log_offset > b->file_size || h->log_length > b->file_size - h->log_offset)
			return nullptr;
		std::vector<uint8_t> log(h->log_length);
		if (!b->read(h->log_offset, log.data(), log.size())) return nullptr;
		auto replay = vhdx_replay(*h, Bytes(log));
		// A file shorter than it was when the log was written has lost
		// what the log stands on.
		if (!replay || b->file_size < replay->flushed_size || replay->last_size > uint64_t(1) << 48) return nullptr;
		b->size_ = std::max({b->file_size, replay->last_size, replay->end()});
		b->replay = std::move(replay);
	}
	why = ImageError::none;
	return b;
}

// What a VHDX's own tables say (see formats/vhdx.h).
struct VhdxFacts {
	std::string parent_name; // relative, else absolute; empty when none is given
	std::optional<VhdxExtent> bat;
	std::optional<uint32_t> block_size;
};

VhdxFacts vhdx_facts(const Presented &file)
{
	VhdxFacts out;
	std::vector<uint8_t> buf;
	// What lies there, up to len bytes: fewer where the file ends.
	auto at = [&](uint64_t off, size_t len) -> Bytes {
		size_t n = off < file.size() ? size_t(std::min<uint64_t>(len, file.size() - off)) : 0;
		buf.resize(n);
		return Bytes(buf.data(), n && file.read(off, buf.data(), n) ? n : 0);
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
	std::shared_ptr<const VhdxBytes> bytes;
	VhdiFile file;
	bool differencing = false;
	VhdxExtent bat;
	uint32_t block_size = 0;
	uint64_t chunk_ratio = 0;
	// The table's entries, read 64 KiB at a time as reads reach them;
	// nothing for a piece that lies outside the table or the file.
	std::unordered_map<uint64_t, std::optional<std::vector<uint8_t>>> pieces;

	bool entry(uint64_t index, uint64_t &out)
	{
		constexpr uint64_t piece = 64 << 10;
		uint64_t at = index * 8, first = at / piece * piece;
		if (index > bat.length / 8 || at + 8 > bat.length) return false;
		auto it = pieces.find(first);
		if (it == pieces.end()) {
			std::optional<std::vector<uint8_t>> p(std::vector<uint8_t>(size_t(std::min(piece, bat.length - first))));
			uint64_t from = bat.offset + first;
			if (from > bytes->size() || p->size() > bytes->size() - from || !bytes->read(from, p->data(), p->size()))
				p.reset();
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
	bool read(uint64_t off, uint8_t *buf, size_t len) override
	{
		// The Sleuth Kit calls this: nothing may be thrown through it.
		try {
			return read_from(0, off, buf, len);
		} catch (const std::bad_alloc &) {
			return false;
		}
	}

private:
	bool read_from(size_t layer, uint64_t off, uint8_t *buf, size_t len)
	{
		VhdxLayer &l = *chain[layer];
		if (!l.differencing) return yal_read<VhdiShape>(l.file.get(), off, buf, len);
		while (len) {
			uint64_t block = off / l.block_size, entry, bitmap;
			size_t n = size_t(std::min<uint64_t>(len, l.block_size - off % l.block_size));
			if (!l.entry(vhdx_block_entry(block, l.chunk_ratio), entry) ||
			    !l.entry(vhdx_bitmap_entry(block, l.chunk_ratio), bitmap))
				return false;
			bool parents = (entry & 7) == vhdx_not_present && (bitmap & 7) != vhdx_bitmap_present;
			if (!(parents ? read_from(layer + 1, off, buf, n) : yal_read<VhdiShape>(l.file.get(), off, buf, n)))
				return false;
			off += n;
			buf += n;
			len -= n;
		}
		return true;
	}
};

} // namespace

Opened open_vhdx(Chain &chain, const std::string &path)
{
	if (!load_Vhdi()) return fail(ImageError::no_library, VHDI_SONAME);
	const Vhdi &t = *load_Vhdi();
	auto disk = std::make_unique<VhdxDisk>();
	std::string at = path;
	for (;;) {
		// A file below the one named is named when it is the cause.
		const std::string named = at == path ? std::string() : at;
		auto layer = std::make_unique<VhdxLayer>();
		ImageError why;
		layer->bytes = vhdx_bytes(at, why);
		if (!layer->bytes) return fail(why, why == ImageError::log_unreplayable ? at : named);
		layer->file = yal_open<VhdiShape>(layer->bytes);
		if (!layer->file) return fail(ImageError::cannot_open, named);
		if (!disk->chain.empty()) {
			VhdiError e;
			if (t.libvhdi_file_set_parent_file(disk->chain.back()->file.get(), layer->file.get(), &e) != 1)
				return fail(ImageError::cannot_open, at);
		}
		uint32_t type = 0, sector = 0;
		VhdiError e;
		if (t.libvhdi_file_get_disk_type(layer->file.get(), &type, &e) != 1) return fail(ImageError::cannot_open);
		layer->differencing = type == LIBVHDI_DISK_TYPE_DIFFERENTIAL;
		if (!layer->differencing) {
			disk->chain.push_back(std::move(layer));
			break;
		}
		// A differencing VHD (libvhdi reads those too) has no such tables.
		VhdxFacts facts = kind_of(at) == Kind::vhdx ? vhdx_facts(*layer->bytes) : VhdxFacts{};
		std::optional<uint64_t> ratio;
		if (facts.block_size && t.libvhdi_file_get_bytes_per_sector(layer->file.get(), &sector, &e) == 1)
			ratio = vhdx_chunk_ratio(sector, *facts.block_size);
		if (!facts.bat || !ratio) return fail(ImageError::cannot_open, named);
		layer->bat = *facts.bat;
		layer->block_size = *facts.block_size;
		layer->chunk_ratio = *ratio;
		disk->chain.push_back(std::move(layer));
		Found parent = locate(chain.case_folder, at, facts.parent_name);
		if (parent.why != ImageError::none) return fail(parent.why, parent.path);
		ImageError joined = chain.join(parent.path);
		if (joined != ImageError::none) return fail(joined, parent.path);
		at = parent.path;
	}
	size64_t size = 0;
	VhdiError e;
	if (t.libvhdi_file_get_media_size(disk->chain.front()->file.get(), &size, &e) != 1)
		return fail(ImageError::cannot_open);
	disk->size = size;
	Opened o;
	o.why = ImageError::none;
	o.disk = std::move(disk);
	return o;
}

} // namespace disk_chain
} // namespace platform
