// Days since 1970-01-01 and the proleptic Gregorian date, both ways:
// the logs keep times as counts, and their text forms and the writers of
// test logs need dates.  Portable: no I/O, no state.
#ifndef PLATFORM_FORMATS_CALENDAR_H
#define PLATFORM_FORMATS_CALENDAR_H

#include <cstdint>

namespace platform {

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
