// The disk image reader on small mutated images: opened, its folders
// listed and looked up, its files read.
//
// Input: the image's size (u32, at most 128 MiB), then pieces until the
// input ends, each an offset (u32) and a kind (u8): an even kind is
// followed by a length (u16) and that many bytes, an odd kind by a
// length (u32) and one byte written that many times.  The image is zeros
// elsewhere, and pieces past its end are cut there.  So a disk of tens of
// MiB fits in a few KiB, and a mutation lands on what a file system holds.
//
// The image goes to a sparse scratch file, opened afresh for each input,
// by the reader itself and by the installation service as SystemRoot.
// Its name follows its signature, as the library wants it: an E01 must
// be called so to be found, and a VMDK is its own extent only under the
// name its descriptor gives (the seeds' "disk.vmdk").
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "image_paths.h"
#include "internal.h"

namespace {

constexpr uint32_t max_image = 128u << 20;
constexpr uint64_t read_limit = 1u << 20;
constexpr size_t max_dirs = 64, max_files = 256;

std::string scratch_dir;
const char *const names[] = {"disk.raw", "disk.E01", "disk.vmdk"};

void cleanup()
{
	for (const char *n : names) unlink((scratch_dir + "/" + n).c_str());
	rmdir(scratch_dir.c_str());
}

std::string name_for(const uint8_t *data, size_t size)
{
	// The first piece, when it is bytes at offset 0, begins the image.
	if (size >= 11 + 8 && !data[4] && !data[5] && !data[6] && !data[7] && data[8] % 2 == 0) {
		if (!std::memcmp(data + 11, "EVF\x09\x0d\x0a\xff\x00", 8)) return names[1];
		if (!std::memcmp(data + 11, "KDMV", 4)) return names[2];
	}
	return names[0];
}

std::string write_image(fuzz::Input &in, const std::string &name)
{
	uint32_t size = in.u32() % (max_image + 1);
	for (const char *n : names) unlink((scratch_dir + "/" + n).c_str());
	std::string path = scratch_dir + "/" + name;
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	FUZZ_CHECK(fd >= 0);
	FUZZ_CHECK(ftruncate(fd, off_t(size)) == 0);
	std::vector<uint8_t> fill;
	while (in.left() > 0) {
		uint32_t at = in.u32();
		uint8_t kind = in.u8();
		std::vector<uint8_t> piece;
		if (kind % 2 == 0) {
			piece = in.take(in.u16());
		} else {
			uint32_t n = in.u32();
			uint8_t byte = in.u8();
			if (at < size) piece.assign(std::min<uint32_t>(n, size - at), byte);
		}
		if (at >= size || piece.empty()) continue;
		size_t n = std::min<size_t>(piece.size(), size - at);
		FUZZ_CHECK(pwrite(fd, piece.data(), n, off_t(at)) == ssize_t(n));
	}
	FUZZ_CHECK(close(fd) == 0);
	return path;
}

// Every folder from the root, breadth first, so far as the bounds go;
// every file read.
void walk(const platform::ImageVolume &v)
{
	std::vector<uint64_t> dirs{v.root()};
	size_t files = 0;
	for (size_t i = 0; i < dirs.size() && i < max_dirs; i++) {
		auto list = v.list(dirs[i]);
		if (!list) continue;
		for (auto &e : *list) {
			FUZZ_CHECK(!e.name.empty() && e.name != "." && e.name != "..");
			if (e.directory) {
				if (dirs.size() < max_dirs) dirs.push_back(e.id);
				continue;
			}
			if (files++ >= max_files) continue;
			auto data = v.read(e.id, read_limit);
			FUZZ_CHECK(!data || data->size() <= read_limit);
			auto again = v.find(dirs[i], e.name);
			FUZZ_CHECK(again.has_value());
		}
	}
}

// The files a run of recwalk looks for, found and read through the
// installation service, the hive copied to memory as for hivex.
void through_installation(const std::string &scratch)
{
	FUZZ_CHECK(setenv("SystemRoot", (scratch + "/WINDOWS").c_str(), 1) == 0);
	platform::forget_everything();
	for (const char *path :
	     {"config\\SysEvent.Evt", "config\\SYSTEM", "C:\\windows\\system32\\..\\.\\System32\\scm.dll"}) {
		auto f = platform::find_file(path);
		if (!f || f->size() > read_limit) continue;
		auto bytes = platform::read_file(*f, read_limit);
		FUZZ_CHECK(!bytes || bytes->size() <= f->size());
		(void)f->library_path();
	}
	platform::forget_everything();
}

} // namespace

// The image libraries leak when they refuse a damaged container: the
// handles and error records of libvhdi, libvmdk, libqcow and libewf, and The
// Sleuth Kit's image structure around them.  Their frames carry no frame
// pointers, so tsk_malloc cannot be told apart by its caller; the tests
// under the sanitizers, where nothing is suppressed but libewf's lost
// chunk, show that the reader closes the handles of every image it opens.
extern "C" const char *__lsan_default_suppressions()
{
	return "leak:libvhdi_\nleak:libvmdk_\nleak:libqcow_\nleak:libcthreads_\nleak:libcerror_\nleak:libewf_\n"
	       "leak:tsk_malloc\n";
}

// A size the image claims reaches the library's calloc as it is; outside
// the sanitizer that fails and the library says so.
extern "C" const char *__asan_default_options()
{
	return "allocator_may_return_null=1";
}

// libvmdk appends the grain directory's entries one at a time; under the
// sanitizer's realloc, which always copies, a directory of a few ten
// thousand entries (a 2 TiB disk) takes seconds, though a moment without.
// Such headers are left alone, so that the run is not spent on them.
bool vmdk_too_slow(const uint8_t *data, size_t size)
{
	if (size < 11 + 60 || data[4] || data[5] || data[6] || data[7] || data[8] % 2 != 0 ||
	    std::memcmp(data + 11, "KDMV", 4))
		return false;
	auto u64 = [&](size_t at) {
		uint64_t v = 0;
		for (int i = 7; i >= 0; i--) v = v << 8 | data[11 + at + size_t(i)];
		return v;
	};
	uint64_t capacity = u64(12), grain = u64(20), per_table = u64(44) & 0xFFFFFFFF;
	return grain == 0 || per_table == 0 || capacity / grain / per_table > 4096;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	const char *tmp = std::getenv("TMPDIR");
	scratch_dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-image-" + std::to_string(getpid());
	FUZZ_CHECK(mkdir(scratch_dir.c_str(), 0700) == 0 || errno == EEXIST);
	std::atexit(cleanup);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (vmdk_too_slow(data, size)) return 0;
	fuzz::Input in(data, size);
	std::string scratch = write_image(in, name_for(data, size));
	platform::ImageError why = platform::ImageError::none;
	if (auto v = platform::ImageVolume::open(scratch, "WINDOWS/System32", &why)) {
		FUZZ_CHECK(why == platform::ImageError::none);
		if (auto hive = lookup(*v, "windows/system32/config/system"))
			(void)v->read(hive->id, read_limit);
		walk(*v);
	} else {
		FUZZ_CHECK(why != platform::ImageError::none);
	}
	if (auto v = platform::ImageVolume::open(scratch, "")) walk(*v);
	through_installation(scratch);
	return 0;
}
