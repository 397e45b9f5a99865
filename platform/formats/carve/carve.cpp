// The scan: windows of the ranges as jobs of the pool, each looking for
// chunks and .Evt records and copying out what it found; one consumer
// taking the jobs in order, handing each record out once, and lending
// template definitions at the end to the records that lack theirs.
#include "formats/carve/carve.h"

#include "formats/common/ahead.h"
#include "formats/evt/evt.h"
#include "formats/evtx/binxml.h"
#include "formats/evtx/index.h"
#include "formats/evtx/plan.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <unordered_map>

namespace platform {
namespace carve {

namespace {

using evtx::chunk_header_size;
using evtx::chunk_size;
using evtx::record_header_size;

constexpr char chunk_signature[] = "ElfChnk";        // and its NUL: 8 bytes
constexpr uint32_t evt_word = 0x654c664c;             // "LfLe"
constexpr size_t chunk_step = 512, evt_step = 4;
constexpr size_t instance_header = 10;                // token, a byte, template id, definition offset
constexpr size_t definition_header = 24;              // next offset, GUID, data size
constexpr size_t max_lent = 256;                      // definitions a chunk lends at most

bool chunk_at(const uint8_t *p) { return std::memcmp(p, chunk_signature, 8) == 0; }

// What a job found, after the bytes it copied out: each a record, a
// record waiting for a template, one that cannot be read, or a template
// definition to lend.
struct Entry {
	enum Kind : uint8_t { evtx_record, evt_record, waiting, unreadable, donor };
	uint8_t kind = evtx_record;
	uint8_t why = 0;
	uint8_t nested = 0;  // a waiting record: its values hold an instance, of nested_id
	uint32_t template_id = 0;
	uint32_t nested_id = 0;
	uint32_t data = 0;   // where its chunk's bytes (an .Evt record's own) begin among those copied
	uint32_t length = 0; // how many
	uint32_t offset = 0; // the record's place in its chunk; a donor's: the definition's
	uint32_t size = 0;
	uint64_t at = 0;       // the record's place in the thing
	uint64_t chunk_at = 0; // its chunk's
	uint64_t number = 0, hash = 0;
};

// What a job counted, at the very end of its room.
struct Trailer {
	uint64_t entries = 0, bytes = 0, chunks = 0, bad_crc = 0, fragments = 0;
	uint8_t short_read = 0;
};

// A range's bytes [begin, end) for one job, with what may be read past
// end for a chunk or record that begins before it: up to limit, the
// range's end.
struct Piece {
	uint64_t begin, end, limit;
};

// A worker's own: the window's bytes, a buffer for a long .Evt record,
// plans, and what its job found so far.
struct Worker {
	explicit Worker(size_t window) : buf(new uint8_t[window + chunk_size]), plans(chunk_size) {}
	std::unique_ptr<uint8_t[]> buf;
	std::vector<uint8_t> side;
	evtx::Plans plans;
	std::vector<Entry> entries;
	std::vector<const uint8_t *> guids; // of the definitions lent by the chunk being read
};

uint64_t align_up(uint64_t x, uint64_t step) { return (x + step - 1) / step * step; }

// The first of the n 4-byte words at p that is w; n when none.  Looked
// at a block of words at a time, which the compiler does side by side.
size_t find_word(const uint8_t *p, size_t n, uint32_t w)
{
	size_t i = 0;
	for (; i + 16 <= n; i += 16) {
		bool any = false;
		for (size_t k = 0; k < 16; k++) any |= le32(p + 4 * (i + k)) == w;
		if (any) break;
	}
	for (; i < n; i++)
		if (le32(p + 4 * i) == w) return i;
	return n;
}

// Each template instance of the binary XML at [pos, end) of c (a
// fragment header first, perhaps): f(id, definition offset) for it and,
// to max_depth, for those in its values of binary XML.
template <class F>
void each_instance(Bytes c, size_t pos, size_t end, int depth, F &&f)
{
	if (depth > evtx::max_depth) return;
	if (c.u8(pos) == evtx::tok_fragment_header) pos += 4;
	uint32_t id = 0, def = 0, count = 0, own = 0;
	if (pos >= end || c.u8(pos) != evtx::tok_template_instance || end - pos < instance_header || !c.u32(pos + 2, id) ||
	    !c.u32(pos + 6, def))
		return;
	f(id, def);
	pos += instance_header;
	if (def == pos) {
		if (end - pos < definition_header || !c.u32(pos + 20, own) || own > end - pos - definition_header) return;
		pos += definition_header + own;
	}
	if (end - pos < 4 || !c.u32(pos, count) || count > (end - pos - 4) / 4) return;
	const size_t table = pos + 4;
	size_t value = table + 4 * size_t(count);
	for (uint32_t i = 0; i < count; i++) {
		uint16_t size = 0;
		c.u16(table + 4 * i, size);
		if (size > end - value) return;
		if (c.u8(table + 4 * i + 2) == evtx::v_binxml) each_instance(c, value, value + size, depth + 1, f);
		value += size;
	}
}

class Job {
public:
	Job(const evtx::Source &thing, const Seen &seen, const Options &o, Worker &w, std::vector<uint8_t> &out)
	    : thing_(thing), seen_(seen), o_(o), w_(w), out_(out)
	{
		w_.entries.clear();
	}

	void piece(const Piece &p)
	{
		const uint64_t want_end = std::min<uint64_t>(p.end + chunk_size, p.limit);
		const size_t want = static_cast<size_t>(want_end - p.begin);
		const size_t got = thing_.read(p.begin, w_.buf.get(), want);
		if (got < want) t_.short_read = 1;
		const uint8_t *b = w_.buf.get();
		const uint64_t have = p.begin + got; // the bytes known end here
		const uint64_t end = std::min(p.end, have);
		if (end <= p.begin) return;
		t_.bytes += end - p.begin;
		for (uint64_t o = align_up(p.begin, chunk_step); o < end && o + 8 <= have; o += chunk_step) {
			if (!chunk_at(b + (o - p.begin))) continue;
			// The chunk's view ends where another begins: no byte is
			// read as two chunks'.
			uint64_t stop = std::min<uint64_t>(o + chunk_size, have);
			for (uint64_t q = o + chunk_step; q + 8 <= stop; q += chunk_step)
				if (chunk_at(b + (q - p.begin))) {
					stop = q;
					break;
				}
			chunk(Bytes(b + (o - p.begin), static_cast<size_t>(stop - o)), o);
		}
		// .Evt records: the signature 4 bytes in, at a 4-byte step.
		uint64_t r = align_up(p.begin, evt_step);
		// A record begins before end, its first 8 bytes before have.
		const uint64_t words_end = std::min(end + 4, have >= 3 ? have - 3 : 0);
		while (r + 4 < words_end) {
			const size_t words = static_cast<size_t>((words_end - (r + 4) + 3) / 4);
			size_t i = find_word(b + (r + 4 - p.begin), words, evt_word);
			if (i == words) break;
			r += 4 * i;
			uint32_t len = evt_record(b, p, have, r);
			r += len ? len : evt_step;
		}
	}

	// Ends the job: what it found after the bytes it copied, then the
	// trailer.
	void finish()
	{
		// Chunks were looked for before .Evt records: handed out in the
		// order of the thing.
		std::stable_sort(w_.entries.begin(), w_.entries.end(),
		                 [](const Entry &a, const Entry &b) { return a.at < b.at; });
		t_.entries = w_.entries.size();
		const uint8_t *e = reinterpret_cast<const uint8_t *>(w_.entries.data());
		out_.insert(out_.end(), e, e + w_.entries.size() * sizeof(Entry));
		const uint8_t *t = reinterpret_cast<const uint8_t *>(&t_);
		out_.insert(out_.end(), t, t + sizeof t_);
	}

private:
	// The .Evt record at r, of the piece p whose bytes b hold up to
	// have: its length when it is one, else 0.
	uint32_t evt_record(const uint8_t *b, const Piece &p, uint64_t have, uint64_t r)
	{
		uint32_t len = le32(b + (r - p.begin));
		if (!evt_length_fits(len, static_cast<size_t>(std::min<uint64_t>(p.limit - r, o_.max_evt_record))))
			return 0;
		Bytes rec;
		if (r + len <= have) {
			rec = Bytes(b + (r - p.begin), len);
		} else {
			// Longer than the window holds: its trailing copy is
			// looked at first, so that a forged length costs 4 bytes.
			uint8_t tail[4];
			if (thing_.read(r + len - 4, tail, 4) != 4 || le32(tail) != len) return 0;
			w_.side.resize(len);
			if (thing_.read(r, w_.side.data(), len) != len) return 0;
			rec = Bytes(w_.side);
		}
		if (evt_record_length(rec, 0) != len) return 0;
		Entry e;
		e.kind = Entry::evt_record;
		e.data = copy(rec);
		e.length = e.size = len;
		e.at = r;
		e.number = le32(rec.data() + 8);
		e.hash = seen_.hash(true, rec);
		w_.entries.push_back(e);
		return len;
	}

	uint32_t copy(Bytes b)
	{
		uint32_t at = static_cast<uint32_t>(out_.size());
		out_.insert(out_.end(), b.data(), b.data() + b.size());
		return at;
	}

	// The chunk c found at `at`: every record in it that its frame
	// holds, through the index's walk; each that reads, each whose
	// template is to be borrowed, and each that cannot be read; and the
	// definitions of the records that read, to lend.
	void chunk(Bytes c, uint64_t at)
	{
		evtx::ChunkHeader h;
		if (!evtx::chunk_header(c, h)) return;
		t_.chunks++;
		if (!h.sound) t_.bad_crc++;
		if (c.size() < chunk_size) t_.fragments++;
		w_.plans.renew(chunk_size);
		w_.guids.clear();
		uint64_t budget = 4 * chunk_size + (1 << 16);
		const evtx::Chunk ch{c, 0};
		bool copied = false;
		uint32_t data = 0;
		evtx::walk_records(c, c.size(), [&](size_t pos, uint32_t size, uint64_t id, bool framed, bool) {
			// Past a record whose frame holds, whatever its chunk's free
			// space offset and numbers say: leftovers of the chunk's
			// earlier use are what is looked for.
			if (!framed) return evtx::Step::search;
			Entry e;
			e.at = at + pos;
			e.chunk_at = at;
			e.number = id;
			e.offset = static_cast<uint32_t>(pos);
			e.size = size;
			e.hash = seen_.hash(false, c.sub(pos, size));
			size_t inst = pos + record_header_size;
			if (c.u8(inst) == evtx::tok_fragment_header) inst += 4;
			const bool instance = c.u8(inst) == evtx::tok_template_instance &&
			                      inst + instance_header <= pos + size - 4;
			if (instance) c.u32(inst + 2, e.template_id);
			// A record of a reused chunk may point where a later use
			// wrote another template: it must name the one it finds.
			if (evtx::record_sound(ch, static_cast<uint32_t>(pos), size, w_.plans, budget, true)) {
				if (!copied) {
					data = copy(c);
					copied = true;
				}
				e.kind = Entry::evtx_record;
				e.data = data;
				e.length = static_cast<uint32_t>(c.size());
				w_.entries.push_back(e);
				if (instance)
					each_instance(c, inst, pos + size - 4, 0,
					              [&](uint32_t id, uint32_t d) { lend(c, at, data, d, id); });
				return evtx::Step::take;
			}
			// What it waits for: its own template and the first that
			// its values hold, so that a chunk that lends both is found.
			if (instance)
				each_instance(c, inst, pos + size - 4, 0, [&](uint32_t id, uint32_t) {
					if (id == e.template_id && !e.nested) return;
					if (!e.nested) e.nested_id = id;
					e.nested = 1;
				});
			e.kind = instance ? Entry::waiting : Entry::unreadable;
			e.why = Unreadable::broken;
			w_.entries.push_back(e);
			return instance ? evtx::Step::take : evtx::Step::pass;
		});
	}

	// The definition at def of a record that read (its own template's or
	// one its values hold), offered to lend when its GUID begins with the
	// template identifier (as every real one does), once a chunk.
	void lend(Bytes c, uint64_t at, uint32_t data, uint32_t def, uint32_t id)
	{
		uint32_t guid4 = 0;
		if (!c.has(def, definition_header) || !c.u32(def + 4, guid4) || guid4 != id) return;
		const uint8_t *g = c.data() + def + 4;
		// Far more than a real chunk's templates: a chunk of forged
		// ones costs no more than these.
		if (w_.guids.size() >= max_lent) return;
		for (const uint8_t *k : w_.guids)
			if (std::memcmp(k, g, 16) == 0) return;
		w_.guids.push_back(g);
		Entry e;
		e.kind = Entry::donor;
		e.template_id = id;
		e.data = data;
		e.length = static_cast<uint32_t>(c.size());
		e.offset = def;
		e.chunk_at = e.at = at;
		w_.entries.push_back(e);
	}

	const evtx::Source &thing_;
	const Seen &seen_;
	const Options &o_;
	Worker &w_;
	std::vector<uint8_t> &out_;
	Trailer t_;
};

// Takes the jobs' rooms in order and hands their records out.
class Consumer {
public:
	Consumer(const evtx::Source &thing, Seen &seen, Sink &sink, const Options &o, Totals &t)
	    : thing_(thing), seen_(seen), sink_(sink), o_(o), t_(t)
	{
	}

	void take(const std::vector<uint8_t> &room)
	{
		Trailer tr;
		if (room.size() < sizeof tr) return;
		std::memcpy(&tr, room.data() + room.size() - sizeof tr, sizeof tr);
		t_.bytes += tr.bytes;
		t_.chunks += tr.chunks;
		t_.chunks_bad_crc += tr.bad_crc;
		t_.fragments += tr.fragments;
		if (tr.short_read) t_.short_read = true;
		const uint8_t *entries = room.data() + room.size() - sizeof tr - tr.entries * sizeof(Entry);
		// The set is large and its slots random: asked for a little
		// ahead of their use, so that their loads overlap.
		constexpr uint64_t ahead = 16;
		auto prefetch = [&](uint64_t i) {
			if (i >= tr.entries) return;
			Entry e;
			std::memcpy(&e, entries + i * sizeof e, sizeof e);
			seen_.prefetch(e.number, e.hash);
		};
		for (uint64_t i = 0; i < ahead; i++) prefetch(i);
		for (uint64_t i = 0; i < tr.entries; i++) {
			prefetch(i + ahead);
			Entry e;
			std::memcpy(&e, entries + i * sizeof e, sizeof e);
			switch (e.kind) {
			case Entry::evtx_record:
			case Entry::evt_record: record(e, room.data()); break;
			case Entry::waiting:
				if (waiting_.size() < o_.max_waiting) waiting_.push_back(e);
				else unreadable(e, Unreadable::unkept);
				break;
			case Entry::unreadable: unreadable(e, static_cast<Unreadable::Why>(e.why)); break;
			case Entry::donor: donor(e); break;
			}
		}
	}

	// The records that wait for a template, each given one of its
	// identifier from another chunk (a definition with that GUID).  They
	// are taken by the chunk they borrow from first, in the order they
	// were found within each, so that each such chunk is read and its
	// definition translated once: a record costs its own size.  A record
	// whose first lender fails it tries the others of its identifier, at
	// most a few, and those reads are bounded by the lenders there are.
	void finish()
	{
		t_.templates = defs_;
		std::vector<std::pair<uint32_t, uint32_t>> order; // (first lender, waiting index)
		for (uint32_t i = 0; i < waiting_.size(); i++) order.push_back({first_lender(waiting_[i]), i});
		std::sort(order.begin(), order.end());
		std::vector<uint8_t> rec;
		uint64_t extra_loads = 64 + lenders_.size();
		for (auto &o : order) {
			const Entry &w = waiting_[o.second];
			if (seen_.find(w.number, w.hash) != Seen::Was::new_one) {
				admit(w.number, w.hash);
				continue;
			}
			auto it = by_id_.find(w.template_id);
			rec.resize(w.size);
			bool done = false;
			if (it != by_id_.end() && thing_.read(w.at, rec.data(), w.size) == w.size &&
			    seen_.hash(false, Bytes(rec)) == w.hash) {
				const auto &lenders = it->second;
				const uint32_t first = o.first;
				if (first != UINT32_MAX) done = lend(w, rec, first);
				for (size_t k = 0; !done && k < lenders.size(); k++) {
					if (lenders[k] == first) continue;
					if (lenders[k] != loaded_) {
						if (!extra_loads) break;
						extra_loads--;
					}
					done = lend(w, rec, lenders[k]);
				}
			}
			if (!done) unreadable(w, Unreadable::no_template);
		}
	}

private:
	// A chunk that lends definitions: where it lies, and the template
	// identifier and place of each it lends.
	struct Lender {
		uint64_t chunk_at;
		uint32_t length;
		std::vector<std::pair<uint32_t, uint32_t>> defs;
		uint32_t def_of(uint32_t id) const
		{
			for (auto &d : defs)
				if (d.first == id) return d.second;
			return UINT32_MAX;
		}
	};
	static constexpr size_t lenders_an_id = 4;

	// Handed out unless seen holds it; counted either way.
	bool admit(uint64_t number, uint64_t hash)
	{
		switch (seen_.add(number, hash, false)) {
		case Seen::Was::new_one: t_.records++; return true;
		case Seen::Was::live: t_.live++; return false;
		case Seen::Was::found: t_.repeated++; return false;
		}
		return false;
	}

	void record(const Entry &e, const uint8_t *data)
	{
		Found f;
		if (e.kind == Entry::evt_record) {
			// A record inside one found before it (the job before did
			// not know where this one's window began) is part of it.
			if (e.at < evt_covered_) return;
			evt_covered_ = e.at + e.size;
			f.format = Format::evt;
		}
		f.at = e.at;
		f.number = e.number;
		f.chunk = Bytes(data + e.data, e.length);
		f.offset = e.kind == Entry::evt_record ? 0 : e.offset;
		f.size = e.size;
		f.chunk_at = e.chunk_at;
		if (!admit(e.number, e.hash)) return;
		if (e.kind == Entry::evt_record) t_.evt_records++;
		sink_.found(f);
	}

	void unreadable(const Entry &e, Unreadable::Why why)
	{
		if (seen_.find(e.number, e.hash) != Seen::Was::new_one) return;
		Unreadable u;
		u.format = e.kind == Entry::evt_record ? Format::evt : Format::evtx;
		u.at = e.at;
		u.number = e.number;
		u.why = why;
		t_.unreadable++;
		sink_.unreadable(u);
	}

	// A definition a chunk lends; those of one chunk come one after
	// another.  Each identifier is lent by the first few chunks that have
	// it.
	void donor(const Entry &e)
	{
		if (defs_ >= o_.max_templates) return;
		if (lenders_.empty() || lenders_.back().chunk_at != e.chunk_at) lenders_.push_back({e.chunk_at, e.length, {}});
		Lender &l = lenders_.back();
		if (l.def_of(e.template_id) != UINT32_MAX) return;
		l.defs.push_back({e.template_id, e.offset});
		defs_++;
		auto &by = by_id_[e.template_id];
		const uint32_t which = static_cast<uint32_t>(lenders_.size() - 1);
		if (by.size() < lenders_an_id && (by.empty() || by.back() != which)) by.push_back(which);
	}

	// The first chunk that lends the record's template and the first its
	// values hold; else the first that lends its own.
	uint32_t first_lender(const Entry &w) const
	{
		auto it = by_id_.find(w.template_id);
		if (it == by_id_.end()) return UINT32_MAX;
		if (w.nested)
			for (uint32_t l : it->second)
				if (lenders_[l].def_of(w.nested_id) != UINT32_MAX) return l;
		return it->second.front();
	}

	// The binary XML at [pos, end) of rec, put at the end of out with
	// each template instance pointed at the lender's definition of its
	// identifier and an inline definition of its own taken out (one that
	// did not read where it lies), the sizes of its values of binary XML
	// made right.  False when an instance's identifier is none the
	// lender has, or its bytes do not hold together.
	static bool rebuild(Bytes rec, size_t pos, size_t end, const Lender &l, std::vector<uint8_t> &out, int depth)
	{
		if (depth > evtx::max_depth) return false;
		auto copy = [&](size_t from, size_t to) { out.insert(out.end(), rec.data() + from, rec.data() + to); };
		auto put = [&](uint32_t x, int n) {
			for (int i = 0; i < n; i++) out.push_back(static_cast<uint8_t>(x >> (8 * i)));
		};
		if (rec.u8(pos) == evtx::tok_fragment_header && end - pos >= 4) {
			copy(pos, pos + 4);
			pos += 4;
		}
		// Plain elements name their names by offsets into a chunk that is
		// not there.
		uint32_t id = 0, def = 0, count = 0;
		if (pos >= end || rec.u8(pos) != evtx::tok_template_instance || end - pos < instance_header) return false;
		rec.u32(pos + 2, id);
		const uint32_t lent = l.def_of(id);
		if (lent == UINT32_MAX) return false;
		out.push_back(rec.u8(pos));
		out.push_back(rec.u8(pos + 1));
		put(id, 4);
		put(lent, 4);
		size_t at = pos + instance_header;
		uint32_t guid4 = 0, own = 0;
		rec.u32(pos + 6, def);
		if (rec.u32(at + 4, guid4) && guid4 == id && rec.u32(at + 20, own) && end - at >= definition_header &&
		    own <= end - at - definition_header)
			at += definition_header + own;
		if (end - at < 4 || !rec.u32(at, count) || count > (end - at - 4) / 4) return false;
		put(count, 4);
		const size_t table = at + 4, descriptors = out.size();
		out.resize(out.size() + 4 * size_t(count));
		size_t value = table + 4 * size_t(count);
		for (uint32_t i = 0; i < count; i++) {
			uint16_t size = 0;
			rec.u16(table + 4 * i, size);
			if (size > end - value) return false;
			const uint8_t type = rec.u8(table + 4 * i + 2);
			const size_t begun = out.size();
			if (type == evtx::v_binxml) {
				if (!rebuild(rec, value, value + size, l, out, depth + 1)) return false;
			} else {
				copy(value, value + size);
			}
			const size_t made = out.size() - begun;
			if (made > 0xFFFF) return false;
			out[descriptors + 4 * i] = static_cast<uint8_t>(made);
			out[descriptors + 4 * i + 1] = static_cast<uint8_t>(made >> 8);
			out[descriptors + 4 * i + 2] = type;
			out[descriptors + 4 * i + 3] = rec.u8(table + 4 * i + 3);
			value += size;
		}
		// What follows the instance (an end of fragment) as it stands.
		copy(value, end);
		return true;
	}

	// The lender's chunk in made_ (read once while it is the one lent
	// from), the record after it with its instances pointed at the
	// lender's definitions, handed out if it reads so.
	bool lend(const Entry &w, const std::vector<uint8_t> &rec, uint32_t which)
	{
		const Lender &l = lenders_[which];
		if (loaded_ != which) {
			loaded_ = UINT32_MAX;
			made_.assign(chunk_size, 0);
			if (thing_.read(l.chunk_at, made_.data(), l.length) != l.length) return false;
			loaded_ = which;
			// Plans are kept by where their definitions lie: those of the
			// lender's chunk serve all its borrowers.
			plans_.renew(2 * chunk_size);
		}
		made_.resize(chunk_size);
		Bytes r(rec);
		made_.insert(made_.end(), rec.begin(), rec.begin() + static_cast<std::ptrdiff_t>(record_header_size));
		if (!rebuild(r, record_header_size, r.size() - 4, l, made_, 0)) return false;
		made_.resize(made_.size() + 4);
		const size_t size = made_.size() - chunk_size;
		for (int i = 0; i < 4; i++) {
			made_[chunk_size + 4 + i] = static_cast<uint8_t>(size >> (8 * i));
			made_[made_.size() - 4 + i] = static_cast<uint8_t>(size >> (8 * i));
		}
		uint64_t budget = 4 * chunk_size;
		if (size > chunk_size ||
		    !evtx::record_sound(evtx::Chunk{Bytes(made_), 0}, chunk_size, static_cast<uint32_t>(size), plans_, budget,
		                        true))
			return false;
		Found f;
		f.format = Format::evtx;
		f.at = w.at;
		f.number = w.number;
		f.chunk = Bytes(made_);
		f.offset = chunk_size;
		f.size = static_cast<uint32_t>(size);
		f.chunk_at = w.chunk_at;
		f.borrowed = true;
		f.template_from = l.chunk_at;
		if (admit(w.number, w.hash)) {
			t_.borrowed++;
			sink_.found(f);
		}
		return true;
	}

	const evtx::Source &thing_;
	Seen &seen_;
	Sink &sink_;
	const Options &o_;
	Totals &t_;
	uint64_t evt_covered_ = 0;
	std::vector<Entry> waiting_;
	std::vector<Lender> lenders_;
	size_t defs_ = 0;                // the definitions they lend, together
	std::unordered_map<uint32_t, std::vector<uint32_t>> by_id_;
	std::vector<uint8_t> made_;      // the lender's chunk, then the borrower
	uint32_t loaded_ = UINT32_MAX;   // the lender whose chunk made_ holds
	evtx::Plans plans_{2 * chunk_size};
};

// The ranges sorted, joined where they touch and cut to the thing's
// size; then cut into pieces of at most a window, and the pieces into
// jobs of at most a window each.
void plan(std::vector<Range> &ranges, uint64_t size, size_t window, std::vector<Piece> &pieces,
          std::vector<size_t> &jobs)
{
	std::sort(ranges.begin(), ranges.end(), [](const Range &a, const Range &b) { return a.begin < b.begin; });
	std::vector<Range> joined;
	for (Range r : ranges) {
		r.end = std::min(r.end, size);
		if (r.begin >= r.end) continue;
		if (!joined.empty() && r.begin <= joined.back().end) joined.back().end = std::max(joined.back().end, r.end);
		else joined.push_back(r);
	}
	for (const Range &r : joined)
		for (uint64_t b = r.begin; b < r.end; b += window) pieces.push_back({b, std::min<uint64_t>(b + window, r.end), r.end});
	uint64_t in_job = window;
	for (size_t i = 0; i < pieces.size(); i++) {
		uint64_t n = pieces[i].end - pieces[i].begin;
		if (in_job + n > window) {
			jobs.push_back(i);
			in_job = 0;
		}
		in_job += n;
	}
	jobs.push_back(pieces.size());
}

} // namespace

const char *describe(Unreadable::Why why)
{
	switch (why) {
	case Unreadable::no_template: return "its template is in no chunk found";
	case Unreadable::broken: return "its binary XML does not read";
	case Unreadable::unkept: return "too many records wait for a template";
	}
	return "unreadable";
}

void take_as_live(Seen &seen, const evtx::Log &log)
{
	// The copies it keeps apart as recovered too: a reader that shows
	// them shows them once.
	for (size_t p = 0; p < log.records() + log.recovered(); p++) {
		auto b = log.record_bytes(p);
		if (b.chunk.size()) seen.add(log.number_at(p), seen.hash(false, b.chunk.sub(b.offset, b.size)), true);
	}
}

void take_as_live(Seen &seen, const EvtLog &log)
{
	std::vector<uint8_t> scratch;
	for (size_t p = 0; p < log.records(); p++) seen.add(log.number_at(p), seen.hash(true, log.record_bytes(p, scratch)), true);
}

Totals scan(const evtx::Source &thing, std::vector<Range> ranges, Seen &seen, Sink &sink,
            const Options &options) noexcept
{
	Totals t;
	Options o = options;
	o.window = std::max<size_t>(o.window, chunk_step);
	try {
		std::vector<Piece> pieces;
		std::vector<size_t> jobs;
		plan(ranges, thing.size(), o.window, pieces, jobs);
		const size_t n = jobs.size() - 1;
		Consumer consumer(thing, seen, sink, o, t);
		std::vector<char> failed(n, 0);
		unsigned threads = std::max(1u, std::min<unsigned>(o.threads, static_cast<unsigned>(std::min<size_t>(n, 64))));
		if (!o.per_thread.empty()) threads = std::min<unsigned>(threads, static_cast<unsigned>(o.per_thread.size()));
		std::vector<std::unique_ptr<Worker>> workers;
		for (unsigned i = 0; i < threads; i++) workers.push_back(std::make_unique<Worker>(o.window));
		auto work = [&](unsigned worker, size_t job, std::vector<uint8_t> &out) {
			try {
				Job j(o.per_thread.empty() ? thing : *o.per_thread[worker], seen, o, *workers[worker], out);
				for (size_t i = jobs[job]; i < jobs[job + 1]; i++) j.piece(pieces[i]);
				j.finish();
			} catch (const std::bad_alloc &) {
				out.clear();
				failed[job] = 1;
			}
		};
		auto run_alone = [&] {
			std::vector<uint8_t> out;
			for (size_t job = 0; job < n; job++) {
				out.clear();
				work(0, job, out);
				if (failed[job]) throw std::bad_alloc();
				consumer.take(out);
			}
		};
		if (threads <= 1) {
			run_alone();
		} else {
			std::unique_ptr<Ahead> ahead;
			try {
				ahead = std::make_unique<Ahead>(n, threads, work);
			} catch (const std::system_error &) {
			}
			if (!ahead) {
				run_alone();
			} else {
				for (size_t job = 0; job < n; job++) {
					const std::vector<uint8_t> *room = ahead->next();
					if (!room) break;
					if (failed[job]) throw std::bad_alloc();
					consumer.take(*room);
				}
			}
		}
		consumer.finish();
	} catch (const std::bad_alloc &) {
		t.out_of_memory = true;
	}
	return t;
}

} // namespace carve
} // namespace platform
