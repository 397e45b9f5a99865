// What the POSIX services offer one another and the tests; nothing here is
// seen by the programs.
//
// The services' state lives for the process, one piece per service, each
// at the top of its file: the open event logs, the module cache, the
// registry's hives and memo, the last error, and where the performance
// data comes from.
#ifndef PLATFORM_POSIX_INTERNAL_H
#define PLATFORM_POSIX_INTERNAL_H

#include "win32.h"
#include "formats/common/bytes.h"
#include "formats/common/text.h"
#include "installation.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Value "2" of HKEY_PERFORMANCE_DATA, with RegQueryValueExA's contract.
LONG query_performance_data(LPCSTR value_name, LPDWORD type, LPBYTE data, LPDWORD cb);

// Where the performance provider finds stat and loadavg ("/proc" unless
// a test says otherwise).
void set_proc_root(std::string dir);

// The Sleuth Kit taken as not installed while set, for the tests of
// what an image then gives.
void set_tsk_missing(bool missing);

// What the message modules kept may cost in all before the least
// recently loaded are let go (256 MiB unless a test says otherwise).
void set_module_room(size_t bytes);

// Each service forgets what it holds, as if the process had just begun;
// handles it gave out are no longer honoured.
void forget_event_logs();
void forget_modules();
void forget_registry();

// A text value (REG_SZ or REG_EXPAND_SZ, in UTF-8, its references not
// expanded) of HKEY_LOCAL_MACHINE\SOFTWARE as the installation's
// System32\config\SOFTWARE hive holds it, key_path taken below
// SOFTWARE; nothing when there is no such hive, key or text value.
std::optional<std::string> software_text(std::string_view key_path, const char *value);
// The names of a SOFTWARE key's subkeys as they are spelt, in the
// order of their ASCII-lowercased forms; none when there is no such
// hive or key.
std::vector<std::string> software_subkeys(std::string_view key_path);

// Of HKEY_LOCAL_MACHINE\SYSTEM as the installation's System32\config\SYSTEM
// hive holds it, key_path taken below SYSTEM (CurrentControlSet as
// RegOpenKeyExA takes it): the names of a key's subkeys, ASCII-lowercased
// and in that order (none when there is no such hive or key); a REG_SZ
// value's text in UTF-8; a REG_DWORD value.  Nothing when there is no such
// hive, key or value of that type.
std::vector<std::string> system_subkeys(std::string_view key_path);
std::optional<std::string> system_text(std::string_view key_path, const char *value);
// The subkeys' names as the hive spells them, in the order of their
// lowercased forms.
std::vector<std::string> system_spelled_subkeys(std::string_view key_path);
std::optional<uint32_t> system_dword(std::string_view key_path, const char *value);

// The language file of the module at windows_path, for a module without
// a message table of its own: the first of <folder>\<language>\<name>.mui
// for the installation's UI languages (its install language first, then
// the others, then en-US), <folder>\<sub>\<name>.mui for every other
// subfolder, and <folder>\<name>.mui, that exists.
std::optional<InstalledFile> find_language_file(const char *windows_path);

// The module of the installation that holds the manifest of the provider
// of GUID (its text, braces optional), else of the provider named name
// (as its manifest names it, without regard to case), for providers the
// registry names no publisher for: found by scanning System32, SysWOW64
// and SystemResources once (manifest_scan.cpp).  module is its Windows
// path; messages the module whose message table gives its texts (for a
// resource module of SystemResources, System32's module of its name
// where there is one, else the same).  Nothing when no module holds it.
struct ScannedManifest {
	std::string module, messages;
};
std::optional<ScannedManifest> scanned_manifest(std::string_view guid, std::string_view name);
// The modules looked into and the manifests found by the last scan.
std::pair<size_t, size_t> manifest_scan_counts();
void forget_manifest_scan();

// The culture of the installation's texts as the platform names one
// ("en-US"): the UI language its install language is, else its first UI
// language, else en-US.
std::string installed_culture();

// All of the above, and the last error: for tests and fuzz targets that
// go through several installations in one process.
inline void forget_everything()
{
	forget_event_logs();
	forget_modules();
	forget_registry();
	forget_manifest_scan();
	forget_installation();
	SetLastError(ERROR_SUCCESS);
}

} // namespace platform

#endif
