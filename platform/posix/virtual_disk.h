// The disks of virtual machines: Hyper-V's VHDX (fixed, dynamic and
// differencing) and QEMU's qcow2 (versions 2 and 3, compressed clusters,
// with or without a backing file), read through libvhdi and libqcow and
// handed to The Sleuth Kit as an image of its own, so that volumes and
// file systems are found in them as in any other image.  Both libraries
// are loaded by soname when such a disk is first opened.
//
// A parent or backing file is found only by the name its child records,
// taken relative to the child, and only inside the folder of the image
// that was named (the case folder): a name that is absolute, climbs with
// "..", or leads out through a link is not followed, and the disk is not
// read; nor is a chain that comes back to a file it holds, or that runs
// more than 16 files below the one named.  A VHDX whose log holds writes
// still to replay is read with them replayed, in memory.  The image is
// hostile input; so is every name it records.
#ifndef PLATFORM_POSIX_VIRTUAL_DISK_H
#define PLATFORM_POSIX_VIRTUAL_DISK_H

#include "image.h"

#include <string>

struct TSK_IMG_INFO;

namespace platform {

// Whether the file begins as a VHDX or a qcow2 does.
bool is_virtual_disk(const std::string &path) noexcept;

// The disk at path, its parents opened below it, as an image for
// tsk_img_read, to be closed by tsk_img_close.  Nothing when it cannot be
// read: why then says why, and looked_for names the parent or backing
// file that was looked for when that file is the cause (empty otherwise).
TSK_IMG_INFO *open_virtual_disk(const std::string &path, ImageError &why, std::string &looked_for) noexcept;

// How many reads of an image that open_virtual_disk gave have failed so
// far (0 for any other image).  The Sleuth Kit reads a file's run that
// an image cannot give as zeros, without a word; a file read while this
// grew is not the file.
uint64_t virtual_disk_failures(const TSK_IMG_INFO *img) noexcept;

} // namespace platform

#endif
