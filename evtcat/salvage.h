// --recover beyond a log's own older records: what disk images and other
// files hold of logs deleted, cleared or overwritten.  An operand that is
// an image or any file that is no log (a raw dump of free space, a page
// file, a memory image) is recovered from instead of read as a log, and
// so is the image that SystemRoot leads through when the run names a log
// of that installation, or nothing at all.  The records found are kept
// in temporary files as they are found, then go through the walk as a
// log's records do (every form, the filters, -n, -r, the threads), each
// marked with where it came from; the logs the run shows are taken as
// live first, so that no copy of theirs is shown again.
#ifndef EVTCAT_SALVAGE_H
#define EVTCAT_SALVAGE_H

#include <memory>
#include <string>
#include <vector>

#include "filter.h"
#include "formats/carve/seen.h"
#include "logs.h"
#include "options.h"
#include "output.h"
#include "pipeline.h"

namespace evtcat {

class Salvage {
public:
	Salvage();
	~Salvage();
	Salvage(const Salvage &) = delete;
	Salvage &operator=(const Salvage &) = delete;

	// With --recover (and no -l), takes the operands that are images or
	// raw files out of opt.logs, to be recovered from after the logs.
	// False, with a one-line reason, for a usage error: --recover with
	// nothing to read.
	bool plan(Options &opt, std::string &error);
	// Whether anything is to be recovered from.
	bool planned() const { return !targets_.empty(); }
	// A log the run shows: its records, and its own older ones, are no
	// record recovered.  Throws only std::bad_alloc.
	void live(const Log &log);
	// Recovers from each image and file in turn, writing what is found
	// to out through the walk, and what is lost or cannot be read as
	// error lines; false when anything was.
	bool show(const Options &opt, const Filter &filter, Output &out, Finisher &finisher, unsigned threads);

private:
	struct Target {
		std::string path;
		// The installation's image, when log names were given: only the
		// records of those logs are shown.
		std::vector<std::string> logs;
	};
	bool recover(const Target &t, const Options &opt, const Filter &filter, Output &out, Finisher &finisher,
	             unsigned threads);

	std::vector<Target> targets_;
	std::unique_ptr<platform::carve::Seen> seen_;
};

} // namespace evtcat

#endif
