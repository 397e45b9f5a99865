// What --recover asks of the machine: the recovery from an image or a
// file (on POSIX through the platform layer's reader of images, on
// Windows, which has none, a file carved as it stands), temporary files
// for what it found, and random keys.
#ifndef EVTCAT_SALVAGE_HOST_H
#define EVTCAT_SALVAGE_HOST_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "formats/carve/carve.h"

namespace evtcat {

// What a recovery hands out, as the layer's RecoverySink: each record
// with where it came from ("deleted-file /Windows/...", "carved volume 2
// offset 0x1F40000", "carved offset 0x..."), good during the call only;
// the records that cannot be read; what could not be read at all; and
// what was read otherwise than the rest, losing nothing (a volume without
// a file system, carved whole).  No exception out.
class RecoveredSink {
public:
	virtual ~RecoveredSink() = default;
	virtual void found(const std::string &origin, const platform::carve::Found &record) = 0;
	virtual void lost(const std::string &origin, uint64_t first, uint64_t last, const std::string &why) = 0;
	virtual void problem(const std::string &what) = 0;
	virtual void note(const std::string &what) = 0;
};

// The records recovered from path on threads threads, each new to seen
// (and added to it): on POSIX every volume of a disk image (its deleted
// logs, free space and logs' slack) or any other file carved whole; on
// Windows the file carved whole.  False, with why, when it cannot be
// read at all.
bool recover_from(const std::string &path, platform::carve::Seen &seen, RecoveredSink &sink, unsigned threads,
                  std::string &why) noexcept;

// Whether path names bytes that --recover reads as an image or a raw
// file: a block device, or a regular file whose first bytes are no log's.
bool bytes_to_recover(const std::string &path);

// The disk image that SystemRoot leads through (the file its leading
// part names); "" when it names a folder or nothing (and on Windows).
std::string installation_image();

// Whether two paths name one file.
bool same_file(const std::string &a, const std::string &b);

// 128 bits from the system's random source; false when it gives none.
bool random_key(uint64_t key[2]);

// A file of a folder that is gone once closed (or the program ends),
// written at its end and read anywhere, from several threads at once.
class TempFile {
public:
	virtual ~TempFile() = default;
	// Appends n bytes; false, with why set, when they cannot be written.
	virtual bool append(const uint8_t *p, size_t n, std::string &why) = 0;
	// The n bytes at offset at, written before; how many were read.
	virtual size_t read(uint64_t at, uint8_t *out, size_t n) const noexcept = 0;
};
std::unique_ptr<TempFile> temp_file(const std::string &folder, std::string &why);

} // namespace evtcat

#endif
