// The performance data provider: the System object it builds from /proc
// contents written by the tests, and from the live /proc.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "run.h"

namespace {

constexpr uint64_t HUNDRED_NS = 10000000;

uint64_t u64(const platform::Bytes &b, size_t off)
{
	uint32_t lo = 0, hi = 0;
	EXPECT_TRUE(b.u32(off, lo) && b.u32(off + 4, hi)) << "offset " << off;
	return static_cast<uint64_t>(hi) << 32 | lo;
}

uint32_t u32(const platform::Bytes &b, size_t off)
{
	uint32_t v = 0;
	EXPECT_TRUE(b.u32(off, v)) << "offset " << off;
	return v;
}

struct CounterSeen {
	uint32_t type, size;
	size_t value_at; // from the start of the data
	uint64_t value;
};

// The System object as a reader of the platform's layout sees it, each
// counter by title index.  Failures of the layout are reported here.
struct Parsed {
	std::vector<uint8_t> bytes;
	size_t object = 0;
	std::vector<uint32_t> order; // title indexes as defined
	std::map<uint32_t, CounterSeen> counters;
};

Parsed parse(std::vector<uint8_t> bytes)
{
	Parsed p;
	p.bytes = std::move(bytes);
	platform::Bytes b(p.bytes);
	p.object = u32(b, 24);
	uint32_t definitionlength = u32(b, p.object + 4), headerlength = u32(b, p.object + 8);
	uint32_t n = u32(b, p.object + 32);
	size_t data = p.object + definitionlength;
	uint32_t datalength = u32(b, data);
	EXPECT_TRUE(b.has(data, datalength));
	for (uint32_t i = 0; i < n; i++) {
		size_t d = p.object + headerlength + 40 * i;
		EXPECT_EQ(u32(b, d), 40u);
		CounterSeen c;
		uint32_t index = u32(b, d + 4);
		c.type = u32(b, d + 28);
		c.size = u32(b, d + 32);
		uint32_t offset = u32(b, d + 36);
		EXPECT_LE(offset + c.size, datalength) << "counter " << index;
		c.value_at = data + offset;
		c.value = c.size == 8 ? u64(b, c.value_at) : u32(b, c.value_at);
		p.order.push_back(index);
		p.counters[index] = c;
	}
	return p;
}

std::optional<std::vector<uint8_t>> query(DWORD *status = nullptr, const char *value = "2")
{
	DWORD type = REG_NONE, cb = 100000;
	std::vector<uint8_t> buf(cb);
	LONG rc = platform::query_performance_data(value, &type, buf.data(), &cb);
	if (status) *status = static_cast<DWORD>(rc);
	if (rc != ERROR_SUCCESS) return std::nullopt;
	EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
	buf.resize(cb);
	return buf;
}

// The Processor object as a reader of the platform's layout sees it:
// each instance's name and the value of its one counter.
struct Instances {
	uint32_t title = 0, counter_index = 0, counter_type = 0;
	std::vector<std::pair<std::string, uint64_t>> values;
};

Instances parse_instances(const std::vector<uint8_t> &bytes)
{
	Instances r;
	platform::Bytes b(bytes);
	EXPECT_EQ(u32(b, 28), 1u); // one object
	size_t o = u32(b, 24);
	r.title = u32(b, o + 12);
	EXPECT_EQ(u32(b, o + 32), 1u); // one counter
	size_t d = o + u32(b, o + 8);
	r.counter_index = u32(b, d + 4);
	r.counter_type = u32(b, d + 28);
	EXPECT_EQ(u32(b, d + 32), 8u);
	uint32_t offset = u32(b, d + 36);
	uint32_t n = u32(b, o + 40);
	size_t at = o + u32(b, o + 4);
	for (uint32_t i = 0; i < n && !::testing::Test::HasFailure(); i++) {
		uint32_t length = u32(b, at), nameoffset = u32(b, at + 16), namelength = u32(b, at + 20);
		EXPECT_EQ(length % 8, 0u);
		EXPECT_LE(nameoffset + namelength, length);
		uint16_t nul = 0xFFFF;
		EXPECT_TRUE(b.u16(at + nameoffset + namelength - 2, nul) && nul == 0);
		std::string name =
		    platform::utf16_to_utf8(bytes.data() + at + nameoffset, namelength / 2 - 1);
		size_t block = at + length;
		r.values.push_back({name, u64(b, block + offset)});
		at = block + u32(b, block);
	}
	EXPECT_EQ(at, o + u32(b, o)); // the instances end the object
	EXPECT_EQ(at, bytes.size());
	return r;
}

std::string hostname()
{
	char name[256] = {};
	gethostname(name, sizeof name - 1);
	return name;
}

// /proc contents written to a temp dir, pointed at for the test's span.
class FixedProc : public ::testing::Test {
protected:
	std::string dir = make_temp_dir("proc");
	std::string stat =
	    "cpu  1000 200 300 40000 500 60 70 80 0 0\n"
	    "cpu0 250 50 75 10000 125 15 18 20 0 0\n"
	    "cpu1 250 50 75 10000 125 15 17 20 0 0\n"
	    "cpu2 250 50 75 10000 125 15 18 20 0 0\n"
	    "cpu3 250 50 75 10000 125 15 17 20 0 0\n"
	    "intr 123456 0 9 0\n"
	    "ctxt 4294967396\n"
	    "btime 1700000000\n"
	    "processes 98765\n"
	    "procs_running 3\n"
	    "procs_blocked 1\n";
	std::string loadavg = "0.50 0.40 0.30 3/456 7890\n";

	void write()
	{
		write_file(dir + "/stat", stat);
		write_file(dir + "/loadavg", loadavg);
		for (const char *entry : {"1", "42", "31337", "self", "sys", "1a"})
			mkdir((dir + "/" + entry).c_str(), 0755);
		platform::set_proc_root(dir);
	}
	void TearDown() override { platform::set_proc_root("/proc"); }

	// The processor count that the provider divides by: the configured
	// ones, whatever the fixture's cpuN lines say.
	static uint64_t possible() { return static_cast<uint64_t>(sysconf(_SC_NPROCESSORS_CONF)); }
	static uint64_t per_processor_100ns(uint64_t ticks)
	{
		return ticks * HUNDRED_NS / (static_cast<uint64_t>(sysconf(_SC_CLK_TCK)) * possible());
	}
};

TEST_F(FixedProc, BlockHeaderInThePlatformsLayout)
{
	write();
	uint64_t before = static_cast<uint64_t>(std::time(nullptr));
	auto data = query();
	ASSERT_TRUE(data);
	platform::Bytes b(*data);

	const char16_t perf[] = u"PERF";
	for (int i = 0; i < 4; i++) {
		uint16_t c = 0;
		ASSERT_TRUE(b.u16(2 * i, c));
		EXPECT_EQ(c, perf[i]);
	}
	EXPECT_EQ(u32(b, 8), 1u);  // little-endian
	EXPECT_EQ(u32(b, 20), data->size());
	EXPECT_EQ(u32(b, 28), 1u); // one object
	EXPECT_GT(u64(b, 64), 0u); // PerfFreq

	std::string name = hostname();
	EXPECT_EQ(u32(b, 84), 88u);
	EXPECT_EQ(u32(b, 80), 2 * (name.size() + 1));
	EXPECT_EQ(platform::utf16_to_utf8(data->data() + 88, name.size() + 1), name);
	uint32_t headerlength = u32(b, 24);
	EXPECT_EQ(headerlength % 8, 0u);
	EXPECT_GE(headerlength, 88 + 2 * (name.size() + 1));

	// SystemTime: now, in UTC fields (checked to the second, as the
	// clock may tick over between the two readings).
	uint16_t field[8] = {};
	for (int i = 0; i < 8; i++) ASSERT_TRUE(b.u16(36 + 2 * i, field[i]));
	struct tm utc = {};
	utc.tm_year = field[0] - 1900;
	utc.tm_mon = field[1] - 1;
	utc.tm_mday = field[3];
	utc.tm_hour = field[4];
	utc.tm_min = field[5];
	utc.tm_sec = field[6];
	uint64_t seconds = static_cast<uint64_t>(timegm(&utc));
	EXPECT_GE(seconds, before);
	EXPECT_LE(seconds, before + 60);
	time_t unix_seconds = static_cast<time_t>(seconds);
	gmtime_r(&unix_seconds, &utc);
	EXPECT_EQ(field[2], utc.tm_wday);
	EXPECT_LT(field[7], 1000);
}

// PerfTime100nSec comes from the same accounting as idle time: every
// tick of the cpu line, over the configured processors, in 100 ns.  Not
// the wall clock: a stat that does not move gives the same stamp however
// long the wait, and one that moves gives a step of its ticks exactly.
TEST_F(FixedProc, TimeStampFollowsTheTicksNotTheClock)
{
	struct Case {
		const char *what;
		std::string cpu_line;
		uint64_t ticks; // every state summed
	} cases[] = {
	    {"eight states and two guest fields", "cpu  1000 200 300 40000 500 60 70 80 9 9",
	     1000 + 200 + 300 + 40000 + 500 + 60 + 70 + 80},
	    {"steal time counts as time passed", "cpu  0 0 0 100 0 0 0 900", 1000},
	    {"a kernel of four states", "cpu  10 0 20 3000", 3030},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		stat = c.cpu_line + "\ncpu0 0\ncpu1 0\n";
		write();
		auto first = query();
		ASSERT_TRUE(first);
		EXPECT_EQ(u64(platform::Bytes(*first), 72), per_processor_100ns(c.ticks));
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		auto again = query();
		ASSERT_TRUE(again);
		EXPECT_EQ(u64(platform::Bytes(*again), 72), u64(platform::Bytes(*first), 72))
		    << "a stat that did not move, queried later";
	}

	// Five seconds of every processor's ticks, a fifth of them idle: the
	// stamp grows by five seconds and idle time by one.
	uint64_t hz = static_cast<uint64_t>(sysconf(_SC_CLK_TCK)), n = possible();
	auto line = [&](uint64_t busy, uint64_t idle) {
		return "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) +
		       " 0 0 0 0\ncpu0 0\n";
	};
	stat = line(1000000, 5000000);
	write();
	auto a = query();
	stat = line(1000000 + 4 * hz * n, 5000000 + hz * n);
	write();
	auto b = query();
	ASSERT_TRUE(a && b);
	EXPECT_EQ(u64(platform::Bytes(*b), 72) - u64(platform::Bytes(*a), 72), 5 * HUNDRED_NS);
	EXPECT_EQ(parse(*b).counters.at(240).value - parse(*a).counters.at(240).value,
	          1 * HUNDRED_NS);
}

TEST_F(FixedProc, SystemObjectAndItsCounters)
{
	write();
	auto data = query();
	ASSERT_TRUE(data);
	Parsed p = parse(*data);
	platform::Bytes b(p.bytes);
	size_t o = p.object;
	EXPECT_EQ(u32(b, o + 12), 2u);          // System
	EXPECT_EQ(u32(b, o + 28), 100u);        // DetailLevel
	EXPECT_EQ(u32(b, o + 40), 0xFFFFFFFFu); // no instances
	EXPECT_EQ(u32(b, o + 44), 0u);          // CodePage
	EXPECT_EQ(u32(b, o + 8), 64u);
	EXPECT_EQ(u32(b, o + 4), 64 + 40 * p.order.size());
	EXPECT_EQ(o + u32(b, o), data->size()); // the object ends the data
	ASSERT_FALSE(p.order.empty());
	EXPECT_NE(p.order.front(), 240u);

	struct Want {
		uint32_t index, type, size;
		uint64_t value;
	} wants[] = {
	    {146, 0x10410400, 4, 4294967396ULL - (1ULL << 32)}, // ctxt, as its 32-bit counter keeps it
	    {240, 0x21510500, 8, per_processor_100ns(40000 + 500)},
	    {242, 0x20510500, 8, per_processor_100ns(1000 + 200)},
	    {244, 0x20510500, 8, per_processor_100ns(300 + 60 + 70)},
	    {44, 0x00010000, 4, 3},   // procs_running
	    {248, 0x00010000, 4, 3},  // the numeric entries
	    {250, 0x00010000, 4, 456}, // threads
	};
	for (auto &w : wants) {
		SCOPED_TRACE(w.index);
		auto it = p.counters.find(w.index);
		ASSERT_NE(it, p.counters.end());
		EXPECT_EQ(it->second.type, w.type);
		EXPECT_EQ(it->second.size, w.size);
		EXPECT_EQ(it->second.value_at % w.size, 0u);
		EXPECT_EQ(it->second.value, w.value);
	}

	// System Up Time is a start time in the object's own time base.
	ASSERT_EQ(p.counters.count(674), 1u);
	auto up = p.counters.at(674);
	EXPECT_EQ(up.type, 0x30240500u);
	uint64_t objtime = u64(b, o + 48), objfreq = u64(b, o + 56);
	ASSERT_GT(objfreq, 0u);
	uint64_t uptime = (objtime - up.value) / objfreq;
	// The same clock as the block's: time() reads a coarse clock that
	// may still be in the second before.
	timespec now{};
	clock_gettime(CLOCK_REALTIME, &now);
	uint64_t expected = static_cast<uint64_t>(now.tv_sec) - 1700000000;
	EXPECT_LE(uptime, expected);
	EXPECT_GE(uptime + 60, expected);
}

TEST_F(FixedProc, OlderOrBrokenSources)
{
	struct Case {
		const char *what;
		std::string stat, loadavg;
		LONG status;
		uint64_t idle_ticks; // summed, when the query succeeds
	} cases[] = {
	    {"a cpu line of four fields", "cpu  10 0 20 3000\ncpu0 10 0 20 3000\n",
	     "1.0 1.0 1.0 1/9 5\n", ERROR_SUCCESS, 3000},
	    {"a large tick count", "cpu  0 0 0 18446744073709551000 0\ncpu0 0\ncpu1 0\n",
	     "1.0 1.0 1.0 1/9 5\n", ERROR_SUCCESS, 18446744073709551000ULL},
	    {"no cpu line", "cpu0 10 0 20 3000\nctxt 5\n", "1.0 1.0 1.0 1/9 5\n",
	     ERROR_FILE_CORRUPT, 0},
	    {"a cpu line cut short", "cpu  10 0 20\ncpu0 10 0 20\n", "1.0 1.0 1.0 1/9 5\n",
	     ERROR_FILE_CORRUPT, 0},
	    {"no processor lines", "cpu  10 0 20 3000\n", "1.0 1.0 1.0 1/9 5\n", ERROR_FILE_CORRUPT,
	     0},
	    {"no thread count", "cpu  10 0 20 3000\ncpu0 10 0 20 3000\n", "1.0 1.0 1.0\n",
	     ERROR_FILE_CORRUPT, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		stat = c.stat;
		loadavg = c.loadavg;
		write();
		DWORD status = 0;
		auto data = query(&status);
		ASSERT_EQ(status, static_cast<DWORD>(c.status));
		if (!data) continue;
		Parsed p = parse(*data);
		uint64_t hz = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
		// Divided without overflow, even for counts near 2^64.
		unsigned __int128 want = static_cast<unsigned __int128>(c.idle_ticks) * HUNDRED_NS /
		                         (hz * possible());
		EXPECT_EQ(p.counters.at(240).value, static_cast<uint64_t>(want));
	}
}

TEST_F(FixedProc, MissingSourcesFail)
{
	write();
	unlink((dir + "/loadavg").c_str());
	DWORD status = 0;
	EXPECT_FALSE(query(&status));
	EXPECT_EQ(status, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
	platform::set_proc_root(dir + "/nowhere");
	EXPECT_FALSE(query(&status));
	EXPECT_EQ(status, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(FixedProc, TooSmallABufferTellsTheSizeNeeded)
{
	write();
	DWORD cb = 0;
	ASSERT_EQ(platform::query_performance_data("2", nullptr, nullptr, &cb), ERROR_MORE_DATA);
	DWORD needed = cb;
	ASSERT_GT(needed, 88u);

	std::vector<uint8_t> buf(needed, 0xEE);
	cb = needed - 1;
	EXPECT_EQ(platform::query_performance_data("2", nullptr, buf.data(), &cb), ERROR_MORE_DATA);
	EXPECT_EQ(cb, needed);
	EXPECT_EQ(std::count(buf.begin(), buf.end(), 0xEE), static_cast<long>(needed));

	cb = needed;
	EXPECT_EQ(platform::query_performance_data("2", nullptr, buf.data(), &cb), ERROR_SUCCESS);
	EXPECT_EQ(cb, needed);
}

// Value "238": one instance per cpuN line, named N, and "_Total" last;
// counter 6 each processor's idle and iowait time, and for "_Total" the
// same as the System object's 240, against the same time stamp.
TEST_F(FixedProc, ProcessorObjectOneInstancePerProcessorAndTotal)
{
	stat = "cpu  1000 200 300 40000 500 60 70 80 0 0\n"
	       "cpu0 250 50 75 10000 125 15 18 20 0 0\n"
	       "cpu2 250 50 75 9000 100 15 17 20 0 0\n"
	       "cpu11 250 50 75 12000 150 15 18 20 0 0\n"
	       "cpu12 250 50 75\n"
	       "ctxt 1\n";
	write();
	auto processor = query(nullptr, "238");
	auto system = query(nullptr, "2");
	ASSERT_TRUE(processor && system);
	EXPECT_EQ(u32(platform::Bytes(*processor), 32), 238u); // DefaultObject
	EXPECT_EQ(u64(platform::Bytes(*processor), 72), u64(platform::Bytes(*system), 72));
	Instances p = parse_instances(*processor);
	EXPECT_EQ(p.title, 238u);
	EXPECT_EQ(p.counter_index, 6u);
	EXPECT_EQ(p.counter_type, 0x21510500u);
	uint64_t hz = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
	auto own = [hz](uint64_t ticks) { return ticks * HUNDRED_NS / hz; };
	const std::vector<std::pair<std::string, uint64_t>> want = {
	    {"0", own(10125)}, {"2", own(9100)}, {"11", own(12150)}, {"12", 0},
	    {"_Total", parse(*system).counters.at(240).value}};
	EXPECT_EQ(p.values, want);
}

// The test seam that makes "2" answer as Windows has since 2000: the
// System object with every counter but 240.
TEST_F(FixedProc, SystemObjectWithout240ThroughTheSeam)
{
	write();
	setenv("PLATFORM_TEST_WITHOUT_240", "1", 1);
	auto data = query();
	unsetenv("PLATFORM_TEST_WITHOUT_240");
	ASSERT_TRUE(data);
	Parsed p = parse(*data);
	EXPECT_EQ(p.order, (std::vector<uint32_t>{146, 242, 244, 674, 44, 248, 250}));
	EXPECT_EQ(p.counters.at(242).value, per_processor_100ns(1000 + 200));
}

TEST_F(FixedProc, OnlyValuesTwoAnd238AreServed)
{
	write();
	for (const char *name : {"Global", "", "2 238", "23", "2380"}) {
		SCOPED_TRACE(name);
		DWORD cb = 100000;
		std::vector<uint8_t> buf(cb);
		EXPECT_EQ(platform::query_performance_data(name, nullptr, buf.data(), &cb),
		          ERROR_FILE_NOT_FOUND);
	}
	DWORD cb = 100000;
	EXPECT_EQ(platform::query_performance_data(nullptr, nullptr, nullptr, &cb),
	          ERROR_FILE_NOT_FOUND);
}

// The live kernel: a processor kept busy between two queries shows as a
// busy fraction above 0 in counter 240 against the time stamp, and the
// stamp moves with the time passed.
TEST(LiveProc, SpinningThreadShowsAsLoad)
{
	platform::set_proc_root("/proc");
	auto first = query();
	ASSERT_TRUE(first);
	std::atomic<bool> stop{false};
	std::thread spinner([&] {
		volatile uint64_t n = 0;
		while (!stop.load(std::memory_order_relaxed)) n = n + 1;
	});
	std::this_thread::sleep_for(std::chrono::seconds(1));
	auto second = query();
	stop = true;
	spinner.join();
	ASSERT_TRUE(second);

	Parsed a = parse(*first), b = parse(*second);
	uint64_t t1 = u64(platform::Bytes(a.bytes), 72), t2 = u64(platform::Bytes(b.bytes), 72);
	uint64_t c1 = a.counters.at(240).value, c2 = b.counters.at(240).value;
	ASSERT_GT(t2, t1);
	ASSERT_GE(c2, c1);
	// A second of every configured processor's ticks, those offline aside.
	EXPECT_LE(t2 - t1, 2 * HUNDRED_NS);
	double busy = 1.0 - static_cast<double>(c2 - c1) / static_cast<double>(t2 - t1);
	EXPECT_GT(busy, 0.0);
	EXPECT_LE(busy, 1.0);
	EXPECT_GT(b.counters.at(248).value, 0u);
	EXPECT_GE(b.counters.at(250).value, b.counters.at(248).value);
}

// The same through the Processor object's "_Total".
TEST(LiveProc, SpinningThreadShowsAsLoadInTheProcessorObject)
{
	platform::set_proc_root("/proc");
	auto first = query(nullptr, "238");
	ASSERT_TRUE(first);
	std::atomic<bool> stop{false};
	std::thread spinner([&] {
		volatile uint64_t n = 0;
		while (!stop.load(std::memory_order_relaxed)) n = n + 1;
	});
	std::this_thread::sleep_for(std::chrono::seconds(1));
	auto second = query(nullptr, "238");
	stop = true;
	spinner.join();
	ASSERT_TRUE(second);

	Instances a = parse_instances(*first), b = parse_instances(*second);
	ASSERT_FALSE(a.values.empty());
	ASSERT_EQ(b.values.back().first, "_Total");
	EXPECT_EQ(b.values.size(), static_cast<size_t>(sysconf(_SC_NPROCESSORS_ONLN)) + 1);
	uint64_t t1 = u64(platform::Bytes(*first), 72), t2 = u64(platform::Bytes(*second), 72);
	uint64_t c1 = a.values.back().second, c2 = b.values.back().second;
	ASSERT_GT(t2, t1);
	ASSERT_GE(c2, c1);
	double busy = 1.0 - static_cast<double>(c2 - c1) / static_cast<double>(t2 - t1);
	EXPECT_GT(busy, 0.0);
	EXPECT_LE(busy, 1.0);
}

} // namespace
