#include "formats/common/ahead.h"

namespace platform {

Ahead::Ahead(size_t jobs, unsigned threads, Work work)
    : jobs_(jobs), work_(std::move(work)), slots_(2 * static_cast<size_t>(threads ? threads : 1))
{
	try {
		for (unsigned i = 0; i < (threads ? threads : 1); i++) threads_.emplace_back(&Ahead::run, this, i);
	} catch (...) {
		stop();
		throw;
	}
}

Ahead::~Ahead() { stop(); }

void Ahead::stop()
{
	{
		std::lock_guard<std::mutex> hold(lock_);
		stopping_ = true;
	}
	for_work_.notify_all();
	for (auto &t : threads_) t.join();
	threads_.clear();
}

unsigned Ahead::cores()
{
	unsigned n = std::thread::hardware_concurrency();
	return n ? n : 1;
}

void Ahead::run(unsigned worker)
{
	std::unique_lock<std::mutex> hold(lock_);
	for (;;) {
		// A job's slot is free once the consumer is done with the job
		// that had it before.
		for_work_.wait(hold, [&] { return stopping_ || claimed_ == jobs_ || claimed_ < read_ + slots_.size(); });
		if (stopping_ || claimed_ == jobs_) return;
		size_t job = claimed_++;
		Slot &slot = slots_[job % slots_.size()];
		slot.job = job;
		slot.done = false;
		hold.unlock();
		slot.out.clear();
		work_(worker, job, slot.out);
		hold.lock();
		slot.done = true;
		for_done_.notify_one();
	}
}

const std::vector<uint8_t> *Ahead::next()
{
	std::unique_lock<std::mutex> hold(lock_);
	if (read_ < taken_) {
		// One slot is freed, for one worker: waking them all would cost
		// each a wake-up for nothing.
		read_ = taken_;
		for_work_.notify_one();
	}
	if (taken_ == jobs_) return nullptr;
	Slot &slot = slots_[taken_ % slots_.size()];
	for_done_.wait(hold, [&] { return slot.done && slot.job == taken_; });
	taken_++;
	return &slot.out;
}

} // namespace platform
