// Times in a zone.
#include "times.h"

#include <chrono>
#include <cstring>
#include <ctime>

#include "logs.h"

namespace evtcat {

namespace {

constexpr int64_t epoch_gap = 11644473600LL; // seconds from 1601 to 1970

} // namespace

uint64_t now_filetime()
{
	auto since = std::chrono::system_clock::now().time_since_epoch();
	int64_t units = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
	return uint64_t(units + epoch_gap * 10000000);
}

int TimeWriter::offset_at(int64_t t)
{
	if (zone_.kind == Zone::fixed) return zone_.offset_minutes;
	if (zone_.kind == Zone::utc) return 0;
	// Zones change their offsets on quarter hours: one look-up each.
	const int64_t quarter = t >= 0 ? t / 900 : (t - 899) / 900;
	if (quarter == cached_quarter_) return cached_offset_;
	std::time_t tt = std::time_t(t);
	std::tm local{};
	int offset = 0;
#ifdef _WIN32
	if (_localtime64_s(&local, &tt) == 0) offset = int((_mkgmtime64(&local) - tt) / 60);
#else
	if (localtime_r(&tt, &local)) offset = int(local.tm_gmtoff / 60);
#endif
	cached_quarter_ = quarter;
	cached_offset_ = offset;
	return offset;
}

void TimeWriter::append_iso(std::string &out, uint64_t ft, bool whole_seconds)
{
	const uint64_t secs = ft / 10000000;
	const uint64_t day = secs / 86400;
	if (day != cached_day_) {
		// The day's first moment as append_iso_time writes it.
		std::string first;
		append_iso_time(first, day * 86400 * 10000000, true);
		if (first.size() < sizeof cached_date_) {
			append_iso_time(out, ft, whole_seconds);
			return;
		}
		std::memcpy(cached_date_, first.data(), sizeof cached_date_);
		cached_day_ = day;
	}
	char buf[32];
	std::memcpy(buf, cached_date_, sizeof cached_date_);
	char *w = buf + sizeof cached_date_;
	// Two digits at a time, from a table of them all.
	static constexpr char pairs[] = "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243444546474849"
	                                "5051525354555657585960616263646566676869707172737475767778798081828384858687888990919293949596979899";
	auto two = [&](uint64_t x) {
		std::memcpy(w, pairs + 2 * x, 2);
		w += 2;
	};
	const uint64_t rem = secs % 86400;
	two(rem / 3600);
	*w++ = ':';
	two(rem / 60 % 60);
	*w++ = ':';
	two(rem % 60);
	if (!whole_seconds) {
		*w++ = '.';
		const uint64_t units = ft % 10000000, low = units % 1000000;
		*w++ = char('0' + units / 1000000);
		two(low / 10000);
		two(low / 100 % 100);
		two(low % 100);
	}
	*w++ = 'Z';
	out.append(buf, size_t(w - buf));
}

void TimeWriter::append(std::string &out, uint64_t ft, bool whole_seconds)
{
	if (zone_.kind == Zone::utc) {
		append_iso(out, ft, whole_seconds);
		return;
	}
	const int64_t unix_seconds = int64_t(ft / 10000000) - epoch_gap;
	const int offset = offset_at(unix_seconds);
	const int64_t shift = int64_t(offset) * 60 * 10000000;
	// A time so near the ends of the FILETIME range that the shift would
	// leave it is written in UTC rather than wrapped.
	if ((shift < 0 && ft < uint64_t(-shift)) || (shift > 0 && ft > UINT64_MAX - uint64_t(shift))) {
		append_iso_time(out, ft, whole_seconds);
		return;
	}
	append_iso(out, uint64_t(int64_t(ft) + shift), whole_seconds);
	out.pop_back(); // its Z
	const int m = offset < 0 ? -offset : offset;
	out += offset < 0 ? '-' : '+';
	out += char('0' + m / 600);
	out += char('0' + m / 60 % 10);
	out += ':';
	out += char('0' + m % 60 / 10);
	out += char('0' + m % 10);
}

} // namespace evtcat
