// Days since 1970-01-01 and the proleptic Gregorian date, both ways, and
// Windows' FILETIME (100-nanosecond units since 1601-01-01) against the
// seconds since 1970: the logs keep times as counts, and their text forms
// and the writers of test logs need dates.  Portable: no I/O, no state.
#ifndef PLATFORM_FORMATS_COMMON_CALENDAR_H
#define PLATFORM_FORMATS_COMMON_CALENDAR_H

#include <cstdint>

namespace platform {

// From 1601-01-01, where FILETIME counts from, to 1970-01-01.
constexpr uint64_t seconds_1601_to_1970 = 11644473600ULL;
constexpr int64_t days_1601_to_1970 = seconds_1601_to_1970 / 86400;
constexpr uint64_t filetime_per_second = 10000000;
constexpr uint64_t filetime_1970 = seconds_1601_to_1970 * filetime_per_second;

// A FILETIME as seconds since 1970, rounded down; 0 before 1970 and
// UINT32_MAX past the 32-bit range, as the legacy record's fields hold.
inline uint32_t filetime_seconds(uint64_t ft)
{
	if (ft < filetime_1970) return 0;
	uint64_t s = (ft - filetime_1970) / filetime_per_second;
	return s > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s);
}

// The day number of y-m-d (m 1..12, d 1..31), 0 for 1970-01-01.
inline int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
	y -= m <= 2;
	int64_t era = (y >= 0 ? y : y - 399) / 400;
	unsigned yoe = static_cast<unsigned>(y - era * 400);
	unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
	unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
	return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The date of day number z, the inverse of days_from_civil.
inline void civil_from_days(int64_t z, int64_t &y, unsigned &m, unsigned &d)
{
	z += 719468;
	int64_t era = (z >= 0 ? z : z - 146096) / 146097;
	unsigned doe = static_cast<unsigned>(z - era * 146097);
	unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	unsigned mp = (5 * doy + 2) / 153;
	d = doy - (153 * mp + 2) / 5 + 1;
	m = mp < 10 ? mp + 3 : mp - 9;
	y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

} // namespace platform

#endif
