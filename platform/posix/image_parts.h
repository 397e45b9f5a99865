// The steps of opening an image that the reader of one volume and the
// recovery from every volume share: the image, its partitions, a file
// system, a file's contents.  The Sleuth Kit's types, so for the layer's
// image files alone.
#ifndef PLATFORM_POSIX_IMAGE_PARTS_H
#define PLATFORM_POSIX_IMAGE_PARTS_H

#include "image.h"
#include "tsk_library.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// The library's objects, each closed by its own call when let go.
struct ImgClose {
	void operator()(TSK_IMG_INFO *p) const noexcept { tsk().tsk_img_close(p); }
};
struct VsClose {
	void operator()(TSK_VS_INFO *p) const noexcept { tsk().tsk_vs_close(p); }
};
struct FsClose {
	void operator()(TSK_FS_INFO *p) const noexcept { tsk().tsk_fs_close(p); }
};
struct DirClose {
	void operator()(TSK_FS_DIR *p) const noexcept { tsk().tsk_fs_dir_close(p); }
};
struct FileClose {
	void operator()(TSK_FS_FILE *p) const noexcept { tsk().tsk_fs_file_close(p); }
};
using Img = std::unique_ptr<TSK_IMG_INFO, ImgClose>;
using Vs = std::unique_ptr<TSK_VS_INFO, VsClose>;
using Fs = std::unique_ptr<TSK_FS_INFO, FsClose>;
using Dir = std::unique_ptr<TSK_FS_DIR, DirClose>;
using FsFile = std::unique_ptr<TSK_FS_FILE, FileClose>;

// The image at host_path (a regular file or a block device), its kind
// from its first bytes, a virtual disk with its parents, an E01 with
// every segment the one before says follows; to be closed with
// tsk_img_close.  Null, with why and looked_for set as
// ImageVolume::open sets them, when it cannot be opened.
TSK_IMG_INFO *open_image(const std::string &host_path, ImageError &why, std::string &looked_for) noexcept;

// Whether the image opened from host_path is that one file as it stands
// (a raw image in one piece): its bytes can then be read straight from
// the file, from any number of threads at once.
bool is_plain_raw(const std::string &host_path, const TSK_IMG_INFO *img) noexcept;

// Its partition table (a GPT of bounded size, else an MBR), null when it
// has none; to be closed with tsk_vs_close.
TSK_VS_INFO *open_volume_system(TSK_IMG_INFO *img) noexcept;

// The byte offset of partition i when it is allocated and begins inside
// the image.
std::optional<uint64_t> partition_offset(TSK_IMG_INFO *img, TSK_VS_INFO *vs, TSK_PNUM_T i) noexcept;

// The NTFS or FAT file system at offset, to be closed with tsk_fs_close;
// null with why set (encrypted, unsupported_fs) when there is none.
TSK_FS_INFO *open_file_system(TSK_IMG_INFO *img, uint64_t offset, ImageError &why) noexcept;

// The stream read as a regular file's contents: its unnamed data
// stream, none when it is encrypted or in Windows' compact mode.
const TSK_FS_ATTR *file_contents(TSK_FS_INFO *fs, TSK_FS_FILE *f) noexcept;

} // namespace platform

#endif
