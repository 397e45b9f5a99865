// A file or a block device of this machine as a source of bytes read a
// window at a time, from any thread (pread): what a scan of a raw image,
// a page file or a memory image reads through.
#ifndef PLATFORM_POSIX_FILE_SOURCE_H
#define PLATFORM_POSIX_FILE_SOURCE_H

#include "formats/evtx/source.h"

#include <memory>
#include <string>

namespace platform {

class FileSource final : public evtx::Source {
public:
	// The regular file or block device at path, or null with why set
	// (the system's reason).  Its size is what it has when opened.
	static std::unique_ptr<FileSource> open(const std::string &path, std::string &why) noexcept;
	~FileSource() override;
	FileSource(const FileSource &) = delete;
	FileSource &operator=(const FileSource &) = delete;

	uint64_t size() const override { return size_; }
	size_t read(uint64_t at, uint8_t *out, size_t n) const noexcept override;

private:
	FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
	int fd_;
	uint64_t size_;
};

// The bytes [offset, offset + size) of another source, as a source of
// their own.
class SliceSource final : public evtx::Source {
public:
	SliceSource(const evtx::Source &of, uint64_t offset, uint64_t size) : of_(of), offset_(offset), size_(size) {}
	uint64_t size() const override { return size_; }
	size_t read(uint64_t at, uint8_t *out, size_t n) const noexcept override
	{
		if (at >= size_) return 0;
		if (n > size_ - at) n = static_cast<size_t>(size_ - at);
		return of_.read(offset_ + at, out, n);
	}

private:
	const evtx::Source &of_;
	uint64_t offset_, size_;
};

} // namespace platform

#endif
