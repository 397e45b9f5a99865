// Room for a file read whole.
#ifndef PLATFORM_POSIX_FILE_BUFFER_H
#define PLATFORM_POSIX_FILE_BUFFER_H

#include "formats/common/bytes.h"

#include <cstddef>
#include <cstdint>

namespace platform {

// Bytes of a given size, left as they come (the read that follows fills
// them, and a fill would touch every page twice).  Below a megabyte, and
// always under the address checker, they come from the heap; a larger
// buffer is memory of its own, on 2 MiB boundaries and in whole 2 MiB
// pieces, with the advice to back it with large pages: filled at once and
// then walked from end to end, it costs a fault and an address
// translation per 2 MiB instead of per 4 KiB.  Throws std::bad_alloc as
// the heap does.
class FileBuffer {
public:
	FileBuffer() noexcept = default;
	explicit FileBuffer(size_t size);
	FileBuffer(FileBuffer &&other) noexcept;
	FileBuffer &operator=(FileBuffer &&other) noexcept;
	FileBuffer(const FileBuffer &) = delete;
	FileBuffer &operator=(const FileBuffer &) = delete;
	~FileBuffer();

	uint8_t *data() noexcept { return data_; }
	const uint8_t *data() const noexcept { return data_; }
	size_t size() const noexcept { return size_; }
	const uint8_t *begin() const noexcept { return data_; }
	const uint8_t *end() const noexcept { return data_ + size_; }
	Bytes bytes() const noexcept { return Bytes(data_, size_); }
	// Keeps the first size bytes (no more than there are).
	void shrink(size_t size) noexcept;

private:
	uint8_t *data_ = nullptr;
	size_t size_ = 0;
	size_t room_ = 0; // as allocated
};

} // namespace platform

#endif
