// Indexing an .evtx file: every chunk slot walked once.
#include "formats/evtx_index.h"
#include "formats/evtx.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>

namespace platform {
namespace evtx {

namespace {

constexpr uint32_t record_signature = 0x00002a2a;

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

Index::Index(const Source &file, Plans &plans)
    // Records found by searching may overlap; together they are looked
    // into no further than a few times the file's size.
    : file_size_(file.size()), budget_(4 * file_size_ + (1 << 16))
{
	// Each chunk is read once into a buffer of our own, so that what is
	// looked at cannot change while it is looked at.
	std::vector<uint8_t> buffer(chunk_size);
	size_t got = file.read(0, buffer.data(), 128);
	Bytes head(buffer.data(), got);
	uint32_t crc = 0;
	stats_.header_valid = is_evtx(head) && head.u32(124, crc) && libdeflate_crc32(0, head.data(), 120) == crc;
	const bool forget = file_size_ > forget_above;
	// The header's counts are not needed: every slot is looked at.
	for (uint64_t at = file_header_size; at < file_size_ && at <= UINT32_MAX - chunk_size; at += chunk_size) {
		size_t want = chunk_length(static_cast<uint32_t>(at));
		got = file.read(at, buffer.data(), want);
		if (got < want) break; // cut short since it was opened: nothing further is read
		index_chunk(Bytes(buffer.data(), got), static_cast<uint32_t>(at), plans);
		if (forget) plans.forget();
	}
	// In file order so far; the later of two records with one number wins.
	std::stable_sort(entries_.begin(), entries_.end(),
	                 [](const Entry &a, const Entry &b) { return a.id < b.id; });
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

void Index::index_chunk(Bytes c, uint32_t at, Plans &plans)
{
	if (!c.has(0, chunk_header_size) || std::memcmp(c.data(), "ElfChnk\0", 8) != 0) return;
	stats_.chunks++;
	const Chunk chunk{c, at};
	uint32_t header_crc = 0, data_crc = 0, free_off = 0;
	uint64_t first_id = 0, last_id = 0;
	c.u32(124, header_crc);
	c.u32(52, data_crc);
	c.u32(48, free_off);
	c.u64(24, first_id);
	c.u64(32, last_id);
	uint32_t h = libdeflate_crc32(libdeflate_crc32(0, c.data(), 120), c.data() + 128, chunk_header_size - 128);
	const bool header_ok = h == header_crc;
	bool ok = header_ok && free_off >= chunk_header_size && free_off <= c.size() &&
	          libdeflate_crc32(0, c.data() + chunk_header_size, free_off - chunk_header_size) == data_crc;
	if (!ok) stats_.chunks_bad_crc++;
	// A chunk whose CRCs hold ends its records at the free space offset;
	// past it lie leftovers of the chunk's earlier use.  One whose CRCs
	// fail may have records past a stale offset: it is read to its end.
	size_t end = ok ? free_off : c.size();
	const size_t stale_from = free_off >= chunk_header_size ? free_off : c.size();
	// The records follow each other from the header on; where the chain
	// breaks, the next record signature is looked for.  Records of a
	// chunk come in rising order, so a record found by the search, or in
	// the chain past a stale free space offset, with a number not above
	// the last is a leftover too; and so is one found by the search past
	// the last number that a sound chunk header names.
	size_t pos = chunk_header_size;
	bool chained = true, any = false;
	uint64_t last = 0;
	while (pos + record_header_size + 4 <= end) {
		uint32_t sig = 0, size = 0, tail = 0;
		uint64_t id = 0;
		c.u32(pos, sig);
		c.u32(pos + 4, size);
		c.u64(pos + 8, id);
		if (sig == record_signature) {
			bool framed = size >= record_header_size + 4 && size <= end - pos &&
			              c.u32(pos + size - 4, tail) && tail == size;
			bool rises = !any || id > last;
			bool leftover = framed && ((!rises && (!chained || pos >= stale_from)) ||
			                           (!chained && header_ok && id > last_id));
			if (framed && !leftover && sound(chunk, static_cast<uint32_t>(pos), size, plans)) {
				entries_.push_back({id, static_cast<uint32_t>(at + pos), size});
				last = id;
				any = chained = true;
				pos += size;
				continue;
			}
			// Stale copies in the chain are passed over as it goes on.
			if (leftover && chained) {
				pos += size;
				continue;
			}
			if (chained && !leftover) {
				stats_.broken_records++;
				// Where the chain expects this record, its number is
				// believed when it follows the last one, or lies in
				// what a sound chunk header names: a record lost at
				// either end of the log is numbered as one between.
				if (rises && (header_ok ? id >= first_id && id <= last_id : any && id == last + 1)) {
					lost_low_ = std::min(lost_low_, id);
					lost_high_ = std::max(lost_high_, id);
				}
			}
		}
		chained = false;
		const void *next = memmem(c.data() + pos + 1, end - pos - 1, "\x2a\x2a\0\0", 4);
		if (!next) break;
		pos = static_cast<const uint8_t *>(next) - c.data();
	}
}

// Whether the record's binary XML begins as one that can be rendered:
// plain elements, or a template instance whose definition translates and
// whose values lie in the record.
bool Index::sound(const Chunk &chunk, uint32_t off, uint32_t size, Plans &plans)
{
	if (size > budget_) return false;
	budget_ -= size;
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
