// The .Evt reader: finding the records of a ring whose header may lag,
// and the ANSI form of each.
#include "formats/evt/evt.h"

#include <algorithm>
#include <cstring>

#include "formats/evt/ansi_record.h"

namespace platform {

namespace {

constexpr uint32_t eof_magic[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};

size_t area_end(Bytes file)
{
	uint32_t max_size = 0;
	file.u32(evt_header::max_size, max_size);
	// A header that claims more than the file holds (a truncated copy)
	// or less than a header: the ring is what the file really has.
	if (max_size > evt_header::length && max_size <= file.size()) return max_size;
	return std::max(file.size(), evt_header::length);
}

// A block [offset, offset + length) of the record's variable part, or an
// empty block when it reaches outside it.
Bytes block(Bytes r, size_t limit, uint32_t offset, uint32_t length)
{
	if (offset < record_field::names || offset > limit || length > limit - offset) return Bytes();
	return r.sub(offset, length);
}

} // namespace

bool is_evt_log(Bytes file)
{
	uint32_t size = 0, sig = 0;
	return file.u32(evt_header::size, size) && file.u32(evt_header::signature, sig) &&
	       size == evt_header::length && sig == evt_signature;
}

size_t EvtLog::Ring::advance(size_t pos, size_t n) const
{
	size_t s = pos - evt_header::length + n % size();
	return evt_header::length + (s >= size() ? s - size() : s);
}

uint32_t EvtLog::Ring::u32(size_t pos) const
{
	uint32_t x = 0;
	if (end_ - pos >= 4) {
		Bytes(file_, end_).u32(pos, x);
		return x;
	}
	for (int i = 0; i < 4; i++) x |= static_cast<uint32_t>(file_[advance(pos, i)]) << (8 * i);
	return x;
}

Bytes EvtLog::Ring::view(size_t pos, size_t n, std::vector<uint8_t> &scratch) const
{
	if (n <= end_ - pos) return Bytes(file_ + pos, n);
	size_t first = end_ - pos;
	scratch.assign(file_ + pos, file_ + end_);
	scratch.insert(scratch.end(), file_ + evt_header::length,
	               file_ + evt_header::length + (n - first));
	return Bytes(scratch);
}

// The log is damaged when records may have been lost: a copy cut short
// of the size its header gives; numbers that a clean header or a believed
// end-of-file record names but the records do not bear out (a dirty
// header lags by nature, and says nothing); two records with one number;
// numbers missing between the lowest and the highest.  A count beyond
// what the file can hold is such a gap, for the file holds the records.
EvtLog::EvtLog(Bytes file) : file_(file), ring_(file_, area_end(file_))
{
	Bytes header(file_);
	uint32_t start = 0, end = 0, current = 0, oldest = 0, max_size = 0, flags = 0;
	header.u32(evt_header::start_offset, start);
	header.u32(evt_header::end_offset, end);
	header.u32(evt_header::current, current);
	header.u32(evt_header::oldest, oldest);
	header.u32(evt_header::max_size, max_size);
	header.u32(evt_header::flags, flags);
	if (max_size > file_.size()) damaged_ = true;
	std::optional<EofRecord> eof;
	if (ring_.size() > 0) {
		eof = find_eof(start, end);
		if (eof) {
			index(eof->begin, ring_.distance(eof->begin, eof->end), true);
		} else {
			// No end-of-file record to trust: the records themselves are
			// all there is.  Once round the ring, and a record met at the
			// end may run on over the place where the search began.
			index(ring_.contains(start) ? start : evt_header::length, ring_.size(), false);
		}
	}
	if (eof && numbers_disagree(eof->current, eof->oldest)) damaged_ = true;
	if (!(flags & evt_header::dirty) && numbers_disagree(current, oldest)) damaged_ = true;
	if (!entries_.empty() && uint64_t(entries_.back().number) - entries_.front().number + 1 !=
	                             entries_.size())
		damaged_ = true;
}

// Whether the next number and the oldest that the header or the
// end-of-file record gives name other records than those found.
bool EvtLog::numbers_disagree(uint32_t current, uint32_t oldest) const
{
	bool names_none = oldest == 0 || current <= oldest;
	if (entries_.empty()) return !names_none;
	return names_none || oldest != entries_.front().number ||
	       current != static_cast<uint32_t>(entries_.back().number + 1);
}

uint32_t EvtLog::count() const
{
	if (entries_.empty()) return 0;
	uint64_t span = uint64_t(entries_.back().number) - entries_.front().number + 1;
	return static_cast<uint32_t>(std::min<uint64_t>(span, UINT32_MAX));
}

std::optional<EvtLog::EofRecord> EvtLog::eof_at(size_t pos) const
{
	if (ring_.size() < evt_eof::length) return std::nullopt;
	auto word = [&](size_t field) { return ring_.u32(ring_.advance(pos, field)); };
	if (word(evt_eof::size) != evt_eof::length || word(evt_eof::trailing_size) != evt_eof::length)
		return std::nullopt;
	for (size_t i = 0; i < 4; i++)
		if (word(evt_eof::magic + 4 * i) != eof_magic[i]) return std::nullopt;
	// BeginRecord must name a place in the ring, and EndRecord this
	// record's own: a cleared log keeps an old one that does not.
	uint32_t begin = word(evt_eof::begin);
	if (!ring_.contains(begin) || word(evt_eof::end) != pos) return std::nullopt;
	return EofRecord{begin, static_cast<uint32_t>(pos), word(evt_eof::current),
	                 word(evt_eof::oldest)};
}

// The end-of-file record, looked for where the header says, then at the
// end of the chain of records from the header's start (a dirty header
// lags), then anywhere (the newest one found wins).
std::optional<EvtLog::EofRecord> EvtLog::find_eof(uint32_t start_hint, uint32_t end_hint) const
{
	if (ring_.contains(end_hint))
		if (auto eof = eof_at(end_hint)) return eof;
	if (ring_.contains(start_hint)) {
		size_t pos = start_hint, walked = 0;
		while (walked < ring_.size()) {
			if (auto eof = eof_at(pos)) return eof;
			auto len = record_at(pos, ring_.size() - walked);
			if (!len) break;
			pos = ring_.advance(pos, *len);
			walked += *len;
		}
	}
	std::optional<EofRecord> best;
	const size_t end = evt_header::length + ring_.size();
	for (size_t pos = evt_header::length; pos < end; pos++) {
		auto hit = static_cast<const uint8_t *>(std::memchr(file_.data() + pos, evt_eof::length, end - pos));
		if (!hit) break;
		pos = hit - file_.data();
		if (ring_.u32(pos) != evt_eof::length ||
		    ring_.u32(ring_.advance(pos, evt_eof::magic)) != eof_magic[0])
			continue;
		auto eof = eof_at(pos);
		if (eof && (!best || eof->current > best->current)) best = eof;
	}
	return best;
}

// The length of a sound record at pos that fits in room bytes, or
// nothing: the signature, a length of at least the fixed part and the
// trailing copy, and that copy matching.
std::optional<uint32_t> EvtLog::record_at(size_t pos, size_t room) const
{
	const size_t least = record_field::names + 4;
	if (room < least || ring_.u32(ring_.advance(pos, record_field::signature)) != evt_signature)
		return std::nullopt;
	uint32_t len = ring_.u32(pos);
	if (!evt_length_fits(len, room)) return std::nullopt;
	if (ring_.u32(ring_.advance(pos, len - 4)) != len) return std::nullopt;
	return len;
}

uint32_t evt_record_length(Bytes bytes, size_t pos)
{
	uint32_t len = 0, sig = 0, tail = 0;
	if (!bytes.u32(pos, len) || !bytes.u32(pos + record_field::signature, sig) || sig != evt_signature ||
	    !evt_length_fits(len, bytes.size() - pos) || !bytes.u32(pos + len - 4, tail) || tail != len)
		return 0;
	return len;
}

// How far on from pos the next record may begin: at the next signature
// (less its 4 bytes), found in the piece of ring up to the wrap.  Near the
// wrap, where a signature may lie in two pieces, byte by byte.
size_t EvtLog::next_candidate(size_t pos) const
{
	const size_t end = evt_header::length + ring_.size();
	if (end - pos < 16) return 1;
	const void *hit = memmem(file_.data() + pos + 5, end - pos - 5, "LfLe", 4);
	if (!hit) return end - pos - 8;
	return static_cast<const uint8_t *>(hit) - 4 - (file_.data() + pos);
}

// Indexes the records that begin in span bytes of the ring from `from`
// (and, when ends_in_span, also end there).  Where the chain breaks, the
// search goes on at the next place a record may begin.
void EvtLog::index(size_t from, size_t span, bool ends_in_span)
{
	size_t pos = from, done = 0;
	while (done < span) {
		auto len = record_at(pos, ends_in_span ? span - done : ring_.size());
		size_t step = len ? *len : next_candidate(pos);
		if (len)
			entries_.push_back({ring_.u32(ring_.advance(pos, record_field::number)),
			                    static_cast<uint32_t>(pos), *len});
		pos = ring_.advance(pos, step);
		done += step;
	}
	auto by_number = [](const Entry &a, const Entry &b) { return a.number < b.number; };
	if (!std::is_sorted(entries_.begin(), entries_.end(), by_number))
		std::stable_sort(entries_.begin(), entries_.end(), by_number);
	// A number met twice: the later in the ring is the newer, and stands.
	size_t kept = 0;
	for (const Entry &e : entries_) {
		if (kept && entries_[kept - 1].number == e.number) {
			entries_[kept - 1] = e;
			damaged_ = true;
		} else {
			entries_[kept++] = e;
		}
	}
	entries_.resize(kept);
	entries_.shrink_to_fit();
}

std::optional<size_t> EvtLog::place_of(uint32_t number) const
{
	if (entries_.empty() || number < entries_.front().number) return std::nullopt;
	// Numbers are nearly always consecutive: try the direct place first.
	size_t guess = number - entries_.front().number;
	if (guess < entries_.size() && entries_[guess].number == number) return guess;
	auto it = std::lower_bound(entries_.begin(), entries_.end(), number,
	                           [](const Entry &e, uint32_t n) { return e.number < n; });
	if (it == entries_.end() || it->number != number) return std::nullopt;
	return static_cast<size_t>(it - entries_.begin());
}

void EvtLog::ansi_record_at(size_t place, std::vector<uint8_t> &out) const
{
	const Entry *e = &entries_[place];
	std::vector<uint8_t> scratch;
	evt_ansi_record(ring_.view(e->offset, e->length, scratch), out);
}

void evt_ansi_record(Bytes r, std::vector<uint8_t> &out)
{
	// The variable part ends where the trailing length begins.
	size_t limit = r.size() - 4;
	uint32_t string_offset = 0, sid_length = 0, sid_offset = 0, data_length = 0, data_offset = 0;
	uint16_t num_strings = 0;
	r.u32(record_field::string_offset, string_offset);
	r.u32(record_field::sid_length, sid_length);
	r.u32(record_field::sid_offset, sid_offset);
	r.u32(record_field::data_length, data_length);
	r.u32(record_field::data_offset, data_offset);
	r.u16(record_field::num_strings, num_strings);

	AnsiRecord a(out);
	a.start(r.data());
	size_t pos = record_field::names;
	pos += a.text_utf16(r.data() + pos, limit - pos); // source name
	a.text_utf16(r.data() + pos, limit - pos);        // computer name
	a.sid(block(r, limit, sid_offset, sid_length));

	// The on-disk count may claim strings that the record does not hold.
	// The ANSI record counts the strings it really carries, so that a
	// reader walking NumStrings strings never runs past them.  The data
	// follows the strings: where it begins, they end.
	a.begin_strings();
	uint16_t carried = 0;
	if (string_offset >= record_field::names && string_offset < limit) {
		size_t end = data_offset >= string_offset && data_offset <= limit ? data_offset : limit;
		for (pos = string_offset; carried < num_strings && pos < end; carried++)
			pos += a.text_utf16(r.data() + pos, end - pos);
	}
	a.end_strings(carried);
	a.data(block(r, limit, data_offset, data_length));
	a.finish();
}

} // namespace platform
