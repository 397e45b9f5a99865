// The texts of binary XML values: each type written as the platform's
// XML rendering writes it, and the texts of the legacy view's number,
// time, SID and binary fields read back into values.  Portable: no I/O,
// no state.
#ifndef PLATFORM_FORMATS_EVTX_VALUE_TEXT_H
#define PLATFORM_FORMATS_EVTX_VALUE_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/evtx/binxml.h"
#include "formats/common/room.h"

namespace platform {
namespace evtx {

// Text being written.
using Out = Room<char>;

// The bytes an item of a fixed-size type takes, 0 for the others; a
// size_t value takes 8 when the total it lies in is a multiple of 8.
inline size_t item_size(uint8_t type, size_t total)
{
	switch (type) {
	case v_int8:
	case v_uint8: return 1;
	case v_int16:
	case v_uint16: return 2;
	case v_int32:
	case v_uint32:
	case v_real32:
	case v_bool:
	case v_hex32: return 4;
	case v_int64:
	case v_uint64:
	case v_real64:
	case v_filetime:
	case v_hex64: return 8;
	case v_size: return total % 8 == 0 ? 8 : 4;
	case v_guid:
	case v_systemtime: return 16;
	default: return 0;
	}
}

// A SID's length from its header, or 0 when it does not fit in n bytes.
inline size_t sid_size(const uint8_t *p, size_t n)
{
	if (n < 8) return 0;
	size_t len = 8 + 4 * static_cast<size_t>(p[1]);
	return len <= n ? len : 0;
}

// Types whose text form reads back as the value itself.
inline bool unsigned_number(uint8_t type)
{
	return type == v_uint8 || type == v_uint16 || type == v_uint32 || type == v_uint64 ||
	       type == v_hex32 || type == v_hex64;
}

// One value of a scalar type, the n bytes at p, appended to out as the
// platform's XML rendering writes it: nothing when the bytes are too few
// for the type, binary and unknown types as hex.  A string is its units
// up to the NULs that end it, a NUL before them written as U+FFFD (the
// legacy view's strings end at a NUL: a forged one cannot hide the rest).
void put_value(Out &out, uint8_t type, const uint8_t *p, size_t n);

// The same appended to a std::string, written straight into its room:
// for the readers of whole documents (evtx_tree and its writers), which
// take a NUL inside a string as a NUL byte and write it as their form
// can (JSON \u0000, the XML view U+FFFD).
void append_value_text(std::string &out, uint8_t type, const uint8_t *p, size_t n);

// A FILETIME's text as put_value writes it, for a writer of many
// records: records of one day share its date, so the text up to the
// hour is kept from one call to the next.
struct TimeText {
	uint64_t day = UINT64_MAX; // of the text kept
	size_t len = 0;
	char head[32];
	// At most filetime_text_max bytes at w; the end of what it wrote.
	char *put(char *w, uint64_t filetime);
};
constexpr size_t filetime_text_max = 40;

// A value of any type but the strings (v_string, v_ansi) as
// append_value_text writes it, at w: value_text_room(type, p, n) bytes
// at most.  times, when not null, keeps the text of the FILETIMEs' second.
size_t value_text_room(uint8_t type, const uint8_t *p, size_t n);
char *put_value_text(char *w, uint8_t type, const uint8_t *p, size_t n, TimeText *times);

// Up to the first character that is not a digit: decimal, or hex after
// 0x; leading white space is skipped.
uint64_t parse_number(std::string_view s);

// "YYYY-MM-DDTHH:MM:SS[.fraction]" as a FILETIME; 0 when it is not one.
uint64_t parse_time(std::string_view s);

// "S-1-5-21-..." as a binary SID into out; false when it is not one.
bool parse_sid(std::string_view s, std::vector<uint8_t> &out);

// Pairs of hex digits as bytes into out, up to the first pair that is not.
void parse_binary(std::string_view hex, std::vector<uint8_t> &out);

} // namespace evtx
} // namespace platform

#endif
