// libbfio's handle over bytes that we present: the calls a libyal library
// makes of its I/O layer, answered from a Presented.
#include "libyal.h"

#include <climits>
#include <cstdio>
#include <new>

namespace platform {
namespace disk_chain {

namespace {

// What the library holds as its I/O handle: the bytes, and where its
// reads go on from.  Clones (the library makes one for each thread it
// reads on) share the bytes.
struct Io {
	std::shared_ptr<const Presented> bytes;
	uint64_t at = 0;
};

Io *io_of(intptr_t *h)
{
	return reinterpret_cast<Io *>(h);
}

int free_io(intptr_t **h, void **)
{
	if (!h) return -1;
	delete io_of(*h);
	*h = nullptr;
	return 1;
}

int clone_io(intptr_t **to, intptr_t *from, void **)
{
	if (!to || !from) return -1;
	Io *copy = new (std::nothrow) Io(*io_of(from));
	if (!copy) return -1;
	*to = reinterpret_cast<intptr_t *>(copy);
	return 1;
}

// Opened for reading only: nothing of an image is ever written.
int open_io(intptr_t *h, int access_flags, void **)
{
	constexpr int read = 1;
	return h && access_flags == read ? 1 : -1;
}

int close_io(intptr_t *, void **)
{
	return 0;
}

ssize_t read_io(intptr_t *h, uint8_t *buffer, size_t size, void **)
{
	Io *io = io_of(h);
	if (!io || !buffer || size > size_t(SSIZE_MAX)) return -1;
	const uint64_t end = io->bytes->size();
	if (io->at >= end) return 0;
	size = size_t(std::min<uint64_t>(size, end - io->at));
	if (!io->bytes->read(io->at, buffer, size)) return -1;
	io->at += size;
	return ssize_t(size);
}

ssize_t write_io(intptr_t *, const uint8_t *, size_t, void **)
{
	return -1;
}

off64_t seek_io(intptr_t *h, off64_t offset, int whence, void **)
{
	Io *io = io_of(h);
	if (!io) return -1;
	int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? int64_t(io->at) : int64_t(io->bytes->size());
	if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return -1;
	if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return -1;
	io->at = uint64_t(base + offset);
	return off64_t(io->at);
}

int exists_io(intptr_t *, void **)
{
	return 1;
}

int is_open_io(intptr_t *, void **)
{
	return 1;
}

int size_io(intptr_t *h, uint64_t *size, void **)
{
	if (!h || !size) return -1;
	*size = io_of(h)->bytes->size();
	return 1;
}

} // namespace

libyal_bfio_handle *bfio_handle(decltype(&::libbfio_handle_initialize) bfio, std::shared_ptr<const Presented> bytes)
{
	if (!bfio || !bytes) return nullptr;
	Io *io = new (std::nothrow) Io{std::move(bytes), 0};
	if (!io) return nullptr;
	// The handle owns the Io from here on (it frees it by free_io), and
	// clones it by clone_io.
	constexpr uint8_t managed = 0x01;
	libyal_bfio_handle *h = nullptr;
	if (bfio(&h, reinterpret_cast<intptr_t *>(io), free_io, clone_io, open_io, close_io, read_io, write_io, seek_io,
	         exists_io, is_open_io, size_io, managed, nullptr) != 1) {
		delete io;
		return nullptr;
	}
	return h;
}

} // namespace disk_chain
} // namespace platform
