// The installation on disk and the helpers every service shares.
#include "internal.h"

#include <dirent.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace platform {

namespace {

bool is_dir(const std::string &p)
{
	struct stat st;
	return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string &p)
{
	struct stat st;
	return stat(p.c_str(), &st) == 0;
}

// One component, looked up in dir: the exact name when it exists, else
// the first entry that matches without regard to case.
std::optional<std::string> find_entry(const std::string &dir, const std::string &name)
{
	if (name.find('/') != std::string::npos) return std::nullopt;
	std::string exact = (dir == "/" ? "" : dir) + "/" + name;
	if (exists(exact)) return exact;
	std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
	if (!d) return std::nullopt;
	while (struct dirent *e = readdir(d.get())) {
		if (iequals(e->d_name, name)) return (dir == "/" ? "" : dir) + "/" + e->d_name;
	}
	return std::nullopt;
}

std::vector<std::string> split_components(std::string_view p)
{
	std::vector<std::string> out;
	std::string cur;
	for (char c : p) {
		if (c == '\\' || c == '/') {
			if (!cur.empty()) out.push_back(cur);
			cur.clear();
		} else {
			cur += c;
		}
	}
	if (!cur.empty()) out.push_back(cur);
	return out;
}

// The length of the host SystemRoot at the start of path (as the
// environment spells it, or as the real path), or 0.  Expanding
// %SystemRoot% yields such paths.
size_t host_prefix(std::string_view path, const std::string &root)
{
	std::string slashed(path);
	for (char &c : slashed)
		if (c == '\\') c = '/';
	std::string spelled = std::getenv("SystemRoot") ? std::getenv("SystemRoot") : "";
	while (spelled.size() > 1 && spelled.back() == '/') spelled.pop_back();
	for (const std::string &p : {root, spelled}) {
		if (p.empty()) continue;
		if (slashed.compare(0, p.size(), p) == 0 &&
		    (slashed.size() == p.size() || slashed[p.size()] == '/'))
			return p.size();
	}
	return 0;
}

std::string join(const std::string &drive, const std::vector<std::string> &names)
{
	std::string p = drive == "/" ? "" : drive;
	for (auto &n : names) p += "/" + n;
	return p.empty() ? "/" : p;
}

std::optional<std::string> resolve_uncached(const std::string &root, std::string_view path)
{
	if (path.empty()) return std::nullopt;
	// The drive is the folder above the Windows folder.
	std::string drive = root.substr(0, root.find_last_of('/'));
	if (drive.empty()) drive = "/";
	std::vector<std::string> root_names =
	    split_components(std::string_view(root).substr(drive == "/" ? 0 : drive.size()));

	std::vector<std::string> names; // real names below the drive
	std::string_view rest = path;
	if (size_t n = host_prefix(path, root)) {
		names = root_names;
		rest = path.substr(n);
	} else if (path.size() >= 2 && path[1] == ':' &&
	           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
		rest = path.substr(2);
	} else if (path[0] != '\\' && path[0] != '/') {
		auto sys32 = find_entry(root, "System32");
		if (!sys32) return std::nullopt;
		names = root_names;
		names.push_back(sys32->substr(root.size() + 1));
	}

	// ".." stops at the drive, as it does on Windows.
	for (auto &c : split_components(rest)) {
		if (c == ".") continue;
		if (c == "..") {
			if (!names.empty()) names.pop_back();
			continue;
		}
		auto next = find_entry(join(drive, names), c);
		if (!next) return std::nullopt;
		names.push_back(next->substr(next->find_last_of('/') + 1));
	}
	return join(drive, names);
}

} // namespace

bool iequals(std::string_view a, std::string_view b)
{
	if (a.size() != b.size()) return false;
	for (size_t i = 0; i < a.size(); i++) {
		unsigned char x = a[i], y = b[i];
		if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
		if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
		if (x != y) return false;
	}
	return true;
}

std::optional<std::string> system_root()
{
	const char *r = std::getenv("SystemRoot");
	if (!r || !*r) return std::nullopt;
	if (!is_dir(r)) return std::nullopt;
	std::unique_ptr<char, void (*)(void *)> real(realpath(r, nullptr), std::free);
	if (!real) return std::nullopt;
	return std::string(real.get());
}

std::optional<std::string> resolve_path(std::string_view windows_path)
{
	auto root = system_root();
	if (!root) return std::nullopt;
	static std::mutex lock;
	static std::unordered_map<std::string, std::optional<std::string>> known;
	std::string key = *root;
	key += '\0';
	key += windows_path;
	std::lock_guard<std::mutex> hold(lock);
	auto it = known.find(key);
	if (it != known.end()) {
		// A path once found may since have gone; a miss is asked again.
		if (it->second && exists(*it->second)) return it->second;
	}
	auto found = resolve_uncached(*root, windows_path);
	known[key] = found;
	return found;
}

namespace {

// A large log is read over and over as its records are walked: large
// pages spare the faults and the address translations.  Advice only.
void advise_large_pages(const void *data, size_t size)
{
#ifdef MADV_HUGEPAGE
	const uintptr_t page = uintptr_t(1) << 21;
	uintptr_t from = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
	uintptr_t to = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
	if (to > from) madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
#else
	(void)data;
	(void)size;
#endif
}

} // namespace

std::optional<FileBytes> read_file(const std::string &host_path)
{
	std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(host_path.c_str(), "rb"), std::fclose);
	if (!f) return std::nullopt;
	// The whole file in one piece, read straight into it: growing by
	// doubling would hold twice its size for a moment.
	FileBytes out;
	struct stat st;
	if (fstat(fileno(f.get()), &st) == 0 && st.st_size > 0) {
		out.reserve(st.st_size);
		advise_large_pages(out.data(), out.capacity());
		out.resize(st.st_size);
		out.resize(std::fread(out.data(), 1, out.size(), f.get()));
	}
	// Whatever stat could not tell, or a file that grew meanwhile.
	uint8_t chunk[65536];
	size_t n;
	while ((n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0)
		out.insert(out.end(), chunk, chunk + n);
	if (std::ferror(f.get())) return std::nullopt;
	return out;
}

std::string utf16_to_utf8(const uint8_t *units, size_t n)
{
	std::string out;
	out.reserve(n);
	for (size_t i = 0; i < n; i++) {
		uint32_t c = units[2 * i] | units[2 * i + 1] << 8;
		if (c == 0) break;
		if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
			uint32_t d = units[2 * i + 2] | units[2 * i + 3] << 8;
			if (d >= 0xDC00 && d <= 0xDFFF) {
				c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
				i++;
			} else {
				c = 0xFFFD;
			}
		} else if (c >= 0xD800 && c <= 0xDFFF) {
			c = 0xFFFD;
		}
		if (c < 0x80) {
			out += static_cast<char>(c);
		} else if (c < 0x800) {
			out += static_cast<char>(0xC0 | c >> 6);
			out += static_cast<char>(0x80 | (c & 0x3F));
		} else if (c < 0x10000) {
			out += static_cast<char>(0xE0 | c >> 12);
			out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
			out += static_cast<char>(0x80 | (c & 0x3F));
		} else {
			out += static_cast<char>(0xF0 | c >> 18);
			out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
			out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
			out += static_cast<char>(0x80 | (c & 0x3F));
		}
	}
	return out;
}

std::u16string utf8_to_utf16(std::string_view s)
{
	std::u16string out;
	for (size_t i = 0; i < s.size();) {
		unsigned char b = s[i];
		uint32_t c;
		size_t len;
		if (b < 0x80) {
			c = b;
			len = 1;
		} else if ((b & 0xE0) == 0xC0) {
			c = b & 0x1F;
			len = 2;
		} else if ((b & 0xF0) == 0xE0) {
			c = b & 0x0F;
			len = 3;
		} else if ((b & 0xF8) == 0xF0) {
			c = b & 0x07;
			len = 4;
		} else {
			out += u'\uFFFD';
			i++;
			continue;
		}
		if (i + len > s.size()) {
			out += u'\uFFFD';
			break;
		}
		bool ok = true;
		for (size_t k = 1; k < len; k++) {
			unsigned char t = s[i + k];
			if ((t & 0xC0) != 0x80) ok = false;
			c = c << 6 | (t & 0x3F);
		}
		if (!ok) {
			out += u'\uFFFD';
			i++;
			continue;
		}
		i += len;
		if (c >= 0x10000) {
			c -= 0x10000;
			out += static_cast<char16_t>(0xD800 + (c >> 10));
			out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
		} else {
			out += static_cast<char16_t>(c);
		}
	}
	return out;
}

} // namespace platform
