// The System performance object (value "2" of HKEY_PERFORMANCE_DATA)
// and the Processor object (value "238"), built afresh on each query from
// the kernel's /proc.
//
// Sources: /proc/stat gives the processor time (the "cpu" line, summed
// over the processors, in clock ticks), the online processors (one
// "cpuN" line each), ctxt, btime and procs_running; /proc/loadavg gives
// the thread count (the total in its running/total field); the process
// count is the number of numeric entries in /proc, one per process.
// The Processor object has one instance per "cpuN" line, named N, and
// "_Total"; its counter 6 is the idle time as counter 240 takes it, of
// that processor alone, and for "_Total" the same as 240.
//
// Time bases: PerfTime100nSec is not the wall clock but the kernel's own
// tick accounting, the sum of the "cpu" line's states in 100 ns of one
// processor's average, the very accounting that idle time comes from:
// a reader dividing idle time's growth by this stamp's gets the kernel's
// share of idle ticks, whatever the wall clock does meanwhile, and a
// /proc/stat that stops moving shows as a stamp that did not advance.
// The block's PerfTime is CLOCK_MONOTONIC in nanoseconds (PerfFreq
// 10^9) and SystemTime the wall clock.  The object's PerfTime is the wall
// clock too, in 100 ns since 1601 (PerfFreq 10^7), so that System Up
// Time, an elapsed-time counter, holds the boot time in that base and a
// reader gets the up time as (PerfTime - value) / PerfFreq.
#include "internal.h"

#include "formats/common/calendar.h"

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace platform {

namespace {

std::string proc_root = "/proc";
size_t seam_queries = 0;

// Where this query reads stat and loadavg.  PLATFORM_TEST_PROC is a test
// seam, so that a test can serve the programs fixed contents in turn: the
// directories that stand in for /proc, separated by colons, one for each
// query, the last one for every query after it.
std::string query_root()
{
	const char *seam = std::getenv("PLATFORM_TEST_PROC");
	if (!seam || !*seam) return proc_root;
	std::string_view list(seam);
	for (size_t i = 0; i < seam_queries && list.find(':') != std::string_view::npos; i++)
		list.remove_prefix(list.find(':') + 1);
	seam_queries++;
	return std::string(list.substr(0, list.find(':')));
}

// The processors the system is configured for, online or not: the "cpu"
// line sums over them, and a count fixed for the run keeps hot-plugging
// from moving idle time without the time stamp.
uint64_t configured_processors(uint64_t online)
{
	long n = sysconf(_SC_NPROCESSORS_CONF);
	return n > 0 ? static_cast<uint64_t>(n) : online;
}

constexpr uint64_t hundred_ns_per_second = 10000000;
// From 1601-01-01 to 1970-01-01.
constexpr uint64_t epoch_offset_seconds = seconds_1601_to_1970;

constexpr uint32_t perf_detail_novice = 100;
constexpr uint32_t perf_no_instances = 0xFFFFFFFF;
constexpr uint32_t system_object_index = 2;
constexpr uint32_t processor_object_index = 238;
constexpr uint32_t processor_time_index = 6;
constexpr uint32_t idle_timer_type = 0x21510500; // PERF_100NSEC_TIMER_INV
constexpr uint32_t no_unique_id = 0xFFFFFFFF;

constexpr size_t block_size = 88;
constexpr size_t object_size = 64;
constexpr size_t definition_size = 40;
constexpr size_t instance_size = 24;

struct Counter {
	uint32_t index;
	uint32_t type;
	uint32_t size; // 4 or 8
	uint64_t value;
};

struct Processor {
	std::string number; // N of its "cpuN" line
	uint64_t idle = 0;  // idle + iowait ticks
};

struct Sources {
	uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
	uint64_t steal = 0;
	uint64_t possible = 0, context_switches = 0, boot_time = 0, running = 0;
	uint64_t threads = 0, processes = 0;
	std::vector<Processor> online;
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
			uint64_t *fields[] = {&src.user,   &src.nice, &src.system,  &src.idle,
			                      &src.iowait, &src.irq,  &src.softirq, &src.steal};
			size_t n = 0;
			while (n < 8 && parse_number(next_word(line), v)) *fields[n++] = v;
			if (n < 4) return false;
			have_total = true;
		} else if (is_processor_line(name)) {
			// Idle and iowait are its fourth and fifth fields.
			uint64_t f[5] = {};
			for (size_t n = 0; n < 5 && parse_number(next_word(line), v); n++) f[n] = v;
			src.online.push_back({std::string(name.substr(3)), f[3] + f[4]});
		} else if (name == "ctxt" && parse_number(next_word(line), v)) {
			src.context_switches = v;
		} else if (name == "btime" && parse_number(next_word(line), v)) {
			src.boot_time = v;
		} else if (name == "procs_running" && parse_number(next_word(line), v)) {
			src.running = v;
		}
	}
	return have_total && !src.online.empty();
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

// Every tick the kernel accounted, whatever state it went to.
uint64_t ticks_accounted(const Sources &src)
{
	return src.user + src.nice + src.system + src.idle + src.iowait + src.irq + src.softirq +
	       src.steal;
}

// The data block's header, for the one object that follows it at
// header_length, to the end of b.
void put_header(std::vector<uint8_t> &b, size_t header_length, uint32_t object_index,
                const std::u16string &name, const timespec &now, const timespec &mono,
                uint64_t stamp)
{
	const char16_t perf[] = u"PERF";
	for (size_t i = 0; i < 4; i++) put_u16(b, 2 * i, perf[i]);
	put_u32(b, 8, 1);  // LittleEndian
	put_u32(b, 12, 1); // Version
	put_u32(b, 16, 1); // Revision
	put_u32(b, 20, static_cast<uint32_t>(b.size()));
	put_u32(b, 24, static_cast<uint32_t>(header_length));
	put_u32(b, 28, 1); // NumObjectTypes
	put_u32(b, 32, object_index);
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
	put_u64(b, 72, stamp);
	size_t name_bytes = (name.size() + 1) * 2;
	put_u32(b, 80, static_cast<uint32_t>(name_bytes));
	put_u32(b, 84, block_size);
	for (size_t i = 0; i < name.size(); i++) put_u16(b, block_size + 2 * i, name[i]);
}

// The object header at o, its definitions following it.
void put_object(std::vector<uint8_t> &b, size_t o, uint32_t index, size_t ncounters,
                size_t total_length, uint32_t instances, uint64_t now_100ns)
{
	put_u32(b, o + 0, static_cast<uint32_t>(total_length));
	put_u32(b, o + 4, static_cast<uint32_t>(object_size + ncounters * definition_size));
	put_u32(b, o + 8, object_size);
	put_u32(b, o + 12, index);
	put_u32(b, o + 20, index + 1); // help text follows the name
	put_u32(b, o + 28, perf_detail_novice);
	put_u32(b, o + 32, static_cast<uint32_t>(ncounters));
	put_u32(b, o + 40, instances);
	put_u64(b, o + 48, now_100ns);
	put_u64(b, o + 56, hundred_ns_per_second);
}

void put_definition(std::vector<uint8_t> &b, size_t d, const Counter &c, uint32_t offset)
{
	put_u32(b, d + 0, definition_size);
	put_u32(b, d + 4, c.index);
	put_u32(b, d + 12, c.index + 1);
	put_u32(b, d + 24, perf_detail_novice);
	put_u32(b, d + 28, c.type);
	put_u32(b, d + 32, c.size);
	put_u32(b, d + 36, offset);
}

// A data block that holds the one object that put_body writes at
// header_length, of body_length bytes.
template <class Body>
std::vector<uint8_t> build_block(const Sources &src, const timespec &now, const timespec &mono,
                                 uint32_t object_index, size_t body_length, Body put_body)
{
	uint64_t now_100ns = (static_cast<uint64_t>(now.tv_sec) + epoch_offset_seconds) *
	                         hundred_ns_per_second +
	                     static_cast<uint64_t>(now.tv_nsec) / 100;
	uint64_t stamp = per_processor_100ns(ticks_accounted(src), src.possible);
	std::u16string name = computer_name();
	size_t header_length = align8(block_size + (name.size() + 1) * 2);
	std::vector<uint8_t> b(header_length + body_length, 0);
	put_header(b, header_length, object_index, name, now, mono, stamp);
	put_body(b, header_length, now_100ns);
	return b;
}

// The System object.  Without counter 240, when asked, it is the object
// that Windows has answered since 2000.
std::vector<uint8_t> system_block(const Sources &src, const timespec &now, const timespec &mono,
                                  bool with_idle)
{
	// Idle time is idle + iowait, as a processor waiting on I/O runs
	// nothing; steal time is thus counted as busy.
	std::vector<Counter> counters = {
	    {146, 0x10410400, 4, src.context_switches}, // kept as a wrapping 32-bit count
	    {240, idle_timer_type, 8, per_processor_100ns(src.idle + src.iowait, src.possible)},
	    {242, 0x20510500, 8, per_processor_100ns(src.user + src.nice, src.possible)},
	    {244, 0x20510500, 8,
	     per_processor_100ns(src.system + src.irq + src.softirq, src.possible)},
	    {674, 0x30240500, 8, (src.boot_time + epoch_offset_seconds) * hundred_ns_per_second},
	    {44, 0x00010000, 4, src.running}, // the running ones included
	    {248, 0x00010000, 4, src.processes},
	    {250, 0x00010000, 4, src.threads},
	};
	if (!with_idle) counters.erase(counters.begin() + 1);
	const size_t ncounters = counters.size();
	size_t definition_length = object_size + ncounters * definition_size;

	// The counter block: its length first, each value aligned to its size.
	std::vector<uint32_t> offsets(ncounters);
	size_t data_length = 4;
	for (size_t i = 0; i < ncounters; i++) {
		data_length = (data_length + counters[i].size - 1) / counters[i].size * counters[i].size;
		offsets[i] = static_cast<uint32_t>(data_length);
		data_length += counters[i].size;
	}
	data_length = align8(data_length);

	auto body = [&](std::vector<uint8_t> &b, size_t o, uint64_t now_100ns) {
		// The object's time is the wall clock, which System Up Time is read
		// against.
		put_object(b, o, system_object_index, ncounters, definition_length + data_length,
		           perf_no_instances, now_100ns);
		for (size_t i = 0; i < ncounters; i++)
			put_definition(b, o + object_size + i * definition_size, counters[i], offsets[i]);
		size_t data = o + definition_length;
		put_u32(b, data, static_cast<uint32_t>(data_length));
		for (size_t i = 0; i < ncounters; i++) {
			if (counters[i].size == 8)
				put_u64(b, data + offsets[i], counters[i].value);
			else
				put_u32(b, data + offsets[i], static_cast<uint32_t>(counters[i].value));
		}
	};
	return build_block(src, now, mono, system_object_index, definition_length + data_length,
	                   body);
}

// The Processor object: counter 6 in an instance per online processor and
// in "_Total", each instance followed by its counter block.
std::vector<uint8_t> processor_block(const Sources &src, const timespec &now,
                                     const timespec &mono)
{
	struct Instance {
		std::u16string name;
		uint64_t idle; // 100 ns
	};
	std::vector<Instance> instances;
	for (const Processor &p : src.online)
		instances.push_back({utf8_to_utf16(p.number), per_processor_100ns(p.idle, 1)});
	instances.push_back(
	    {u"_Total", per_processor_100ns(src.idle + src.iowait, src.possible)});

	const Counter counter = {processor_time_index, idle_timer_type, 8, 0};
	constexpr uint32_t counter_offset = 8, block_length = 16;
	size_t definition_length = object_size + definition_size;
	size_t length = definition_length;
	for (const Instance &i : instances)
		length += align8(instance_size + (i.name.size() + 1) * 2) + block_length;

	auto body = [&](std::vector<uint8_t> &b, size_t o, uint64_t now_100ns) {
		put_object(b, o, processor_object_index, 1, length,
		           static_cast<uint32_t>(instances.size()), now_100ns);
		put_definition(b, o + object_size, counter, counter_offset);
		size_t at = o + definition_length;
		for (const Instance &i : instances) {
			size_t name_bytes = (i.name.size() + 1) * 2;
			size_t instance_length = align8(instance_size + name_bytes);
			put_u32(b, at + 0, static_cast<uint32_t>(instance_length));
			put_u32(b, at + 12, no_unique_id);
			put_u32(b, at + 16, instance_size);
			put_u32(b, at + 20, static_cast<uint32_t>(name_bytes));
			for (size_t c = 0; c < i.name.size(); c++)
				put_u16(b, at + instance_size + 2 * c, i.name[c]);
			at += instance_length;
			put_u32(b, at, block_length);
			put_u64(b, at + counter_offset, i.idle);
			at += block_length;
		}
	};
	return build_block(src, now, mono, processor_object_index, length, body);
}

// A test seam: PLATFORM_TEST_WITHOUT_240 set makes "2" answer as Windows
// has since 2000, without counter 240, so that the programs' way round
// it can run here.
bool system_without_idle()
{
	const char *seam = std::getenv("PLATFORM_TEST_WITHOUT_240");
	return seam && *seam;
}

// The whole of a file of /proc, or nothing when it cannot be read.  Its
// size says nothing there: it is read until it ends.
std::optional<std::vector<uint8_t>> read_proc_file(const std::string &host_path)
{
	std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(host_path.c_str(), "rb"), std::fclose);
	if (!f) return std::nullopt;
	std::vector<uint8_t> out;
	uint8_t chunk[65536];
	size_t n;
	while ((n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0)
		out.insert(out.end(), chunk, chunk + n);
	if (std::ferror(f.get())) return std::nullopt;
	return out;
}

std::string_view as_text(const std::vector<uint8_t> &bytes)
{
	return std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

LONG query(LPCSTR value_name, LPDWORD type, LPBYTE data, LPDWORD cb)
{
	if (!value_name) return ERROR_FILE_NOT_FOUND;
	std::string_view value(value_name);
	if (value != "2" && value != "238") return ERROR_FILE_NOT_FOUND;
	if (!cb) return ERROR_INVALID_PARAMETER;

	std::string root = query_root();
	auto stat = read_proc_file(root + "/stat");
	timespec now, mono;
	clock_gettime(CLOCK_REALTIME, &now);
	clock_gettime(CLOCK_MONOTONIC, &mono);
	auto loadavg = read_proc_file(root + "/loadavg");
	if (!stat || !loadavg) return ERROR_FILE_NOT_FOUND;
	Sources src;
	if (!parse_stat(as_text(*stat), src) || !parse_loadavg(as_text(*loadavg), src))
		return ERROR_FILE_CORRUPT;
	src.processes = count_processes(root);
	src.possible = configured_processors(src.online.size());

	std::vector<uint8_t> block = value == "2"
	                                 ? system_block(src, now, mono, !system_without_idle())
	                                 : processor_block(src, now, mono);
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
	proc_root = std::move(dir);
}

} // namespace platform
