// The event log service: a log file of the installation, read once at
// open and handed back record by record in the ANSI form.  Both formats,
// the .Evt of NT to Server 2003 and the .evtx of Vista on, are served
// through one shape, so the entry points and the walk's rules are the
// same for either.
#include "internal.h"

#include "formats/ansi_record.h"
#include "formats/evt.h"
#include "formats/evtx.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

namespace platform {

namespace {

// A log file as the entry points see it: its records by place, in
// number order, each number once.
class LogFile {
public:
	virtual ~LogFile() = default;
	virtual uint32_t count() const = 0;
	virtual uint32_t oldest() const = 0;
	virtual bool damaged() const = 0;
	virtual size_t records() const = 0;
	virtual std::optional<size_t> place_of(uint32_t number) const = 0;
	// The record at a place below records() in its ANSI form, into out;
	// false when it turns out unreadable.
	virtual bool ansi_record_at(size_t place, std::vector<uint8_t> &out) = 0;
};

class EvtFile final : public LogFile {
public:
	explicit EvtFile(FileBytes bytes) : bytes_(std::move(bytes)), log_(Bytes(bytes_)) {}
	uint32_t count() const override { return log_.count(); }
	uint32_t oldest() const override { return log_.oldest(); }
	bool damaged() const override { return log_.damaged(); }
	size_t records() const override { return log_.records(); }
	std::optional<size_t> place_of(uint32_t number) const override { return log_.place_of(number); }
	bool ansi_record_at(size_t place, std::vector<uint8_t> &out) override
	{
		log_.ansi_record_at(place, out);
		return true;
	}

private:
	const FileBytes bytes_;
	EvtLog log_;
};

// An .evtx log in the legacy view, whose 32-bit numbers the reader maps
// from the records' 64-bit ones (evtx::Log::legacy_place).
class EvtxFile final : public LogFile {
public:
	explicit EvtxFile(FileBytes bytes) : bytes_(std::move(bytes)), log_(Bytes(bytes_)) {}
	uint32_t count() const override { return log_.legacy_count(); }
	uint32_t oldest() const override { return log_.legacy_oldest(); }
	bool damaged() const override { return log_.damaged(); }
	size_t records() const override { return log_.records(); }
	std::optional<size_t> place_of(uint32_t number) const override { return log_.legacy_place(number); }
	bool ansi_record_at(size_t place, std::vector<uint8_t> &out) override;

private:
	const FileBytes bytes_;
	evtx::Log log_;
	evtx::Event ev_; // its buffers kept from one record to the next
};

bool EvtxFile::ansi_record_at(size_t place, std::vector<uint8_t> &out)
{
	if (!log_.read_at(place, ev_)) return false;
	static const uint8_t zero[record_field::names] = {};
	AnsiRecord a(out);
	a.start(zero);
	put_u32(out, record_field::signature, evt_signature);
	put_u32(out, record_field::number, ev_.record_number);
	put_u32(out, record_field::time_generated, ev_.time_generated);
	put_u32(out, record_field::time_written, ev_.time_written);
	put_u32(out, record_field::event_id, ev_.event_id);
	put_u16(out, record_field::event_type, ev_.event_type);
	put_u16(out, record_field::event_category, ev_.category);
	a.text_utf8(ev_.source);
	a.text_utf8(ev_.computer);
	a.sid(Bytes(ev_.sid));
	a.begin_strings();
	// The strings lie back to back with their NULs already, as in the
	// record; its count of them is 16 bits wide.
	size_t n = std::min<size_t>(ev_.num_strings(), UINT16_MAX);
	size_t end = n < ev_.num_strings() ? ev_.string_offsets[n] : ev_.strings.size();
	a.texts_utf8(std::string_view(ev_.strings).substr(0, end));
	a.end_strings(static_cast<uint16_t>(n));
	a.data(Bytes(ev_.data));
	a.finish();
	return true;
}

// An open log and where a sequential read goes on from: the place (in
// number order) of the last record read, or records() when none was.
// A record that turns out unreadable when read is lost as surely as one
// the file never held, so the log counts as damaged from then on.
struct OpenLog {
	explicit OpenLog(std::unique_ptr<LogFile> f) : file(std::move(f)), last(file->records()) {}
	bool damaged() const { return lost || file->damaged(); }
	const std::unique_ptr<LogFile> file;
	size_t last;
	bool lost = false;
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

// The first of the log's usual files that the installation holds, in
// System32: the .Evt of NT to Server 2003, then the .evtx of Vista on.
std::optional<InstalledFile> default_file(const std::string &log)
{
	static const char *const known[][3] = {
	    {"System", "config\\SysEvent.Evt", "winevt\\Logs\\System.evtx"},
	    {"Security", "config\\SecEvent.Evt", "winevt\\Logs\\Security.evtx"},
	    {"Application", "config\\AppEvent.Evt", "winevt\\Logs\\Application.evtx"}};
	for (auto &k : known) {
		if (!iequals(log, k[0])) continue;
		if (auto file = find_file(k[1])) return file;
		return find_file(k[2]);
	}
	return std::nullopt;
}

HANDLE open_log(LPCSTR server, LPCSTR name)
{
	if ((server && *server) || !name || !*name) {
		SetLastError(ERROR_INVALID_PARAMETER);
		return nullptr;
	}
	std::optional<InstalledFile> file;
	if (system_root()) {
		auto registered = registered_file(name);
		file = registered ? find_file(*registered) : default_file(name);
	}
	auto bytes = file ? read_file(*file, largest_log) : std::nullopt;
	if (!bytes) {
		SetLastError(ERROR_FILE_NOT_FOUND);
		return nullptr;
	}
	// The format is the one the file's signature says, whatever its name.
	std::unique_ptr<LogFile> log_file;
	if (is_evt_log(Bytes(*bytes)))
		log_file = std::make_unique<EvtFile>(std::move(*bytes));
	else if (evtx::is_evtx(Bytes(*bytes)))
		log_file = std::make_unique<EvtxFile>(std::move(*bytes));
	else {
		SetLastError(ERROR_FILE_CORRUPT);
		return nullptr;
	}
	auto log = std::make_unique<OpenLog>(std::move(log_file));
	HANDLE h = log.get();
	handles.emplace(h, std::move(log));
	return h;
}

// One number about an open log, into *out.
BOOL answer(HANDLE h, LPDWORD out, uint32_t (LogFile::*what)() const)
{
	const OpenLog *open = lookup(h);
	if (!open || !out) {
		SetLastError(open ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
		return FALSE;
	}
	*out = (*open->file.*what)();
	return TRUE;
}

// The record a read asks for, put into ansi; its place, or nothing with
// the error set.  A sequential read passes over records that turn out
// unreadable, as over numbers the file lacks.
std::optional<size_t> read_place(OpenLog &open, DWORD flags, DWORD number)
{
	DWORD direction = flags & (EVENTLOG_FORWARDS_READ | EVENTLOG_BACKWARDS_READ);
	DWORD how = flags & (EVENTLOG_SEEK_READ | EVENTLOG_SEQUENTIAL_READ);
	bool one_direction = direction == EVENTLOG_FORWARDS_READ || direction == EVENTLOG_BACKWARDS_READ;
	if (how == EVENTLOG_SEEK_READ && one_direction) {
		auto place = open.file->place_of(number);
		if (place && !open.file->ansi_record_at(*place, ansi)) {
			open.lost = true;
			place.reset();
		}
		if (!place) SetLastError(ERROR_INVALID_PARAMETER);
		return place;
	}
	if (how == EVENTLOG_SEQUENTIAL_READ && direction == EVENTLOG_BACKWARDS_READ) {
		for (size_t place = open.last; place > 0; place--) {
			if (open.file->ansi_record_at(place - 1, ansi)) return place - 1;
			open.lost = true;
		}
		SetLastError(open.damaged() ? ERROR_EVENTLOG_FILE_CORRUPT : ERROR_HANDLE_EOF);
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
	auto place = read_place(*open, flags, number);
	if (!place) return FALSE;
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
	return platform::answer(hEventLog, NumberOfRecords, &platform::LogFile::count);
}

BOOL WINAPI GetOldestEventLogRecord(HANDLE hEventLog, LPDWORD OldestRecord)
{
	return platform::answer(hEventLog, OldestRecord, &platform::LogFile::oldest);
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
