// The System performance object (value "2" of HKEY_PERFORMANCE_DATA),
// built afresh on each query from the kernel's /proc.
//
// Sources: /proc/stat gives the processor time (the "cpu" line, summed
// over the processors, in clock ticks), the online processors (one
// "cpuN" line each), ctxt, btime and procs_running; /proc/loadavg gives
// the thread count (the total in its running/total field); the process
// count is the number of numeric entries in /proc, one per process.
//
// Time bases: the block's PerfTime is CLOCK_MONOTONIC in nanoseconds
// (PerfFreq 10^9); the object's PerfTime is the same instant as
// PerfTime100nSec (100 ns since 1601, PerfFreq 10^7), so that System Up
// Time, an elapsed-time counter, holds the boot time in that base and a
// reader gets the up time as (PerfTime - value) / PerfFreq.
#include "internal.h"

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace platform {

namespace {

std::mutex root_lock;
std::string proc_root = "/proc";

std::string current_proc_root()
{
	std::lock_guard<std::mutex> hold(root_lock);
	return proc_root;
}

constexpr uint64_t hundred_ns_per_second = 10000000;
// From 1601-01-01 to 1970-01-01.
constexpr uint64_t epoch_offset_seconds = 11644473600ULL;

constexpr uint32_t perf_detail_novice = 100;
constexpr uint32_t perf_no_instances = 0xFFFFFFFF;
constexpr uint32_t system_object_index = 2;

constexpr size_t block_size = 88;
constexpr size_t object_size = 64;
constexpr size_t definition_size = 40;

struct Counter {
	uint32_t index;
	uint32_t type;
	uint32_t size; // 4 or 8
	uint64_t value;
};

struct Sources {
	uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
	uint64_t processors = 0, context_switches = 0, boot_time = 0, running = 0;
	uint64_t threads = 0, processes = 0;
};

std::string_view next_word(std::string_view &s)
{
	size_t b = s.find_first_not_of(" \t");
	if (b == std::string_view::npos) {
		s = {};
		return {};
	}
	size_t e = s.find_first_of(" \t", b);
	std::string_view w = s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
	s = e == std::string_view::npos ? std::string_view() : s.substr(e);
	return w;
}

bool parse_number(std::string_view w, uint64_t &out)
{
	if (w.empty() || w.size() > 20) return false;
	uint64_t v = 0;
	for (char c : w) {
		if (c < '0' || c > '9') return false;
		uint64_t d = static_cast<uint64_t>(c - '0');
		if (v > (UINT64_MAX - d) / 10) return false;
		v = v * 10 + d;
	}
	out = v;
	return true;
}

bool is_processor_line(std::string_view name)
{
	if (name.size() <= 3 || name.substr(0, 3) != "cpu") return false;
	for (char c : name.substr(3))
		if (c < '0' || c > '9') return false;
	return true;
}

// The "cpu" line needs user, nice, system and idle; the fields later
// kernels added count as 0 where they are missing.
bool parse_stat(std::string_view text, Sources &src)
{
	bool have_total = false;
	while (!text.empty()) {
		size_t nl = text.find('\n');
		std::string_view line = text.substr(0, nl);
		text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
		std::string_view name = next_word(line);
		uint64_t v = 0;
		if (name == "cpu") {
			uint64_t *fields[] = {&src.user, &src.nice,   &src.system, &src.idle,
			                      &src.iowait, &src.irq, &src.softirq};
			size_t n = 0;
			while (n < 7 && parse_number(next_word(line), v)) *fields[n++] = v;
			if (n < 4) return false;
			have_total = true;
		} else if (is_processor_line(name)) {
			src.processors++;
		} else if (name == "ctxt" && parse_number(next_word(line), v)) {
			src.context_switches = v;
		} else if (name == "btime" && parse_number(next_word(line), v)) {
			src.boot_time = v;
		} else if (name == "procs_running" && parse_number(next_word(line), v)) {
			src.running = v;
		}
	}
	return have_total && src.processors > 0;
}

// "0.03 0.06 0.06 1/230 8577": the total after the slash.
bool parse_loadavg(std::string_view text, Sources &src)
{
	for (int i = 0; i < 3; i++) next_word(text);
	std::string_view field = next_word(text);
	size_t slash = field.find('/');
	return slash != std::string_view::npos && parse_number(field.substr(slash + 1), src.threads);
}

uint64_t count_processes(const std::string &root)
{
	DIR *d = opendir(root.c_str());
	if (!d) return 0;
	uint64_t n = 0, ignored;
	while (struct dirent *e = readdir(d))
		if (parse_number(e->d_name, ignored)) n++;
	closedir(d);
	return n;
}

// Clock ticks summed over the processors, as 100 ns of one processor's
// average; divided in two steps so that no product can overflow.
uint64_t per_processor_100ns(uint64_t ticks, uint64_t processors)
{
	long hz = sysconf(_SC_CLK_TCK);
	uint64_t div = (hz > 0 ? static_cast<uint64_t>(hz) : 100) * processors;
	return ticks / div * hundred_ns_per_second + ticks % div * hundred_ns_per_second / div;
}

void put_u64(std::vector<uint8_t> &v, size_t off, uint64_t x)
{
	put_u32(v, off, static_cast<uint32_t>(x));
	put_u32(v, off + 4, static_cast<uint32_t>(x >> 32));
}

size_t align8(size_t n) { return (n + 7) & ~size_t(7); }

std::u16string computer_name()
{
	char name[256] = {};
	if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
	return utf8_to_utf16(name);
}

std::vector<uint8_t> build_block(const Sources &src, const timespec &now, const timespec &mono)
{
	uint64_t now_100ns = (static_cast<uint64_t>(now.tv_sec) + epoch_offset_seconds) *
	                         hundred_ns_per_second +
	                     static_cast<uint64_t>(now.tv_nsec) / 100;

	// Idle time is idle + iowait, as a processor waiting on I/O runs
	// nothing; steal time is thus counted as busy.
	const Counter counters[] = {
	    {146, 0x10410400, 4, src.context_switches}, // kept as a wrapping 32-bit count
	    {240, 0x21510500, 8, per_processor_100ns(src.idle + src.iowait, src.processors)},
	    {242, 0x20510500, 8, per_processor_100ns(src.user + src.nice, src.processors)},
	    {244, 0x20510500, 8,
	     per_processor_100ns(src.system + src.irq + src.softirq, src.processors)},
	    {674, 0x30240500, 8, (src.boot_time + epoch_offset_seconds) * hundred_ns_per_second},
	    {44, 0x00010000, 4, src.running}, // the running ones included
	    {248, 0x00010000, 4, src.processes},
	    {250, 0x00010000, 4, src.threads},
	};
	constexpr size_t ncounters = sizeof counters / sizeof counters[0];

	std::u16string name = computer_name();
	size_t name_bytes = (name.size() + 1) * 2;
	size_t header_length = align8(block_size + name_bytes);
	size_t definition_length = object_size + ncounters * definition_size;

	// The counter block: its length first, each value aligned to its size.
	uint32_t offsets[ncounters];
	size_t data_length = 4;
	for (size_t i = 0; i < ncounters; i++) {
		data_length = (data_length + counters[i].size - 1) / counters[i].size * counters[i].size;
		offsets[i] = static_cast<uint32_t>(data_length);
		data_length += counters[i].size;
	}
	data_length = align8(data_length);

	std::vector<uint8_t> b(header_length + definition_length + data_length, 0);

	const char16_t perf[] = u"PERF";
	for (size_t i = 0; i < 4; i++) put_u16(b, 2 * i, perf[i]);
	put_u32(b, 8, 1);  // LittleEndian
	put_u32(b, 12, 1); // Version
	put_u32(b, 16, 1); // Revision
	put_u32(b, 20, static_cast<uint32_t>(b.size()));
	put_u32(b, 24, static_cast<uint32_t>(header_length));
	put_u32(b, 28, 1); // NumObjectTypes
	put_u32(b, 32, system_object_index);
	struct tm utc;
	gmtime_r(&now.tv_sec, &utc);
	const uint16_t system_time[8] = {
	    static_cast<uint16_t>(utc.tm_year + 1900), static_cast<uint16_t>(utc.tm_mon + 1),
	    static_cast<uint16_t>(utc.tm_wday),        static_cast<uint16_t>(utc.tm_mday),
	    static_cast<uint16_t>(utc.tm_hour),        static_cast<uint16_t>(utc.tm_min),
	    static_cast<uint16_t>(utc.tm_sec),         static_cast<uint16_t>(now.tv_nsec / 1000000)};
	for (size_t i = 0; i < 8; i++) put_u16(b, 36 + 2 * i, system_time[i]);
	put_u64(b, 56, static_cast<uint64_t>(mono.tv_sec) * 1000000000 +
	                   static_cast<uint64_t>(mono.tv_nsec));
	put_u64(b, 64, 1000000000);
	put_u64(b, 72, now_100ns);
	put_u32(b, 80, static_cast<uint32_t>(name_bytes));
	put_u32(b, 84, block_size);
	for (size_t i = 0; i < name.size(); i++) put_u16(b, block_size + 2 * i, name[i]);

	size_t o = header_length;
	put_u32(b, o + 0, static_cast<uint32_t>(definition_length + data_length));
	put_u32(b, o + 4, static_cast<uint32_t>(definition_length));
	put_u32(b, o + 8, object_size);
	put_u32(b, o + 12, system_object_index);
	put_u32(b, o + 20, system_object_index + 1); // help text follows the name
	put_u32(b, o + 28, perf_detail_novice);
	put_u32(b, o + 32, ncounters);
	put_u32(b, o + 40, perf_no_instances);
	put_u64(b, o + 48, now_100ns);
	put_u64(b, o + 56, hundred_ns_per_second);

	for (size_t i = 0; i < ncounters; i++) {
		size_t d = o + object_size + i * definition_size;
		put_u32(b, d + 0, definition_size);
		put_u32(b, d + 4, counters[i].index);
		put_u32(b, d + 12, counters[i].index + 1);
		put_u32(b, d + 24, perf_detail_novice);
		put_u32(b, d + 28, counters[i].type);
		put_u32(b, d + 32, counters[i].size);
		put_u32(b, d + 36, offsets[i]);
	}

	size_t data = o + definition_length;
	put_u32(b, data, static_cast<uint32_t>(data_length));
	for (size_t i = 0; i < ncounters; i++) {
		if (counters[i].size == 8)
			put_u64(b, data + offsets[i], counters[i].value);
		else
			put_u32(b, data + offsets[i], static_cast<uint32_t>(counters[i].value));
	}
	return b;
}

std::string_view as_text(const std::vector<uint8_t> &bytes)
{
	return std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

LONG query(LPCSTR value_name, LPDWORD type, LPBYTE data, LPDWORD cb)
{
	if (!value_name || std::string_view(value_name) != "2") return ERROR_FILE_NOT_FOUND;
	if (!cb) return ERROR_INVALID_PARAMETER;

	std::string root = current_proc_root();
	auto stat = read_host_file(root + "/stat");
	// Taken right after the processor times, so that a reader dividing
	// their growth by the time's sees the two move together.
	timespec now, mono;
	clock_gettime(CLOCK_REALTIME, &now);
	clock_gettime(CLOCK_MONOTONIC, &mono);
	auto loadavg = read_host_file(root + "/loadavg");
	if (!stat || !loadavg) return ERROR_FILE_NOT_FOUND;
	Sources src;
	if (!parse_stat(as_text(*stat), src) || !parse_loadavg(as_text(*loadavg), src))
		return ERROR_FILE_CORRUPT;
	src.processes = count_processes(root);

	std::vector<uint8_t> block = build_block(src, now, mono);
	if (type) *type = REG_BINARY;
	// The performance data answers a null buffer as it answers one too
	// small: with the size it needs and ERROR_MORE_DATA.
	if (!data || *cb < block.size()) {
		*cb = static_cast<DWORD>(block.size());
		return ERROR_MORE_DATA;
	}
	std::memcpy(data, block.data(), block.size());
	*cb = static_cast<DWORD>(block.size());
	return ERROR_SUCCESS;
}

} // namespace

LONG query_performance_data(LPCSTR value_name, LPDWORD type, LPBYTE data, LPDWORD cb)
{
	try {
		return query(value_name, type, data, cb);
	} catch (...) {
		return ERROR_NOT_ENOUGH_MEMORY;
	}
}

void set_proc_root(std::string dir)
{
	std::lock_guard<std::mutex> hold(root_lock);
	proc_root = std::move(dir);
}

} // namespace platform
