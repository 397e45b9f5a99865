// The event log service: a log file of the installation, read once at
// open and handed back record by record in the ANSI form.
#include "internal.h"

#include "formats/evt.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

namespace platform {

namespace {

// An open log and where a sequential read goes on from: the place (in
// number order) of the last record read, or records() when none was.
struct OpenLog {
	explicit OpenLog(std::vector<uint8_t> bytes) : log(std::move(bytes)), last(log.records()) {}
	const EvtLog log;
	size_t last;
};

// Open logs.  A handle is the address of its log, honoured only while it
// is in this table, so a stale or made-up handle fails cleanly.
std::unordered_map<HANDLE, std::unique_ptr<OpenLog>> handles;
// The record being read, in its ANSI form: its room is kept from one
// read to the next.
std::vector<uint8_t> ansi;

OpenLog *lookup(HANDLE h)
{
	auto it = handles.find(h);
	return it == handles.end() ? nullptr : it->second.get();
}

// The log's file from the registry's File value, if there is one.
std::optional<std::string> registered_file(const std::string &log)
{
	std::string key_path = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + log;
	HKEY key;
	if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
		return std::nullopt;
	DWORD type = 0, size = 0;
	std::vector<char> value;
	LONG rc = RegQueryValueExA(key, "File", nullptr, &type, nullptr, &size);
	if (rc == ERROR_SUCCESS && size) {
		value.resize(size + 1);
		rc = RegQueryValueExA(key, "File", nullptr, &type,
		                      reinterpret_cast<LPBYTE>(value.data()), &size);
	}
	RegCloseKey(key);
	if (rc != ERROR_SUCCESS || value.empty() || (type != REG_EXPAND_SZ && type != REG_SZ))
		return std::nullopt;
	value[std::min<size_t>(size, value.size() - 1)] = 0;
	DWORD need = ExpandEnvironmentStringsA(value.data(), nullptr, 0);
	std::vector<char> expanded(need ? need : 1);
	if (!need || ExpandEnvironmentStringsA(value.data(), expanded.data(), need) > need)
		return std::nullopt;
	return std::string(expanded.data());
}

std::optional<std::string> default_file(const std::string &log)
{
	static const char *const known[][2] = {
	    {"System", "SysEvent.Evt"}, {"Security", "SecEvent.Evt"}, {"Application", "AppEvent.Evt"}};
	for (auto &k : known)
		if (iequals(log, k[0])) return std::string("config\\") + k[1]; // in System32
	return std::nullopt;
}

HANDLE open_log(LPCSTR server, LPCSTR name)
{
	if ((server && *server) || !name || !*name) {
		SetLastError(ERROR_INVALID_PARAMETER);
		return nullptr;
	}
	bool installed = system_root().has_value();
	auto windows_path = installed ? registered_file(name) : std::nullopt;
	if (installed && !windows_path) windows_path = default_file(name);
	auto file = windows_path ? find_file(*windows_path) : std::nullopt;
	auto bytes = file ? read_file(*file, largest_log) : std::nullopt;
	if (!bytes) {
		SetLastError(ERROR_FILE_NOT_FOUND);
		return nullptr;
	}
	if (!is_evt_log(Bytes(*bytes))) {
		SetLastError(ERROR_FILE_CORRUPT);
		return nullptr;
	}
	auto log = std::make_unique<OpenLog>(std::move(*bytes));
	HANDLE h = log.get();
	handles.emplace(h, std::move(log));
	return h;
}

// One number about an open log, into *out.
BOOL answer(HANDLE h, LPDWORD out, uint32_t (EvtLog::*what)() const)
{
	const OpenLog *open = lookup(h);
	if (!open || !out) {
		SetLastError(open ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
		return FALSE;
	}
	*out = (open->log.*what)();
	return TRUE;
}

// The place of the record a read asks for, or nothing with the error set.
std::optional<size_t> place_to_read(const OpenLog &open, DWORD flags, DWORD number)
{
	DWORD direction = flags & (EVENTLOG_FORWARDS_READ | EVENTLOG_BACKWARDS_READ);
	DWORD how = flags & (EVENTLOG_SEEK_READ | EVENTLOG_SEQUENTIAL_READ);
	bool one_direction = direction == EVENTLOG_FORWARDS_READ || direction == EVENTLOG_BACKWARDS_READ;
	if (how == EVENTLOG_SEEK_READ && one_direction) {
		auto place = open.log.place_of(number);
		if (!place) SetLastError(ERROR_INVALID_PARAMETER);
		return place;
	}
	if (how == EVENTLOG_SEQUENTIAL_READ && direction == EVENTLOG_BACKWARDS_READ) {
		if (open.last > 0) return open.last - 1;
		SetLastError(open.log.damaged() ? ERROR_EVENTLOG_FILE_CORRUPT : ERROR_HANDLE_EOF);
		return std::nullopt;
	}
	SetLastError(ERROR_INVALID_PARAMETER);
	return std::nullopt;
}

BOOL read_record(HANDLE h, DWORD flags, DWORD number, LPVOID buffer, DWORD size, DWORD *read,
                 DWORD *needed)
{
	if (read) *read = 0;
	if (needed) *needed = 0;
	OpenLog *open = lookup(h);
	if (!open) {
		SetLastError(ERROR_INVALID_HANDLE);
		return FALSE;
	}
	if (!buffer && size) {
		SetLastError(ERROR_INVALID_PARAMETER);
		return FALSE;
	}
	auto place = place_to_read(*open, flags, number);
	if (!place) return FALSE;
	open->log.ansi_record_at(*place, ansi);
	if (ansi.size() > size) {
		if (needed) *needed = static_cast<DWORD>(ansi.size());
		SetLastError(ERROR_INSUFFICIENT_BUFFER);
		return FALSE;
	}
	std::memcpy(buffer, ansi.data(), ansi.size());
	if (read) *read = static_cast<DWORD>(ansi.size());
	open->last = *place;
	return TRUE;
}

} // namespace

void forget_event_logs()
{
	handles.clear();
	std::vector<uint8_t>().swap(ansi);
}

} // namespace platform

extern "C" {

HANDLE WINAPI OpenEventLogA(LPCSTR lpUNCServerName, LPCSTR lpSourceName)
{
	try {
		return platform::open_log(lpUNCServerName, lpSourceName);
	} catch (...) {
		SetLastError(ERROR_NOT_ENOUGH_MEMORY);
		return nullptr;
	}
}

BOOL WINAPI GetNumberOfEventLogRecords(HANDLE hEventLog, LPDWORD NumberOfRecords)
{
	return platform::answer(hEventLog, NumberOfRecords, &platform::EvtLog::count);
}

BOOL WINAPI GetOldestEventLogRecord(HANDLE hEventLog, LPDWORD OldestRecord)
{
	return platform::answer(hEventLog, OldestRecord, &platform::EvtLog::oldest);
}

BOOL WINAPI ReadEventLogA(HANDLE hEventLog, DWORD dwReadFlags, DWORD dwRecordOffset,
                          LPVOID lpBuffer, DWORD nNumberOfBytesToRead, DWORD *pnBytesRead,
                          DWORD *pnMinNumberOfBytesNeeded)
{
	try {
		return platform::read_record(hEventLog, dwReadFlags, dwRecordOffset, lpBuffer,
		                             nNumberOfBytesToRead, pnBytesRead, pnMinNumberOfBytesNeeded);
	} catch (...) {
		SetLastError(ERROR_NOT_ENOUGH_MEMORY);
		return FALSE;
	}
}

BOOL WINAPI CloseEventLog(HANDLE hEventLog)
{
	if (!platform::handles.erase(hEventLog)) {
		SetLastError(ERROR_INVALID_HANDLE);
		return FALSE;
	}
	return TRUE;
}

} // extern "C"
