// A file descriptor owned: closed when its owner goes.
#ifndef PLATFORM_POSIX_DESCRIPTOR_H
#define PLATFORM_POSIX_DESCRIPTOR_H

#include <unistd.h>

namespace platform {

class Descriptor {
public:
	explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
	Descriptor(Descriptor &&o) noexcept : fd_(o.release()) {}
	Descriptor &operator=(Descriptor &&o) noexcept
	{
		if (this != &o) {
			if (fd_ >= 0) close(fd_);
			fd_ = o.release();
		}
		return *this;
	}
	Descriptor(const Descriptor &) = delete;
	Descriptor &operator=(const Descriptor &) = delete;
	~Descriptor()
	{
		if (fd_ >= 0) close(fd_);
	}
	int get() const noexcept { return fd_; }
	int release() noexcept
	{
		int fd = fd_;
		fd_ = -1;
		return fd;
	}

private:
	int fd_;
};

} // namespace platform

#endif
