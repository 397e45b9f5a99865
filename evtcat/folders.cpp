// The logs of folders.
#include "folders.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "formats/common/bytes.h"
#include "formats/evt/evt.h"
#include "formats/evtx/source.h"

namespace evtcat {

namespace {

constexpr int max_depth = 64;

// The state that one logs_in_folder call shares over its whole recursion; errors is the caller's
// own list.
struct Walk {
	std::vector<std::string> logs;
	std::vector<std::string> &errors;
	std::set<std::pair<unsigned long long, unsigned long long>> open; // folders being walked, by device and inode
};

// Whether the file's first bytes are a log's; its read errors said.
bool is_log_file(const std::string &path, Walk &w)
{
	std::FILE *f = std::fopen(path.c_str(), "rb");
	if (!f) {
		w.errors.push_back("cannot read " + path + ": " + std::strerror(errno));
		return false;
	}
	// A file shorter than this is no error: n then says how many bytes log_signature may look at.
	unsigned char head[64];
	size_t n = std::fread(head, 1, sizeof head, f);
	bool failed = std::ferror(f);
	std::fclose(f);
	if (failed) {
		w.errors.push_back("cannot read " + path + ": " + std::strerror(errno));
		return false;
	}
	return log_signature(head, n);
}

void walk(const std::string &folder, Walk &w, int depth)
{
	struct stat st;
	// stat follows links, so a link to a folder has the device and inode of its target, which is
	// what the loop check compares.
	if (stat(folder.c_str(), &st) != 0) {
		w.errors.push_back("cannot read the folder " + folder + ": " + std::strerror(errno));
		return;
	}
	// A folder met again inside itself (through a link) is not walked twice.
	std::pair<unsigned long long, unsigned long long> id(st.st_dev, st.st_ino);
	// An inode of 0 identifies nothing, so such folders skip the loop check and only max_depth
	// ends a loop.
	const bool known = st.st_ino != 0;
	if (known && w.open.count(id)) {
		w.errors.push_back(folder + ": not read again: a link that leads back to a folder above it");
		return;
	}
	// The folder given is depth 0, so depth 64 is still walked and 65 is not.
	if (depth > max_depth) {
		w.errors.push_back(folder + ": not read: more than 64 folders deep");
		return;
	}
	DIR *d = opendir(folder.c_str());
	if (!d) {
		w.errors.push_back("cannot read the folder " + folder + ": " + std::strerror(errno));
		return;
	}
	if (known) w.open.insert(id);
	// All names are read and the folder closed before any subfolder is walked, so deep trees do
	// not hold one open handle per level.
	std::vector<std::string> names;
	// readdir returns null both at the end and on an error; only errno tells them apart, so it is
	// cleared before each call.
	errno = 0;
	while (struct dirent *e = readdir(d)) {
		if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
		errno = 0;
	}
	// The names read before the error are still walked.
	if (errno) w.errors.push_back("cannot read the whole folder " + folder + ": " + std::strerror(errno));
	closedir(d);
#ifdef _WIN32
	const char separator = '\\';
#else
	const char separator = '/';
#endif
	// "/logs" gives "/logs/a", while "/" gives "/a" and not "//a".
	const std::string prefix = folder.empty() || folder.back() == '/' || folder.back() == '\\' ? folder : folder + separator;
	for (const std::string &name : names) {
		const std::string path = prefix + name;
		struct stat s;
		if (stat(path.c_str(), &s) != 0) {
			w.errors.push_back("cannot read " + path + ": " + std::strerror(errno));
			continue;
		}
		if (S_ISDIR(s.st_mode)) walk(path, w, depth + 1);
		// Devices, pipes and sockets are no logs, and reading one could
		// wait for ever.
		else if (S_ISREG(s.st_mode) && is_log_file(path, w)) w.logs.push_back(path);
	}
	// Only the folders above the current one stay in the set, so a folder reached by two separate
	// links is walked both times, under each path.
	if (known) w.open.erase(id);
}

} // namespace

bool log_signature(const unsigned char *p, size_t n)
{
	platform::Bytes b(p, n);
	return platform::evtx::is_evtx(b) || platform::is_evt_log(b);
}

bool is_folder(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> logs_in_folder(const std::string &folder, std::vector<std::string> &errors)
{
	Walk w{{}, errors, {}};
	walk(folder, w, 0);
	// readdir promises no order.
	std::sort(w.logs.begin(), w.logs.end());
	return w.logs;
}

} // namespace evtcat
