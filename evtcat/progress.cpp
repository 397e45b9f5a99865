// The progress line.
#include "progress.h"

#include <chrono>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace evtcat {

namespace {

// Only differences between two readings mean anything; a steady clock keeps them from going
// negative when the system time is set.
double steady_seconds()
{
	using namespace std::chrono;
	return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// 1.5 GB, 12.3 MB, 999 kB, 512 B: three figures at most.
std::string amount(double x, const char *unit)
{
	static const char *const prefixes[] = {"", "k", "M", "G", "T", "P"};
	size_t p = 0;
	// Stops at P, so a larger figure grows in digits and never indexes past the table.
	while (x >= 1000 && p + 1 < sizeof prefixes / sizeof *prefixes) {
		x /= 1000;
		p++;
	}
	char buf[32];
	// A decimal only for a scaled figure below 10: 1500 gives "1.5 k", 12000 "12 k", 512 "512 "
	// with its space kept.
	std::snprintf(buf, sizeof buf, p && x < 10 ? "%.1f %s%s" : "%.0f %s%s", x, prefixes[p], unit);
	return buf;
}

} // namespace

Progress::Progress() : Progress(stderr, isatty(fileno(stderr)) != 0, steady_seconds) {}

// When off, the clock is never called, and update() and clear() write nothing.
Progress::Progress(std::FILE *f, bool on, std::function<double()> seconds)
    : f_(f), on_(on), seconds_(std::move(seconds))
{
	if (on_) start_ = seconds_();
}

std::string Progress::line(uint64_t bytes, uint64_t records, double seconds)
{
	std::string out = "evtcat: " + amount(double(bytes), "B") + " and " + amount(double(records), "") +
	                  " records read";
	// "12 k records"
	if (seconds > 0)
		out += ", " + amount(double(bytes) / seconds, "B/s") + ", " + amount(double(records) / seconds, "") +
		       " records/s";
	// An unscaled count with no unit ends in a space, so "512 " before " records" leaves two; each
	// pass drops one.
	for (size_t at; (at = out.find("  ")) != std::string::npos;) out.erase(at, 1);
	return out;
}

void Progress::update(uint64_t bytes, uint64_t records)
{
	// The clock read once every 256 calls: a record costs less than
	// reading it.
	if (!on_ || (++calls_ & 255)) return;
	// Counted from construction, so the rates shown are averages over the whole run.
	const double now = seconds_() - start_;
	// A negative drawn_at_, as clear() leaves it, lifts the quarter-second wait.
	if (now < 1 || (drawn_at_ >= 0 && now - drawn_at_ < 0.25)) return;
	drawn_at_ = now;
	std::string l = line(bytes, records, now);
	std::string out = "\r" + l;
	// What is left of a longer line before is blanked.
	if (l.size() < shown_) out += std::string(shown_ - l.size(), ' ') + "\r" + l;
	shown_ = l.size();
	std::fputs(out.c_str(), f_);
	std::fflush(f_);
}

void Progress::clear()
{
	// A shown_ of 0 means no line is up, so repeated calls write nothing.
	if (!on_ || !shown_) return;
	std::string out = "\r" + std::string(shown_, ' ') + "\r";
	std::fputs(out.c_str(), f_);
	std::fflush(f_);
	shown_ = 0;
	drawn_at_ = -1;
}

} // namespace evtcat
