// A file descriptor owned: closed when its owner goes; and the one way
// the layer reads a part of a file through one.
#ifndef PLATFORM_POSIX_DESCRIPTOR_H
#define PLATFORM_POSIX_DESCRIPTOR_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace platform {

// The n bytes at offset at of fd into out, on through short reads and
// interruptions: how many were read, fewer where the file ends (a file
// cut short since it was opened ends the read there) or a read fails.
// By pread, never mapped, so that no cut can raise SIGBUS; from any
// thread.
inline size_t read_fully(int fd, uint64_t at, uint8_t *out, size_t n) noexcept
{
	size_t got = 0;
	while (got < n) {
		ssize_t r = pread(fd, out + got, n - got, off_t(at + got));
		if (r < 0 && errno == EINTR) continue;
		if (r <= 0) break;
		got += size_t(r);
	}
	return got;
}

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
