// The event log service: a log file of the installation, read once at
// open and handed back record by record in the ANSI form.  Both formats,
// the .Evt of NT to Server 2003 and the .evtx of Vista on, are served
// through one shape, so the entry points and the walk's rules are the
// same for either.
#include "internal.h"

#include "formats/common/ahead.h"
#include "formats/evt/ansi_record.h"
#include "formats/evt/evt.h"
#include "formats/evtx/evtx.h"
#include "formats/evtx/plan.h"

#include <algorithm>
#include <cstdlib>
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
	explicit EvtFile(FileBuffer bytes) : bytes_(std::move(bytes)), log_(bytes_.bytes()) {}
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
	const FileBuffer bytes_;
	EvtLog log_;
};

// An .evtx record in the ANSI form, into out.
void put_ansi(const evtx::Event &ev, std::vector<uint8_t> &out)
{
	static const uint8_t zero[record_field::names] = {};
	AnsiRecord a(out);
	a.start(zero);
	put_u32(out, record_field::signature, evt_signature);
	put_u32(out, record_field::number, ev.record_number);
	put_u32(out, record_field::time_generated, ev.time_generated);
	put_u32(out, record_field::time_written, ev.time_written);
	put_u32(out, record_field::event_id, ev.event_id);
	put_u16(out, record_field::event_type, ev.event_type);
	put_u16(out, record_field::event_category, ev.category);
	a.text_utf8(ev.source);
	a.text_utf8(ev.computer);
	a.sid(Bytes(ev.sid));
	a.begin_strings();
	// The strings lie back to back with their NULs already, as in the
	// record; its count of them is 16 bits wide.
	size_t n = std::min<size_t>(ev.num_strings(), UINT16_MAX);
	size_t end = n < ev.num_strings() ? ev.string_offsets[n] : ev.strings.size();
	a.texts_utf8(std::string_view(ev.strings).substr(0, end));
	a.end_strings(static_cast<uint16_t>(n));
	a.data(Bytes(ev.data));
	a.finish();
}

// A file of the installation (a host file, or a file of an image) as the
// .evtx reader's source, read a part at a time.
class FileSource final : public evtx::Source {
public:
	explicit FileSource(InstalledFile file) : file_(std::move(file)) {}
	uint64_t size() const override { return file_.size(); }
	size_t read(uint64_t at, uint8_t *out, size_t n) const noexcept override
	{
		return read_part(file_, at, out, n);
	}

private:
	const InstalledFile file_;
};

// The threads that render a large .evtx log ahead of a newest-first
// walk: RECWALK_THREADS when it names a number (1: none), else one a core.
unsigned render_threads()
{
	const char *v = getenv("RECWALK_THREADS");
	if (v && *v) {
		char *end;
		unsigned long n = strtoul(v, &end, 10);
		if (!*end && n >= 1) return static_cast<unsigned>(std::min<unsigned long>(n, 256));
	}
	return Ahead::cores();
}

// Up to this (128 chunks), a log is read on the caller's thread alone: its
// records are rendered sooner than threads are started and given their
// own templates (a 2 MiB log of 2 261 records takes 8 ms alone, 15 on 15
// threads).
constexpr uint64_t most_without_threads = evtx::forget_above;

// An .evtx log in the legacy view, whose 32-bit numbers the reader maps
// from the records' 64-bit ones (evtx::Log::legacy_place).
//
// A walk newest first is rendered ahead, on threads of its own when the
// log is large: each job is a run of places below the one the walk is at,
// rendered by a worker's evtx::Reader into its room as (Rendered, ANSI
// record) pairs.  The walk takes them in order and charges each to the
// log's allowance, or renders the record itself where the allowance left
// could have changed it (Log::charge), so what it is given is what it
// would have been given with no threads at all.
class EvtxFile final : public LogFile {
public:
	EvtxFile(std::unique_ptr<evtx::Source> source, FileBuffer bytes)
	    : bytes_(std::move(bytes)), source_(std::move(source)),
	      threads_(source_->size() > most_without_threads ? render_threads() : 1), log_(*source_, threads_)
	{
	}
	~EvtxFile() override { ahead_.reset(); }
	uint32_t count() const override { return log_.legacy_count(); }
	uint32_t oldest() const override { return log_.legacy_oldest(); }
	bool damaged() const override { return log_.damaged(); }
	size_t records() const override { return log_.records(); }
	std::optional<size_t> place_of(uint32_t number) const override { return log_.legacy_place(number); }
	bool ansi_record_at(size_t place, std::vector<uint8_t> &out) override;

private:
	// What a worker puts before each record in its room.
	struct Rendered {
		uint64_t cost;
		uint32_t size; // of the ANSI record that follows
		uint32_t ok;
	};
	// Places a job renders, and what a job's room may hold before the
	// rest of its places are left to the walk.
	static constexpr size_t job_places = 1024;
	static constexpr size_t job_room = size_t(2) << 20;
	struct Worker {
		explicit Worker(const evtx::Log &log) : reader(log) {}
		evtx::Reader reader;
		evtx::Event ev;
		std::vector<uint8_t> ansi;
	};

	bool render(size_t place, std::vector<uint8_t> &out);
	bool taken(size_t place, std::vector<uint8_t> &out);
	void start(size_t place);
	void work(unsigned worker, size_t job, std::vector<uint8_t> &out);

	const FileBuffer bytes_; // the file, when it is read whole
	const std::unique_ptr<evtx::Source> source_;
	const unsigned threads_;
	evtx::Log log_;
	evtx::Event ev_; // its buffers kept from one record to the next
	bool unthreaded_ = false; // threads could not be started: the walk renders alone
	// The record last given, for a read again of the same place (a walk
	// whose buffer was too small): it is not rendered or charged twice.
	size_t held_place_ = SIZE_MAX;
	size_t last_ = SIZE_MAX; // the place last asked for
	std::vector<uint8_t> held_;
	// The walk rendered ahead: from start_ down, the job being taken
	// (room_ from its byte at_), and the place it gives next.
	std::vector<std::unique_ptr<Worker>> workers_;
	std::unique_ptr<Ahead> ahead_;
	size_t start_ = 0, job_ = 0, at_ = 0, next_ = SIZE_MAX;
	const std::vector<uint8_t> *room_ = nullptr;
};

bool EvtxFile::render(size_t place, std::vector<uint8_t> &out)
{
	if (!log_.read_at(place, ev_)) return false;
	put_ansi(ev_, out);
	return true;
}

bool EvtxFile::ansi_record_at(size_t place, std::vector<uint8_t> &out)
{
	if (place == held_place_) {
		out = held_;
		return true;
	}
	// A walk is rendered ahead from its second record on, whether it
	// reads by seeks or sequentially: a place next below the last one.
	bool walk = threads_ > 1 && !unthreaded_ && ((ahead_ && place == next_) || place + 1 == last_);
	last_ = place;
	bool ok = walk ? taken(place, held_) : render(place, held_);
	held_place_ = ok ? place : SIZE_MAX;
	if (ok) out = held_;
	return ok;
}

void EvtxFile::work(unsigned worker, size_t job, std::vector<uint8_t> &out)
{
	Worker &w = *workers_[worker];
	size_t first = start_ - job * job_places;
	size_t n = std::min(job_places, first + 1);
	for (size_t i = 0; i < n && out.size() < job_room; i++) {
		Rendered r{};
		w.ansi.clear();
		r.ok = w.reader.read_at(first - i, w.ev, r.cost);
		if (r.ok) put_ansi(w.ev, w.ansi);
		r.size = static_cast<uint32_t>(w.ansi.size());
		size_t at = out.size();
		out.resize(at + sizeof r + w.ansi.size());
		std::memcpy(out.data() + at, &r, sizeof r);
		if (!w.ansi.empty()) std::memcpy(out.data() + at + sizeof r, w.ansi.data(), w.ansi.size());
	}
}

void EvtxFile::start(size_t place)
{
	ahead_.reset();
	size_t jobs = (place + job_places) / job_places;
	unsigned threads = static_cast<unsigned>(std::min<size_t>(threads_, jobs));
	while (workers_.size() < threads) workers_.push_back(std::make_unique<Worker>(log_));
	start_ = place;
	job_ = 0;
	at_ = 0;
	room_ = nullptr;
	next_ = place;
	ahead_ = std::make_unique<Ahead>(jobs, threads,
	                                 [this](unsigned worker, size_t job, std::vector<uint8_t> &out) {
		                                 work(worker, job, out);
	                                 });
}

// The record at place from the walk rendered ahead, started (again) there
// unless it is where the walk is.
bool EvtxFile::taken(size_t place, std::vector<uint8_t> &out)
{
	if (place != next_ || !ahead_) {
		try {
			start(place);
		} catch (...) {
			ahead_.reset();
			unthreaded_ = true;
			return render(place, out);
		}
	}
	next_ = place ? place - 1 : SIZE_MAX;
	if (!room_ || (place == start_ - job_ * job_places - job_places)) {
		if (room_) job_++;
		room_ = ahead_->next();
		at_ = 0;
	}
	Rendered r{};
	if (!room_ || at_ + sizeof r > room_->size()) return render(place, out); // left to the walk
	std::memcpy(&r, room_->data() + at_, sizeof r);
	const uint8_t *p = room_->data() + at_ + sizeof r;
	at_ += sizeof r + r.size;
	if (!log_.charge(place, r.cost)) return render(place, out);
	if (!r.ok) return false;
	out.assign(p, p + r.size);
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

HANDLE keep(std::unique_ptr<LogFile> log_file)
{
	auto log = std::make_unique<OpenLog>(std::move(log_file));
	HANDLE h = log.get();
	handles.emplace(h, std::move(log));
	return h;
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
	if (!file || file->size() > largest_log) {
		SetLastError(ERROR_FILE_NOT_FOUND);
		return nullptr;
	}
	// The format is the one the file's signature says, whatever its name.
	// An .evtx file is read a chunk at a time, from the host or an image;
	// an .Evt log whole.
	std::unique_ptr<LogFile> log_file;
	uint8_t head[8];
	if (reads_parts(*file) && read_part(*file, 0, head, sizeof head) == sizeof head &&
	    evtx::is_evtx(Bytes(head, sizeof head))) {
		log_file = std::make_unique<EvtxFile>(std::make_unique<FileSource>(std::move(*file)), FileBuffer());
		return keep(std::move(log_file));
	}
	auto bytes = read_file(*file, largest_log);
	if (!bytes) {
		SetLastError(ERROR_FILE_NOT_FOUND);
		return nullptr;
	}
	if (is_evt_log(bytes->bytes()))
		log_file = std::make_unique<EvtFile>(std::move(*bytes));
	else if (evtx::is_evtx(bytes->bytes())) {
		auto source = std::make_unique<evtx::BytesSource>(bytes->bytes());
		log_file = std::make_unique<EvtxFile>(std::move(source), std::move(*bytes));
	} else {
		SetLastError(ERROR_FILE_CORRUPT);
		return nullptr;
	}
	return keep(std::move(log_file));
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
