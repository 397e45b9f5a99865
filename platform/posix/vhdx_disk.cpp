// Hyper-V's VHDX through libvhdi: fixed, dynamic and differencing
// disks.  libvhdi reads a differencing disk through its parent once it is
// handed the parent opened, which it does not look for itself; the
// parent's name and what libvhdi reads wrongly come from the disk's own
// tables (formats/vhdx.h).
#include "disk_chain.h"

#include "formats/disk/vhdx.h"

#include <libvhdi.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace platform {
namespace disk_chain {

namespace {

#define VHDI_FUNCTIONS(X) \
	X(libvhdi_file_initialize) X(libvhdi_file_free) X(libvhdi_file_open) X(libvhdi_file_close) \
	X(libvhdi_file_read_buffer_at_offset) X(libvhdi_file_set_parent_file) X(libvhdi_file_get_disk_type) \
	X(libvhdi_file_get_media_size) X(libvhdi_file_get_bytes_per_sector) X(libvhdi_error_free)
DISK_CHAIN_LIBRARY(Vhdi, VHDI_SONAME, VHDI_FUNCTIONS)

struct VhdiClose {
	void operator()(libvhdi_file_t *f) const noexcept
	{
		const Vhdi &l = *load_Vhdi();
		l.libvhdi_file_close(f, nullptr);
		l.libvhdi_file_free(&f, nullptr);
	}
};
using VhdiFile = std::unique_ptr<libvhdi_file_t, VhdiClose>;

// The library's errors are not kept: the reason the caller is given says
// what matters.
struct VhdiError {
	libvhdi_error_t *e = nullptr;
	~VhdiError()
	{
		if (e) load_Vhdi()->libvhdi_error_free(&e);
	}
	libvhdi_error_t **operator&() { return &e; }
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

} // namespace

Opened open_vhdx(const std::string &case_folder, const std::string &path, int depth)
{
	if (!load_Vhdi()) return fail(ImageError::no_library, VHDI_SONAME);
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

} // namespace disk_chain
} // namespace platform
