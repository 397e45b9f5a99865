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

namespace {

// Whether the binary XML in [pos, end), where it is a template instance,
// names the template that its definition holds (the first 4 bytes of the
// definition's GUID, as every real record has them), and so do the
// instances in its values of binary XML, to max_depth.  Plain elements
// name none.
bool names_its_templates(Bytes c, size_t pos, size_t end, int depth)
{
	if (depth > max_depth) return false;
	if (c.u8(pos) == tok_fragment_header) pos += 4;
	if (pos >= end || c.u8(pos) != tok_template_instance) return true;
	uint32_t held = 0, count = 0;
	InstanceHeader h;
	if (!instance_header(c, pos, end, h) || !c.u32(size_t(h.def) + 4, held) || held != h.id) return false;
	pos = h.values;
	if (end - pos < 4 || !c.u32(pos, count) || count > (end - pos - 4) / 4) return false;
	const size_t table = pos + 4;
	size_t value = table + 4 * size_t(count);
	for (uint32_t i = 0; i < count; i++) {
		uint16_t size = 0;
		c.u16(table + 4 * i, size);
		if (size > end - value) return false;
		if (c.u8(table + 4 * i + 2) == v_binxml && !names_its_templates(c, value, value + size, depth + 1))
			return false;
		value += size;
	}
	return true;
}

} // namespace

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
		Plans copies(file_size_);
		Checks checks{plans, copies};
		Part part;
		part.budget = part.copy_budget = 4 * file_size_ + (1 << 16);
		index_part(file, 0, slots, &checks, buffer, part);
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
	settle();
	// (Room left unused past the records was never written: it costs
	// address space, not memory, and a copy to give it back would cost
	// the records' size again.)
}

// From the records and copies in file order to those served, by number,
// one a number, and the copies recovered after them.
void Index::settle()
{
	// A log not wrapped around is in number order already, and is spared
	// the sort's copy of the index.
	auto by_id = [](const Entry &a, const Entry &b) { return a.id < b.id; };
	if (!std::is_sorted(entries_.begin(), entries_.end(), by_id))
		std::stable_sort(entries_.begin(), entries_.end(), by_id);
	// Of one number, the chain's record later in the file wins, and any
	// record of the chain wins over a copy.
	size_t kept = 0;
	for (size_t i = 0; i < entries_.size(); i++) {
		const Entry &e = entries_[i];
		if (kept && entries_[kept - 1].id == e.id) {
			Entry &k = entries_[kept - 1];
			if (!k.copy && !e.copy) stats_.repeated++;
			if (k.copy || !e.copy) k = e;
			continue;
		}
		entries_[kept++] = e;
	}
	entries_.resize(kept);
	// The chain's span, a record lost at either end counted.
	uint64_t low = UINT64_MAX, high = 0;
	for (const Entry &e : entries_)
		if (!e.copy) {
			low = std::min(low, e.id);
			high = std::max(high, e.id);
		}
	low = std::min(low, lost_low_);
	high = std::max(high, lost_high_);
	have_range_ = low <= high;
	// Sorted as they are, the copies below the span come first and those
	// above last: those below go after the ones served.
	size_t below = 0, served = 0;
	if (have_range_) {
		oldest_ = low;
		newest_ = high;
		auto first = std::lower_bound(entries_.begin(), entries_.end(), low,
		                              [](const Entry &e, uint64_t n) { return e.id < n; });
		auto past = std::upper_bound(entries_.begin(), entries_.end(), high,
		                             [](uint64_t n, const Entry &e) { return n < e.id; });
		below = static_cast<size_t>(first - entries_.begin());
		served = static_cast<size_t>(past - first);
		std::rotate(entries_.begin(), first, past);
	}
	served_ = served;
	recovered_below_ = below;
	stats_.records = static_cast<uint32_t>(served);
	stats_.recovered = static_cast<uint32_t>(entries_.size() - served);
	for (size_t i = 0; i < served; i++) stats_.filled += entries_[i].copy;
	if (stats_.repeated || stats_.broken_records) damaged_ = true;
	if (served && entries_[served - 1].id - entries_[0].id + 1 != served) damaged_ = true;
}

// The slots from..to (counted from the first), indexed with the plans
// given, or each with plans and budgets of its own when there are none.
void Index::index_part(const Source &file, uint64_t from, uint64_t to, Checks *checks, std::vector<uint8_t> &buffer,
                       Part &part) const
{
	std::unique_ptr<Plans> own, own_copies;
	if (!checks) {
		own = std::make_unique<Plans>(chunk_size);
		own_copies = std::make_unique<Plans>(chunk_size);
	}
	for (uint64_t slot = from; slot < to; slot++) {
		uint32_t at = static_cast<uint32_t>(file_header_size + slot * chunk_size);
		size_t want = chunk_length(at);
		if (file.read(at, buffer.data(), want) < want) {
			part.cut = true; // cut short since it was opened: nothing further is read
			return;
		}
		if (own) {
			own->renew(chunk_size);
			own_copies->renew(chunk_size);
			part.budget = part.copy_budget = 4 * chunk_size + (1 << 16);
		}
		index_chunk(Bytes(buffer.data(), want), at, checks ? *checks : Checks{*own, *own_copies}, part);
	}
}

void Index::index_alone(const Source &file, uint64_t slots, std::vector<uint8_t> &buffer)
{
	for (uint64_t g = 0; g < slots; g += group) {
		Part part;
		index_part(file, g, std::min(slots, g + group), nullptr, buffer, part);
		// Room for all taken at once, as on the threads (below).
		if (g == 0 && part.chunks) reserve_for(part, slots);
		merge(part);
		if (part.cut) break;
	}
}

void Index::reserve_for(const Part &first, uint64_t slots)
{
	// As the first group's chunks hold them (up to 64 MiB, past which it
	// grows as it must): the serial part of the work is not spent growing
	// it, and room never written costs no memory.
	entries_.reserve(std::min<uint64_t>(uint64_t(first.entries.size()) * (slots + 1) / first.chunks * 5 / 4,
	                                    (uint64_t(64) << 20) / sizeof(Entry)));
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
		if (job == 0 && part.chunks) reserve_for(part, slots);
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

void Index::index_chunk(Bytes c, uint32_t at, Checks plans, Part &part)
{
	ChunkHeader h;
	if (!chunk_header(c, h)) return;
	part.chunks++;
	const Chunk chunk{c, at};
	const bool header_ok = h.header_ok;
	if (!h.sound) part.chunks_bad_crc++;
	// A chunk whose CRCs hold ends its chain at the free space offset;
	// past it lie copies.  One whose CRCs fail may have records past a
	// stale offset: its chain runs to its end.
	const size_t chain_end = h.sound ? h.free_off : c.size();
	const size_t stale_from = h.free_off >= chunk_header_size ? h.free_off : c.size();
	// The records follow each other from the header on; where the chain
	// breaks, the next record signature is looked for.  Records of a
	// chunk come in rising order, so a record found by the search, or in
	// the chain past a stale free space offset, with a number not above
	// the last is a copy; and so is one found by the search past the last
	// number that a sound chunk header names, and any past the chain's end.
	bool any = false;
	uint64_t last = 0;
	walk_records(c, chain_end, [&](size_t pos, uint32_t size, uint64_t id, bool framed, bool chained) {
		const bool rises = !any || id > last;
		const bool copy = framed && (pos + size > chain_end || (!rises && (!chained || pos >= stale_from)) ||
		                             (!chained && header_ok && id > h.last_id));
		if (framed && !copy &&
		    record_sound(chunk, static_cast<uint32_t>(pos), size, plans.chain, part.budget, false)) {
			part.entries.push_back({id, static_cast<uint32_t>(at + pos), size, 0});
			last = id;
			any = true;
			return Step::take;
		}
		if (copy) {
			// A sound copy is passed over whole, and so is a stale
			// copy in the chain, as the chain goes on.
			bool kept = record_sound(chunk, static_cast<uint32_t>(pos), size, plans.copies, part.copy_budget, true);
			if (kept) part.entries.push_back({id, static_cast<uint32_t>(at + pos), size, 1});
			if (kept || chained) return Step::pass;
		}
		if (chained && !copy) {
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

bool record_sound(const Chunk &chunk, uint32_t off, uint32_t size, Plans &plans, uint64_t &budget,
                  bool named_templates)
{
	if (size > budget) return false;
	budget -= size;
	size_t pos = off + record_header_size, end = off + size - 4;
	if (chunk.bytes.u8(pos) == tok_fragment_header) pos += 4;
	if (pos >= end) return false;
	uint8_t tok = chunk.bytes.u8(pos);
	if (tok != tok_template_instance) return token_of(tok) == tok_open_start;
	if (named_templates && !names_its_templates(chunk.bytes, pos, end, 0)) return false;
	Op op;
	return plans.instance(chunk, pos, end, w_root, 0, op, nullptr) != 0;
}

std::optional<size_t> Index::place_of(uint64_t number, size_t hint) const
{
	size_t i = hint;
	if (i < served_ && entries_[i].id == number) return i;
	if (i + 1 < served_ && entries_[i + 1].id == number) return i + 1;
	if (i > 0 && i - 1 < served_ && entries_[i - 1].id == number) return i - 1;
	auto end = entries_.begin() + static_cast<std::ptrdiff_t>(served_);
	auto it = std::lower_bound(entries_.begin(), end, number, [](const Entry &e, uint64_t n) { return e.id < n; });
	if (it == end || it->id != number) return std::nullopt;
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
