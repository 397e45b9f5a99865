// The event log service: a log file of the installation, read once at
// open and indexed by record number, handed back record by record in the
// ANSI form.
//
// Everything in the file is outside data.  A dirty header, a lying
// length or a stray offset costs at most the records it touches; no read
// ever leaves the file's bytes.
#include "internal.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace platform {

namespace {

constexpr size_t header_size = 48;
constexpr size_t fixed_size = 56; // EVENTLOGRECORD without its variable part
constexpr size_t eof_size = 40;
constexpr uint32_t signature = 0x654c664c; // "LfLe"
constexpr uint32_t eof_magic[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};

// Offsets of the fields that the ANSI form rewrites.
enum : size_t {
	f_length = 0,
	f_number = 8,
	f_num_strings = 26,
	f_string_offset = 36,
	f_sid_length = 40,
	f_sid_offset = 44,
	f_data_length = 48,
	f_data_offset = 52,
};

// The circular area of a log, [48, end) of the file: a position past the
// end goes on at 48, so a record may lie in two pieces.
class Ring {
public:
	Ring(const FileBytes &file, size_t end) : file_(file.data()), end_(end) {}

	size_t size() const { return end_ - header_size; }
	bool contains(size_t pos) const { return pos >= header_size && pos < end_; }
	// pos must lie in the ring, n may be anything.
	size_t advance(size_t pos, size_t n) const
	{
		size_t s = pos - header_size + n % size();
		return header_size + (s >= size() ? s - size() : s);
	}
	// The bytes from pos to other, going forwards.
	size_t distance(size_t pos, size_t other) const
	{
		return other >= pos ? other - pos : size() - (pos - other);
	}
	uint32_t u32(size_t pos) const
	{
		uint32_t x = 0;
		if (end_ - pos >= 4) {
			Bytes(file_, end_).u32(pos, x);
			return x;
		}
		for (int i = 0; i < 4; i++) x |= static_cast<uint32_t>(file_[advance(pos, i)]) << (8 * i);
		return x;
	}
	// n bytes from pos, n at most size(): a view into the file when they
	// lie in one piece, else a copy put together in scratch.
	Bytes view(size_t pos, size_t n, std::vector<uint8_t> &scratch) const
	{
		if (n <= end_ - pos) return Bytes(file_ + pos, n);
		size_t first = end_ - pos;
		scratch.assign(file_ + pos, file_ + end_);
		scratch.insert(scratch.end(), file_ + header_size, file_ + header_size + (n - first));
		return Bytes(scratch);
	}

private:
	const uint8_t *file_;
	size_t end_;
};

struct Entry {
	uint32_t number;
	uint32_t offset;
	uint32_t length;
};

struct EofRecord {
	uint32_t begin, end, current, oldest;
};

class EventLog {
public:
	explicit EventLog(FileBytes file);
	EventLog(const EventLog &) = delete;
	EventLog &operator=(const EventLog &) = delete;

	uint32_t count() const
	{
		return oldest_ == 0 || current_ < oldest_ ? 0 : current_ - oldest_;
	}
	uint32_t oldest() const { return count() ? oldest_ : 0; }
	const Entry *find(uint32_t number) const;
	// Record e in its ANSI form, into out.
	void to_ansi(const Entry &e, std::vector<uint8_t> &out) const;

private:
	std::optional<EofRecord> eof_at(size_t pos) const;
	std::optional<EofRecord> find_eof(uint32_t start_hint, uint32_t end_hint) const;
	std::optional<uint32_t> record_at(size_t pos, size_t room) const;
	size_t next_candidate(size_t pos) const;
	void index(size_t from, size_t span, bool ends_in_span);

	FileBytes file_;
	Ring ring_;
	uint32_t current_ = 0, oldest_ = 0;
	std::vector<Entry> entries_; // by number, each number once
};

// The file without the spare capacity that reading it in pieces left.
FileBytes exact(FileBytes v)
{
	v.shrink_to_fit();
	return v;
}

size_t area_end(const FileBytes &file)
{
	uint32_t max_size = 0;
	Bytes(file).u32(32, max_size);
	// A header that claims more than the file holds (a truncated copy)
	// or less than a header: the ring is what the file really has.
	if (max_size > header_size && max_size <= file.size()) return max_size;
	return std::max(file.size(), header_size);
}

EventLog::EventLog(FileBytes file)
    : file_(exact(std::move(file))), ring_(file_, area_end(file_))
{
	if (ring_.size() == 0) return;
	Bytes header(file_);
	uint32_t start = 0, end = 0;
	header.u32(16, start);
	header.u32(20, end);
	if (auto eof = find_eof(start, end)) {
		current_ = eof->current;
		oldest_ = eof->oldest;
		size_t span = ring_.distance(eof->begin, eof->end);
		index(eof->begin, span, true);
	} else {
		// No end-of-file record: the records themselves are all there is.
		// Once round the ring, and a record met at the end may run on
		// over the place where the search began.
		index(ring_.contains(start) ? start : header_size, ring_.size(), false);
		if (!entries_.empty()) {
			oldest_ = entries_.front().number;
			current_ = entries_.back().number + 1;
			if (current_ == 0) current_ = entries_.back().number; // keep count() bounded
		}
	}
}

std::optional<EofRecord> EventLog::eof_at(size_t pos) const
{
	if (ring_.size() < eof_size) return std::nullopt;
	uint32_t w[10];
	for (size_t i = 0; i < 10; i++) w[i] = ring_.u32(ring_.advance(pos, 4 * i));
	if (w[0] != eof_size || w[9] != eof_size) return std::nullopt;
	for (size_t i = 0; i < 4; i++)
		if (w[1 + i] != eof_magic[i]) return std::nullopt;
	// BeginRecord must name a place in the ring; EndRecord is where this
	// record really stands, whatever it says.
	if (!ring_.contains(w[5])) return std::nullopt;
	return EofRecord{w[5], static_cast<uint32_t>(pos), w[7], w[8]};
}

// The end-of-file record, looked for where the header says, then at the
// end of the chain of records from the header's start (a dirty header
// lags), then anywhere (the newest one found wins).
std::optional<EofRecord> EventLog::find_eof(uint32_t start_hint, uint32_t end_hint) const
{
	if (ring_.contains(end_hint))
		if (auto eof = eof_at(end_hint)) return eof;
	if (ring_.contains(start_hint)) {
		size_t pos = start_hint, walked = 0;
		while (walked < ring_.size()) {
			if (auto eof = eof_at(pos)) return eof;
			auto len = record_at(pos, ring_.size() - walked);
			if (!len) break;
			pos = ring_.advance(pos, *len);
			walked += *len;
		}
	}
	std::optional<EofRecord> best;
	const size_t end = header_size + ring_.size();
	for (size_t pos = header_size; pos < end; pos++) {
		auto hit = static_cast<const uint8_t *>(std::memchr(&file_[pos], eof_size, end - pos));
		if (!hit) break;
		pos = hit - file_.data();
		if (ring_.u32(pos) != eof_size || ring_.u32(ring_.advance(pos, 4)) != eof_magic[0]) continue;
		auto eof = eof_at(pos);
		if (eof && (!best || eof->current > best->current)) best = eof;
	}
	return best;
}

// The length of a sound record at pos that fits in room bytes, or
// nothing: the signature, a length of at least the fixed part and the
// trailing copy, and that copy matching.
std::optional<uint32_t> EventLog::record_at(size_t pos, size_t room) const
{
	if (room < fixed_size + 4 || ring_.u32(ring_.advance(pos, 4)) != signature) return std::nullopt;
	uint32_t len = ring_.u32(pos);
	if (len < fixed_size + 4 || len % 4 || len > room) return std::nullopt;
	if (ring_.u32(ring_.advance(pos, len - 4)) != len) return std::nullopt;
	return len;
}

// How far on from pos the next record may begin: at the next signature
// (less its 4 bytes), found in the piece of ring up to the wrap.  Near the
// wrap, where a signature may lie in two pieces, byte by byte.
size_t EventLog::next_candidate(size_t pos) const
{
	const size_t end = header_size + ring_.size();
	if (end - pos < 16) return 1;
	const void *hit = memmem(&file_[pos + 5], end - pos - 5, "LfLe", 4);
	if (!hit) return end - pos - 8;
	return static_cast<const uint8_t *>(hit) - 4 - &file_[pos];
}

// Indexes the records that begin in span bytes of the ring from `from`
// (and, when ends_in_span, also end there).  Where the chain breaks, the
// search goes on at the next place a record may begin.
void EventLog::index(size_t from, size_t span, bool ends_in_span)
{
	size_t pos = from, done = 0;
	while (done < span) {
		auto len = record_at(pos, ends_in_span ? span - done : ring_.size());
		size_t step = len ? *len : next_candidate(pos);
		if (len)
			entries_.push_back(
			    {ring_.u32(ring_.advance(pos, f_number)), static_cast<uint32_t>(pos), *len});
		pos = ring_.advance(pos, step);
		done += step;
	}
	auto by_number = [](const Entry &a, const Entry &b) { return a.number < b.number; };
	if (!std::is_sorted(entries_.begin(), entries_.end(), by_number))
		std::stable_sort(entries_.begin(), entries_.end(), by_number);
	// A number met twice is a leftover; the first one found stands.
	entries_.erase(std::unique(entries_.begin(), entries_.end(),
	                           [](const Entry &a, const Entry &b) { return a.number == b.number; }),
	               entries_.end());
	entries_.shrink_to_fit();
}

const Entry *EventLog::find(uint32_t number) const
{
	if (entries_.empty() || number < entries_.front().number) return nullptr;
	// Numbers are nearly always consecutive: try the direct place first.
	size_t guess = number - entries_.front().number;
	if (guess < entries_.size() && entries_[guess].number == number) return &entries_[guess];
	auto it = std::lower_bound(entries_.begin(), entries_.end(), number,
	                           [](const Entry &e, uint32_t n) { return e.number < n; });
	return it != entries_.end() && it->number == number ? &*it : nullptr;
}

// Appends the NUL-ended UTF-16LE string of r in [pos, limit) to out, in
// UTF-8 with its NUL.  Returns the position after its NUL, or limit when
// it has none.
size_t append_string(Bytes r, size_t pos, size_t limit, std::vector<uint8_t> &out)
{
	size_t units = (limit - pos) / 2, n = 0;
	const uint8_t *p = r.data() + pos;
	bool ascii = true;
#ifdef __SSE2__
	// Records are read by the hundred thousand: eight units at a time
	// while they lie inside [pos, limit), up to the first that is NUL or
	// not ASCII.
	const __m128i zero = _mm_setzero_si128(), high = _mm_set1_epi16(int16_t(0xFF80));
	for (; n + 8 <= units; n += 8) {
		__m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2 * n));
		__m128i ascii_units = _mm_cmpeq_epi16(_mm_and_si128(v, high), zero);
		__m128i nul_units = _mm_cmpeq_epi16(v, zero);
		unsigned good = _mm_movemask_epi8(_mm_andnot_si128(nul_units, ascii_units));
		if (good != 0xFFFF) {
			n += __builtin_ctz(~good) / 2;
			break;
		}
	}
#endif
	for (; n < units && (p[2 * n] | p[2 * n + 1]); n++) ascii &= p[2 * n + 1] == 0 && p[2 * n] < 0x80;
	size_t at = out.size();
	if (ascii) {
		// Nearly all event text is ASCII: one byte per unit, no detour.
		out.resize(at + n + 1);
		uint8_t *o = out.data() + at;
		size_t i = 0;
#ifdef __SSE2__
		for (; i + 8 <= n; i += 8) {
			__m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2 * i));
			_mm_storel_epi64(reinterpret_cast<__m128i *>(o + i), _mm_packus_epi16(v, v));
		}
#endif
		for (; i < n; i++) o[i] = p[2 * i];
	} else {
		std::string text = utf16_to_utf8(p, n);
		out.insert(out.end(), text.begin(), text.end());
		out.push_back(0);
	}
	return n < units ? pos + 2 * n + 2 : limit;
}

void pad4(std::vector<uint8_t> &out) { out.resize((out.size() + 3) & ~size_t(3)); }

// A block [offset, offset + length) of the record's variable part, or an
// empty block when it reaches outside it.
Bytes block(Bytes r, size_t limit, uint32_t offset, uint32_t length)
{
	if (offset < fixed_size || offset > limit || length > limit - offset) return Bytes();
	return r.sub(offset, length);
}

void EventLog::to_ansi(const Entry &e, std::vector<uint8_t> &out) const
{
	std::vector<uint8_t> scratch;
	Bytes r = ring_.view(e.offset, e.length, scratch);
	// The variable part ends where the trailing length begins.
	size_t limit = e.length - 4;
	uint32_t string_offset = 0, sid_length = 0, sid_offset = 0, data_length = 0, data_offset = 0;
	uint16_t num_strings = 0;
	r.u32(f_string_offset, string_offset);
	r.u32(f_sid_length, sid_length);
	r.u32(f_sid_offset, sid_offset);
	r.u32(f_data_length, data_length);
	r.u32(f_data_offset, data_offset);
	r.u16(f_num_strings, num_strings);

	out.assign(r.data(), r.data() + fixed_size);
	size_t pos = append_string(r, fixed_size, limit, out); // source name
	append_string(r, pos, limit, out);                     // computer name
	pad4(out);

	Bytes sid = block(r, limit, sid_offset, sid_length);
	put_u32(out, f_sid_offset, static_cast<uint32_t>(out.size()));
	put_u32(out, f_sid_length, static_cast<uint32_t>(sid.size()));
	out.insert(out.end(), sid.data(), sid.data() + sid.size());

	// The on-disk count may claim strings that the record does not hold.
	// The ANSI record counts the strings it really carries, so that a
	// reader walking NumStrings strings never runs past them.  The data
	// follows the strings: where it begins, they end.
	put_u32(out, f_string_offset, static_cast<uint32_t>(out.size()));
	uint16_t carried = 0;
	if (string_offset >= fixed_size && string_offset < limit) {
		size_t end = data_offset >= string_offset && data_offset <= limit ? data_offset : limit;
		for (pos = string_offset; carried < num_strings && pos < end; carried++)
			pos = append_string(r, pos, end, out);
	}
	put_u16(out, f_num_strings, carried);

	Bytes data = block(r, limit, data_offset, data_length);
	put_u32(out, f_data_offset, static_cast<uint32_t>(out.size()));
	put_u32(out, f_data_length, static_cast<uint32_t>(data.size()));
	out.insert(out.end(), data.data(), data.data() + data.size());
	pad4(out);
	out.resize(out.size() + 4);
	put_u32(out, out.size() - 4, static_cast<uint32_t>(out.size()));
	put_u32(out, f_length, static_cast<uint32_t>(out.size()));
}

// Open logs.  A handle is the address of its log, honoured only while it
// is in this table, so a stale or made-up handle fails cleanly; a read
// holds its own reference, so a close during it does no harm.
std::mutex handles_lock;
std::unordered_map<HANDLE, std::shared_ptr<const EventLog>> handles;

std::shared_ptr<const EventLog> lookup(HANDLE h)
{
	std::lock_guard<std::mutex> hold(handles_lock);
	auto it = handles.find(h);
	return it == handles.end() ? nullptr : it->second;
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

std::optional<std::string> default_file(const std::string &log, const std::string &root)
{
	static const char *const known[][2] = {
	    {"System", "SysEvent.Evt"}, {"Security", "SecEvent.Evt"}, {"Application", "AppEvent.Evt"}};
	for (auto &k : known)
		if (iequals(log, k[0])) return root + "\\System32\\config\\" + k[1];
	return std::nullopt;
}

HANDLE open_log(LPCSTR server, LPCSTR name)
{
	if ((server && *server) || !name || !*name) {
		SetLastError(ERROR_INVALID_PARAMETER);
		return nullptr;
	}
	auto root = system_root();
	auto windows_path = root ? registered_file(name) : std::nullopt;
	if (root && !windows_path) windows_path = default_file(name, *root);
	auto host_path = windows_path ? resolve_path(*windows_path) : std::nullopt;
	auto bytes = host_path ? read_file(*host_path) : std::nullopt;
	if (!bytes) {
		SetLastError(ERROR_FILE_NOT_FOUND);
		return nullptr;
	}
	Bytes header(*bytes);
	uint32_t size = 0, sig = 0;
	if (!header.u32(0, size) || !header.u32(4, sig) || size != header_size || sig != signature) {
		SetLastError(ERROR_FILE_CORRUPT);
		return nullptr;
	}
	auto log = std::make_shared<const EventLog>(std::move(*bytes));
	HANDLE h = const_cast<EventLog *>(log.get());
	std::lock_guard<std::mutex> hold(handles_lock);
	handles.emplace(h, std::move(log));
	return h;
}

// One number about an open log, into *out.
BOOL answer(HANDLE h, LPDWORD out, uint32_t (EventLog::*what)() const)
{
	try {
		auto log = lookup(h);
		if (!log || !out) {
			SetLastError(log ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
			return FALSE;
		}
		*out = (*log.*what)();
		return TRUE;
	} catch (...) {
		SetLastError(ERROR_NOT_ENOUGH_MEMORY);
		return FALSE;
	}
}

} // namespace

} // namespace platform

using platform::lookup;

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
	return platform::answer(hEventLog, NumberOfRecords, &platform::EventLog::count);
}

BOOL WINAPI GetOldestEventLogRecord(HANDLE hEventLog, LPDWORD OldestRecord)
{
	return platform::answer(hEventLog, OldestRecord, &platform::EventLog::oldest);
}

BOOL WINAPI ReadEventLogA(HANDLE hEventLog, DWORD dwReadFlags, DWORD dwRecordOffset,
                          LPVOID lpBuffer, DWORD nNumberOfBytesToRead, DWORD *pnBytesRead,
                          DWORD *pnMinNumberOfBytesNeeded)
{
	try {
		if (pnBytesRead) *pnBytesRead = 0;
		if (pnMinNumberOfBytesNeeded) *pnMinNumberOfBytesNeeded = 0;
		auto log = lookup(hEventLog);
		if (!log) {
			SetLastError(ERROR_INVALID_HANDLE);
			return FALSE;
		}
		DWORD direction = dwReadFlags & (EVENTLOG_FORWARDS_READ | EVENTLOG_BACKWARDS_READ);
		bool seek = (dwReadFlags & (EVENTLOG_SEEK_READ | EVENTLOG_SEQUENTIAL_READ)) ==
		            EVENTLOG_SEEK_READ;
		bool one_direction =
		    direction == EVENTLOG_FORWARDS_READ || direction == EVENTLOG_BACKWARDS_READ;
		const platform::Entry *e = seek && one_direction ? log->find(dwRecordOffset) : nullptr;
		if (!e || (!lpBuffer && nNumberOfBytesToRead)) {
			SetLastError(ERROR_INVALID_PARAMETER);
			return FALSE;
		}
		// One conversion buffer per thread keeps reads free of allocation.
		thread_local std::vector<uint8_t> ansi;
		log->to_ansi(*e, ansi);
		if (ansi.size() > nNumberOfBytesToRead) {
			if (pnMinNumberOfBytesNeeded) *pnMinNumberOfBytesNeeded = static_cast<DWORD>(ansi.size());
			SetLastError(ERROR_INSUFFICIENT_BUFFER);
			return FALSE;
		}
		std::memcpy(lpBuffer, ansi.data(), ansi.size());
		if (pnBytesRead) *pnBytesRead = static_cast<DWORD>(ansi.size());
		return TRUE;
	} catch (...) {
		SetLastError(ERROR_NOT_ENOUGH_MEMORY);
		return FALSE;
	}
}

BOOL WINAPI CloseEventLog(HANDLE hEventLog)
{
	try {
		std::shared_ptr<const platform::EventLog> log; // released outside the lock
		std::lock_guard<std::mutex> hold(platform::handles_lock);
		auto it = platform::handles.find(hEventLog);
		if (it == platform::handles.end()) {
			SetLastError(ERROR_INVALID_HANDLE);
			return FALSE;
		}
		log = std::move(it->second);
		platform::handles.erase(it);
		return TRUE;
	} catch (...) {
		SetLastError(ERROR_NOT_ENOUGH_MEMORY);
		return FALSE;
	}
}

} // extern "C"
