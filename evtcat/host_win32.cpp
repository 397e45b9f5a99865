// The machine on Windows: its own registry, environment and files.  The
// live logs are held open by the event log service; a copy of one (as
// wevtutil epl makes) is read as a loose file.
#include "host.h"

#include "win32.h"
#include "win32_files.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <fstream>

namespace evtcat {

namespace {

// Reads a text value below HKEY_LOCAL_MACHINE in two calls, the first for its size and the second
// for its bytes. A missing key or value, or a type other than the two string ones, gives nullopt;
// an empty value gives an empty string. REG_EXPAND_SZ text comes back with its %variables%
// unexpanded.
std::optional<std::string> query(const std::string &key, const char *value)
{
	HKEY k;
	if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return std::nullopt;
	DWORD type = 0, size = 0;
	std::string out;
	LONG rc = RegQueryValueExA(k, value, nullptr, &type, nullptr, &size);
	if (rc == ERROR_SUCCESS && size) {
		out.resize(size);
		rc = RegQueryValueExA(k, value, nullptr, &type, reinterpret_cast<LPBYTE>(&out[0]), &size);
	}
	RegCloseKey(k);
	if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
	// The second call sets size again, so a value that shrank between the calls leaves no stale
	// tail.
	out.resize(size < out.size() ? size : out.size());
	// Registry text may be stored with or without its terminating nul: "abc" stored as 4 bytes is
	// cut to 3 here.
	size_t nul = out.find('\0');
	if (nul != std::string::npos) out.resize(nul);
	return out;
}

std::vector<std::string> subkeys(const std::string &key)
{
	std::vector<std::string> out;
	HKEY k;
	if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return out;
	char name[256];
	for (DWORD i = 0;; i++) {
		// The call overwrites n with the name's length, so the room must be given afresh on each
		// turn.
		DWORD n = sizeof name;
		// Running out of subkeys ends the loop, and so does any other failure: the names gathered
		// so far are returned.
		if (RegEnumKeyExA(k, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
		out.emplace_back(name, n);
	}
	RegCloseKey(k);
	return out;
}

bool key_exists(const std::string &key)
{
	HKEY k;
	if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
	RegCloseKey(k);
	return true;
}

std::unique_ptr<FileData> read_path(const std::string &path, std::string &why)
{
	// Sharing read, write and delete lets the open succeed beside a program that already holds the
	// file for writing, if that program shares reading.
	HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
	                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (h == INVALID_HANDLE_VALUE) {
		why = last_error_text();
		if (GetLastError() == ERROR_SHARING_VIOLATION)
			why += " (a live log: export it with wevtutil epl and read the copy)";
		return nullptr;
	}
	LARGE_INTEGER size;
	// Exactly 4 GiB (4294967296 bytes) still passes. The cast comes before the shift because a
	// 32-bit 1 cannot be shifted by 32.
	if (!GetFileSizeEx(h, &size) || size.QuadPart > (LONGLONG(1) << 32)) {
		CloseHandle(h);
		why = "larger than 4 GiB, more than a log's offsets reach";
		return nullptr;
	}
	return std::make_unique<OpenFile>(h, uint64_t(size.QuadPart));
}

} // namespace

std::string installation_problem()
{
	// Empty means no problem, so find_log and list_logs go on to the registry.
	return "";
}

std::optional<std::string> system_text(const std::string &key, const char *value)
{
	return query("SYSTEM\\" + key, value);
}

std::optional<std::string> software_text(const std::string &key, const char *value)
{
	return query("SOFTWARE\\" + key, value);
}

std::vector<std::string> system_subkeys(const std::string &key)
{
	return subkeys("SYSTEM\\" + key);
}

std::vector<std::string> software_subkeys(const std::string &key)
{
	return subkeys("SOFTWARE\\" + key);
}

bool system_key(const std::string &key)
{
	return key_exists("SYSTEM\\" + key);
}

bool software_key(const std::string &key)
{
	return key_exists("SOFTWARE\\" + key);
}

std::unique_ptr<FileData> read_installed(const std::string &windows_path, std::string &why)
{
	return read_path(windows_path, why);
}

std::unique_ptr<FileData> read_loose(const std::string &path, std::string &why)
{
	return read_path(path, why);
}

bool is_file(const std::string &path)
{
	DWORD a = GetFileAttributesA(path.c_str());
	return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<std::vector<std::string>> folder_files(const std::string &windows_folder)
{
	const std::string &folder = windows_folder;
	WIN32_FIND_DATAA d;
	HANDLE h = FindFirstFileA((folder + "\\*").c_str(), &d);
	// nullopt means the folder could not be searched, which list_logs skips.
	if (h == INVALID_HANDLE_VALUE) return std::nullopt;
	std::vector<std::string> out;
	// FindFirstFileA has already filled d, so the body runs before the next entry is fetched.
	do {
		if (!(d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) out.emplace_back(d.cFileName);
	} while (FindNextFileA(h, &d));
	FindClose(h);
	return out;
}

std::optional<ScannedPublisher> scanned_publisher(const std::string &, const std::string &)
{
	return std::nullopt;
}

std::string culture()
{
	wchar_t name[LOCALE_NAME_MAX_LENGTH];
	if (!LCIDToLocaleName(MAKELCID(GetUserDefaultUILanguage(), SORT_DEFAULT), name, LOCALE_NAME_MAX_LENGTH, 0))
		return "en-US";
	std::string out;
	// Any UTF-16 unit from 0x80 up becomes '?', which keeps the result ASCII.
	for (const wchar_t *c = name; *c; c++) out += char(*c < 0x80 ? *c : '?');
	return out;
}

bool use_modules_of(const std::string &, std::string &why)
{
	why = "on Windows the messages come from this machine's own modules";
	return false;
}

void binary_output()
{
	// In text mode the C runtime would write each "\n" as "\r\n".
	_setmode(_fileno(stdout), _O_BINARY);
}

unsigned terminal(int fd)
{
	DWORD mode;
	// The call fails when the stream is a file or a pipe, giving 0; a console gives 1 with UTF-8
	// output, 2 with another code page.
	if (!GetConsoleMode(GetStdHandle(fd == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE), &mode)) return 0;
	return GetConsoleOutputCP() == CP_UTF8 ? 1 : 2;
}

} // namespace evtcat
