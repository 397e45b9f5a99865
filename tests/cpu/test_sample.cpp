// The sampler's steps on snapshots built in memory, of the System object
// and of the Processor object, and its main on scripted queries.
//
// Each snapshot is copied whole into a 100000-byte buffer, as the query
// would leave it, but the size handed on may be smaller: a reader that
// strays past the size it was given finds plausible bytes there and
// succeeds, which the error cases catch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "sample.h"
#include "run.h"

namespace {

// The builders fill this from brace lists in member order: {240, 8} is an 8-byte counter at offset
// 8 with a 40-byte definition, and {146, 4, 40, 4} a 4-byte counter at offset 4. Reordering the
// members would silently change the layouts below.
struct Definition {
	uint32_t index;
	uint32_t offset;          // CounterOffset, within the counter block
	uint32_t bytelength = 40; // ByteLength: where the next one starts
	uint32_t size = 8;        // CounterSize
};

// With the defaults the object starts at 96, its definitions at 160, 200 and 240, the counter
// block at 280, and the data ends at 304. Error cases below cut or edit at these positions, so a
// changed default moves what they test.
struct Layout {
	uint32_t headerlength = 96; // the 88-byte block and a short computer name
	uint32_t objecttitle = 2;
	// The block's own length takes its bytes 0 to 3, so counter 146 fills 4 to 7, 240 fills 8 to
	// 15 and 242 fills 16 to 23, exactly the 24 bytes of datalength.
	std::vector<Definition> definitions = {{146, 4, 40, 4}, {240, 8}, {242, 16}};
	uint32_t datalength = 24;
};

// The bytes of one answer, with the offsets its builder recorded so that a test can damage a
// chosen field. The offsets are not recomputed when the bytes are edited or cut: after wine_block
// they point past the end.
struct Snapshot {
	std::vector<BYTE> bytes;
	size_t object = 0;      // the first object; the Processor object in its snapshots
	size_t data = 0;        // its counter block; in the Processor object's, its first instance
	std::vector<size_t> at; // each definition
	std::vector<size_t> instances;

	DWORD size() const { return static_cast<DWORD>(bytes.size()); }
	// Writes the low byte first, as the platform stores a DWORD. The checked at() throws when an
	// offset lies outside the bytes, so a mistaken layout or edit fails the test at once.
	void put32(size_t off, uint32_t v)
	{
		for (int i = 0; i < 4; i++) bytes.at(off + i) = static_cast<BYTE>(v >> (8 * i));
	}
	// The low half goes at the lower address, the order in which joinhalves takes the two DWORDs
	// of a sample.
	void put64(size_t off, uint64_t v)
	{
		put32(off, static_cast<uint32_t>(v));
		put32(off + 4, static_cast<uint32_t>(v >> 32));
	}
};

// A realistic time stamp (2024, 100 ns since 1601) whose halves both matter.
constexpr uint64_t T = 133500000000000000ULL;
// In units of 100 ns this is 9000000 seconds. It exceeds 32 bits and neither half is 0, so a
// sample that loses or swaps a half does not compare equal.
constexpr uint64_t I = 90000000000000ULL; // idle time already counted
// 50000000 units of 100 ns, the same five seconds that main is expected to sleep between its
// queries.
constexpr uint64_t FIVE_SECONDS = 50000000;

// A snapshot in the platform's layout: PerfFreq before the time stamp, so
// that a read of the time at the wrong offset picks up the wrong bytes.
// Counter 240 holds idle; every other counter holds a value of its own.
Snapshot snapshot(uint64_t time, uint64_t idle, const Layout &l = {})
{
	Snapshot s;
	s.object = l.headerlength;
	uint32_t definitionlength = 64;
	// Summed from each definition's own length, not 40 times their count, so that layouts with
	// longer definitions place the counter block correctly.
	for (auto &d : l.definitions) definitionlength += d.bytelength;
	s.data = s.object + definitionlength;
	s.bytes.assign(s.data + l.datalength, 0);

	// The block header gives the total length at 20, its own length at 24 and the number of
	// objects at 28. The object is found by adding the header length, so headerlength must agree
	// with s.object.
	s.put32(20, s.size());
	s.put32(24, l.headerlength);
	s.put32(28, 1);
	s.put64(64, 0x00000002540BE400ULL); // 10^10: its upper half is not 0
	s.put64(72, time);
	s.put32(s.object + 0, s.size() - l.headerlength);
	s.put32(s.object + 4, definitionlength);
	s.put32(s.object + 8, 64);
	s.put32(s.object + 12, l.objecttitle);
	s.put32(s.object + 32, static_cast<uint32_t>(l.definitions.size()));
	// The mark for an object without instances: its counter block follows the definitions
	// directly, at the definition length from the object's start.
	s.put32(s.object + 40, 0xFFFFFFFF);
	size_t pos = s.object + 64;
	for (auto &d : l.definitions) {
		s.at.push_back(pos);
		s.put32(pos + 0, d.bytelength);
		s.put32(pos + 4, d.index);
		s.put32(pos + 32, d.size);
		s.put32(pos + 36, d.offset);
		pos += d.bytelength;
	}
	s.put32(s.data, l.datalength);
	for (auto &d : l.definitions) {
		// Counter 240 is written as 8 bytes whatever its size field says, which the test of a
		// 4-byte size field depends on. The layout must leave room for it, or put64 throws. Other
		// counters are written only where they fit, and carry their index in the low bits, so that
		// a wrong read is recognizable.
		if (d.index == 240)
			s.put64(s.data + d.offset, idle);
		else if (d.size == 8 && d.offset + 8 <= l.datalength)
			s.put64(s.data + d.offset, 0xABCD000000000000ULL | d.index);
		else if (d.offset + 4 <= l.datalength)
			s.put32(s.data + d.offset, 0xAB000000 | d.index);
	}
	return s;
}

// What cpu gets on Wine: the block alone, 96 bytes, and no object.
Snapshot wine_block(uint64_t time)
{
	// Starts from a full snapshot to keep its header fields and time stamp, then drops the object.
	// The header length stays 96, so a reader that ignores the count of objects would look for one
	// right at the end of the data.
	Snapshot s = snapshot(time, 0);
	s.put32(28, 0);
	s.bytes.resize(96);
	s.put32(20, 96);
	return s;
}

// What Windows 2000 and later answer to "2": the System object, its
// counters but 240.
Snapshot without240(uint64_t time, uint64_t idle)
{
	Snapshot s = snapshot(time, idle);
	// Relies on the default layout, where at[1] is the definition of 240. Only the index changes:
	// the idle value stays in the block, so a reader that went by position would still find it.
	s.put32(s.at[1] + 4, 238);
	return s;
}

// --- The Processor object's snapshots ---------------------------------------

struct ProcessorLayout {
	// The objects ahead of the Processor object, by title index.  Each has
	// a counter 6 of its own and no instances, to catch a reader that
	// takes the first object or the first counter 6 it meets.
	std::vector<uint32_t> before = {2, 4};
	// Counter 6, the one sought, stands second, so that taking the first definition gives the
	// wrong counter. The offsets 8, 16 and 24 fill the 32-byte block behind each instance.
	std::vector<Definition> definitions = {{142, 8}, {6, 16}, {144, 24}};
	// "_Total" comes last, and processor_pair expects it there when a search succeeds.
	std::vector<std::u16string> names = {u"0", u"1", u"12", u"_Total"};
	bool name_nul = true; // NameLength counts the NUL
};

// A snapshot of value "238" in the platform's layout: instance i holds
// its own idle value, "_Total" the one given.
Snapshot processor_snapshot(uint64_t time, uint64_t idle, const ProcessorLayout &l = {})
{
	Snapshot s;
	// Each object ahead is 120 bytes: a 64-byte header, one 40-byte definition and a 16-byte
	// counter block. With two of them the Processor object starts at 96 + 240 = 336.
	const uint32_t headerlength = 96, other = 64 + 40 + 16, datalength = 32;
	uint32_t definitionlength = 64;
	for (auto &d : l.definitions) definitionlength += d.bytelength;
	size_t total = definitionlength;
	// An instance is a 24-byte header and its name with a NUL, rounded up to a multiple of 8, then
	// its counter block. "_Total" needs 24 + 14 = 38 bytes and takes 40; "0" needs 28 and takes
	// 32. The same rounding is repeated where the instances are written, and the two must agree.
	for (auto &n : l.names) total += (24 + 2 * (n.size() + 1) + 7) / 8 * 8 + datalength;
	s.object = headerlength + other * l.before.size();
	s.bytes.assign(s.object + total, 0);

	s.put32(20, s.size());
	s.put32(24, headerlength);
	s.put32(28, static_cast<uint32_t>(l.before.size() + 1));
	s.put32(32, 238);
	s.put64(64, 0x00000002540BE400ULL);
	s.put64(72, time);
	// Fills the objects ahead. Their counter 6 holds a value starting with 0xEEEE, unlike any idle
	// value used here, so a sample taken from the wrong object cannot give the expected fraction.
	for (size_t i = 0; i < l.before.size(); i++) {
		size_t o = headerlength + other * i;
		s.put32(o + 0, other);
		s.put32(o + 4, 64 + 40);
		s.put32(o + 8, 64);
		s.put32(o + 12, l.before[i]);
		s.put32(o + 32, 1);
		s.put32(o + 40, 0xFFFFFFFF);
		s.put32(o + 64 + 0, 40);
		s.put32(o + 64 + 4, 6);
		s.put32(o + 64 + 36, 8);
		s.put32(o + 104, 16);
		s.put64(o + 104 + 8, 0xEEEE000000000000ULL | l.before[i]);
	}
	s.put32(s.object + 0, static_cast<uint32_t>(total));
	s.put32(s.object + 4, definitionlength);
	s.put32(s.object + 8, 64);
	s.put32(s.object + 12, 238);
	s.put32(s.object + 32, static_cast<uint32_t>(l.definitions.size()));
	s.put32(s.object + 40, static_cast<uint32_t>(l.names.size()));
	size_t pos = s.object + 64;
	for (auto &d : l.definitions) {
		s.at.push_back(pos);
		s.put32(pos + 0, d.bytelength);
		s.put32(pos + 4, d.index);
		s.put32(pos + 32, d.size);
		s.put32(pos + 36, d.offset);
		pos += d.bytelength;
	}
	s.data = s.object + definitionlength;
	pos = s.data;
	for (size_t i = 0; i < l.names.size(); i++) {
		const std::u16string &n = l.names[i];
		uint32_t bytelength = static_cast<uint32_t>((24 + 2 * (n.size() + 1) + 7) / 8 * 8);
		// With the defaults the four instances start at 520, 584, 648 and 712, each one followed
		// by its own counter block.
		s.instances.push_back(pos);
		s.put32(pos + 0, bytelength);
		s.put32(pos + 12, 0xFFFFFFFF);
		s.put32(pos + 16, 24);
		// The length is in bytes, 14 or 12 for "_Total". The NUL is in the data either way, as the
		// bytes start out zero; only whether it is counted differs.
		s.put32(pos + 20, static_cast<uint32_t>(2 * (n.size() + (l.name_nul ? 1 : 0))));
		for (size_t c = 0; c < n.size(); c++) {
			s.bytes.at(pos + 24 + 2 * c) = static_cast<BYTE>(n[c]);
			s.bytes.at(pos + 25 + 2 * c) = static_cast<BYTE>(n[c] >> 8);
		}
		size_t block = pos + bytelength;
		s.put32(block, datalength);
		for (auto &d : l.definitions) {
			// The instance number goes in above the index, so the values of two processors differ
			// as well: counter 6 of instance 1 ends in 0x00010006.
			uint64_t v = d.index == 6 && n == u"_Total" ? idle : 0xABCD000000000000ULL | i << 16 | d.index;
			if (d.offset + 8 <= datalength) s.put64(block + d.offset, v);
		}
		pos = block + datalength;
	}
	return s;
}

// What one search and sample gave. A null error means success; otherwise the remaining fields may
// still be zero.
struct Sample {
	const char *error = nullptr;
	size_t counterstart = 0;
	DWORD time[2] = {};
	DWORD counter[2] = {};
};

// cpu's first step: the search and the sample on one snapshot.
Sample first_sample(const Snapshot &s, DWORD lpcbData)
{
	std::vector<BYTE> lpData(100000);
	// Copies all the bytes even when lpcbData is smaller, so the cut is known only from the size
	// passed on.
	std::memcpy(lpData.data(), s.bytes.data(), s.bytes.size());
	const BYTE *perfdatablock, *system, *counterstart;
	Sample r;
	r.error = findcounter(lpData.data(), lpcbData, &perfdatablock, &system, &counterstart);
	if (!r.error) {
		EXPECT_EQ(perfdatablock, lpData.data());
		// Kept as an offset, since the buffer is freed on return and a pointer into it would
		// dangle.
		r.counterstart = static_cast<size_t>(counterstart - lpData.data());
		r.error = takesample(perfdatablock, lpcbData, system, counterstart, r.time, r.counter);
	}
	return r;
}

// Both samples and the fraction, the second snapshot overwriting the first.
const char *sample_pair(const Snapshot &a, DWORD cba, const Snapshot &b, DWORD cbb,
                        double *busy)
{
	std::vector<BYTE> lpData(100000);
	std::memcpy(lpData.data(), a.bytes.data(), a.bytes.size());
	const BYTE *perfdatablock, *system, *counterstart;
	DWORD time1[2], counter1[2], time2[2], counter2[2];
	if (const char *e = findcounter(lpData.data(), cba, &perfdatablock, &system, &counterstart))
		return e;
	if (const char *e = takesample(perfdatablock, cba, system, counterstart, time1, counter1))
		return e;
	// The pointers found in the first snapshot are used again on the second, so the copy must go
	// into the same buffer. What stands at those positions is now the second snapshot's, which is
	// why the size passed is cbb.
	std::memcpy(lpData.data(), b.bytes.data(), b.bytes.size());
	if (const char *e = takesample(perfdatablock, cbb, system, counterstart, time2, counter2))
		return e;
	return busyfraction(joinhalves(time1), joinhalves(counter1), joinhalves(time2),
	                    joinhalves(counter2), busy);
}

// The same over the Processor object: each snapshot searched on its own.
const char *processor_pair(const Snapshot &a, DWORD cba, const Snapshot &b, DWORD cbb,
                           double *busy)
{
	std::vector<BYTE> lpData(100000);
	const BYTE *perfdatablock, *total, *counterstart;
	DWORD time[2][2], counter[2][2];
	const Snapshot *s[2] = {&a, &b};
	DWORD cb[2] = {cba, cbb};
	// The search is repeated for each snapshot because "_Total" moves when a processor is added:
	// with the default names it stands at 712, but with "123" ahead of it at 776, and a sample at
	// the old place would read the counter of "123".
	for (int i = 0; i < 2; i++) {
		std::memcpy(lpData.data(), s[i]->bytes.data(), s[i]->bytes.size());
		if (const char *e =
		        findprocessor(lpData.data(), cb[i], &perfdatablock, &total, &counterstart))
			return e;
		EXPECT_EQ(perfdatablock, lpData.data());
		// Reached only when the search succeeds, so a snapshot whose last instance is not "_Total"
		// must be refused before this line.
		EXPECT_EQ(static_cast<size_t>(total - lpData.data()), s[i]->instances.back());
		if (const char *e = takeprocessorsample(perfdatablock, cb[i], total, counterstart,
		                                        time[i], counter[i]))
			return e;
	}
	return busyfraction(joinhalves(time[0]), joinhalves(counter[0]), joinhalves(time[1]),
	                    joinhalves(counter[1]), busy);
}

// Compares fractions as text with two decimals, so that rounding noise does not matter but a minus
// sign does: a tiny negative value would give "-0.00", not "0.00".
std::string line(double busy)
{
	char text[32];
	std::snprintf(text, sizeof text, "%.2f", busy);
	return text;
}

// --- The busy fraction ------------------------------------------------------

TEST(BusyFraction, IdleTimeAgainstElapsedTime)
{
	// dc is the idle time gained during five seconds, and the fraction is 1 - dc / 50000000: for
	// 10000000 that is 1 - 0.2 = 0.80. Past the elapsed time the result is held at 0.
	struct Case {
		uint64_t dc;
		const char *line;
	} cases[] = {
	    {0, "1.00"},
	    {10000000, "0.80"},
	    {25000000, "0.50"},
	    {50000000, "0.00"},
	    {50000003, "0.00"},   // idle rounded past the elapsed time
	    {900000000, "0.00"},  // far past it: still no minus sign
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.dc);
		// A value outside the possible range, so that a call which succeeds without storing a
		// result is noticed.
		double busy = -1;
		ASSERT_EQ(busyfraction(T, I, T + FIVE_SECONDS, I + c.dc, &busy), nullptr);
		EXPECT_EQ(line(busy), c.line);
		EXPECT_FALSE(std::signbit(busy));
	}
}

TEST(BusyFraction, RefusesTimeThatDidNotMoveForward)
{
	// An unchanged time stamp would mean a division by zero, and a step back of one would become a
	// huge number in an unsigned difference. Each is to be refused with its own wording, including
	// a counter that goes back while time moves on.
	struct Case {
		const char *what;
		uint64_t t2, c2;
		const char *says;
	} cases[] = {
	    {"time stamp unchanged", T, I, "did not advance"},
	    {"time stamp back by one", T - 1, I, "went backwards"},
	    {"counter back by one", T + FIVE_SECONDS, I - 1, "went backwards"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		double busy = 0;
		const char *e = busyfraction(T, I, c.t2, c.c2, &busy);
		ASSERT_NE(e, nullptr);
		// The message is printed as it stands, so its start and its closing newline are part of
		// what is checked.
		EXPECT_EQ(std::string(e).rfind("Error", 0), 0u) << e;
		EXPECT_NE(std::string(e).find(c.says), std::string::npos) << e;
		EXPECT_EQ(std::string(e).back(), '\n');
	}
}

TEST(BusyFraction, HalvesJoinLowFirst)
{
	// One half at a time shows which one is shifted: {0, 1} must give 2^32 and {1, 0} must give 1.
	// The last pair has different bytes throughout, to show that nothing is lost or mixed in the
	// join.
	const DWORD high_only[2] = {0, 1}, low_only[2] = {1, 0}, both[2] = {0x89ABCDEF, 0x01234567};
	EXPECT_EQ(joinhalves(high_only), 1ULL << 32);
	EXPECT_EQ(joinhalves(low_only), 1ULL);
	EXPECT_EQ(joinhalves(both), 0x0123456789ABCDEFULL);
}

// --- Finding counter 240 and sampling it -------------------------------------

TEST(FindCounter, FollowsEachDefinitionsLength)
{
	// found indexes the layout's definitions. The last layout has the title index 238 on its first
	// object and still succeeds: findcounter takes the first object whatever its title.
	struct Case {
		const char *what;
		Layout layout;
		size_t found; // which definition
	} cases[] = {
	    {"240 first", {96, 2, {{240, 8}, {146, 4, 40, 4}}, 16}, 0},
	    {"after definitions of 56 and 48 bytes",
	     {96, 2, {{146, 4, 56, 4}, {242, 16, 48}, {240, 8}}, 24},
	     2},
	    {"a longer computer name", {136, 2, {{146, 4, 40, 4}, {240, 8}}, 16}, 1},
	    {"a first object other than System", {96, 238, {{146, 4, 40, 4}, {240, 8}}, 16}, 1},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		Snapshot s = snapshot(T, I, c.layout);
		// A definition that a fixed 40-byte stride would land on.
		if (c.layout.definitions[0].bytelength > 40) {
			// The definitions stand at 160, 216 and 264. A stride of 40 would arrive at 200, read
			// this index 240 at 204 and the offset 16 at 236, and so sample counter 242. The two
			// fields land in the tail of the first definition and in an unused field of the
			// second, so the real walk is undisturbed.
			s.put32(s.at[0] + 40 + 4, 240);
			s.put32(s.at[0] + 40 + 36, 16);
		}
		Sample r = first_sample(s, s.size());
		ASSERT_EQ(r.error, nullptr) << r.error;
		EXPECT_EQ(r.counterstart, s.at[c.found]);
		EXPECT_EQ(joinhalves(r.counter), I);
		EXPECT_EQ(joinhalves(r.time), T);
	}
}

TEST(TakeSample, ReadsEightBytesWhateverTheSizeFieldSays)
{
	// The definition claims 4 bytes for counter 240, yet both halves are expected:
	// 0x0000000500000007 must come back as 7 in the low half and 5 in the high one.
	Layout l = {96, 2, {{146, 4, 40, 4}, {240, 8, 40, 4}}, 16};
	Snapshot s = snapshot(T, 0x0000000500000007ULL, l);
	Sample r = first_sample(s, s.size());
	ASSERT_EQ(r.error, nullptr) << r.error;
	EXPECT_EQ(r.counter[0], 7u);
	EXPECT_EQ(r.counter[1], 5u);
}

// --- Snapshots that do not hold what they claim ------------------------------

TEST(Snapshot, OffsetsOutsideTheDataOrNoCounterAreErrors)
{
	using Edit = std::function<void(Snapshot &, DWORD &)>;
	// An edit damages the snapshot, the size handed on, or both; a null one leaves its snapshot
	// sound. The sizes are taken before the edits run, so an edit that swaps in a snapshot of
	// another size must set cb too. A case with a second edit also requires that the first
	// snapshot is accepted.
	struct Case {
		const char *what;
		Edit first, second;
		const char *says;
	} cases[] = {
	    {"no counter 240", [](Snapshot &s, DWORD &) { s.put32(s.at[1] + 4, 238); }, nullptr,
	     "no counter 240"},
	    {"no counters at all", [](Snapshot &s, DWORD &) { s.put32(s.object + 32, 0); }, nullptr,
	     "no counter 240"},
	    {"a definition of length 0 before 240, counted over and over",
	     [](Snapshot &s, DWORD &) {
		     // A step of 0 stays on the first definition, so following the count would take over
		     // four billion rounds; the search has to give up instead and say the counter is not
		     // there.
		     s.put32(s.at[0], 0);
		     s.put32(s.object + 32, 0xFFFFFFFF);
	     },
	     nullptr, "no counter 240"},
	    {"more counters claimed than the data holds",
	     [](Snapshot &s, DWORD &) {
		     // With 240 renamed the search goes on past the third definition. That one ends at 280
		     // and the data at 304, so a fourth of 40 bytes does not fit, and the bounds must end
		     // the walk long before the count does.
		     s.put32(s.at[1] + 4, 238);
		     s.put32(s.object + 32, 0xFFFFFFFF);
	     },
	     nullptr, "outside"},
	    {"Wine's 96-byte block", [](Snapshot &s, DWORD &cb) { s = wine_block(T), cb = 96; },
	     nullptr, "outside"},
	    {"cut inside the block", [](Snapshot &, DWORD &cb) { cb = 76; }, nullptr, "outside"},
	    {"block header past the data",
	     [](Snapshot &s, DWORD &) { s.put32(24, s.size() - 8); }, nullptr, "outside"},
	    {"definitions past the data",
	     [](Snapshot &s, DWORD &) { s.put32(s.object + 8, 0x10000); }, nullptr, "outside"},
	    {"a definition's length leads past the data",
	     [](Snapshot &s, DWORD &) { s.put32(s.at[0], 0x7FFFFFF0); }, nullptr, "outside"},
	    {"counter block past the data",
	     [](Snapshot &s, DWORD &) { s.put32(s.object + 4, 0x10000); }, nullptr, "outside"},
	    {"counter offset that a 32-bit sum would wrap back inside",
	     [](Snapshot &s, DWORD &) { s.put32(s.at[1] + 36, 0xFFFFFFF8); }, nullptr, "outside"},
	    {"counter whose upper half lies past the data",
	     [](Snapshot &s, DWORD &cb) { cb = static_cast<DWORD>(s.data + 8 + 4); }, nullptr,
	     "outside"},
	    {"second snapshot cut before its counter", nullptr,
	     [](Snapshot &s, DWORD &cb) { cb = static_cast<DWORD>(s.data); }, "outside"},
	    {"second snapshot cut before the first's object", nullptr,
	     [](Snapshot &, DWORD &cb) { cb = 88; }, "outside"},
	    {"second snapshot is Wine's block", nullptr,
	     [](Snapshot &s, DWORD &cb) { s = wine_block(T + FIVE_SECONDS), cb = 96; }, "outside"},
	    {"second snapshot's header moves the counter past the data", nullptr,
	     [](Snapshot &s, DWORD &) { s.put32(24, 0x8000); }, "outside"},
	};
	// Undamaged, this pair would give 0.80, so an error can come only from the edit. When none
	// comes, the failure message shows the fraction that was computed from the damaged data.
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		Snapshot a = snapshot(T, I), b = snapshot(T + FIVE_SECONDS, I + 10000000);
		DWORD cba = a.size(), cbb = b.size();
		if (c.first) c.first(a, cba);
		if (c.second) c.second(b, cbb);
		double busy = -1;
		const char *e = sample_pair(a, cba, b, cbb, &busy);
		ASSERT_NE(e, nullptr) << "busy " << busy;
		EXPECT_EQ(std::string(e).rfind("Error", 0), 0u) << e;
		EXPECT_NE(std::string(e).find(c.says), std::string::npos) << e;
	}
}

// --- The Processor object ---------------------------------------------------

TEST(Processor, IdleTimeOfTheTotalInstanceAgainstElapsedTime)
{
	// first and second are built separately, so the object's layout may change between the
	// samples. dc is the gain of "_Total" alone; the other instances hold the same values each
	// time.
	struct Case {
		const char *what;
		ProcessorLayout first, second;
		uint64_t dc;
		const char *line;
	} cases[] = {
	    {"idle throughout", {}, {}, 0, "1.00"},
	    {"a fifth busy", {}, {}, 10000000, "0.80"},
	    {"half busy", {}, {}, 25000000, "0.50"},
	    {"busy throughout", {}, {}, 50000000, "0.00"},
	    {"idle rounded past the elapsed time", {}, {}, 50000003, "0.00"},
	    {"the Processor object first, counter 6 first",
	     {{}, {{6, 8}, {142, 16}}},
	     {{}, {{6, 8}, {142, 16}}},
	     10000000,
	     "0.80"},
	    {"definitions of 56 and 48 bytes",
	     {{2}, {{142, 8, 56}, {144, 24, 48}, {6, 16}}},
	     {{2}, {{142, 8, 56}, {144, 24, 48}, {6, 16}}},
	     10000000,
	     "0.80"},
	    {"_Total's length without its NUL", {{2}, {{6, 8}}, {u"0", u"_Total"}, false},
	     {{2}, {{6, 8}}, {u"0", u"_Total"}, false}, 10000000, "0.80"},
	    {"a processor more in the second snapshot, searched again",
	     {},
	     {{2, 4}, {{142, 8}, {6, 16}, {144, 24}}, {u"0", u"1", u"12", u"123", u"_Total"}},
	     25000000,
	     "0.50"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		Snapshot a = processor_snapshot(T, I, c.first);
		Snapshot b = processor_snapshot(T + FIVE_SECONDS, I + c.dc, c.second);
		double busy = -1;
		const char *e = processor_pair(a, a.size(), b, b.size(), &busy);
		ASSERT_EQ(e, nullptr) << e;
		EXPECT_EQ(line(busy), c.line);
	}
}

TEST(Processor, MissingPartsAndOffsetsOutsideTheDataAreErrors)
{
	using Edit = std::function<void(Snapshot &, DWORD &)>;
	// The messages are compared whole, where the System object's cases look only for a phrase, so
	// a change of wording in the reader must be made here too.
	const std::string noprocessor =
	    "Error reading Processor performance object: no Processor object.\n";
	const std::string nocounter = "Error reading Processor performance object: no counter 6.\n";
	const std::string nototal =
	    "Error reading Processor performance object: no _Total instance.\n";
	const std::string outside = "Error reading System performance object: an offset leads "
	                            "outside the data returned.\n";
	struct Case {
		const char *what;
		Edit first, second;
		std::string says;
	} cases[] = {
	    {"no object 238", [](Snapshot &s, DWORD &) { s.put32(s.object + 12, 230); }, nullptr,
	     noprocessor},
	    {"object 238 past the count of objects", [](Snapshot &s, DWORD &) { s.put32(28, 2); },
	     nullptr, noprocessor},
	    {"no object at all, as Wine answers", [](Snapshot &s, DWORD &cb) {
		     // The size must follow the smaller snapshot. With a count of 0 objects the answer is
		     // that the Processor object is missing, not that an offset leads outside.
		     s = wine_block(T), cb = 96;
	     },
	     nullptr, noprocessor},
	    {"an object of length 0 ahead of it, counted over and over",
	     [](Snapshot &s, DWORD &) {
		     // Offset 96 is the first object ahead. With length 0 the search would stand still on
		     // it for the whole claimed count, and must give up.
		     s.put32(96, 0);
		     s.put32(28, 0xFFFFFFFF);
	     },
	     nullptr, noprocessor},
	    {"no counter 6", [](Snapshot &s, DWORD &) { s.put32(s.at[1] + 4, 7); }, nullptr,
	     nocounter},
	    {"no counters", [](Snapshot &s, DWORD &) { s.put32(s.object + 32, 0); }, nullptr,
	     nocounter},
	    {"no _Total: a name one letter off",
	     [](Snapshot &s, DWORD &) { s.bytes[s.instances.back() + 24 + 10] = 'k'; }, nullptr,
	     nototal},
	    {"no _Total: a longer name that begins with it",
	     [](Snapshot &s, DWORD &) { s.put32(s.instances.back() + 20, 16); }, nullptr, nototal},
	    {"no _Total: the count of instances stops short of it",
	     [](Snapshot &s, DWORD &) { s.put32(s.object + 40, 3); }, nullptr, nototal},
	    {"no instances at all", [](Snapshot &s, DWORD &) { s.put32(s.object + 40, 0xFFFFFFFF); },
	     nullptr, nototal},
	    {"an instance and its block of length 0, counted over and over",
	     [](Snapshot &s, DWORD &) {
		     // With length 0 the instance's counter block is taken to begin at the instance
		     // itself, whose first field is that same 0, so the step over both is 0 as well. The
		     // count is 0xFFFFFFFE because 0xFFFFFFFF would mark an object without instances,
		     // which is another case.
		     s.put32(s.instances[0], 0);
		     s.put32(s.object + 40, 0xFFFFFFFE);
	     },
	     nullptr, nototal},
	    {"cut inside the block", [](Snapshot &, DWORD &cb) { cb = 30; }, nullptr, outside},
	    {"an object's length leads past the data",
	     [](Snapshot &s, DWORD &) { s.put32(96, 0x7FFFFFF0); }, nullptr, outside},
	    {"definitions past the data",
	     [](Snapshot &s, DWORD &) { s.put32(s.object + 8, 0x10000); }, nullptr, outside},
	    {"instances past the data",
	     [](Snapshot &s, DWORD &) { s.put32(s.object + 4, 0xFFFFFF00); }, nullptr, outside},
	    {"_Total's name past the data",
	     [](Snapshot &s, DWORD &) { s.put32(s.instances.back() + 16, 0x10000); }, nullptr,
	     outside},
	    {"_Total's name cut by the end of the data",
	     [](Snapshot &s, DWORD &cb) { cb = static_cast<DWORD>(s.instances.back() + 24 + 6); },
	     nullptr, outside},
	    {"an instance's length leads past the data",
	     [](Snapshot &s, DWORD &) { s.put32(s.instances[0], 0x7FFFFFF0); }, nullptr, outside},
	    {"a counter offset that a 32-bit sum would wrap back inside",
	     [](Snapshot &s, DWORD &) { s.put32(s.at[1] + 36, 0xFFFFFFF8); }, nullptr, outside},
	    {"_Total's counter cut in its upper half",
	     [](Snapshot &s, DWORD &cb) {
		     // The instance takes 40 bytes and counter 6 lies 16 into its block, so 4 bytes more
		     // cut the value in half: the low DWORD is inside the data and the high one is not.
		     cb = static_cast<DWORD>(s.instances.back() + 40 + 16 + 4);
	     },
	     nullptr, outside},
	    {"second snapshot cut before _Total", nullptr,
	     [](Snapshot &s, DWORD &cb) { cb = static_cast<DWORD>(s.instances.back()); }, outside},
	    {"second snapshot cut inside the block", nullptr, [](Snapshot &, DWORD &cb) { cb = 70; },
	     outside},
	    {"second snapshot's time unchanged", nullptr,
	     [](Snapshot &s, DWORD &) { s.put64(72, T); },
	     "Error sampling processor time: the time stamp did not advance.\n"},
	    {"second snapshot's counter back by one", nullptr,
	     [](Snapshot &s, DWORD &) { s = processor_snapshot(T + FIVE_SECONDS, I - 1); },
	     "Error sampling processor time: the time stamp or the counter went backwards.\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		// The idle time grows by one unit only, so the undamaged pair is valid and the counter
		// that goes back by one is the smallest step on the other side.
		Snapshot a = processor_snapshot(T, I), b = processor_snapshot(T + FIVE_SECONDS, I + 1);
		DWORD cba = a.size(), cbb = b.size();
		if (c.first) c.first(a, cba);
		if (c.second) c.second(b, cbb);
		double busy = -1;
		const char *e = processor_pair(a, cba, b, cbb, &busy);
		ASSERT_NE(e, nullptr) << "busy " << busy;
		EXPECT_EQ(e, c.says);
	}
}

TEST(Processor, TakenWhereTheSystemObjectLacksTheCounterOrThereIsNoObject)
{
	// Separates what is absent from what is broken: without counter 240 or without an object main
	// should turn to the Processor object, while a snapshot cut short stays an error of its own. A
	// size of 0 stands for the whole snapshot.
	struct Case {
		const char *what;
		Snapshot first;
		DWORD size;
		bool processor;
	} cases[] = {
	    {"counter 240 there", snapshot(T, I), 0, false},
	    {"a System object without counter 240", without240(T, I), 0, true},
	    {"a first object other than System, without counter 240", processor_snapshot(T, I), 0,
	     true},
	    {"no object at all", wine_block(T), 0, true},
	    {"a System object cut short", snapshot(T, I), 200, false},
	    {"a block cut before its count of objects", wine_block(T), 30, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		Snapshot &s = c.first;
		DWORD cb = c.size ? c.size : s.size();
		const BYTE *perfdatablock, *system, *counterstart;
		// The search's result goes on to inprocessorobject along with the same bytes and size. It
		// is null where counter 240 was found, and then the answer must be no.
		const char *e = findcounter(s.bytes.data(), cb, &perfdatablock, &system, &counterstart);
		EXPECT_EQ(inprocessorobject(s.bytes.data(), cb, e) != 0, c.processor);
	}
}

// --- main, on scripted queries ----------------------------------------------

struct Query {
	// The status is what the query returns. Where it is not 0 the scripted query returns before it
	// touches the buffer, so the answer can be left empty.
	LONG status;
	Snapshot answer;
};

struct Script {
	std::string dir;
	RunResult run;
	std::string log;
};

// Writes one status and one snapshot file per query, runs cpu against them, and reads back the
// calls it made. A directory of its own for each run keeps the log, which is only appended to,
// free of earlier calls.
Script run_scripted(const std::vector<Query> &queries, const std::vector<std::string> &args = {},
                    const std::string &stdout_path = "")
{
	Script s;
	s.dir = make_temp_dir("cpu");
	for (size_t i = 0; i < queries.size(); i++) {
		// The scripted query counts its calls from 1, so the files do too.
		std::string n = std::to_string(i + 1);
		write_file(s.dir + "/status" + n, std::to_string(queries[i].status));
		write_file(s.dir + "/snapshot" + n, queries[i].answer.bytes);
	}
	RunOptions opts;
	opts.env["CPU_SCRIPT"] = s.dir;
	opts.stdout_path = stdout_path;
	s.run = run_program(CPU_SCRIPTED_EXE, args, opts);
	std::ifstream in(s.dir + "/log");
	std::stringstream text;
	text << in.rdbuf();
	s.log = text.str();
	return s;
}

// The value name "2" and the size offered, 100000 bytes. Since each successful query overwrites
// that size with the snapshot's, the second query shows it again only if main sets it anew.
const char *const queried = "query perf 2 100000\n";
const std::string both_queries =
    std::string(queried) + "sleep 5000\n" + queried + "close perf\n";

// The second snapshot bigger than the first: main must not hand the
// second query the size the first one returned.
Snapshot bigger(uint64_t time, uint64_t idle)
{
	// The fourth definition moves the counter block from 280 to 320 and the end from 304 to 352.
	// Offered 304 bytes, the scripted query would answer ERROR_MORE_DATA. Counter 240's definition
	// stays at 200, but its value must be found through the second snapshot's own lengths.
	return snapshot(time, idle, {96, 2, {{146, 4, 40, 4}, {240, 8}, {242, 16}, {244, 24}}, 32});
}

// The same layout, but what stood at 240's place is now another counter:
// the second sample is taken where the first was, without a new search.
Snapshot renamed(uint64_t time, uint64_t idle)
{
	Snapshot s = snapshot(time, idle);
	s.put32(s.at[1] + 4, 999);
	return s;
}

// The snapshot's first n bytes.
Snapshot cut(Snapshot s, size_t n)
{
	// The total length inside the block still claims the full size, so main has to go by the size
	// the query returned. At 200 bytes the default snapshot ends just before the definition of
	// 240.
	s.bytes.resize(n);
	return s;
}

TEST(Main, PathsThroughBothQueries)
{
	// The log shows where each path stops: a failed first query leaves nothing to close, an
	// unreadable first snapshot is closed without a wait or a second query, and a failure after
	// the second query still closes the key.
	struct Case {
		const char *what;
		std::vector<Query> queries;
		std::string begins; // of the one line printed
		int status;
		std::string log;
	} cases[] = {
	    {"a fifth of the time busy",
	     {{0, snapshot(T, I)}, {0, bigger(T + FIVE_SECONDS, I + 10000000)}},
	     "0.80\n",
	     0,
	     both_queries},
	    {"second snapshot read at the first one's positions",
	     {{0, snapshot(T, I)}, {0, renamed(T + FIVE_SECONDS, I + 10000000)}},
	     "0.80\n",
	     0,
	     both_queries},
	    {"idle past the elapsed time",
	     {{0, snapshot(T, I)}, {0, snapshot(T + FIVE_SECONDS, I + FIVE_SECONDS + 3)}},
	     "0.00\n",
	     0,
	     both_queries},
	    {"first query fails", {{ERROR_MORE_DATA, {}}},
	     "Error opening System performance object, rc=234.\n", 1, queried},
	    {"second query fails, the first snapshot still in the buffer",
	     {{0, snapshot(T, I)}, {ERROR_FILE_NOT_FOUND, {}}},
	     "Error opening System performance object, rc=2.\n",
	     1,
	     both_queries},
	    {"the first snapshot cut short", {{0, cut(snapshot(T, I), 200)}}, "Error", 1,
	     queried + std::string("close perf\n")},
	    {"counter back by one",
	     {{0, snapshot(T, I)}, {0, snapshot(T + FIVE_SECONDS, I - 1)}},
	     "Error",
	     1,
	     both_queries},
	    {"time stamp unchanged", {{0, snapshot(T, I)}, {0, snapshot(T, I)}}, "Error", 1,
	     both_queries},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		Script s = run_scripted(c.queries);
		EXPECT_EQ(s.run.status, c.status);
		// Only the start is compared, as some cases give just "Error". The count of newlines then
		// makes sure that one line was printed and no figure follows an error.
		EXPECT_EQ(s.run.out.rfind(c.begins, 0), 0u) << s.run.out;
		EXPECT_EQ(std::count(s.run.out.begin(), s.run.out.end(), '\n'), 1) << s.run.out;
		EXPECT_EQ(s.run.out.back(), '\n');
		EXPECT_EQ(s.run.err, "");
		EXPECT_EQ(s.log, c.log);
	}
}

TEST(Main, ProcessorObjectWhereTheSystemObjectHasNoCounter240)
{
	// The value "2" is asked for once. Both samples come from "238", and the sleep stands between
	// those two queries, so the time of the first one does not count in the interval. The key is
	// closed once, at the end.
	const std::string first = queried, processor = "query perf 238 100000\n";
	const std::string all = first + processor + "sleep 5000\n" + processor + "close perf\n";
	struct Case {
		const char *what;
		std::vector<Query> queries;
		std::string out;
		int status;
		std::string log;
	} cases[] = {
	    {"a fifth of the time busy",
	     {{0, without240(T, I)},
	      {0, processor_snapshot(T, I)},
	      {0, processor_snapshot(T + FIVE_SECONDS, I + 10000000)}},
	     "0.80\n",
	     0,
	     all},
	    {"Wine's block for \"2\"",
	     {{0, wine_block(T)},
	      {0, processor_snapshot(T, I)},
	      {0, processor_snapshot(T + FIVE_SECONDS, I + 25000000)}},
	     "0.50\n",
	     0,
	     all},
	    {"the first query of \"238\" fails",
	     {{0, without240(T, I)}, {ERROR_FILE_NOT_FOUND, {}}},
	     "Error opening Processor performance object, rc=2.\n",
	     1,
	     first + processor + "close perf\n"},
	    {"the second query of \"238\" fails",
	     {{0, without240(T, I)}, {0, processor_snapshot(T, I)}, {ERROR_MORE_DATA, {}}},
	     "Error opening Processor performance object, rc=234.\n",
	     1,
	     all},
	    {"Wine's block for \"238\" too",
	     {{0, wine_block(T)}, {0, wine_block(T)}},
	     "Error reading Processor performance object: no Processor object.\n",
	     1,
	     first + processor + "close perf\n"},
	    {"the second snapshot without _Total",
	     {{0, without240(T, I)},
	      {0, processor_snapshot(T, I)},
	      {0, processor_snapshot(T + FIVE_SECONDS, I, {{2}, {{6, 8}}, {u"0", u"1"}})}},
	     "Error reading Processor performance object: no _Total instance.\n",
	     1,
	     all},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		Script s = run_scripted(c.queries);
		EXPECT_EQ(s.run.status, c.status);
		EXPECT_EQ(s.run.out, c.out);
		EXPECT_EQ(s.run.err, "");
		EXPECT_EQ(s.log, c.log);
	}
}

TEST(Main, ArgumentsChangeNothing)
{
	// Half of the five seconds is idle, hence 0.50. The log is compared as well, so an argument
	// cannot change the object queried or the wait without being noticed.
	std::vector<Query> q = {{0, snapshot(T, I)}, {0, snapshot(T + FIVE_SECONDS, I + 25000000)}};
	Script s = run_scripted(q, {"-h", "System", "5"});
	EXPECT_EQ(s.run.status, 0);
	EXPECT_EQ(s.run.out, "0.50\n");
	EXPECT_EQ(s.log, both_queries);
}

TEST(Main, UnwritableOutputFails)
{
	// Writes to /dev/full fail for lack of space, but buffered output fails only when it is
	// flushed. Both samples are valid here, so the status of 1 can come only from main noticing
	// that its line was not written.
	std::vector<Query> q = {{0, snapshot(T, I)}, {0, snapshot(T + FIVE_SECONDS, I)}};
	Script s = run_scripted(q, {}, "/dev/full");
	EXPECT_EQ(s.run.status, 1);
}

} // namespace
