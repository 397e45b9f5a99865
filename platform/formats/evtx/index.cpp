// Indexing an .evtx file: every chunk slot walked once.
#include "formats/evtx/index.h"
#include "formats/evtx/evtx.h"

#include "formats/common/ahead.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

namespace platform {
namespace evtx {

bool is_evtx(Bytes file)
{
	return file.has(0, 8) && std::memcmp(file.data(), "ElfFile\0", 8) == 0;
}

size_t BytesSource::read(uint64_t at, uint8_t *out, size_t n) const noexcept
{
	if (at >= file_.size()) return 0;
	n = static_cast<size_t>(std::min<uint64_t>(n, file_.size() - at));
	std::memcpy(out, file_.data() + at, n);
	return n;
}

Index::Index(const Source &file, Plans &plans, unsigned threads) : file_size_(file.size())
{
	// Each chunk is read once into a buffer of our own, so that what is
	// looked at cannot change while it is looked at.
	std::vector<uint8_t> buffer(chunk_size);
	size_t got = file.read(0, buffer.data(), 128);
	Bytes head(buffer.data(), got);
	uint32_t crc = 0;
	stats_.header_valid = is_evtx(head) && head.u32(124, crc) && libdeflate_crc32(0, head.data(), 120) == crc;
	// The header's counts are not needed: every slot is looked at, up
	// to the last whose offset a record's 32 bits can hold.
	uint64_t slots = file_size_ > file_header_size ? (file_size_ - file_header_size + chunk_size - 1) / chunk_size : 0;
	slots = std::min<uint64_t>(slots, (UINT32_MAX - chunk_size - file_header_size) / chunk_size + 1);
	if (file_size_ <= forget_above) {
		// Records found by searching may overlap; together they are
		// looked into no further than a few times the file's size.
		Part part;
		part.budget = 4 * file_size_ + (1 << 16);
		index_part(file, 0, slots, &plans, buffer, part);
		merge(part);
	} else if (threads <= 1 || slots < 2 * group) {
		index_alone(file, slots, buffer);
	} else {
		try {
			index_threaded(file, slots, threads);
		} catch (const std::system_error &) {
			entries_.clear();
			stats_ = Stats{stats_.header_valid};
			lost_low_ = UINT64_MAX;
			lost_high_ = 0;
			index_alone(file, slots, buffer);
		}
	}
	entries_.shrink_to_fit();
	// In file order so far; the later of two records with one number
	// wins.  A log not wrapped around is in number order already, and is
	// spared the sort's copy of the index.
	auto by_id = [](const Entry &a, const Entry &b) { return a.id < b.id; };
	if (!std::is_sorted(entries_.begin(), entries_.end(), by_id))
		std::stable_sort(entries_.begin(), entries_.end(), by_id);
	size_t kept = 0;
	for (size_t i = 0; i < entries_.size(); i++) {
		if (kept && entries_[kept - 1].id == entries_[i].id) {
			entries_[kept - 1] = entries_[i];
			stats_.repeated++;
			continue;
		}
		entries_[kept++] = entries_[i];
	}
	entries_.resize(kept);
	stats_.records = static_cast<uint32_t>(kept);
	if (stats_.repeated || stats_.broken_records) damaged_ = true;
	if (kept && entries_.back().id - entries_.front().id + 1 != kept) damaged_ = true;
	if (kept) {
		oldest_ = entries_.front().id;
		newest_ = entries_.back().id;
	}
	if (lost_low_ <= lost_high_) {
		oldest_ = kept ? std::min(oldest_, lost_low_) : lost_low_;
		newest_ = kept ? std::max(newest_, lost_high_) : lost_high_;
	}
	have_range_ = kept || lost_low_ <= lost_high_;
}

// The slots from..to (counted from the first), indexed with plans, or
// each with plans and a budget of its own when plans is null.
void Index::index_part(const Source &file, uint64_t from, uint64_t to, Plans *plans, std::vector<uint8_t> &buffer,
                       Part &part) const
{
	std::unique_ptr<Plans> own;
	if (!plans) own = std::make_unique<Plans>(chunk_size);
	for (uint64_t slot = from; slot < to; slot++) {
		uint32_t at = static_cast<uint32_t>(file_header_size + slot * chunk_size);
		size_t want = chunk_length(at);
		if (file.read(at, buffer.data(), want) < want) {
			part.cut = true; // cut short since it was opened: nothing further is read
			return;
		}
		if (own) {
			own->renew(chunk_size);
			part.budget = 4 * chunk_size + (1 << 16);
		}
		index_chunk(Bytes(buffer.data(), want), at, plans ? *plans : *own, part);
	}
}

void Index::index_alone(const Source &file, uint64_t slots, std::vector<uint8_t> &buffer)
{
	for (uint64_t g = 0; g < slots; g += group) {
		Part part;
		index_part(file, g, std::min(slots, g + group), nullptr, buffer, part);
		merge(part);
		if (part.cut) break;
	}
}

// Groups of chunks on the threads, each with plans and a buffer of its
// own, taken in file order: the same groups as index_alone's.
void Index::index_threaded(const Source &file, uint64_t slots, unsigned threads)
{
	const size_t jobs = static_cast<size_t>((slots + group - 1) / group);
	std::vector<Part> parts(jobs);
	std::vector<std::vector<uint8_t>> buffers(threads, std::vector<uint8_t>(chunk_size));
	Ahead ahead(jobs, threads, [&](unsigned worker, size_t job, std::vector<uint8_t> &) {
		try {
			uint64_t g = uint64_t(job) * group;
			index_part(file, g, std::min(slots, g + group), nullptr, buffers[worker], parts[job]);
		} catch (const std::bad_alloc &) {
			parts[job] = Part();
			parts[job].cut = true;
			parts[job].chunks = UINT32_MAX; // out of memory, told apart below
		}
	});
	for (size_t job = 0; job < jobs && ahead.next(); job++) {
		Part &part = parts[job];
		if (part.chunks == UINT32_MAX) throw std::bad_alloc();
		merge(part);
		bool cut = part.cut;
		std::vector<Entry>().swap(part.entries);
		if (cut) break;
	}
}

void Index::merge(Part &part)
{
	entries_.insert(entries_.end(), part.entries.begin(), part.entries.end());
	stats_.chunks += part.chunks;
	stats_.chunks_bad_crc += part.chunks_bad_crc;
	stats_.broken_records += part.broken_records;
	lost_low_ = std::min(lost_low_, part.lost_low);
	lost_high_ = std::max(lost_high_, part.lost_high);
}

bool chunk_header(Bytes c, ChunkHeader &h)
{
	h = ChunkHeader();
	if (!c.has(0, chunk_header_size) || std::memcmp(c.data(), "ElfChnk\0", 8) != 0) return false;
	uint32_t header_crc = 0, data_crc = 0;
	c.u32(124, header_crc);
	c.u32(52, data_crc);
	c.u32(48, h.free_off);
	c.u64(24, h.first_id);
	c.u64(32, h.last_id);
	uint32_t crc = libdeflate_crc32(libdeflate_crc32(0, c.data(), 120), c.data() + 128, chunk_header_size - 128);
	h.header_ok = crc == header_crc;
	h.sound = h.header_ok && h.free_off >= chunk_header_size && h.free_off <= c.size() &&
	          libdeflate_crc32(0, c.data() + chunk_header_size, h.free_off - chunk_header_size) == data_crc;
	return true;
}

void Index::index_chunk(Bytes c, uint32_t at, Plans &plans, Part &part)
{
	ChunkHeader h;
	if (!chunk_header(c, h)) return;
	part.chunks++;
	const Chunk chunk{c, at};
	const bool header_ok = h.header_ok;
	if (!h.sound) part.chunks_bad_crc++;
	// A chunk whose CRCs hold ends its records at the free space offset;
	// past it lie leftovers of the chunk's earlier use.  One whose CRCs
	// fail may have records past a stale offset: it is read to its end.
	size_t end = h.sound ? h.free_off : c.size();
	const size_t stale_from = h.free_off >= chunk_header_size ? h.free_off : c.size();
	// The records follow each other from the header on; where the chain
	// breaks, the next record signature is looked for.  Records of a
	// chunk come in rising order, so a record found by the search, or in
	// the chain past a stale free space offset, with a number not above
	// the last is a leftover too; and so is one found by the search past
	// the last number that a sound chunk header names.
	bool any = false;
	uint64_t last = 0;
	walk_records(c, end, [&](size_t pos, uint32_t size, uint64_t id, bool framed, bool chained) {
		bool rises = !any || id > last;
		bool leftover = framed && ((!rises && (!chained || pos >= stale_from)) ||
		                           (!chained && header_ok && id > h.last_id));
		if (framed && !leftover && record_sound(chunk, static_cast<uint32_t>(pos), size, plans, part.budget)) {
			part.entries.push_back({id, static_cast<uint32_t>(at + pos), size});
			last = id;
			any = true;
			return Step::take;
		}
		// Stale copies in the chain are passed over as it goes on.
		if (leftover && chained) return Step::pass;
		if (chained && !leftover) {
			part.broken_records++;
			// Where the chain expects this record, its number is
			// believed when it follows the last one, or lies in
			// what a sound chunk header names: a record lost at
			// either end of the log is numbered as one between.
			if (rises && (header_ok ? id >= h.first_id && id <= h.last_id : any && id == last + 1)) {
				part.lost_low = std::min(part.lost_low, id);
				part.lost_high = std::max(part.lost_high, id);
			}
		}
		return Step::search;
	});
}

bool record_sound(const Chunk &chunk, uint32_t off, uint32_t size, Plans &plans, uint64_t &budget)
{
	if (size > budget) return false;
	budget -= size;
	size_t pos = off + record_header_size, end = off + size - 4;
	if (chunk.bytes.u8(pos) == tok_fragment_header) pos += 4;
	if (pos >= end) return false;
	uint8_t tok = chunk.bytes.u8(pos);
	if (tok != tok_template_instance) return token_of(tok) == tok_open_start;
	Op op;
	return plans.instance(chunk, pos, end, w_root, 0, op, nullptr) != 0;
}

std::optional<size_t> Index::place_of(uint64_t number, size_t hint) const
{
	size_t i = hint;
	if (i < entries_.size() && entries_[i].id == number) return i;
	if (i + 1 < entries_.size() && entries_[i + 1].id == number) return i + 1;
	if (i > 0 && i - 1 < entries_.size() && entries_[i - 1].id == number) return i - 1;
	auto it = std::lower_bound(entries_.begin(), entries_.end(), number,
	                           [](const Entry &e, uint64_t n) { return e.id < n; });
	if (it == entries_.end() || it->id != number) return std::nullopt;
	return static_cast<size_t>(it - entries_.begin());
}

Record Index::record(size_t place, Bytes chunk) const
{
	const Entry &e = entries_[place];
	Record r;
	r.chunk.at = chunk_at(place);
	r.chunk.bytes = chunk;
	r.off = e.at - r.chunk.at;
	r.size = e.size;
	r.id = e.id;
	r.chunk.bytes.u64(r.off + 16, r.written);
	return r;
}

} // namespace evtx
} // namespace platform
