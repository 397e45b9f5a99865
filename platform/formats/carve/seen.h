// The records a recovery has met: each by a keyed hash of its bytes
// (which hold its number), so that a record found twice is handed out once and a
// copy of a live record not at all.  Portable: no I/O, no globals.
#ifndef PLATFORM_FORMATS_CARVE_SEEN_H
#define PLATFORM_FORMATS_CARVE_SEEN_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/common/bytes.h"

namespace platform {
namespace carve {

// SipHash-2-4 of the bytes under a 128-bit key: a caller that reads
// bytes an attacker wrote picks the key at random, so that no record can
// be made to pass for another one's copy.
uint64_t siphash(uint64_t k0, uint64_t k1, const uint8_t *p, size_t n);

class Seen {
public:
	explicit Seen(uint64_t k0 = 0x0706050403020100, uint64_t k1 = 0x0f0e0d0c0b0a0908) : k0_(k0), k1_(k1) {}

	// The hash a record's bytes are known by; evt tells the two formats
	// apart, whose numbers are counted apart.
	uint64_t hash(bool evt, Bytes record) const
	{
		return siphash(k0_, k1_ ^ (evt ? 1 : 0), record.data(), record.size());
	}

	enum class Was { new_one, live, found };
	// Adds the record numbered number whose bytes hash to hash, a live
	// one (a record of a log in use, never to be handed out as recovered)
	// or one found; what it was before.  Throws only std::bad_alloc.
	Was add(uint64_t number, uint64_t hash, bool live);
	// Brings the slot that add() or find() will look at first nearer:
	// a consumer that is handed many records at once asks for all of
	// them before it adds the first, and waits for memory once.
	void prefetch(uint64_t number, uint64_t hash) const;
	// What it is, without adding it.
	Was find(uint64_t number, uint64_t hash) const;
	size_t size() const { return used_; }
	// The memory it holds.
	size_t bytes() const { return slots_.size() * sizeof(Slot); }

private:
	// A record is known by its hash alone, its number being among the
	// bytes hashed; the number is still asked for, so that a caller
	// cannot mistake the key.  Its lowest bit: live; 0: an empty slot.
	using Slot = uint64_t;
	static Slot key(uint64_t number, uint64_t hash)
	{
		(void)number;
		uint64_t k = hash & ~uint64_t(1);
		return k ? k : 2;
	}
	void grow();

	uint64_t k0_, k1_;
	std::vector<Slot> slots_; // open addressing, a power of two, at most half used
	size_t used_ = 0;
};

} // namespace carve
} // namespace platform

#endif
