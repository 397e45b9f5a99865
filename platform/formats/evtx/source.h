// Where an .evtx log's bytes come from, and how they are known for one.
// Portable: no I/O of its own, no globals.
#ifndef PLATFORM_FORMATS_EVTX_SOURCE_H
#define PLATFORM_FORMATS_EVTX_SOURCE_H

#include <cstddef>
#include <cstdint>

#include "formats/common/bytes.h"

namespace platform {
namespace evtx {

// Whether the bytes begin as an .evtx file does ("ElfFile\0").
bool is_evtx(Bytes file);

// Where a log's bytes come from: the file is read a chunk at a time, so
// that a log costs memory for what is being read, not for its size.
class Source {
public:
	virtual ~Source() = default;
	// The file's size, fixed for the source's life.
	virtual uint64_t size() const = 0;
	// The n bytes at offset at, below size(), into out; how many were
	// read, fewer when the file has been cut short or cannot be read.
	// Called from several threads at once when a log is read ahead
	// (Reader), so it keeps no state of its own that reading changes.
	virtual size_t read(uint64_t at, uint8_t *out, size_t n) const noexcept = 0;
	// The whole file, when it lies in memory that outlives the source
	// and stays as it is: its chunks are then looked at where they lie,
	// not copied.  Empty otherwise.
	virtual Bytes view() const { return Bytes(); }
};

// A file in memory as a source.
class BytesSource final : public Source {
public:
	explicit BytesSource(Bytes file) : file_(file) {}
	uint64_t size() const override { return file_.size(); }
	size_t read(uint64_t at, uint8_t *out, size_t n) const noexcept override;
	Bytes view() const override { return file_; }

private:
	Bytes file_;
};

} // namespace evtx
} // namespace platform

#endif
