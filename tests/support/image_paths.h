// What the image reader's tests and tools ask of a volume beyond what the
// installation asks: a path looked up from the root, and why an image
// gave no volume, in words.
#ifndef TESTS_IMAGE_PATHS_H
#define TESTS_IMAGE_PATHS_H

#include "image.h"
#include "windows_path.h"

#include <optional>
#include <string_view>
#include <vector>

// The entry at path below the volume's root, components separated by '/'
// or '\' and each found as ImageVolume::find finds one; "." is skipped
// and ".." stays at the root.  The root itself for an empty path.
inline std::optional<platform::ImageEntry> lookup(const platform::ImageVolume &volume, std::string_view path)
{
	platform::ImageEntry at{"", true, volume.root()};
	std::vector<platform::ImageEntry> trail; // for "..": the directories above
	for (const std::string &c : platform::components(path)) {
		if (c == ".") continue;
		if (c == "..") {
			if (!trail.empty()) {
				at = trail.back();
				trail.pop_back();
			}
			continue;
		}
		if (!at.directory) return std::nullopt;
		auto next = volume.find(at.id, c);
		if (!next) return std::nullopt;
		trail.push_back(at);
		at = *next;
	}
	return at;
}

#endif
