// Windows paths taken apart into components; SystemRoot split where it
// leaves the host's directories.
#include "windows_path.h"

#include <sys/stat.h>

#include <cstdlib>

namespace platform {

// Turns paths into lists of components and finds where a host path stops being a directory.
// from_drive decides where a caller's path starts and fills a stack through push_reversed, so
// whatever is walked first must be pushed last. split_system_root instead tests ever longer
// leading parts of a host path with stat, and uses components to tidy what follows the first file.
// Nothing is kept between calls.
std::vector<std::string> components(std::string_view p)
{
	std::vector<std::string> out;
	std::string cur;
	for (char c : p) {
		if (c == '/' || c == '\\') {
			if (!cur.empty()) out.push_back(cur);
			cur.clear();
		} else {
			cur += c;
		}
	}
	if (!cur.empty()) out.push_back(cur);
	return out;
}

void push_reversed(Pending &todo, std::string_view path, bool windows)
{
	size_t end = path.size();
	while (end > 0) {
		size_t cut = end;
		while (cut > 0 && path[cut - 1] != '/' && !(windows && path[cut - 1] == '\\')) cut--;
		// An empty piece, from a doubled, leading or trailing separator, has cut == end and is
		// skipped: "a//b" pushes b, then a.
		if (cut < end) todo.emplace_back(path.substr(cut, end - cut));
		end = cut > 0 ? cut - 1 : 0;
	}
}

namespace {

// The length of the host SystemRoot at the start of path (as the
// environment spells it, or as the real path), or 0.  Expanding
// %SystemRoot% yields such paths.
size_t host_prefix(std::string_view path, const std::string &root)
{
	// Swapping one character for another keeps the length, so the size returned also indexes the
	// caller's unchanged path.
	std::string slashed(path);
	for (char &c : slashed)
		if (c == '\\') c = '/';
	std::string spelled = std::getenv("SystemRoot") ? std::getenv("SystemRoot") : "";
	while (spelled.size() > 1 && spelled.back() == '/') spelled.pop_back();
	for (const std::string &p : {root, spelled}) {
		if (p.empty()) continue;
		// The match must end at a separator or the path's end: "/mnt/nt" is no prefix of
		// "/mnt/nt2/x".
		if (slashed.compare(0, p.size(), p) == 0 &&
		    (slashed.size() == p.size() || slashed[p.size()] == '/'))
			return p.size();
	}
	return 0;
}

} // namespace

std::optional<Pending> from_drive(std::string_view path, const std::string &root,
                                  const std::vector<std::string> &windows)
{
	if (path.empty()) return std::nullopt;
	Pending todo;
	auto in_windows = [&] {
		for (size_t i = windows.size(); i-- > 0;) todo.push_back(windows[i]);
	};
	if (size_t n = host_prefix(path, root)) {
		// The tail goes in before the Windows folder's components, which thus come off first.
		push_reversed(todo, path.substr(n), true);
		in_windows();
	} else if (path.size() >= 2 && path[1] == ':' &&
	           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
		push_reversed(todo, path.substr(2), true);
	} else if (path[0] == '\\' || path[0] == '/') {
		push_reversed(todo, path, true);
	} else {
		push_reversed(todo, path, true);
		// With windows {"Windows"}, "a.dll" gives {"a.dll", "System32", "Windows"}, walked from
		// the back.
		todo.push_back("System32");
		in_windows();
	}
	return todo;
}

RootPlace split_system_root(std::string_view system_root)
{
	RootPlace out;
	std::string path(system_root);
	if (path.empty()) return out;
	size_t at = 0;
	// For "/d/disk.img/Windows", "/d" is a directory and "/d/disk.img" a regular file, leaving
	// "Windows" as inner.
	while (at < path.size()) {
		size_t end = path.find('/', at + 1);
		if (end == std::string::npos) end = path.size();
		std::string lead = path.substr(0, end);
		struct stat st;
		if (stat(lead.empty() ? "/" : lead.c_str(), &st) != 0) return out;
		if (!S_ISDIR(st.st_mode)) {
			if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return out;
			out.kind = RootPlace::image;
			out.host = lead;
			std::string inner;
			for (auto &c : components(std::string_view(path).substr(end))) {
				if (!inner.empty()) inner += '/';
				inner += c;
			}
			out.inner = inner;
			return out;
		}
		at = end;
	}
	out.kind = RootPlace::folder;
	out.host = path;
	return out;
}

} // namespace platform
