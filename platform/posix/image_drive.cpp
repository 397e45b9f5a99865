// A disk image's volume as a drive: Windows paths walked through the
// image reader's listings, the files read through it.
#include "drive.h"

#include "descriptor.h"
#include "formats/common/text.h"
#include "image.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace platform {

namespace {

// The image file as it stands: a file rewritten or replaced is another
// image.
std::optional<std::string> identity_of(const std::string &host)
{
	struct stat st;
	if (stat(host.c_str(), &st) != 0) return std::nullopt;
	return "image " + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
	       std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
	       std::to_string(st.st_mtim.tv_nsec);
}

// A copy in memory of a file's bytes, for a library that opens by name,
// or -1.
int copy_of(const std::optional<FileBuffer> &bytes)
{
	if (!bytes) return -1;
	Descriptor fd(memfd_create("installed-file", MFD_CLOEXEC));
	if (fd.get() < 0) return -1;
	size_t put = 0;
	while (put < bytes->size()) {
		ssize_t n = write(fd.get(), bytes->data() + put, bytes->size() - put);
		if (n < 0 && errno == EINTR) continue;
		if (n <= 0) return -1;
		put += size_t(n);
	}
	return fd.release();
}

// A regular file of the volume, by its id, held open to be read a part
// at a time (the volume serves its files' reads in turn: see image.h).
class ImageFile final : public DriveFile {
public:
	ImageFile(std::shared_ptr<const ImageVolume> volume, uint64_t id, std::unique_ptr<ImageVolume::File> open)
	    : volume_(std::move(volume)), id_(id), open_(std::move(open))
	{
	}
	std::optional<FileBuffer> read(uint64_t size, uint64_t largest) const override
	{
		// No more than it held when found, as for a host file.
		auto bytes = volume_->read(id_, largest);
		if (bytes) bytes->shrink(size_t(size));
		return bytes;
	}
	int memory_copy(uint64_t size) override
	{
		if (!copied_) {
			copy_ = Descriptor(copy_of(read(size, size)));
			copied_ = true;
		}
		return copy_.get();
	}
	bool reads_parts() const override { return true; }
	size_t read_part(uint64_t at, uint8_t *out, size_t n, uint64_t size) const noexcept override
	{
		if (at >= size) return 0;
		return open_->read(at, out, size_t(std::min<uint64_t>(n, size - at)));
	}

private:
	std::shared_ptr<const ImageVolume> volume_;
	uint64_t id_;
	std::unique_ptr<ImageVolume::File> open_;
	Descriptor copy_;
	bool copied_ = false;
};

// What todo leads to from the volume's root: finish is given the last
// component's entry and answers for the walk.  The image holds no links
// to follow: its entries are directories and files.
template <typename Finish>
auto walk_image(const ImageVolume &volume, Pending todo, Finish finish)
    -> decltype(finish(std::declval<const ImageEntry &>()))
{
	std::vector<uint64_t> below; // the directories under the root, in order
	while (!todo.empty()) {
		std::string name = std::move(todo.back());
		todo.pop_back();
		if (name == ".") continue;
		if (name == "..") {
			if (!below.empty()) below.pop_back();
			continue;
		}
		auto e = volume.find(below.empty() ? volume.root() : below.back(), name);
		if (!e) return std::nullopt;
		if (!todo.empty()) {
			if (!e->directory) return std::nullopt;
			below.push_back(e->id);
			continue;
		}
		return finish(*e);
	}
	return std::nullopt;
}

class ImageDrive final : public Drive {
public:
	ImageDrive(std::string identity, std::string root, std::vector<std::string> windows,
	           std::shared_ptr<const ImageVolume> volume)
	    : Drive(std::move(root), std::move(windows)), identity_(std::move(identity)), volume_(std::move(volume))
	{
	}

	std::optional<InstalledFile> open(Pending todo) const override
	{
		return walk_image(*volume_, std::move(todo), [this](const ImageEntry &e) -> std::optional<InstalledFile> {
			if (e.directory) return std::nullopt;
			auto open = ImageVolume::open_file(volume_, e.id);
			if (!open) return std::nullopt;
			std::string key = identity_ + '@' + std::to_string(volume_->offset()) + ':' + std::to_string(e.id);
			uint64_t size = open->size();
			return InstalledFile(std::move(key), size, std::make_unique<ImageFile>(volume_, e.id, std::move(open)));
		});
	}

	// Subfolders are directories here, each looked into for the name.
	std::optional<std::vector<std::string>> subfolders_holding(
	    Pending todo, const std::string &wanted, const std::unordered_set<std::string> &skip) const override
	{
		auto holding = [&](const ImageEntry &e) -> std::optional<std::vector<std::string>> {
			if (!e.directory) return std::nullopt;
			auto entries = volume_->list(e.id);
			if (!entries) return std::nullopt;
			std::vector<std::pair<std::string, std::string>> found;
			for (const ImageEntry &sub : *entries) {
				std::string key = folded(sub.name);
				if (!sub.directory || sub.name.find('\\') != std::string::npos || skip.count(key))
					continue;
				if (volume_->find(sub.id, wanted)) found.emplace_back(std::move(key), sub.name);
			}
			return by_folded_name(std::move(found));
		};
		return walk_image(*volume_, std::move(todo), holding);
	}

	std::optional<std::vector<std::string>> files_in(Pending todo) const override
	{
		auto files = [&](const ImageEntry &e) -> std::optional<std::vector<std::string>> {
			if (!e.directory) return std::nullopt;
			auto entries = volume_->list(e.id);
			if (!entries) return std::nullopt;
			std::vector<std::pair<std::string, std::string>> found;
			for (const ImageEntry &sub : *entries)
				if (!sub.directory) found.emplace_back(folded(sub.name), sub.name);
			return by_folded_name(std::move(found));
		};
		return walk_image(*volume_, std::move(todo), files);
	}

private:
	std::string identity_; // of the image file, as it was when opened
	std::shared_ptr<const ImageVolume> volume_;
};

// The image drive as last opened, and for which SystemRoot and image file.
struct Kept {
	std::string spelled;  // SystemRoot as the environment gave it
	std::string identity; // of the image file, as it was when opened
	std::shared_ptr<const ImageDrive> drive; // null: no volume could be opened
};
Kept kept;

} // namespace

std::shared_ptr<const Drive> image_drive(const char *spelled)
{
	RootPlace place = split_system_root(spelled);
	if (place.kind != RootPlace::image) return nullptr;
	auto identity = identity_of(place.host);
	if (!identity) return nullptr;
	if (kept.spelled != spelled || kept.identity != *identity) {
		kept = Kept{};
		std::unique_ptr<char, void (*)(void *)> real(realpath(place.host.c_str(), nullptr), std::free);
		if (!real) return nullptr;
		kept.spelled = spelled;
		kept.identity = *identity;
		std::string root = real.get();
		if (!place.inner.empty()) root += '/' + place.inner;
		if (std::shared_ptr<const ImageVolume> volume = ImageVolume::open(place.host, place.inner))
			kept.drive = std::make_shared<ImageDrive>(*identity, std::move(root), components(place.inner),
			                                          std::move(volume));
	}
	return kept.drive;
}

void forget_image_drive()
{
	kept = Kept{};
}

} // namespace platform
