// The machine on POSIX: the installation through the platform layer.
#include "host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "descriptor.h"
#include "file_buffer.h"
#include "installation.h"
#include "internal.h"
#include "win32.h"

namespace evtcat {

namespace {

// A file of an image that the layer reads whole.
class InstalledData final : public FileData {
public:
	// Takes over the buffer, which lives as long as this object; the bytes that view() gives point
	// into it.
	explicit InstalledData(platform::FileBuffer b) : b_(std::move(b)) {}
	uint64_t size() const override { return b_.bytes().size(); }
	size_t read(uint64_t at, uint8_t *out, size_t n) const noexcept override
	{
		platform::Bytes part = b_.bytes().sub(size_t(at), n);
		if (part.size()) std::memcpy(out, part.data(), part.size());
		return part.size();
	}
	// Being non-empty for a file with bytes, this lets FileData::head answer from memory without a
	// read.
	platform::Bytes view() const override { return b_.bytes(); }

private:
	platform::FileBuffer b_;
};

// A file of the installation that the layer reads a part at a time.
class InstalledParts final : public FileData {
public:
	explicit InstalledParts(platform::InstalledFile f) : f_(std::move(f)) {}
	uint64_t size() const override { return f_.size(); }
	size_t read(uint64_t at, uint8_t *out, size_t n) const noexcept override
	{
		return platform::read_part(f_, at, out, n);
	}

private:
	const platform::InstalledFile f_;
};

// A loose file, read where it is, no further than its size at open.
class LooseFile final : public FileData {
public:
	// Takes ownership of fd, which the destructor closes.
	LooseFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
	~LooseFile() override { close(fd_); }
	uint64_t size() const override { return size_; }
	size_t read(uint64_t at, uint8_t *out, size_t n) const noexcept override
	{
		// Tested first, so that size_ - at below cannot wrap around.
		if (at >= size_) return 0;
		// With a size of 100, a read of 64 bytes at 90 is cut to 10, even if the file has grown
		// since.
		n = size_t(std::min<uint64_t>(n, size_ - at));
		return platform::read_fully(fd_, at, out, n);
	}

private:
	const int fd_;
	const uint64_t size_;
};

// A registry value of SYSTEM through the platform's own calls, which
// answer REG_EXPAND_SZ as well as REG_SZ.
std::optional<std::string> query_system(const std::string &key, const char *value)
{
	HKEY k;
	if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ("SYSTEM\\" + key).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
		return std::nullopt;
	DWORD type = 0, size = 0;
	std::string out;
	// The first call, without a buffer, asks only for the type and size; the second fetches the
	// bytes. A value of size 0 skips the second and gives an empty text if its type is a text's.
	LONG rc = RegQueryValueExA(k, value, nullptr, &type, nullptr, &size);
	if (rc == ERROR_SUCCESS && size) {
		out.resize(size);
		rc = RegQueryValueExA(k, value, nullptr, &type, reinterpret_cast<LPBYTE>(&out[0]), &size);
	}
	RegCloseKey(k);
	// This also covers a value that grew between the two calls: the second then fails, and no cut
	// text is returned.
	if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
	out.resize(std::min<size_t>(size, out.size()));
	// A stored text usually counts its terminating NUL: the four bytes of "abc" and its NUL give
	// "abc". Anything after the first NUL is dropped.
	size_t nul = out.find('\0');
	if (nul != std::string::npos) out.resize(nul);
	return out;
}

} // namespace

std::string installation_problem()
{
	return platform::installation_problem();
}

std::optional<std::string> system_text(const std::string &key, const char *value)
{
	return query_system(key, value);
}

std::optional<std::string> software_text(const std::string &key, const char *value)
{
	return platform::software_text(key, value);
}

std::vector<std::string> system_subkeys(const std::string &key)
{
	return platform::system_spelled_subkeys(key);
}

std::vector<std::string> software_subkeys(const std::string &key)
{
	return platform::software_subkeys(key);
}

bool system_key(const std::string &key)
{
	// Opened only to learn whether it is there, and closed at once.
	HKEY k;
	if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ("SYSTEM\\" + key).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
		return false;
	RegCloseKey(k);
	return true;
}

bool software_key(const std::string &key)
{
	auto slash = key.find_last_of('\\');
	if (slash == std::string::npos) return !platform::software_subkeys(key).empty();
	// A key exists when its parent lists it.
	std::string name = key.substr(slash + 1);
	// For "A\B" the subkeys of A are listed and compared with "B" without regard to case.
	for (const std::string &s : platform::software_subkeys(key.substr(0, slash)))
		if (platform::iequals(s, name)) return true;
	return false;
}

// Finds the file, checks its size, and then prefers reading in parts to holding the whole file in
// memory. Each failure sets why and returns null.
std::unique_ptr<FileData> read_installed(const std::string &windows_path, std::string &why)
{
	auto file = platform::find_file(windows_path);
	if (!file) {
		why = "no such file in the installation";
		return nullptr;
	}
	if (file->size() > platform::largest_log) {
		why = "larger than 4 GiB, more than a log's offsets reach";
		return nullptr;
	}
	// The file is moved from only on this path, so read_file below still has it.
	if (platform::reads_parts(*file)) return std::make_unique<InstalledParts>(std::move(*file));
	auto bytes = platform::read_file(*file, platform::largest_log);
	if (!bytes) {
		why = "cannot be read";
		return nullptr;
	}
	return std::make_unique<InstalledData>(std::move(*bytes));
}

std::unique_ptr<FileData> read_loose(const std::string &path, std::string &why)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0) {
		why = std::strerror(errno);
		// The first part of the path that is not there.
		for (size_t at = 1; errno == ENOENT && at != std::string::npos; at = path.find('/', at + 1)) {
			std::string part = path.substr(0, path.find('/', at));
			if (stat(part.c_str(), &st) != 0) {
				why = part + " does not exist";
				break;
			}
		}
		return nullptr;
	}
	// Checked before the open, because opening a pipe for reading could wait for a writer.
	if (!S_ISREG(st.st_mode)) {
		why = "not a regular file";
		return nullptr;
	}
	if (uint64_t(st.st_size) > platform::largest_log) {
		why = "larger than 4 GiB, more than a log's offsets reach";
		return nullptr;
	}
	// O_CLOEXEC keeps the descriptor from passing to a program started by exec.
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		why = std::strerror(errno);
		return nullptr;
	}
	// What it holds now, and no more: a file that grows while it is read
	// is read as it was.
	struct stat now;
	// The path may have come to name another file between stat and open, so the kind and size are
	// checked again on the descriptor itself. The size taken here is the one LooseFile keeps to.
	if (fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || uint64_t(now.st_size) > platform::largest_log) {
		why = "cannot be read";
		close(fd);
		return nullptr;
	}
	// From here LooseFile owns fd and closes it; the failure above had to close it by hand.
	return std::make_unique<LooseFile>(fd, uint64_t(now.st_size));
}

bool is_file(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::vector<std::string>> folder_files(const std::string &windows_folder)
{
	return platform::folder_files(windows_folder);
}

std::optional<ScannedPublisher> scanned_publisher(const std::string &guid, const std::string &name)
{
	auto found = platform::scanned_manifest(guid, name);
	if (!found) return std::nullopt;
	return ScannedPublisher{found->module, found->messages};
}

std::string culture() { return platform::installed_culture(); }

bool use_modules_of(const std::string &windows_folder, std::string &why)
{
	const char *was = std::getenv("SystemRoot");
	// Copied before setenv, which may invalidate the string getenv returned. After that, was is
	// used only to tell whether the variable was set.
	const std::string before = was ? was : "";
	// The layer finds its installation through this variable, so the new folder is tried by
	// setting it. It changes the environment of the whole process, so no other thread should be
	// using the environment meanwhile.
	setenv("SystemRoot", windows_folder.c_str(), 1);
	why = platform::installation_problem();
	// On success the variable stays changed, so later questions go to the new installation.
	if (why.empty()) return true;
	// A variable that was not set is removed again, not left as an empty one.
	if (was)
		setenv("SystemRoot", before.c_str(), 1);
	else
		unsetenv("SystemRoot");
	return false;
}

// POSIX streams do not translate line ends, so there is nothing to switch.
void binary_output() {}

unsigned terminal(int fd)
{
	DWORD mode;
	// GetConsoleMode fails for a handle that is no console, such as a file or a pipe; that gives
	// 0. Any fd other than 2 is taken as standard output.
	if (!GetConsoleMode(GetStdHandle(fd == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE), &mode)) return 0;
	return GetACP() == CP_UTF8 ? 1 : 2;
}

} // namespace evtcat
