// The ANSI event record, with a fast path for the ASCII text that nearly
// all records hold.
#include "formats/evt/ansi_record.h"

#include "formats/common/text.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <string>

namespace platform {

void AnsiRecord::start(const uint8_t *fixed)
{
	size_ = 0;
	std::memcpy(extend(record_field::names), fixed, record_field::names);
}

uint8_t *AnsiRecord::extend(size_t n)
{
	// Grown in doubling steps, each new byte set once: a record a little
	// larger than the one before costs no more than one step.
	if (out_.size() - size_ < n) out_.resize(std::max(size_ + n, 2 * out_.size()));
	uint8_t *at = out_.data() + size_;
	size_ += n;
	return at;
}

size_t AnsiRecord::text_utf16(const uint8_t *p, size_t bytes)
{
	size_t units = bytes / 2, n = 0;
	bool ascii = true;
#ifdef __SSE2__
	// Records are read by the hundred thousand: eight units at a time
	// while they lie inside the text's bytes, up to the first that is NUL
	// or not ASCII.
	const __m128i zero = _mm_setzero_si128(), high = _mm_set1_epi16(int16_t(0xFF80));
	for (; n + 8 <= units; n += 8) {
		__m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2 * n));
		__m128i ascii_units = _mm_cmpeq_epi16(_mm_and_si128(v, high), zero);
		__m128i nul_units = _mm_cmpeq_epi16(v, zero);
		unsigned good = _mm_movemask_epi8(_mm_andnot_si128(nul_units, ascii_units));
		if (good != 0xFFFF) {
			n += __builtin_ctz(~good) / 2;
			break;
		}
	}
#endif
	for (; n < units && (p[2 * n] | p[2 * n + 1]); n++) ascii &= p[2 * n + 1] == 0 && p[2 * n] < 0x80;
	if (ascii) {
		// Nearly all event text is ASCII: one byte per unit, no detour.
		uint8_t *o = extend(n + 1);
		size_t i = 0;
#ifdef __SSE2__
		for (; i + 8 <= n; i += 8) {
			__m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2 * i));
			_mm_storel_epi64(reinterpret_cast<__m128i *>(o + i), _mm_packus_epi16(v, v));
		}
#endif
		for (; i < n; i++) o[i] = p[2 * i];
		o[n] = 0;
	} else {
		std::string text = utf16_to_utf8(p, n);
		append(Bytes(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
		*extend(1) = 0;
	}
	return n < units ? 2 * n + 2 : bytes;
}

void AnsiRecord::text_utf8(std::string_view s)
{
	uint8_t *at = extend(s.size() + 1);
	std::memcpy(at, s.data(), s.size());
	at[s.size()] = 0;
}

void AnsiRecord::texts_utf8(std::string_view texts)
{
	// As bytes, so that the copy is one move rather than char by char.
	append(Bytes(reinterpret_cast<const uint8_t *>(texts.data()), texts.size()));
}

void AnsiRecord::sid(Bytes sid)
{
	pad4();
	put_u32(out_, record_field::sid_offset, static_cast<uint32_t>(size_));
	put_u32(out_, record_field::sid_length, static_cast<uint32_t>(sid.size()));
	append(sid);
}

void AnsiRecord::begin_strings()
{
	put_u32(out_, record_field::string_offset, static_cast<uint32_t>(size_));
}

void AnsiRecord::end_strings(uint16_t count) { put_u16(out_, record_field::num_strings, count); }

void AnsiRecord::data(Bytes data)
{
	put_u32(out_, record_field::data_offset, static_cast<uint32_t>(size_));
	put_u32(out_, record_field::data_length, static_cast<uint32_t>(data.size()));
	append(data);
}

void AnsiRecord::finish()
{
	pad4();
	extend(4);
	out_.resize(size_);
	put_u32(out_, size_ - 4, static_cast<uint32_t>(size_));
	put_u32(out_, record_field::length, static_cast<uint32_t>(size_));
}

void AnsiRecord::append(Bytes b)
{
	if (b.size()) std::memcpy(extend(b.size()), b.data(), b.size());
}

void AnsiRecord::pad4()
{
	size_t pad = (4 - size_ % 4) % 4;
	if (pad) std::memset(extend(pad), 0, pad);
}

} // namespace platform
