// Work done ahead on worker threads and taken in order by one consumer:
// how a log's chunks are rendered on several cores while its records go
// out one after another.  Portable: standard threads only.
#ifndef PLATFORM_FORMATS_COMMON_AHEAD_H
#define PLATFORM_FORMATS_COMMON_AHEAD_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

// Jobs 0, 1, 2 ... jobs - 1, done by `threads` worker threads and taken
// by one consumer in that order.
//
// work(worker, job, out) does one job: worker (below threads) is the
// thread it runs on, so that a thread can keep state of its own in a
// slot of the caller's that no other thread touches; out is the job's
// room, empty when the job begins (its capacity kept from earlier jobs),
// and what the job leaves there is what the consumer is given.  work
// runs on the worker threads only, any number of them at once, each job
// once, and must not throw.  Jobs are done no further than 2 * threads
// ahead of the one last taken, so what the rooms hold is bounded by
// that many jobs' output.
//
// next() is called by the consumer alone: it waits for the job after the
// one it last gave and gives that job's room, good until the following
// call or the pool's end; null past the last job.  The jobs' state and
// the rooms are handed between threads under the pool's one lock, so
// what work wrote is seen whole by the consumer, and what the consumer
// read is done with before the room is used again.
//
// The pool's end stops the workers once their running jobs are done
// (jobs not yet begun are not done).  This is the layer's only lock and
// its only shared mutable state, but for a disk image's volume, whose
// own lock serves its files' reads in turn (platform/posix/image.h), and
// the message modules' cache, whose lock serves loads and the look-up of
// a message's text or a manifest (platform/posix/modules.cpp; evtcat's
// Publishers look into the installation under a lock of their own,
// publishers.h):
// everything else a thread touches is its own, or fixed before the
// threads start.
class Ahead {
public:
	using Work = std::function<void(unsigned worker, size_t job, std::vector<uint8_t> &out)>;

	// threads at least 1.  Throws what starting a thread throws
	// (std::system_error) or std::bad_alloc, with no thread left running.
	Ahead(size_t jobs, unsigned threads, Work work);
	~Ahead();
	Ahead(const Ahead &) = delete;
	Ahead &operator=(const Ahead &) = delete;

	const std::vector<uint8_t> *next();

	// What a caller asks for when it does not say: one thread a core.
	static unsigned cores();

private:
	struct Slot {
		std::vector<uint8_t> out;
		size_t job = SIZE_MAX; // the job it holds
		bool done = false;
	};
	void run(unsigned worker);
	void stop();

	const size_t jobs_;
	const Work work_;
	std::vector<Slot> slots_; // job j in slots_[j % size]
	std::mutex lock_;
	std::condition_variable for_work_, for_done_;
	size_t claimed_ = 0; // jobs begun
	size_t taken_ = 0;   // jobs the consumer was given
	size_t read_ = 0;    // of those, the ones it is done with (all but the last)
	bool stopping_ = false;
	std::vector<std::thread> threads_;
};

} // namespace platform

#endif
