// The manifest reader: the CRIM block, each provider's WEVT block and its
// elements (EVNT, LEVL, TASK, OPCO, KEYW, CHAN, PRVA), and the templates
// the events name.  Every offset a block gives may lie.
#include "formats/messages/wevt.h"

#include <algorithm>
#include <cstring>

#include "formats/common/text.h"

namespace platform {
namespace wevt {

namespace {

namespace crim {
// Byte offsets inside the CRIM header. The provider entries start at byte 16 and are 20 bytes
// each, so provider 2 is at 16 + 20 * 2 = 56.
constexpr size_t size = 4, major = 8, minor = 10, providers = 12, first = 16, entry = 20;
// Within a provider entry: the 16 GUID bytes, then the offset of its WEVT block, counted from the
// start of the CRIM block.
constexpr size_t guid = 0, offset = 16;
} // namespace crim

namespace wevt_block {
// An element entry takes 8 bytes, of which the code here reads the first 4, the element's offset
// in the block.
constexpr size_t size = 4, message = 8, elements = 12, first = 20, entry = 8;
} // namespace wevt_block

// What each element's entries are: where the first lies after the
// element's start, how long each is, and where its fields lie.
struct Table {
	const char *signature;
	size_t first, length;
};
constexpr Table evnt{"EVNT", 16, 48}, levl{"LEVL", 12, 12}, task{"TASK", 12, 28},
    opco{"OPCO", 12, 12}, keyw{"KEYW", 12, 16}, chan{"CHAN", 12, 16}, prva{"PRVA", 12, 8};

namespace event_entry {
constexpr size_t id = 0, version = 2, channel = 3, level = 4, opcode = 5, task = 6, keywords = 8,
                 message = 16, template_offset = 20;
} // namespace event_entry

namespace temp {
// These offsets count from the TEMP signature; the ones below count from the start of one 20-byte
// item.
constexpr size_t size = 4, items = 8, items_offset = 16, kind = 20, guid = 24, header = 40;
constexpr size_t item_length = 20, in_type = 4, out_type = 5, count = 12, length = 14, name = 16;
} // namespace temp

// The kind of a PRVA entry that names the provider (observed on every
// module that has one).
constexpr uint32_t provider_name_kind = 0x10000001;

// Names longer than this many UTF-16 units are cut: every real symbol and
// provider name is far shorter.
constexpr size_t longest_name = 1024;

// The loop body runs before its test, so zero gives "0x0" and not a bare "0x".
std::string hex(uint64_t x)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	do {
		s.insert(s.begin(), digits[x & 15]);
		x >>= 4;
	} while (x);
	return "0x" + s;
}

bool signature_at(const Bytes &b, size_t off, const char *sig)
{
	// The bounds test comes first, so a signature is compared only when its four bytes lie in the
	// block.
	return b.has(off, 4) && std::memcmp(b.data() + off, sig, 4) == 0;
}

// How many entries of length fit in b after at + first.
size_t entries_room(const Bytes &b, size_t at, size_t first, size_t length)
{
	// The sizes are compared before they are subtracted, since an unsigned difference would wrap
	// to a huge room. With 100 bytes, at 40, first 20 and length 8, 40 bytes remain and 5 entries
	// fit.
	return b.size() > at + first ? (b.size() - at - first) / length : 0;
}

} // namespace

std::optional<Guid> parse_guid(std::string_view s)
{
	// Braces are taken off only as a pair around 36 characters; a text with just one of them fails
	// the length test below.
	if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
	if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
	uint8_t raw[16];
	size_t k = 0;
	for (size_t i = 0; i < 36; i += 2) {
		if (s[i] == '-') i++;
		int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
		if (hi < 0 || lo < 0) return std::nullopt;
		raw[k++] = uint8_t(hi << 4 | lo);
	}
	// The text gives the first three fields as numbers; they are stored
	// little-endian.
	Guid g;
	// For text starting "0063715B", raw begins 00 63 71 5B and g begins 5B 71 63 00. The last
	// eight bytes keep their order.
	const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
	for (int i = 0; i < 16; i++) g[i] = raw[order[i]];
	return g;
}

std::string guid_text(const Guid &g)
{
	static const char digits[] = "0123456789ABCDEF";
	// The same permutation as in parse_guid: it swaps bytes within a field, so applying it twice
	// gives back the text's order.
	const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
	std::string s = "{";
	for (int i = 0; i < 16; i++) {
		if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
		s += digits[g[order[i]] >> 4];
		s += digits[g[order[i]] & 15];
	}
	return s + "}";
}

Manifest::Manifest(Bytes block)
{
	uint32_t size = 0, count = 0;
	// On this and the other early returns valid_ stays false and the provider lists stay empty, so
	// lookups by index or GUID find nothing.
	if (!signature_at(block, 0, "CRIM") || !block.u32(crim::size, size) ||
	    !block.u16(crim::major, major_) || !block.u16(crim::minor, minor_) ||
	    !block.u32(crim::providers, count)) {
		problem_ = "no CRIM block";
		return;
	}
	if (major_ != 3 && major_ != 5) {
		problem_ = "CRIM major version " + std::to_string(major_) + " (3 and 5 are read)";
		return;
	}
	// The block is what its size says, or what there is of it.
	if (size < block.size()) {
		// A size smaller than the header would make the room computed below wrap around.
		if (size < crim::first) {
			problem_ = "CRIM size " + std::to_string(size) + " too small";
			return;
		}
		block = Bytes(block.data(), size);
	} else if (size > block.size()) {
		// This is noted but not fatal: the manifest is still read from the bytes there are, so a
		// valid manifest can have a problem.
		problem_ = "CRIM size " + std::to_string(size) + " past the resource's " + std::to_string(block.size());
	}
	b_ = block;
	// The subtraction cannot wrap: the header reads above needed 16 bytes, and a smaller claimed
	// size has returned already.
	const size_t room = (b_.size() - crim::first) / crim::entry;
	if (count > room) {
		problem_ = "CRIM claims " + std::to_string(count) + " providers, room for " + std::to_string(room);
		count = uint32_t(room);
	}
	guids_.resize(count);
	offsets_.resize(count);
	for (size_t i = 0; i < count; i++) {
		const size_t at = crim::first + crim::entry * i;
		// Count was cut to the room, so each 20-byte entry lies whole within the block.
		std::memcpy(guids_[i].data(), b_.data() + at + crim::guid, 16);
		b_.u32(at + crim::offset, offsets_[i]);
	}
	read_.resize(count);
	tried_.resize(count);
	// Honest parts do not overlap: indexed together, they are no bigger
	// than the block, and decoded, a few times its size.
	index_left_ = b_.size();
	// A block of 1,000 bytes may have 4,000 + 65,536 = 69,536 bytes decoded over the manifest's
	// life; the fixed part leaves small blocks enough for repeated lookups.
	decode_left_ = 4 * uint64_t(b_.size()) + (64 << 10);
	cost_ = count * (sizeof(Guid) + 4 + sizeof(void *) + 1);
	valid_ = true;
}

bool Manifest::charge_index(uint64_t n) const
{
	// A refused charge leaves the allowance as it was, so a smaller table may still be indexed
	// afterwards.
	if (n > index_left_) return false;
	index_left_ -= n;
	cost_ += size_t(n / 4); // an Entry (12 bytes) for each entry of 12 bytes or more
	return true;
}

bool Manifest::charge_decode(uint64_t n) const
{
	if (n > decode_left_) {
		// Unlike the index allowance, one refusal empties this one, so every later name comes back
		// empty, however short.
		decode_left_ = 0;
		return false;
	}
	decode_left_ -= n;
	return true;
}

std::string Manifest::units_to_nul(size_t off, size_t limit) const
{
	// Keeps the subtraction below from wrapping when the offset lies past the block.
	if (off >= b_.size()) return std::string();
	// All three limits are in bytes; halving gives whole UTF-16 units and drops an odd last byte.
	const size_t units = std::min({limit, b_.size() - off, 2 * longest_name}) / 2;
	// The charge is for the longest text possible, before decoding. The added 16 makes even an
	// empty name cost something: a limit of 40 bytes costs 56.
	if (!charge_decode(2 * units + 16)) return std::string();
	return utf16_to_utf8(b_.data() + off, units);
}

std::string Manifest::name_entry(uint32_t off) const
{
	uint32_t size;
	// Offset 0 means no name. The size counts its own four bytes, so anything below 4 is invalid
	// and would wrap in the subtraction below.
	if (!off || !b_.u32(off, size) || size < 4) return std::string();
	return units_to_nul(size_t(off) + 4, size - 4);
}

size_t Manifest::cost() const { return sizeof *this + cost_; }

const Provider *Manifest::provider_at(size_t i) const
{
	if (i >= read_.size()) return nullptr;
	if (!tried_[i]) {
		// Marked even if the read fails, so a bad WEVT block is parsed once and then stays null.
		// The manifest owns the provider it hands out.
		tried_[i] = 1;
		read_[i] = read_provider(i);
	}
	return read_[i].get();
}

const Provider *Manifest::provider(const Guid &guid) const
{
	// When a GUID is listed twice and its first block cannot be read, the search goes on to the
	// next.
	for (size_t i = 0; i < guids_.size(); i++)
		if (guids_[i] == guid)
			if (const Provider *p = provider_at(i)) return p;
	return nullptr;
}

std::string Manifest::provider_name(size_t i) const
{
	if (i >= offsets_.size()) return std::string();
	const uint32_t w = offsets_[i];
	uint32_t count = 0;
	if (!signature_at(b_, w, "WEVT") || !b_.u32(size_t(w) + wevt_block::elements, count)) return std::string();
	const size_t room = entries_room(b_, w, wevt_block::first, wevt_block::entry);
	for (size_t e = 0; e < std::min<size_t>(count, room); e++) {
		uint32_t at = 0, size = 0, entries = 0;
		b_.u32(size_t(w) + wevt_block::first + wevt_block::entry * e, at);
		if (!signature_at(b_, at, prva.signature) || !b_.u32(size_t(at) + 4, size) ||
		    !b_.u32(size_t(at) + 8, entries))
			continue;
		// A PRVA element that claims more than the block holds ends where the block ends.
		const size_t end = std::min<size_t>(b_.size(), size_t(at) + size);
		// At most 64 entries are looked at, whatever the count claims, as this scan is not charged
		// to the index allowance.
		for (size_t k = 0; k < entries && k < 64; k++) {
			uint32_t kind = 0, name = 0;
			const size_t p = size_t(at) + prva.first + prva.length * k;
			if (p + prva.length > end || !b_.u32(p, kind) || !b_.u32(p + 4, name)) break;
			// This name has no size before it, unlike those name_entry reads, so the element's end
			// bounds it. It must also start inside its own element.
			if (kind == provider_name_kind && name >= at && name < end) return units_to_nul(name, end - name);
		}
		// The first readable PRVA element decides; later ones are not searched.
		break;
	}
	return std::string();
}

std::unique_ptr<Provider> Manifest::read_provider(size_t i) const
{
	const uint32_t w = offsets_[i];
	uint32_t size = 0, count = 0;
	auto p = std::make_unique<Provider>();
	p->manifest_ = this;
	p->guid_ = guids_[i];
	// Null is returned only for a missing or cut header. Later faults leave a provider with the
	// tables that could be read and a problem noted.
	if (!signature_at(b_, w, "WEVT") || !b_.u32(size_t(w) + wevt_block::size, size) ||
	    !b_.u32(size_t(w) + wevt_block::message, p->message_id_) ||
	    !b_.u32(size_t(w) + wevt_block::elements, count))
		return nullptr;
	std::string &problem = p->problem_;
	auto note = [&](const std::string &what) {
		// The first fault found is the one kept.
		if (problem.empty()) problem = what;
	};
	const size_t room = entries_room(b_, w, wevt_block::first, wevt_block::entry);
	if (count > room) {
		note("WEVT at " + hex(w) + " claims " + std::to_string(count) + " elements");
		count = uint32_t(room);
	}
	if (!charge_index(uint64_t(count) * wevt_block::entry)) {
		note("WEVT at " + hex(w) + ": the block's parts overlap");
		return p;
	}
	// Each table's entries, indexed by key; the first element of each
	// kind is the provider's.
	auto index = [&](const Table &t, uint32_t at, std::vector<Provider::Entry> &out, auto key) {
		// The caller has checked that 12 bytes lie at this offset, so both header fields can be
		// read.
		uint32_t esize = 0, entries = 0;
		b_.u32(size_t(at) + 4, esize);
		b_.u32(size_t(at) + 8, entries);
		const std::string where = std::string(t.signature) + " at " + hex(at);
		if (!entries) return;
		if (esize < t.first) {
			note(where + " has size " + std::to_string(esize) + " and " + std::to_string(entries) + " entries");
			return;
		}
		// Room is measured to the element's own end, not the block's. An EVNT at 100 with size 208
		// ends at 308 and fits (308 - 100 - 16) / 48 = 4 entries.
		const size_t fit = entries_room(Bytes(b_.data(), std::min<size_t>(b_.size(), size_t(at) + esize)), at,
		                                t.first, t.length);
		if (entries > fit) {
			note(where + " claims " + std::to_string(entries) + " entries, room for " + std::to_string(fit));
			entries = uint32_t(fit);
		}
		// An element over the allowance leaves its table empty, so lookups in it find nothing.
		if (!charge_index(uint64_t(entries) * t.length)) {
			note(where + ": the block's parts overlap");
			return;
		}
		out.reserve(entries);
		for (size_t k = 0; k < entries; k++) {
			const uint32_t e = uint32_t(at + t.first + t.length * k);
			out.push_back({key(e), e});
		}
		// Lookups use binary search and need this order. Equal keys sort by offset, so the entry
		// lying first in the block wins.
		std::sort(out.begin(), out.end());
	};
	// Also serves as the key function for tables whose entries begin with their 32-bit key.
	auto u32_at = [this](size_t off) {
		uint32_t x = 0;
		b_.u32(off, x);
		return uint64_t(x);
	};
	bool seen[7] = {};
	for (size_t e = 0; e < count; e++) {
		const uint32_t at = uint32_t(u32_at(size_t(w) + wevt_block::first + wevt_block::entry * e));
		if (!b_.has(at, 12)) {
			note("WEVT at " + hex(w) + ": element " + std::to_string(e) + " at " + hex(at) + " outside the block");
			continue;
		}
		if (signature_at(b_, at, evnt.signature) && !seen[0]) {
			seen[0] = true;
			index(evnt, at, p->events_, [this](uint32_t x) {
				uint16_t id = 0;
				b_.u16(x + event_entry::id, id);
				// Event 4624 version 2 gets the key 4624 * 256 + 2 = 1183746, the form
				// Provider::event searches for.
				return uint64_t(id) << 8 | b_.u8(x + event_entry::version);
			});
		} else if (signature_at(b_, at, levl.signature) && !seen[1]) {
			seen[1] = true;
			index(levl, at, p->levels_, u32_at);
		} else if (signature_at(b_, at, task.signature) && !seen[2]) {
			seen[2] = true;
			index(task, at, p->tasks_, u32_at);
		} else if (signature_at(b_, at, opco.signature) && !seen[3]) {
			seen[3] = true;
			index(opco, at, p->opcodes_, u32_at);
		} else if (signature_at(b_, at, keyw.signature) && !seen[4]) {
			seen[4] = true;
			index(keyw, at, p->keywords_, [this](uint32_t x) {
				uint64_t m = 0;
				b_.u64(x, m);
				return m;
			});
		} else if (signature_at(b_, at, chan.signature) && !seen[5]) {
			seen[5] = true;
			// A channel's key is its value at byte 8; the entry's first field is not used.
			index(chan, at, p->channels_, [&](uint32_t x) { return u32_at(size_t(x) + 8); });
		}
	}
	p->name_ = provider_name(i);
	return p;
}

std::optional<Event> Provider::event(uint16_t id, uint8_t version) const
{
	const uint64_t key = uint64_t(id) << 8 | version;
	// Offset 0 sorts before any other entry with this key, so the search lands on the first of any
	// duplicates.
	auto it = std::lower_bound(events_.begin(), events_.end(), Entry{key, 0});
	if (it == events_.end() || it->key != key) return std::nullopt;
	const Bytes &b = manifest_->b_;
	Event e;
	b.u16(it->at + event_entry::id, e.id);
	e.version = b.u8(it->at + event_entry::version);
	e.channel = b.u8(it->at + event_entry::channel);
	e.level = b.u8(it->at + event_entry::level);
	e.opcode = b.u8(it->at + event_entry::opcode);
	b.u16(it->at + event_entry::task, e.task);
	b.u64(it->at + event_entry::keywords, e.keywords);
	b.u32(it->at + event_entry::message, e.message_id);
	b.u32(it->at + event_entry::template_offset, e.template_offset);
	return e;
}

std::optional<Name> Provider::name_of(const std::vector<Entry> &table, uint64_t key, size_t message_at,
                                      size_t name_at) const
{
	auto it = std::lower_bound(table.begin(), table.end(), Entry{key, 0});
	if (it == table.end() || it->key != key) return std::nullopt;
	const Bytes &b = manifest_->b_;
	Name n;
	uint32_t name = 0;
	b.u32(it->at + message_at, n.message_id);
	// The two offsets differ from table to table, so each caller passes where its entries keep the
	// message id and the symbol's offset.
	b.u32(it->at + name_at, name);
	n.symbol = manifest_->name_entry(name);
	return n;
}

std::optional<Name> Provider::level(uint8_t value) const { return name_of(levels_, value, 4, 8); }

std::optional<Name> Provider::task(uint16_t value) const { return name_of(tasks_, value, 4, 24); }

std::optional<Name> Provider::opcode(uint8_t value, uint16_t task) const
{
	// The key holds the opcode above the low 16 bits and the task in them. Opcode 10 of task 3 is
	// sought as 655363, then as 655360 for any task.
	if (task)
		if (auto n = name_of(opcodes_, uint64_t(value) << 16 | task, 4, 8)) return n;
	return name_of(opcodes_, uint64_t(value) << 16, 4, 8);
}

std::optional<Name> Provider::channel(uint8_t value) const { return name_of(channels_, value, 12, 4); }

std::optional<Name> Provider::channel_named(std::string_view want) const
{
	const Bytes &b = manifest_->b_;
	for (const Entry &e : channels_) {
		uint32_t name = 0;
		b.u32(e.at + 4, name);
		// Each comparison decodes a symbol and is charged for it, on every call. Once the decode
		// allowance is spent, symbols come back empty and no real name matches.
		if (iequals(manifest_->name_entry(name), want)) return name_of(channels_, e.key, 12, 4);
	}
	return std::nullopt;
}

std::vector<std::pair<uint64_t, Name>> Provider::keywords(uint64_t mask) const
{
	std::vector<std::pair<uint64_t, Name>> out;
	for (const Entry &e : keywords_) {
		// A keyword of several bits needs all of them: 0x3 does not match mask 0x1. Zero would
		// match every mask, so it is left out.
		if (!e.key || (e.key & mask) != e.key) continue;
		// The table is sorted, so duplicates are neighbours and comparing with the last one added
		// is enough.
		if (!out.empty() && out.back().first == e.key) continue;
		if (auto n = name_of(keywords_, e.key, 8, 12)) out.emplace_back(e.key, std::move(*n));
	}
	return out;
}

const Template *Provider::event_template(const Event &event) const
{
	const uint32_t at = event.template_offset;
	if (!at) return nullptr;
	const Manifest &m = *manifest_;
	// Events that share a template offset share one Template, and a kept null spares another try
	// at an unreadable one.
	auto kept = m.templates_.find(at);
	if (kept != m.templates_.end()) return kept->second.get();
	std::unique_ptr<Template> t;
	const Bytes &b = m.b_;
	uint32_t size = 0, items = 0, items_at = 0;
	// The charge comes last, so the allowance is spent only on a header that is wholly inside the
	// block.
	if (signature_at(b, at, "TEMP") && b.u32(size_t(at) + temp::size, size) &&
	    b.u32(size_t(at) + temp::items, items) && b.u32(size_t(at) + temp::items_offset, items_at) &&
	    b.has(at, temp::header) && m.charge_index(temp::header)) {
		t = std::make_unique<Template>();
		b.u32(size_t(at) + temp::kind, t->kind);
		std::memcpy(t->guid.data(), b.data() + at + temp::guid, 16);
		if (items) {
			const size_t room = entries_room(b, items_at, 0, temp::item_length);
			// A template with too many items is dropped whole, where a provider's table would be
			// cut to its room: a partial list would not describe the record.
			if (items > room || !m.charge_index(uint64_t(items) * temp::item_length)) {
				t.reset();
			} else {
				t->items.resize(items);
				for (size_t k = 0; k < items; k++) {
					// The items' offset counts from the start of the block, not of the template:
					// with items_at 500, item 2 is at 540.
					const size_t d = size_t(items_at) + temp::item_length * k;
					Item &it = t->items[k];
					uint32_t name = 0;
					it.in_type = b.u8(d + temp::in_type);
					it.out_type = b.u8(d + temp::out_type);
					b.u16(d + temp::count, it.count);
					b.u16(d + temp::length, it.length);
					b.u32(d + temp::name, name);
					// An unreadable name, or one past the decode allowance, is left empty and the
					// item keeps its place in the order.
					it.name = m.name_entry(name);
					m.cost_ += it.name.size() + sizeof(Item);
				}
			}
		}
	}
	// A flat amount for the map's entry, counted for an unreadable template too, since its null is
	// kept.
	m.cost_ += 64;
	// The map holds pointers, so a template handed out stays where it is when the map grows.
	return m.templates_.emplace(at, std::move(t)).first->second.get();
}

} // namespace wevt
} // namespace platform
