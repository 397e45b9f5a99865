#include "formats/disk/vhdx_log.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <unordered_map>

namespace platform {

namespace {

constexpr uint64_t sector = 4096;

struct Crc32cTable {
	uint32_t t[256];
	Crc32cTable()
	{
		for (uint32_t i = 0; i < 256; i++) {
			uint32_t c = i;
			for (int k = 0; k < 8; k++) c = c & 1 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
			t[i] = c;
		}
	}
};

bool is(const uint8_t *p, const char (&signature)[5])
{
	return std::memcmp(p, signature, 4) == 0;
}

// One entry of the log as found at a place of the ring, its sectors
// taken in turn from there, round past the end.
struct Entry {
	uint64_t at = 0;
	uint32_t length = 0, tail = 0;
	uint64_t sequence = 0, flushed = 0, last = 0;
	uint32_t descriptors = 0;
	uint64_t descriptor_sectors = 0;
};

class Ring {
public:
	Ring(const VhdxHeader &h, Bytes log) : h_(h), log_(log), budget_(16 * uint64_t(log.size())) {}
	uint64_t size() const { return log_.size(); }
	const uint8_t *sector_of(const Entry &e, uint64_t i) const
	{
		return log_.data() + (e.at + i * sector) % log_.size();
	}
	// The entry whose header is at a place, when its header's own rules
	// hold; whole() checks the rest, its checksum and its descriptors.
	std::optional<Entry> header(uint64_t at) const;
	bool whole(const Entry &e);
	// Whether the checksums checked so far have cost more than a search
	// of an honest log could.
	bool spent() const { return spent_; }
	// Its writes, into out.
	void replay(const Entry &e, VhdxReplay &out) const;

private:
	const uint8_t *descriptor(const Entry &e, uint32_t i) const
	{
		uint64_t byte = 64 + uint64_t(i) * 32;
		return sector_of(e, byte / sector) + byte % sector;
	}
	bool check(const Entry &e) const;
	const VhdxHeader &h_;
	Bytes log_;
	// Every place may claim an entry as long as the log: the checksums
	// of all of them would cost the log's size squared.
	uint64_t budget_;
	bool spent_ = false;
	std::unordered_map<uint64_t, bool> checked_;
};

std::optional<Entry> Ring::header(uint64_t at) const
{
	const uint8_t *head = log_.data() + at;
	if (!is(head, "loge")) return std::nullopt;
	Entry e;
	e.at = at;
	e.length = le32(head + 8);
	e.tail = le32(head + 12);
	e.sequence = le64(head + 16);
	e.descriptors = le32(head + 24);
	e.flushed = le64(head + 48);
	e.last = le64(head + 56);
	if (!e.length || e.length % sector || e.length > log_.size() || e.tail % sector || e.tail >= log_.size() ||
	    !e.sequence || std::memcmp(head + 32, h_.log_guid, 16))
		return std::nullopt;
	// The header takes the room of two descriptors in the first sector.
	e.descriptor_sectors = (uint64_t(e.descriptors) + 2 + 127) / 128;
	if (e.descriptor_sectors > e.length / sector) return std::nullopt;
	return e;
}

bool Ring::whole(const Entry &e)
{
	auto it = checked_.find(e.at);
	if (it != checked_.end()) return it->second;
	if (e.length > budget_) {
		spent_ = true;
		return false;
	}
	budget_ -= e.length;
	bool ok = check(e);
	checked_.emplace(e.at, ok);
	return ok;
}

bool Ring::check(const Entry &e) const
{
	const uint8_t *head = log_.data() + e.at;
	const uint64_t sectors = e.length / sector;
	// The checksum covers the whole entry, its own field as zeros.
	static const uint8_t nothing[4] = {};
	uint32_t crc = crc32c(nothing, 4, crc32c(head, 4));
	crc = crc32c(head + 8, sector - 8, crc);
	for (uint64_t i = 1; i < sectors; i++) crc = crc32c(sector_of(e, i), sector, crc);
	if (crc != le32(head + 4)) return false;
	uint64_t data = 0;
	for (uint32_t i = 0; i < e.descriptors; i++) {
		const uint8_t *d = descriptor(e, i);
		bool zero = is(d, "zero");
		if ((!zero && !is(d, "desc")) || le64(d + 24) != e.sequence || le64(d + 16) % sector) return false;
		uint64_t at_file = le64(d + 16), n = zero ? le64(d + 8) : sector;
		// Nothing is written past what a VHDX can be (64 TiB and its
		// tables), nor in pieces that are not whole sectors.
		if (n % sector || at_file > (uint64_t(1) << 48) || n > (uint64_t(1) << 48) - at_file) return false;
		if (zero) continue;
		if (++data > sectors - e.descriptor_sectors) return false;
		const uint8_t *s = sector_of(e, e.descriptor_sectors + data - 1);
		if (!is(s, "data") || le32(s + 4) != uint32_t(e.sequence >> 32) || le32(s + 4092) != uint32_t(e.sequence))
			return false;
	}
	return true;
}

void Ring::replay(const Entry &e, VhdxReplay &out) const
{
	uint64_t data = 0;
	uint8_t whole[sector];
	for (uint32_t i = 0; i < e.descriptors; i++) {
		const uint8_t *d = descriptor(e, i);
		uint64_t at = le64(d + 16);
		if (is(d, "zero")) {
			out.write(at, le64(d + 8), nullptr);
			continue;
		}
		// A data sector holds all but the first 8 and the last 4 bytes
		// of what is written; its descriptor holds those.
		const uint8_t *s = sector_of(e, e.descriptor_sectors + data++);
		std::memcpy(whole, d + 8, 8);
		std::memcpy(whole + 8, s + 8, sector - 12);
		std::memcpy(whole + sector - 4, d + 4, 4);
		out.write(at, sector, whole);
	}
}

void fail(std::string *why, const std::string &what)
{
	if (why) *why = what;
}

} // namespace

uint32_t crc32c(const uint8_t *p, size_t n, uint32_t crc)
{
	static const Crc32cTable table;
	crc = ~crc;
	for (size_t i = 0; i < n; i++) crc = table.t[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
	return ~crc;
}

bool VhdxHeader::log_pending() const
{
	static const uint8_t none[16] = {};
	return std::memcmp(log_guid, none, 16) != 0;
}

std::optional<VhdxHeader> vhdx_header(Bytes first, Bytes second)
{
	std::optional<VhdxHeader> best;
	for (Bytes b : {first, second}) {
		if (!b.has(0, vhdx_header_size) || std::memcmp(b.data(), "head", 4)) continue;
		static const uint8_t nothing[4] = {};
		uint32_t crc = crc32c(b.data() + 8, vhdx_header_size - 8, crc32c(nothing, 4, crc32c(b.data(), 4)));
		if (crc != le32(b.data() + 4)) continue;
		VhdxHeader h;
		h.sequence = le64(b.data() + 8);
		std::memcpy(h.log_guid, b.data() + 48, 16);
		h.log_length = le32(b.data() + 68);
		h.log_offset = le64(b.data() + 72);
		if (!best || h.sequence > best->sequence) best = h;
	}
	return best;
}

uint64_t VhdxReplay::end() const
{
	return pieces_.empty() ? 0 : std::prev(pieces_.end())->second.end;
}

void VhdxReplay::write(uint64_t at, uint64_t n, const uint8_t *data)
{
	if (!n) return;
	const uint64_t end = at + n;
	uint64_t from = zeros;
	if (data) {
		from = data_.size();
		data_.insert(data_.end(), data, data + n);
	}
	// What the pieces already there keep: their parts before at and
	// after end.
	auto it = pieces_.lower_bound(at);
	if (it != pieces_.begin()) {
		auto before = std::prev(it);
		if (before->second.end > at) {
			Piece p = before->second;
			before->second.end = at;
			if (p.end > end) pieces_.emplace(end, Piece{p.end, p.from == zeros ? zeros : p.from + (end - before->first)});
		}
	}
	while (it != pieces_.end() && it->first < end) {
		Piece p = it->second;
		uint64_t start = it->first;
		it = pieces_.erase(it);
		if (p.end > end) {
			pieces_.emplace(end, Piece{p.end, p.from == zeros ? zeros : p.from + (end - start)});
			break;
		}
	}
	pieces_.emplace(at, Piece{end, from});
}

void VhdxReplay::apply(uint64_t at, uint8_t *out, size_t n) const
{
	const uint64_t end = at + n;
	auto it = pieces_.upper_bound(at);
	if (it != pieces_.begin()) --it;
	for (; it != pieces_.end() && it->first < end; ++it) {
		uint64_t from = std::max(it->first, at), to = std::min(it->second.end, end);
		if (from >= to) continue;
		uint8_t *o = out + (from - at);
		if (it->second.from == zeros) std::memset(o, 0, size_t(to - from));
		else std::memcpy(o, data_.data() + it->second.from + (from - it->first), size_t(to - from));
	}
}

std::optional<VhdxReplay> vhdx_replay(const VhdxHeader &header, Bytes log, std::string *why)
{
	if (!header.log_length || header.log_length % (1u << 20) || log.size() != header.log_length) {
		fail(why, "the log's length " + std::to_string(header.log_length) + " is no whole number of MiB in the file");
		return std::nullopt;
	}
	Ring ring(header, log);
	// The active sequence ends in the newest entry that holds whole (an
	// entry torn by the writer's stop does not); its tail names the
	// oldest entry still to replay, from which each next one lies where
	// the one before ends, numbered one higher, up to it.
	std::vector<Entry> heads;
	for (uint64_t place = 0; place < log.size(); place += sector)
		if (auto e = ring.header(place)) heads.push_back(*e);
	std::stable_sort(heads.begin(), heads.end(),
	                 [](const Entry &a, const Entry &b) { return a.sequence > b.sequence; });
	const Entry *head = nullptr;
	for (const Entry &e : heads)
		if (ring.whole(e)) {
			head = &e;
			break;
		}
	if (!head) {
		fail(why, ring.spent() ? "the log's entries cost more to check than the log's size allows"
		                       : "no entry of the log holds (its signature, checksum, GUID and descriptors)");
		return std::nullopt;
	}
	std::vector<Entry> sequence;
	for (uint64_t place = head->tail, ring_used = 0;;) {
		std::optional<Entry> e = place == head->at ? *head : ring.header(place);
		uint64_t want = sequence.empty() ? 0 : sequence.back().sequence + 1;
		if (!e || (want && e->sequence != want) || e->sequence > head->sequence || !ring.whole(*e) ||
		    (ring_used += e->length) > log.size()) {
			fail(why, "the log's newest entry (at " + std::to_string(head->at) + ") names a tail at " +
			              std::to_string(head->tail) + " from which no sequence of entries reaches it");
			return std::nullopt;
		}
		sequence.push_back(*e);
		if (e->at == head->at) break;
		place = (e->at + e->length) % log.size();
	}
	VhdxReplay out;
	for (const Entry &e : sequence) ring.replay(e, out);
	out.flushed_size = head->flushed;
	out.last_size = head->last;
	return out;
}

} // namespace platform
