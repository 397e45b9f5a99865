// --recover beyond a log's own older records: what disk images and other
// files hold of logs deleted, cleared or overwritten.  An operand that is
// an image or any file that is no log (a raw dump of free space, a page
// file, a memory image) is recovered from instead of read as a log, and
// so is the image that SystemRoot leads through when the run names a log
// of that installation, or nothing at all.  Before the run walks its logs,
// they are taken as live (so that no copy of theirs is shown again) and
// each image and file is recovered from, the records found kept in
// temporary files as they are found; then the run walks them after its
// own logs as logs of their own (every form, the filters, the timeline,
// counts, -n, -r, the threads), each record marked with where it came
// from.
#ifndef EVTCAT_SALVAGE_H
#define EVTCAT_SALVAGE_H

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "filter.h"
#include "formats/carve/seen.h"
#include "logs.h"
#include "options.h"
#include "output.h"

namespace evtcat {

class Salvage {
public:
	Salvage();
	~Salvage();
	Salvage(const Salvage &) = delete;
	Salvage &operator=(const Salvage &) = delete;

	// With --recover (and no -l), takes the operands that are images or
	// raw files out of opt.logs, to be recovered from.
	// False, with a one-line reason, for a usage error: --recover with
	// nothing to read.
	bool plan(Options &opt, std::string &error);
	// Whether anything is to be recovered from.
	bool planned() const { return !targets_.empty(); }
	// Before the walks: the logs the run shows (the operands left, folders
	// expanded) taken as live, then each image and file recovered from in
	// turn, what it holds kept, what it lost or could not be read said as
	// error lines.  False when anything was lost or could not be read.
	bool recover(const std::vector<std::string> &logs, const Options &opt, unsigned threads);
	// What was recovered, as logs for the run to walk after its own: of
	// each image and file its .evtx records, then its .Evt records.
	size_t logs() const { return logs_.size(); }
	// The log-th of them, open, handed to read; false, said, when memory
	// does not suffice (what out holds of a record half written dropped).
	bool read(size_t log, Output &out, const std::function<void(Found &)> &read) const;
	// The filter it is walked with: the run's, or of the installation's
	// image with logs named, the run's for those logs alone.
	const Filter &filter(size_t log, const Filter &run) const;

private:
	struct Target {
		std::string path;
		// The installation's image, when log names were given: only the
		// records of those logs are shown.
		std::vector<std::string> logs;
	};
	struct Kept;
	bool scan(const Target &t, const Options &opt, unsigned threads);

	std::vector<Target> targets_;
	std::unique_ptr<platform::carve::Seen> seen_;
	std::vector<std::unique_ptr<Kept>> kept_;
	std::vector<std::pair<size_t, bool>> logs_; // (kept, .Evt)
};

} // namespace evtcat

#endif
