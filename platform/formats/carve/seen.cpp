/*
 * Hashes a record's bytes with a keyed SipHash and keeps the hashes in a linear-probing table that
 * tells whether a record was met before. Adding and finding walk from the same starting slot to a
 * match or an empty slot. Nothing is ever removed, so an empty slot proves absence.
 */
#include "formats/carve/seen.h"

namespace platform {
namespace carve {

namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void round(uint64_t &v0, uint64_t &v1, uint64_t &v2, uint64_t &v3)
{
	v0 += v1;
	v1 = rotl(v1, 13);
	v1 ^= v0;
	v0 = rotl(v0, 32);
	v2 += v3;
	v3 = rotl(v3, 16);
	v3 ^= v2;
	v0 += v3;
	v3 = rotl(v3, 21);
	v3 ^= v0;
	v2 += v1;
	v1 = rotl(v1, 17);
	v1 ^= v2;
	v2 = rotl(v2, 32);
}

// A slot's place from the key: the hash is already uniform.
inline size_t place(uint64_t key, size_t mask) { return static_cast<size_t>(key >> 1) & mask; }

} // namespace

uint64_t siphash(uint64_t k0, uint64_t k1, const uint8_t *p, size_t n)
{
	uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL;
	uint64_t v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
	const size_t whole = n & ~size_t(7);
	for (size_t i = 0; i < whole; i += 8) {
		uint64_t m = le64(p + i);
		v3 ^= m;
		round(v0, v1, v2, v3);
		round(v0, v1, v2, v3);
		v0 ^= m;
	}
	// The last word holds the length's low byte on top and the 0 to 7 left-over bytes below: for n
	// = 11, 11 << 56 and three bytes at bits 0, 8 and 16.
	uint64_t b = static_cast<uint64_t>(n) << 56;
	for (size_t i = whole; i < n; i++) b |= static_cast<uint64_t>(p[i]) << (8 * (i - whole));
	v3 ^= b;
	round(v0, v1, v2, v3);
	round(v0, v1, v2, v3);
	v0 ^= b;
	v2 ^= 0xff;
	for (int i = 0; i < 4; i++) round(v0, v1, v2, v3);
	return v0 ^ v1 ^ v2 ^ v3;
}

Seen::Was Seen::add(uint64_t number, uint64_t hash, bool live)
{
	// Growing first keeps an empty slot for the probe to end at: with 1024 slots, the 513th record
	// doubles the table.
	if (2 * (used_ + 1) > slots_.size()) grow();
	const Slot k = key(number, hash);
	const size_t mask = slots_.size() - 1;
	for (size_t i = place(k, mask);; i = (i + 1) & mask) {
		Slot &s = slots_[i];
		if (!s) {
			s = k | (live ? 1 : 0);
			used_++;
			return Was::new_one;
		}
		// The first add decides the flag: a record already stored as found stays found when added
		// as live.
		if ((s & ~uint64_t(1)) == k) return (s & 1) ? Was::live : Was::found;
	}
}

void Seen::prefetch(uint64_t number, uint64_t hash) const
{
	if (slots_.empty()) return;
	__builtin_prefetch(&slots_[place(key(number, hash), slots_.size() - 1)]);
}

Seen::Was Seen::find(uint64_t number, uint64_t hash) const
{
	// Without slots the mask would wrap to all ones.
	if (slots_.empty()) return Was::new_one;
	const Slot k = key(number, hash);
	const size_t mask = slots_.size() - 1;
	for (size_t i = place(k, mask);; i = (i + 1) & mask) {
		const Slot s = slots_[i];
		if (!s) return Was::new_one;
		if ((s & ~uint64_t(1)) == k) return (s & 1) ? Was::live : Was::found;
	}
}

void Seen::grow()
{
	std::vector<Slot> old;
	old.swap(slots_);
	slots_.assign(old.empty() ? 1024 : 2 * old.size(), 0);
	const size_t mask = slots_.size() - 1;
	// Stored keys are distinct, so each needs just an empty slot; its live bit moves along.
	for (const Slot s : old) {
		if (!s) continue;
		size_t i = place(s & ~uint64_t(1), mask);
		while (slots_[i]) i = (i + 1) & mask;
		slots_[i] = s;
	}
}

} // namespace carve
} // namespace platform
