/*
 * Opens a file or block device, measures it once, and serves reads cut to that size; the object
 * owns the descriptor once it is built.
 */
#include "file_source.h"

#include "descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace platform {

std::unique_ptr<FileSource> FileSource::open(const std::string &path, std::string &why) noexcept
{
	// Must start empty, since text in it is what marks a failure below.
	why.clear();
	// O_NONBLOCK keeps a FIFO without a writer from hanging here before fstat can refuse it.
	int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
	if (fd < 0) {
		why = std::strerror(errno);
		return nullptr;
	}
	struct stat st;
	uint64_t size = 0;
	if (fstat(fd, &st) != 0) {
		why = std::strerror(errno);
	} else if (S_ISREG(st.st_mode)) {
		size = uint64_t(st.st_size);
	} else if (S_ISBLK(st.st_mode)) {
		// st_size gives no length for a block device.
		off_t end = lseek(fd, 0, SEEK_END);
		if (end >= 0) size = uint64_t(end);
		else why = std::strerror(errno);
	} else {
		why = "not a regular file or a block device";
	}
	if (!why.empty()) {
		::close(fd);
		return nullptr;
	}
	try {
		return std::unique_ptr<FileSource>(new FileSource(fd, size));
	} catch (const std::bad_alloc &) {
		::close(fd);
		why = std::strerror(ENOMEM);
		return nullptr;
	}
}

FileSource::~FileSource() { ::close(fd_); }

size_t FileSource::read(uint64_t at, uint8_t *out, size_t n) const noexcept
{
	if (at >= size_) return 0;
	// Subtracting cannot wrap as at + n could: size 100, at 90, n 20 leaves 10.
	if (n > size_ - at) n = static_cast<size_t>(size_ - at);
	return read_fully(fd_, at, out, n);
}

} // namespace platform
