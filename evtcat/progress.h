// The progress line of a long run: on standard error when it is a
// terminal, once the run has gone on for a second, the bytes and records
// read and their rates, redrawn in place a few times a second and erased
// at the end (or before an error line); never on a pipe or a file.
#ifndef EVTCAT_PROGRESS_H
#define EVTCAT_PROGRESS_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace evtcat {

class Progress {
public:
	// To standard error, when it is a terminal.
	Progress();
	// To f, shown only when on; seconds is the clock (the tests' own).
	Progress(std::FILE *f, bool on, std::function<double()> seconds);
	~Progress() { clear(); }
	Progress(const Progress &) = delete;
	Progress &operator=(const Progress &) = delete;

	// What the walk has read so far, in all (bytes of the logs' files,
	// records): cheap enough to call for every record.
	void update(uint64_t bytes, uint64_t records);
	// The line erased: before anything else goes to the terminal, and at
	// the end.  The next update draws it again.
	void clear();
	bool on() const { return on_; }
	// The line as it would stand after `seconds` (for the tests).
	static std::string line(uint64_t bytes, uint64_t records, double seconds);

private:
	std::FILE *f_;
	bool on_;
	std::function<double()> seconds_;
	double start_ = 0, drawn_at_ = -1;
	size_t shown_ = 0; // characters of the line on the terminal now
	uint32_t calls_ = 0;
};

} // namespace evtcat

#endif
