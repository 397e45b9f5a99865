// Recovery from an image: each volume's deleted logs read as logs, then
// its free space and the slack of its logs carved; a file that holds no
// volume carved whole.
#include "recover.h"

#include "file_source.h"
#include "image_parts.h"
#include "formats/common/text.h"
#include "formats/evt/evt.h"
#include "formats/evtx/evtx.h"
#include "formats/evtx/index.h"
#include "virtual_disk.h"

#include <libdeflate.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_set>
#include <vector>

namespace platform {

namespace {

// Bytes of the image through the library: a volume of it, or all of it.
// The library reads under a lock of its own, one read at a time.
class ImageSource final : public evtx::Source {
public:
	ImageSource(TSK_IMG_INFO *img, uint64_t offset, uint64_t size) : img_(img), offset_(offset), size_(size) {}
	uint64_t size() const override { return size_; }
	size_t read(uint64_t at, uint8_t *out, size_t n) const noexcept override
	{
		if (at >= size_) return 0;
		n = static_cast<size_t>(std::min<uint64_t>(n, size_ - at));
		// A virtual disk that cannot give a piece gives zeros and counts
		// it: those are not the disk's bytes.
		const uint64_t failed = virtual_disk_failures(img_);
		size_t got = 0;
		while (got < n) {
			ssize_t r = tsk().tsk_img_read(img_, TSK_OFF_T(offset_ + at + got), reinterpret_cast<char *>(out + got),
			                               n - got);
			if (r <= 0 || size_t(r) > n - got) break;
			got += size_t(r);
		}
		return virtual_disk_failures(img_) == failed ? got : 0;
	}

private:
	TSK_IMG_INFO *img_;
	uint64_t offset_, size_;
};

// A file's contents through the library, as they read (a deleted one's
// from the clusters its entry still names).
class AttrSource final : public evtx::Source {
public:
	AttrSource(const TSK_FS_ATTR *a, const TSK_IMG_INFO *img)
	    : attr_(a), img_(img), size_(a->size > 0 ? uint64_t(a->size) : 0)
	{
	}
	uint64_t size() const override { return size_; }
	size_t read(uint64_t at, uint8_t *out, size_t n) const noexcept override
	{
		if (at >= size_) return 0;
		n = static_cast<size_t>(std::min<uint64_t>(n, size_ - at));
		const uint64_t failed = virtual_disk_failures(img_);
		size_t got = 0;
		while (got < n) {
			ssize_t r = tsk().tsk_fs_attr_read(attr_, TSK_OFF_T(at + got), reinterpret_cast<char *>(out + got),
			                                   n - got, TSK_FS_FILE_READ_FLAG_NONE);
			if (r <= 0 || size_t(r) > n - got) break;
			got += size_t(r);
		}
		return virtual_disk_failures(img_) == failed ? got : 0;
	}

private:
	const TSK_FS_ATTR *attr_;
	const TSK_IMG_INFO *img_;
	uint64_t size_;
};

enum class Kind { none, evtx, evt };

Kind kind_of(const evtx::Source &s)
{
	uint8_t head[evt_header::length];
	size_t n = s.read(0, head, sizeof head);
	Bytes b(head, n);
	if (evtx::is_evtx(b)) return Kind::evtx;
	if (is_evt_log(b)) return Kind::evt;
	return Kind::none;
}

bool log_name(const char *name)
{
	std::string f = folded(name);
	auto ends = [&](const char *x) {
		size_t n = std::strlen(x);
		return f.size() > n && f.compare(f.size() - n, n, x) == 0;
	};
	return ends(".evtx") || ends(".evt");
}

// A file of the volume met in its walk: a deleted one that begins as a
// log, or a log in use.
struct Met {
	uint64_t addr;
	std::string path; // from the root, '/'-separated, with a leading '/'
	bool deleted;
};

struct Walk {
	TSK_FS_INFO *fs;
	std::vector<Met> met;
	std::unordered_set<uint64_t> addrs;
	bool failed = false;
};

TSK_WALK_RET_ENUM on_entry(TSK_FS_FILE *f, const char *path, void *ptr)
{
	Walk &w = *static_cast<Walk *>(ptr);
	try {
		if (!f || !f->name || !f->name->name || !f->meta || f->meta->type != TSK_FS_META_TYPE_REG)
			return TSK_WALK_CONT;
		const bool deleted = (f->name->flags & TSK_FS_NAME_FLAG_UNALLOC) && (f->meta->flags & TSK_FS_META_FLAG_UNALLOC);
		const bool live = (f->name->flags & TSK_FS_NAME_FLAG_ALLOC) && (f->meta->flags & TSK_FS_META_FLAG_ALLOC);
		// Live logs by their names; deleted files whatever their name
		// (the first character of a FAT one is gone), by their data.
		if (!(deleted || (live && log_name(f->name->name)))) return TSK_WALK_CONT;
		if (w.addrs.count(f->meta->addr)) return TSK_WALK_CONT;
		const TSK_FS_ATTR *data = file_contents(w.fs, f);
		if (!data || kind_of(AttrSource(data, w.fs->img_info)) == Kind::none) return TSK_WALK_CONT;
		w.addrs.insert(f->meta->addr);
		w.met.push_back({f->meta->addr, "/" + std::string(path ? path : "") + f->name->name, deleted});
	} catch (const std::bad_alloc &) {
		w.failed = true;
		return TSK_WALK_STOP;
	}
	return TSK_WALK_CONT;
}

struct Blocks {
	std::vector<carve::Range> ranges;
	uint64_t block_size;
	bool failed = false;
};

TSK_WALK_RET_ENUM on_block(const TSK_FS_BLOCK *b, void *ptr)
{
	Blocks &bl = *static_cast<Blocks *>(ptr);
	try {
		uint64_t at = uint64_t(b->addr) * bl.block_size;
		if (!bl.ranges.empty() && bl.ranges.back().end == at) bl.ranges.back().end += bl.block_size;
		else bl.ranges.push_back({at, at + bl.block_size});
	} catch (const std::bad_alloc &) {
		bl.failed = true;
		return TSK_WALK_STOP;
	}
	return TSK_WALK_CONT;
}

// The bytes of the volume between the file's end and the end of what is
// allocated to it, by its runs.
void slack_of(const TSK_FS_ATTR *a, uint64_t block_size, std::vector<carve::Range> &out)
{
	if (!(a->flags & TSK_FS_ATTR_NONRES) || (a->flags & TSK_FS_ATTR_COMP) || a->nrd.skiplen || a->size < 0 ||
	    a->nrd.allocsize < a->size || !block_size)
		return;
	const uint64_t from = uint64_t(a->size), to = uint64_t(a->nrd.allocsize);
	size_t runs = 0;
	for (const TSK_FS_ATTR_RUN *r = a->nrd.run; r && runs < (1u << 20); r = r->next, runs++) {
		if (r->flags & (TSK_FS_ATTR_RUN_FLAG_FILLER | TSK_FS_ATTR_RUN_FLAG_SPARSE)) continue;
		if (r->len > UINT64_MAX / block_size || r->offset > UINT64_MAX / block_size - r->len) continue;
		const uint64_t b = uint64_t(r->offset) * block_size, e = b + uint64_t(r->len) * block_size;
		const uint64_t lo = std::max(b, from), hi = std::min(e, to);
		if (lo >= hi) continue;
		const uint64_t vol = uint64_t(r->addr) * block_size + (lo - b);
		out.push_back({vol, vol + (hi - lo)});
	}
}

std::string hex(uint64_t x)
{
	char buf[24];
	std::snprintf(buf, sizeof buf, "0x%" PRIX64, x);
	return buf;
}

// Hands the carver's findings to the caller's sink with their origins.
class Carved final : public carve::Sink {
public:
	Carved(RecoverySink &to, unsigned volume, uint64_t &lost) : to_(to), volume_(volume), lost_(lost) {}
	void found(const carve::Found &r) override { to_.found(carved_origin(volume_, r.at), r); }
	void unreadable(const carve::Unreadable &u) override
	{
		lost_++;
		to_.lost(carved_origin(volume_, u.at), u.number, u.number, carve::describe(u.why));
	}

private:
	RecoverySink &to_;
	unsigned volume_;
	uint64_t &lost_;
};

void add(carve::Totals &sum, const carve::Totals &t)
{
	sum.bytes += t.bytes;
	sum.chunks += t.chunks;
	sum.chunks_bad_crc += t.chunks_bad_crc;
	sum.fragments += t.fragments;
	sum.records += t.records;
	sum.evt_records += t.evt_records;
	sum.borrowed += t.borrowed;
	sum.repeated += t.repeated;
	sum.live += t.live;
	sum.unreadable += t.unreadable;
	sum.templates = std::max(sum.templates, t.templates);
	sum.short_read = sum.short_read || t.short_read;
	sum.out_of_memory = sum.out_of_memory || t.out_of_memory;
}

class Recovery {
public:
	Recovery(carve::Seen &seen, RecoverySink &sink, const RecoveryOptions &o, RecoveryTotals &t)
	    : seen_(seen), sink_(sink), o_(o), t_(t)
	{
	}

	// The image as each thread of a scan is to read it, when the library
	// reads it (a handle of its own a thread); none for bytes that any
	// thread reads at once.
	void set_readers(std::vector<const evtx::Source *> images) { readers_ = std::move(images); }

	// Scans ranges of thing, which begins at base in the image.
	void carve(const evtx::Source &thing, std::vector<carve::Range> ranges, unsigned volume, uint64_t base = 0)
	{
		Carved c(sink_, volume, t_.lost);
		carve::Options co = o_.carve;
		co.threads = o_.threads;
		std::vector<std::unique_ptr<SliceSource>> slices;
		for (const evtx::Source *r : readers_) {
			slices.push_back(std::make_unique<SliceSource>(*r, base, thing.size()));
			co.per_thread.push_back(slices.back().get());
		}
		carve::Totals t = carve::scan(thing, std::move(ranges), seen_, c, co);
		add(t_.carved, t);
		if (t.short_read) sink_.problem(where(volume) + ": some of it could not be read, and was not scanned");
		if (t.out_of_memory) sink_.problem(where(volume) + ": out of memory: the scan stopped");
	}

	// The volume's logs in use taken as live, its deleted logs read,
	// then its free space and its logs' slack carved.
	void volume(TSK_FS_INFO *fs, const evtx::Source &bytes, unsigned number, uint64_t base)
	{
		Walk w{fs, {}, {}};
		const bool walked = !tsk().tsk_fs_dir_walk(
		    fs, fs->root_inum,
		    TSK_FS_DIR_WALK_FLAG_ENUM(TSK_FS_DIR_WALK_FLAG_ALLOC | TSK_FS_DIR_WALK_FLAG_UNALLOC |
		                              TSK_FS_DIR_WALK_FLAG_RECURSE),
		    on_entry, &w);
		if (w.failed) throw std::bad_alloc();
		// What was walked is read; its clusters are carved all the same.
		if (!walked) sink_.problem(where(number) + ": not every folder could be read: deleted logs may be missed");
		std::vector<carve::Range> ranges;
		for (const Met &m : w.met)
			if (!m.deleted) live(fs, m, ranges);
		for (const Met &m : w.met)
			if (m.deleted) deleted(fs, m);
		// The free blocks, walked a slice at a time and scanned together
		// (one scan, whose chunks lend templates to each other) unless a
		// free space in many pieces would make their list large: then in
		// parts of a million pieces, a piece that runs on past a slice
		// kept for the next.
		Blocks bl{std::move(ranges), fs->block_size};
		const uint64_t slice = std::max<uint64_t>(o_.blocks_a_walk, 1);
		const size_t most = std::max<size_t>(o_.pieces_a_scan, 1);
		bool mapped = true;
		for (uint64_t first = fs->first_block; fs->block_count && first <= fs->last_block;) {
			const uint64_t last = std::min<uint64_t>(fs->last_block, first + slice - 1);
			if (tsk().tsk_fs_block_walk(fs, TSK_DADDR_T(first), TSK_DADDR_T(last),
			                            TSK_FS_BLOCK_WALK_FLAG_ENUM(TSK_FS_BLOCK_WALK_FLAG_UNALLOC |
			                                                        TSK_FS_BLOCK_WALK_FLAG_AONLY),
			                            on_block, &bl))
				mapped = false;
			if (bl.failed) throw std::bad_alloc();
			if (bl.ranges.size() >= most && last < fs->last_block) {
				carve::Range held{};
				const bool runs_on = bl.ranges.back().end == (last + 1) * fs->block_size;
				if (runs_on) {
					held = bl.ranges.back();
					bl.ranges.pop_back();
				}
				carve(bytes, std::move(bl.ranges), number, base);
				bl.ranges.clear();
				if (runs_on) bl.ranges.push_back(held);
			}
			if (last == fs->last_block) break;
			first = last + 1;
		}
		if (!mapped) sink_.problem(where(number) + ": its map of free blocks could not all be read");
		t_.volumes++;
		carve(bytes, std::move(bl.ranges), number, base);
	}

private:
	static std::string where(unsigned volume)
	{
		return volume ? "volume " + std::to_string(volume) : std::string("the file");
	}

	// A log in use: its records live, its slack to carve.
	void live(TSK_FS_INFO *fs, const Met &m, std::vector<carve::Range> &ranges)
	{
		FsFile f(tsk().tsk_fs_file_open_meta(fs, nullptr, m.addr));
		const TSK_FS_ATTR *data = file_contents(fs, f.get());
		if (!data) return;
		slack_of(data, fs->block_size, ranges);
		AttrSource src(data, fs->img_info);
		t_.live_logs++;
		each_record(src, [&](uint64_t number, Bytes rec, bool evt, const carve::Found &) {
			seen_.add(number, seen_.hash(evt, rec), true);
		});
	}

	void deleted(TSK_FS_INFO *fs, const Met &m)
	{
		FsFile f(tsk().tsk_fs_file_open_meta(fs, nullptr, m.addr));
		const TSK_FS_ATTR *data = file_contents(fs, f.get());
		if (!data) return;
		AttrSource src(data, fs->img_info);
		const std::string origin = "deleted-file " + m.path;
		t_.deleted_logs++;
		std::vector<LostRun> runs;
		uint64_t newest = 0;
		const bool read = each_record(
		    src,
		    [&](uint64_t number, Bytes rec, bool evt, const carve::Found &r) {
			    switch (seen_.add(number, seen_.hash(evt, rec), false)) {
			    case carve::Seen::Was::new_one:
				    t_.deleted_records++;
				    sink_.found(origin, r);
				    break;
			    case carve::Seen::Was::live: t_.carved.live++; break;
			    case carve::Seen::Was::found: t_.carved.repeated++; break;
			    }
		    },
		    &runs, &newest);
		// The lost records by the rule of every reader; and, of a file
		// overwritten in part, past the newest record read, the numbers
		// that a sound file header says were written.
		uint64_t next = 0;
		if (newest && kind_of(src) == Kind::evtx && sound_header(src, next) && next > newest + 1 &&
		    next - newest - 1 <= (uint64_t(1) << 32))
			runs.push_back({newest + 1, next - 1});
		for (const LostRun &run : runs) lose(origin, run.low, run.high);
		if (!read) sink_.problem(origin + ": too large to read whole as an .Evt log; its clusters are carved");
	}

	// The next record identifier of an .evtx file header whose CRC holds.
	static bool sound_header(const evtx::Source &src, uint64_t &next)
	{
		uint8_t h[128];
		if (src.read(0, h, sizeof h) != sizeof h) return false;
		Bytes b(h, sizeof h);
		uint32_t crc = 0;
		b.u32(124, crc);
		b.u64(24, next);
		return libdeflate_crc32(0, h, 120) == crc;
	}

	void lose(const std::string &origin, uint64_t first, uint64_t last)
	{
		t_.lost += last - first + 1;
		sink_.lost(origin, first, last, "no readable record of the deleted file bears the number");
	}

	// Each record of the log in src, in number order, the copies of
	// older uses of its chunks too: f(number, its bytes, whether .Evt,
	// the record as found).  The records it has lost, by the rule of
	// every reader of a log, into runs, and the newest number of its
	// span into newest, when given.  False for an .Evt log past the limit.
	template <class F>
	bool each_record(const evtx::Source &src, F f, std::vector<LostRun> *runs = nullptr, uint64_t *newest = nullptr)
	{
		carve::Found r;
		switch (kind_of(src)) {
		case Kind::none: return true;
		case Kind::evtx: {
			evtx::Log log(src, 1);
			for (size_t i = 0; i < log.records() + log.recovered(); i++) {
				const size_t p = log.in_order(i);
				auto b = log.record_bytes(p);
				if (!b.chunk.size()) continue;
				r = carve::Found();
				r.format = carve::Format::evtx;
				r.chunk_at = log.chunk_of(p);
				r.at = r.chunk_at + b.offset;
				r.number = log.number_at(p);
				r.chunk = b.chunk;
				r.offset = b.offset;
				r.size = b.size;
				f(r.number, b.chunk.sub(b.offset, b.size), false, r);
			}
			if (runs && !log.lost(*runs)) throw std::bad_alloc();
			if (newest) *newest = log.newest();
			return true;
		}
		case Kind::evt: {
			if (src.size() > o_.evt_limit) return false;
			std::vector<uint8_t> whole(static_cast<size_t>(src.size()));
			whole.resize(src.read(0, whole.data(), whole.size()));
			EvtLog log{Bytes(whole)};
			std::vector<uint8_t> scratch;
			for (size_t p = 0; p < log.records(); p++) {
				Bytes rec = log.record_bytes(p, scratch);
				r = carve::Found();
				r.format = carve::Format::evt;
				bool inside = rec.data() >= whole.data() && rec.data() < whole.data() + whole.size();
				r.at = inside ? uint64_t(rec.data() - whole.data()) : 0;
				r.number = log.number_at(p);
				r.chunk = rec;
				r.size = static_cast<uint32_t>(rec.size());
				f(r.number, rec, true, r);
			}
			if (runs) log.lost(*runs);
			return true;
		}
		}
		return true;
	}

	carve::Seen &seen_;
	RecoverySink &sink_;
	const RecoveryOptions &o_;
	RecoveryTotals &t_;
	std::vector<const evtx::Source *> readers_;
};

} // namespace

std::string carved_origin(unsigned volume, uint64_t offset)
{
	return volume ? "carved volume " + std::to_string(volume) + " offset " + hex(offset) : "carved offset " + hex(offset);
}

bool recover(const std::string &host_path, carve::Seen &seen, RecoverySink &sink, const RecoveryOptions &options,
             RecoveryTotals &totals, std::string &why) noexcept
{
	try {
		Recovery rec(seen, sink, options, totals);
		ImageError err = ImageError::none;
		std::string looked_for;
		Img img(open_image(host_path, err, looked_for));
		std::unique_ptr<FileSource> file;
		auto whole_file = [&]() {
			std::string problem;
			file = FileSource::open(host_path, problem);
			if (!file) {
				why = "cannot open " + host_path + ": " + problem;
				return false;
			}
			rec.carve(*file, {{0, file->size()}}, 0);
			return true;
		};
		if (!img) {
			// A file the library does not take is carved as it stands; a
			// disk image whose chain cannot be followed is not.
			if (err == ImageError::cannot_open || err == ImageError::no_library) {
				if (err == ImageError::no_library)
					sink.problem(host_path + ": " + describe(err) + " (" + looked_for +
					             "): the file is carved as it stands");
				return whole_file();
			}
			why = host_path + ": " + describe(err) + (looked_for.empty() ? "" : ": " + looked_for);
			return false;
		}
		// A raw image in one piece is read straight from the file, on
		// every thread at once.
		std::unique_ptr<FileSource> raw;
		if (is_plain_raw(host_path, img.get())) {
			std::string ignored;
			raw = FileSource::open(host_path, ignored);
		}
		const uint64_t image_size = img->size > 0 ? uint64_t(img->size) : 0;
		ImageSource through(img.get(), 0, image_size);
		const evtx::Source &image = raw ? static_cast<const evtx::Source &>(*raw) : through;
		// Any other kind the library reads one read at a time a handle
		// (decompressing an E01, following a qcow2's tables): each
		// thread of a scan reads through a handle of its own, as many as
		// open (each opens the image's files again).
		std::vector<Img> handles;
		std::vector<std::unique_ptr<ImageSource>> readers;
		if (!raw && options.threads > 1) {
			readers.push_back(std::make_unique<ImageSource>(img.get(), 0, image_size));
			for (unsigned i = 1; i < options.threads; i++) {
				ImageError ignored;
				std::string also;
				Img h(open_image(host_path, ignored, also));
				if (!h || h->size != img->size) break;
				readers.push_back(std::make_unique<ImageSource>(h.get(), 0, image_size));
				handles.push_back(std::move(h));
			}
			std::vector<const evtx::Source *> each;
			for (auto &r : readers) each.push_back(r.get());
			rec.set_readers(std::move(each));
		}
		auto one = [&](uint64_t offset, uint64_t size, unsigned number) {
			ImageError fs_err = ImageError::none;
			Fs fs(open_file_system(img.get(), offset, fs_err));
			SliceSource bytes(image, offset, std::min(size, image_size - std::min(offset, image_size)));
			if (!fs) {
				if (fs_err == ImageError::encrypted) {
					sink.problem("volume " + std::to_string(number) + ": " + describe(fs_err) + ": not scanned");
					return;
				}
				sink.note("volume " + std::to_string(number) + ": " + describe(fs_err) + ": scanned whole");
				rec.carve(bytes, {{0, bytes.size()}}, number, offset);
				totals.volumes++;
				return;
			}
			rec.volume(fs.get(), bytes, number, offset);
		};
		Vs vs(open_volume_system(img.get()));
		if (vs) {
			unsigned number = 0;
			for (TSK_PNUM_T i = 0; i < vs->part_count; i++) {
				const TSK_VS_PART_INFO *part = tsk().tsk_vs_part_get(vs.get(), i);
				if (!part || !(part->flags & TSK_VS_PART_FLAG_ALLOC)) continue;
				number++;
				auto off = partition_offset(img.get(), vs.get(), i);
				if (!off) continue;
				one(*off, uint64_t(part->len) * vs->block_size, number);
			}
			return true;
		}
		ImageError fs_err = ImageError::none;
		if (Fs probe{open_file_system(img.get(), 0, fs_err)}) {
			probe.reset();
			one(0, image_size, 1);
			return true;
		}
		if (fs_err == ImageError::encrypted) {
			sink.problem(host_path + ": " + describe(fs_err) + ": not scanned");
			return true;
		}
		// No table and no file system: a dump of bytes, carved whole.
		rec.carve(image, {{0, image_size}}, 0);
		return true;
	} catch (const std::bad_alloc &) {
		why = host_path + ": out of memory";
		return false;
	}
}

} // namespace platform
