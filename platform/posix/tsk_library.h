// The Sleuth Kit's functions that the image reader calls, found in the
// library by name when an image is first opened.
#ifndef PLATFORM_POSIX_TSK_LIBRARY_H
#define PLATFORM_POSIX_TSK_LIBRARY_H

#include <tsk/libtsk.h>

namespace platform {

// The functions called.  The library is loaded when an image is first
// opened, not linked: a folder, the usual case, then costs none of the
// dozens of libraries behind it (libewf, libcurl, gnutls...), neither
// their start-up nor their code in the process.
#define TSK_FUNCTIONS(X) \
	X(tsk_img_open_sing) X(tsk_img_close) X(tsk_img_read) \
	X(tsk_vs_open) X(tsk_vs_close) X(tsk_vs_part_get) \
	X(tsk_fs_open_img) X(tsk_fs_close) \
	X(tsk_fs_dir_open_meta) X(tsk_fs_dir_close) X(tsk_fs_dir_getsize) X(tsk_fs_dir_get_name) \
	X(tsk_fs_file_open_meta) X(tsk_fs_file_close) \
	X(tsk_fs_file_attr_get) X(tsk_fs_file_attr_getsize) X(tsk_fs_file_attr_get_idx) \
	X(tsk_fs_attr_read) \
	X(tsk_fs_dir_walk) X(tsk_fs_block_walk)

struct Tsk {
#define TSK_MEMBER(f) decltype(&::f) f = nullptr;
	TSK_FUNCTIONS(TSK_MEMBER)
#undef TSK_MEMBER
};

// The table, the library loaded on the first call; null when it or one
// of the functions is missing (then no image can be opened).
const Tsk *load_tsk() noexcept;

// The table, once load_tsk() has found it: everything that calls it is
// reached only through an ImageVolume, which exists only then.
inline const Tsk &tsk() noexcept
{
	return *load_tsk();
}

} // namespace platform

#endif
