// What evtcat asks of the machine whose logs it reads: on POSIX the
// installation that SystemRoot names (through the platform layer), on
// Windows the machine itself.  Registry paths are taken below
// HKEY_LOCAL_MACHINE\SYSTEM or \SOFTWARE; Windows paths are resolved as
// the layer resolves them, inside the installation.
#ifndef EVTCAT_HOST_H
#define EVTCAT_HOST_H

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/common/bytes.h"
#include "formats/evtx/source.h"

namespace evtcat {

// A log's file, open while its records are read: read a part at a time
// where the file allows (its view() empty), else held whole in memory
// (view() its bytes).  read() is safe from several threads at once.
class FileData : public platform::evtx::Source {
public:
	// The first n bytes (fewer when the file is shorter), for its kind.
	platform::Bytes head(uint8_t *room, size_t n) const
	{
		platform::Bytes v = view();
		if (v.size()) return v.sub(0, std::min<size_t>(n, v.size()));
		return platform::Bytes(room, read(0, room, size_t(std::min<uint64_t>(n, size()))));
	}
};

// Why there is no installation to read, in one line that says what to
// do; empty when there is one.
std::string installation_problem();

// The text of a registry value (REG_SZ or REG_EXPAND_SZ, not expanded),
// below SYSTEM (CurrentControlSet as the platform takes it) or
// SOFTWARE.  Nothing when there is no such hive, key or value.
std::optional<std::string> system_text(const std::string &key, const char *value);
std::optional<std::string> software_text(const std::string &key, const char *value);
// The names of a key's subkeys, as spelt, in case-blind order.
std::vector<std::string> system_subkeys(const std::string &key);
std::vector<std::string> software_subkeys(const std::string &key);
// Whether the key exists.
bool system_key(const std::string &key);
bool software_key(const std::string &key);

// The text with its %NAME% references expanded, as the platform expands
// a File value.
std::string expand(const std::string &text);

// The file at a Windows path of the installation, open (read a part at
// a time where the layer can, else whole); nothing, with why set, when
// it is not there or cannot be read.
std::unique_ptr<FileData> read_installed(const std::string &windows_path, std::string &why);
// The file at a path of this machine (a loose log), open to be read a
// part at a time.
std::unique_ptr<FileData> read_loose(const std::string &path, std::string &why);
// Whether a path of this machine names a regular file.
bool is_file(const std::string &path);

// The names of the files of a folder of the installation (case-blind
// order); nothing when there is no such folder.
std::optional<std::vector<std::string>> folder_files(const std::string &windows_folder);

// The module that holds the manifest of a provider the registry names no
// publisher for, by the provider's Guid (else its name): resource, the
// module with the manifest, and messages, the one whose message table
// gives its texts (Windows paths).  On POSIX the installation's
// System32, SysWOW64 and SystemResources, scanned once at the first
// question; on Windows nothing, for the registry of a running system
// names its publishers.
struct ScannedPublisher {
	std::string resource, messages;
};
std::optional<ScannedPublisher> scanned_publisher(const std::string &guid, const std::string &name);

// The culture the texts are in, as the platform names one ("en-US"): on
// POSIX the installation's UI language, on Windows the user's.
std::string culture();

// Messages from another installation's registry and modules from now on
// (--messages-from): a Windows folder, or one in a disk image, named as
// SystemRoot names one.  False, with why set, when there is none there,
// and on Windows, whose messages come from its own modules.
bool use_modules_of(const std::string &windows_folder, std::string &why);

// Standard output made to take bytes as they are (on Windows it would
// write each LF as CR LF: the JSON, XML and CSV forms are bytes).
void binary_output();

// Whether standard output (fd 1) or standard error (2) is a terminal
// whose texts are UTF-8 (platform::shown_utf8), one in another code page
// (platform::shown_ansi), or no terminal (0).
unsigned terminal(int fd);

} // namespace evtcat

#endif
