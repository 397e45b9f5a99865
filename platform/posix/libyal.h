// What libvhdi and libqcow share, as libyal's libraries all do: a file
// handle made, opened by name or through an I/O handle of ours, read at
// offsets, then closed and freed; error records freed where they are
// dropped (the reason the caller is given says what matters).  One shape
// for both, over the table of each library (disk_chain.h's
// DISK_CHAIN_LIBRARY) and the names LIBYAL_SHAPE gives it.  For
// vhdx_disk.cpp and qcow2_disk.cpp only.
#ifndef PLATFORM_POSIX_LIBYAL_H
#define PLATFORM_POSIX_LIBYAL_H

#include "disk_chain.h"

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

// libbfio, the I/O layer each libyal library carries a copy of and
// exports: its handle made over functions of ours.  The libraries'
// headers declare it only when built against a shared libbfio, so it is
// declared here as those copies define it (never linked: found by dlsym
// in the library that carries it).
extern "C" {
struct libyal_bfio_handle;
int libbfio_handle_initialize(libyal_bfio_handle **handle, intptr_t *io_handle,
                              int (*free_io_handle)(intptr_t **io_handle, void **error),
                              int (*clone_io_handle)(intptr_t **destination, intptr_t *source, void **error),
                              int (*open)(intptr_t *io_handle, int access_flags, void **error),
                              int (*close)(intptr_t *io_handle, void **error),
                              ssize_t (*read)(intptr_t *io_handle, uint8_t *buffer, size_t size, void **error),
                              ssize_t (*write)(intptr_t *io_handle, const uint8_t *buffer, size_t size, void **error),
                              off64_t (*seek_offset)(intptr_t *io_handle, off64_t offset, int whence, void **error),
                              int (*exists)(intptr_t *io_handle, void **error),
                              int (*is_open)(intptr_t *io_handle, void **error),
                              int (*get_size)(intptr_t *io_handle, uint64_t *size, void **error), uint8_t flags,
                              void **error);
int libbfio_handle_free(libyal_bfio_handle **handle, void **error);
}

namespace platform {
namespace disk_chain {

// A file's bytes as a library is to read them through an I/O handle of
// ours (a VHDX's with its log replayed).
class Presented {
public:
	virtual ~Presented() = default;
	virtual uint64_t size() const = 0;
	// The n bytes at at, below size(), into out; false when they cannot
	// be read.
	virtual bool read(uint64_t at, uint8_t *out, size_t n) const = 0;
};

// An I/O handle of libbfio over what is presented, or null.  bfio is the
// library's own copy of libbfio_handle_initialize.
libyal_bfio_handle *bfio_handle(decltype(&::libbfio_handle_initialize) bfio, std::shared_ptr<const Presented> bytes);

// A file of the library S, and the I/O handle it reads through (null
// when it opened a name).
template <class S>
class YalFile {
public:
	using File = typename S::File;
	using IoFree = decltype(&::libbfio_handle_free);
	YalFile() = default;
	YalFile(File *f, libyal_bfio_handle *io, IoFree io_free) : f_(f), io_(io), io_free_(io_free) {}
	YalFile(YalFile &&o) noexcept
	    : f_(std::exchange(o.f_, nullptr)), io_(std::exchange(o.io_, nullptr)), io_free_(o.io_free_)
	{
	}
	YalFile &operator=(YalFile &&o) noexcept
	{
		if (this != &o) {
			reset();
			f_ = std::exchange(o.f_, nullptr);
			io_ = std::exchange(o.io_, nullptr);
			io_free_ = o.io_free_;
		}
		return *this;
	}
	~YalFile() { reset(); }
	File *get() const { return f_; }
	explicit operator bool() const { return f_ != nullptr; }

private:
	void reset()
	{
		if (f_) {
			S::lib().close(f_, nullptr);
			S::lib().free(&f_, nullptr);
		}
		// The library is done with the handle once the file is closed.
		if (io_) io_free_(&io_, nullptr);
		f_ = nullptr;
		io_ = nullptr;
	}
	File *f_ = nullptr;
	libyal_bfio_handle *io_ = nullptr;
	IoFree io_free_ = nullptr;
};

// An error record of S, freed when it goes.
template <class S>
struct YalError {
	typename S::Error *e = nullptr;
	YalError() = default;
	YalError(const YalError &) = delete;
	YalError &operator=(const YalError &) = delete;
	~YalError()
	{
		if (e) S::lib().error_free(&e);
	}
	typename S::Error **operator&() { return &e; }
};

// The file at path, opened for reading; null when it cannot be.
template <class S>
YalFile<S> yal_open(const std::string &path)
{
	YalError<S> e;
	typename S::File *f = nullptr;
	if (S::lib().initialize(&f, &e) != 1) return {};
	if (S::lib().open(f, path.c_str(), S::read_flag, &e) != 1) {
		S::lib().free(&f, nullptr);
		return {};
	}
	return YalFile<S>(f, nullptr, nullptr);
}

// The file whose bytes are presented, read through an I/O handle of
// ours; null when it cannot be opened.
template <class S>
YalFile<S> yal_open(std::shared_ptr<const Presented> bytes)
{
	const auto io_free = S::lib().bfio_free();
	libyal_bfio_handle *io = bfio_handle(S::lib().bfio_initialize(), std::move(bytes));
	if (!io) return {};
	YalError<S> e;
	typename S::File *f = nullptr;
	if (S::lib().initialize(&f, &e) != 1) {
		io_free(&io, nullptr);
		return {};
	}
	if (S::lib().open_io(f, io, S::read_flag, &e) != 1) {
		S::lib().free(&f, nullptr);
		io_free(&io, nullptr);
		return {};
	}
	return YalFile<S>(f, io, io_free);
}

// Exactly len bytes at off, in reads of at most step bytes that end on a
// multiple of step (0: one read); false when any of them cannot be read.
template <class S>
bool yal_read(typename S::File *f, uint64_t off, uint8_t *buf, size_t len, uint64_t step = 0)
{
	size_t got = 0;
	while (got < len) {
		size_t want = len - got;
		if (step) want = size_t(std::min<uint64_t>(want, step - (off + got) % step));
		YalError<S> e;
		ssize_t n = S::lib().read_at(f, buf + got, want, off64_t(off + got), &e);
		if (n <= 0 || size_t(n) > want) return false;
		got += size_t(n);
	}
	return true;
}

} // namespace disk_chain
} // namespace platform

// The shape's names in the table of a library loaded by
// DISK_CHAIN_LIBRARY(Type, soname, LIST), whose LIST holds
// LIBYAL_FILE_FUNCTIONS(X, prefix): Type##Shape, for the templates
// above.  A file opened through an I/O handle of ours needs
// LIBYAL_IO_FUNCTIONS(X, prefix) in the LIST as well (only then are the
// functions that use them compiled).
#define LIBYAL_FILE_FUNCTIONS(X, prefix) \
	X(prefix##_file_initialize) X(prefix##_file_free) X(prefix##_file_open) X(prefix##_file_close) \
	X(prefix##_file_read_buffer_at_offset) X(prefix##_error_free)
#define LIBYAL_IO_FUNCTIONS(X, prefix) X(libbfio_handle_initialize) X(libbfio_handle_free) X(prefix##_file_open_file_io_handle)
#define LIBYAL_SHAPE(Type, prefix, read_access) \
	struct Type##Shape { \
		using File = prefix##_file_t; \
		using Error = prefix##_error_t; \
		static constexpr int read_flag = read_access; \
		struct Table { \
			const Type &t; \
			int initialize(File **f, Error **e) const { return t.prefix##_file_initialize(f, e); } \
			int free(File **f, Error **e) const { return t.prefix##_file_free(f, e); } \
			int open(File *f, const char *p, int flags, Error **e) const \
			{ \
				return t.prefix##_file_open(f, p, flags, e); \
			} \
			int close(File *f, Error **e) const { return t.prefix##_file_close(f, e); } \
			ssize_t read_at(File *f, uint8_t *b, size_t n, off64_t at, Error **e) const \
			{ \
				return t.prefix##_file_read_buffer_at_offset(f, b, n, at, e); \
			} \
			void error_free(Error **e) const { t.prefix##_error_free(e); } \
			template <class T = Type> \
			decltype(&::libbfio_handle_initialize) bfio_initialize() const \
			{ \
				return static_cast<const T &>(t).libbfio_handle_initialize; \
			} \
			template <class T = Type> \
			decltype(&::libbfio_handle_free) bfio_free() const \
			{ \
				return static_cast<const T &>(t).libbfio_handle_free; \
			} \
			template <class T = Type> \
			int open_io(File *f, libyal_bfio_handle *io, int flags, Error **e) const \
			{ \
				return static_cast<const T &>(t).prefix##_file_open_file_io_handle(f, io, flags, e); \
			} \
		}; \
		static Table lib() { return Table{*load_##Type()}; } \
	};

#endif
