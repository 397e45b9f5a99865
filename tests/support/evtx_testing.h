// The .evtx reader as the tests, the fuzz target and evtxdump drive it:
// by record number, and with what indexing found.
#ifndef TESTS_SUPPORT_EVTX_TESTING_H
#define TESTS_SUPPORT_EVTX_TESTING_H

#include "formats/evtx/evtx.h"
#include "formats/evtx/index.h"
#include "formats/evtx/plan.h"

namespace fixture {

class EvtxLog : public platform::evtx::Log {
public:
	explicit EvtxLog(platform::Bytes file) : Log(file), file_(file) {}

	// Renders record `number` into ev; false as read_at is, or when no
	// sound record has that number.
	bool read(uint64_t number, platform::evtx::Event &ev)
	{
		auto place = place_of(number);
		return place && read_at(*place, ev);
	}

	// What indexing the file finds (indexed again: the log keeps only
	// what it serves).
	platform::evtx::Stats stats() const
	{
		platform::evtx::Plans plans(file_.size());
		return platform::evtx::Index(platform::evtx::BytesSource(file_), plans).stats();
	}

private:
	platform::Bytes file_;
};

} // namespace fixture

#endif
