// Two ways to the same CRC.  By tables, eight bytes a step (a table per
// byte position).  By carry-less multiplication, 64 bytes a step: the
// remainder of a run of 16 bytes is unchanged, modulo the polynomial,
// when the run is moved 128 or 512 bits further on and multiplied by
// x^128 or x^512; each half of the run is multiplied by that power's
// remainder and added (xored) into the run at the new place.  What is
// left is one run of 16 bytes, which the tables finish.
#include "formats/crc32.h"

#include <array>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PLATFORM_CRC32_CLMUL 1
#include <immintrin.h>
#if __has_include(<sys/platform/x86.h>)
// The C library's own reading of the processor, made at start-up anyway:
// asking the processor again costs a trap to the host in a virtual machine
// (the compiler's own check reads it afresh in every process, 0.1 ms).
// The header is C, and its _Bool C++'s bool, which clang does not take.
#ifdef __clang__
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#endif
#endif

namespace platform {

namespace {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_tables()
{
	Tables t{};
	for (uint32_t i = 0; i < 256; i++) {
		uint32_t c = i;
		for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
		t[0][i] = c;
	}
	for (size_t k = 1; k < 8; k++)
		for (uint32_t i = 0; i < 256; i++) t[k][i] = t[0][t[k - 1][i] & 0xFF] ^ (t[k - 1][i] >> 8);
	return t;
}

constexpr Tables tables = make_tables();

// The register as it stands, without the inversions at either end.
uint32_t update(uint32_t reg, const uint8_t *p, size_t n)
{
	const auto &t = tables;
	for (; n >= 8; n -= 8, p += 8) {
		uint32_t lo = reg ^ (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
		                     static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
		reg = t[7][lo & 0xFF] ^ t[6][lo >> 8 & 0xFF] ^ t[5][lo >> 16 & 0xFF] ^ t[4][lo >> 24] ^
		      t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
	}
	for (; n; n--, p++) reg = t[0][(reg ^ *p) & 0xFF] ^ (reg >> 8);
	return reg;
}

#ifdef PLATFORM_CRC32_CLMUL

// The remainders of x^(d+32) and x^(d-32) for a move by d bits, bit-
// reflected and shifted left by one, as the reflected product wants:
// the first for the half of a run that comes first in the bytes (the
// low quadword), the second for the other.
constexpr uint64_t by_128_low = 0x1751997d0, by_128_high = 0x0ccaa009e;
constexpr uint64_t by_512_low = 0x154442bd4, by_512_high = 0x1c6e41596;

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i run, __m128i by, __m128i into)
{
	__m128i low = _mm_clmulepi64_si128(run, by, 0x00);
	__m128i high = _mm_clmulepi64_si128(run, by, 0x11);
	return _mm_xor_si128(_mm_xor_si128(low, high), into);
}

// At least 64 bytes; the register goes in and comes out.
__attribute__((target("pclmul,sse2"))) uint32_t update_clmul(uint32_t reg, const uint8_t *p, size_t n)
{
	auto load = [](const uint8_t *q) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(q)); };
	__m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
	__m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
	p += 64;
	n -= 64;
	const __m128i by512 = _mm_set_epi64x(static_cast<long long>(by_512_high), static_cast<long long>(by_512_low));
	for (; n >= 64; n -= 64, p += 64) {
		x0 = fold(x0, by512, load(p));
		x1 = fold(x1, by512, load(p + 16));
		x2 = fold(x2, by512, load(p + 32));
		x3 = fold(x3, by512, load(p + 48));
	}
	const __m128i by128 = _mm_set_epi64x(static_cast<long long>(by_128_high), static_cast<long long>(by_128_low));
	__m128i x = fold(fold(fold(x0, by128, x1), by128, x2), by128, x3);
	for (; n >= 16; n -= 16, p += 16) x = fold(x, by128, load(p));
	alignas(16) uint8_t last[16];
	_mm_store_si128(reinterpret_cast<__m128i *>(last), x);
	return update(update(0, last, 16), p, n);
}

bool have_clmul()
{
#ifdef CPU_FEATURE_ACTIVE
	return CPU_FEATURE_ACTIVE(PCLMULQDQ) && CPU_FEATURE_ACTIVE(SSE2);
#else
	return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
#endif
}

#endif

} // namespace

uint32_t crc32_by_tables(uint32_t crc, const uint8_t *p, size_t n) { return ~update(~crc, p, n); }

uint32_t crc32(uint32_t crc, const uint8_t *p, size_t n)
{
#ifdef PLATFORM_CRC32_CLMUL
	if (n >= 64 && have_clmul()) return ~update_clmul(~crc, p, n);
#endif
	return crc32_by_tables(crc, p, n);
}

} // namespace platform
