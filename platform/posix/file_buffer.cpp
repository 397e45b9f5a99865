// Room for a file read whole: the heap, or large pages of its own.
#include "file_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <utility>

namespace platform {

namespace {

constexpr size_t large_page = size_t(1) << 21;

// Under the address checker every file comes from the heap, where a read
// past its end is caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t least_for_own_room = SIZE_MAX;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t least_for_own_room = SIZE_MAX;
#else
constexpr size_t least_for_own_room = large_page / 2;
#endif
#else
constexpr size_t least_for_own_room = large_page / 2;
#endif

// The large pages a room of this size is given: a last piece of less
// than half a large page is left to small ones, so that no more than
// half of one is spent on nothing.
size_t large_pages_for(size_t size) { return (size + large_page / 2) / large_page; }

// What is mapped for a room of this size.
size_t room_span(size_t size)
{
	const size_t small_page = 4096;
	return std::max(large_pages_for(size) * large_page, (size + small_page - 1) & ~(small_page - 1));
}

void *own_room(size_t size)
{
	if (size > SIZE_MAX - 2 * large_page) throw std::bad_alloc();
	size_t span = room_span(size);
	// Mapped one large page over, so that the part kept can start on a
	// boundary; the rest is given back.
	void *m = mmap(nullptr, span + large_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (m == MAP_FAILED) throw std::bad_alloc();
	uintptr_t base = reinterpret_cast<uintptr_t>(m);
	uintptr_t at = (base + large_page - 1) & ~(large_page - 1);
	if (at > base) munmap(m, at - base);
	munmap(reinterpret_cast<void *>(at + span), base + span + large_page - (at + span));
#ifdef MADV_HUGEPAGE
	madvise(reinterpret_cast<void *>(at), large_pages_for(size) * large_page, MADV_HUGEPAGE); // advice only
#endif
	return reinterpret_cast<void *>(at);
}

} // namespace

FileBuffer::FileBuffer(size_t size)
    : data_(static_cast<uint8_t *>(size < least_for_own_room ? ::operator new(size) : own_room(size))),
      size_(size), room_(size)
{
}

FileBuffer::FileBuffer(FileBuffer &&o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
      room_(std::exchange(o.room_, 0))
{
}

FileBuffer &FileBuffer::operator=(FileBuffer &&o) noexcept
{
	FileBuffer gone(std::move(*this));
	data_ = std::exchange(o.data_, nullptr);
	size_ = std::exchange(o.size_, 0);
	room_ = std::exchange(o.room_, 0);
	return *this;
}

FileBuffer::~FileBuffer()
{
	if (!data_) return;
	if (room_ < least_for_own_room) ::operator delete(data_);
	else munmap(data_, room_span(room_));
}

void FileBuffer::shrink(size_t size) noexcept
{
	size_ = std::min(size, size_);
}

} // namespace platform
