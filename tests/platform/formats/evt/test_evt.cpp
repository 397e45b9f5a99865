// The .Evt reader on damaged logs, read through the event log service.
#include "eventlog_test.h"

using namespace evtest;

namespace {

// Damaged logs.  Whatever is damaged, nothing is read outside the file
// (run under the address sanitizer to see it), every record that comes
// back is well formed, and the records the damage did not touch still
// read as written.
class DamagedLogTest : public EventLogTest {
protected:
	// Record 5, at index 4 since numbers start at 1, is the usual target of the tests, so its
	// strings and SID are set to known values. Filling where_ here is what lets at() find fields;
	// changing recs_ later would put length_of() and the comparisons out of step with log_.
	void SetUp() override
	{
		EventLogTest::SetUp();
		recs_ = make_records(1, 12);
		recs_[4].strings = {"first", "second"};
		// S-1-5-18: revision 1, one subauthority, authority 5 in six big-endian bytes, then 0x12
		// (18) as a little-endian dword, 12 bytes in all.
		recs_[4].sid = {1, 1, 0, 0, 0, 0, 0, 5, 0x12, 0, 0, 0};
		recs_[4].data.clear();
		log_ = fixture::write_event_log(recs_, {}, &where_);
	}

	// Opens the damaged log (it may fail to open) and checks what reads.
	void expect_survives(const std::vector<uint8_t> &bytes, const std::set<uint32_t> &intact)
	{
		// The damaged bytes stay installed after the return, so a test can call open() again to
		// look closer at the same log.
		install(bytes);
		HANDLE h = open();
		if (!h) {
			// Failing to open is accepted only when the caller named no record that must survive.
			EXPECT_TRUE(intact.empty()) << "does not open, error " << GetLastError();
			return;
		}
		DWORD n = 0, oldest = 0;
		EXPECT_TRUE(GetNumberOfEventLogRecords(h, &n));
		EXPECT_TRUE(GetOldestEventLogRecord(h, &oldest));
		// The edges of the claimed range and numbers outside it. With n at 0 the unsigned sums
		// merely wrap to another number to ask for.
		std::set<DWORD> asked = {0, 1, 0xFFFFFFFF, oldest, oldest + n, oldest + n - 1};
		for (uint32_t k = 1; k <= recs_.size() + 1; k++) asked.insert(k);
		for (DWORD k : asked) {
			Read r = read_record(h, k);
			if (!r.ok) {
				// A record not listed as intact may fail or read; if it reads, it must still
				// decode and carry the number asked for.
				EXPECT_FALSE(intact.count(k)) << "record " << k << " error " << r.error;
				continue;
			}
			Ansi a;
			EXPECT_TRUE(decode(r.record, a)) << "record " << k;
			EXPECT_EQ(a.number, k);
			if (intact.count(k)) expect_same(a, recs_[k - 1]);
		}
		close(h);
	}
	std::set<uint32_t> all_but(std::set<uint32_t> gone) const
	{
		std::set<uint32_t> out;
		for (auto &r : recs_)
			if (!gone.count(r.number)) out.insert(r.number);
		return out;
	}
	// Offset of a field of record number k.
	size_t at(uint32_t k, size_t field) const { return where_.record_offsets[k - 1] + field; }
	// The length comes from encoding the record again, not from the log, so it holds whatever is
	// damaged. It includes the trailing copy of the length, which therefore lies at length_of(k) -
	// 4.
	uint32_t length_of(uint32_t k) const
	{
		return static_cast<uint32_t>(fixture::encode_record(recs_[k - 1]).size());
	}

	std::vector<EventRecord> recs_;
	std::vector<uint8_t> log_;
	LogPlacement where_;
};

TEST_F(DamagedLogTest, LyingFieldsCostOnlyTheirRecord)
{
	using Damage = std::function<void(std::vector<uint8_t> &)>;
	auto put = [](size_t off, uint32_t x) {
		// Captured by value, because off and x are gone by the time the damage is applied.
		return [=](std::vector<uint8_t> &b) { platform::put_u32(b, off, x); };
	};
	struct Case {
		const char *what;
		Damage damage;
		std::set<uint32_t> intact;
	};
	const uint32_t eof = where_.eof_offset;
	// Offsets 16, 20 and 32 are the file header's start, end and MaxSize; from eof, 20 is where
	// the records begin, 28 the next number, 32 the oldest and 36 the trailing size. An empty set
	// asks only that whatever reads is well formed, while all_but({}) asks for all twelve records.
	const Case cases[] = {
	    {"a length beyond the file", put(at(5, 0), 0xFFFFFFF0), all_but({5})},
	    {"a length of zero", put(at(5, 0), 0), all_but({5})},
	    {"a length shorter than the fixed part", put(at(5, 0), 8), all_but({5})},
	    {"a length one dword long", put(at(5, 0), length_of(5) + 4), all_but({5})},
	    {"a trailing length that differs", put(at(5, length_of(5) - 4), 4), all_but({5})},
	    {"a broken signature", put(at(5, 4), 0), all_but({5})},
	    {"header offsets out of range",
	     [&](std::vector<uint8_t> &b) {
		     platform::put_u32(b, 16, 0xFFFFFFFF);
		     platform::put_u32(b, 20, 0xFFFFFFF0);
	     },
	     all_but({})},
	    {"header offsets inside a record",
	     [&](std::vector<uint8_t> &b) {
		     platform::put_u32(b, 16, at(3, 10));
		     platform::put_u32(b, 20, at(7, 2));
	     },
	     all_but({})},
	    {"no end-of-file record, header start inside a record",
	     [&](std::vector<uint8_t> &b) {
		     // The end-of-file record is 40 bytes long, so neither its signature nor its sizes
		     // remain to be found.
		     std::fill(b.begin() + eof, b.begin() + eof + 40, 0);
		     platform::put_u32(b, 16, at(3, 10));
	     },
	     all_but({})},
	    {"MaxSize beyond the file", put(32, 0xFFFFFFFF), all_but({})},
	    {"MaxSize zero", put(32, 0), all_but({})},
	    {"MaxSize inside the records", put(32, at(6, 0)), {}},
	    {"end-of-file record beginning outside the file", put(eof + 20, 0xFFFFFFFF), all_but({})},
	    {"end-of-file record beginning inside a record", put(eof + 20, at(3, 8)), {}},
	    {"end-of-file record with numbers reversed",
	     [&](std::vector<uint8_t> &b) {
		     // A sound log of records 1 to 12 has 13 as the next number and 1 as the oldest; here
		     // the two are swapped.
		     platform::put_u32(b, eof + 28, 1);
		     platform::put_u32(b, eof + 32, 13);
	     },
	     {}},
	    {"end-of-file record without its trailing size", put(eof + 36, 0), all_but({})},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		auto bytes = log_;
		c.damage(bytes);
		expect_survives(bytes, c.intact);
	}
}

// With the header's offsets useless, the end-of-file record is looked
// for everywhere.  The records found give the count; the end-of-file
// record's numbers tell that the newest one is lost.
TEST_F(DamagedLogTest, EndOfFileRecordFoundWithoutTheHeader)
{
	auto bytes = log_;
	platform::put_u32(bytes, 16, 0xFFFFFFFF);
	platform::put_u32(bytes, 20, 0xFFFFFFFF);
	// Breaks the signature of record 12, leaving 11 records to find while the end-of-file record
	// still gives 13 as the next number.
	bytes[at(12, 4)] = 'X';
	expect_survives(bytes, all_but({12}));
	HANDLE h = open();
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(count_of(h), 11u);
	EXPECT_EQ(oldest_of(h), 1u);
	EXPECT_EQ(read_on(h).error, DWORD(ERROR_EVENTLOG_FILE_CORRUPT));
}

TEST_F(DamagedLogTest, StringsAndBlocksStayInsideTheirRecord)
{
	struct Case {
		const char *what;
		size_t field;
		uint32_t value;
		bool is_u16;
		std::function<void(Ansi &)> expect;
	};
	// Taken from the undamaged log: a data length of len - data_at ends exactly at the record's
	// end and so takes in the four bytes of the trailing length.
	const uint32_t len = length_of(5), data_at = u32_at(log_, at(5, 52));
	// The wrapping SID has offset 0xFFFFFFF8 and length 12: summed in 32 bits that is 4, which a
	// plain comparison with the record's length would let through.
	const Case cases[] = {
	    {"NumStrings far above the strings there", 26, 0xFFFF, true,
	     [](Ansi &a) { EXPECT_EQ(a.strings, (std::vector<std::string>{"first", "second"})); }},
	    {"StringOffset beyond the record", 36, 0xFFFFFFFF, false,
	     [](Ansi &a) { EXPECT_TRUE(a.strings.empty()); }},
	    {"StringOffset into the fixed part", 36, 8, false,
	     [](Ansi &a) { EXPECT_TRUE(a.strings.empty()); }},
	    {"StringOffset at the trailing length", 36, len - 4, false,
	     [](Ansi &a) { EXPECT_TRUE(a.strings.empty()); }},
	    {"SID wrapping round the address space", 44, 0xFFFFFFF8, false,
	     [](Ansi &a) { EXPECT_TRUE(a.sid.empty()); }},
	    {"SID longer than the record", 40, len, false, [](Ansi &a) { EXPECT_TRUE(a.sid.empty()); }},
	    {"data longer than the record", 48, 0xFFFFFFFF, false,
	     [](Ansi &a) { EXPECT_TRUE(a.data.empty()); }},
	    {"data over the trailing length", 48, len - data_at, false,
	     [](Ansi &a) { EXPECT_TRUE(a.data.empty()); }},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		auto bytes = log_;
		// NumStrings is two bytes wide; a four-byte write would also overwrite the category that
		// follows it.
		if (c.is_u16)
			platform::put_u16(bytes, at(5, c.field), static_cast<uint16_t>(c.value));
		else
			platform::put_u32(bytes, at(5, c.field), c.value);
		// Record 5 is left out of the comparison because one block of it changes, but the reads
		// below require that it still opens and keeps its source.
		expect_survives(bytes, all_but({5}));
		HANDLE h = open();
		ASSERT_NE(h, nullptr);
		Read r = read_record(h, 5);
		ASSERT_TRUE(r.ok) << "error " << r.error;
		Ansi a;
		ASSERT_TRUE(decode(r.record, a));
		EXPECT_EQ(a.source, recs_[4].source);
		c.expect(a);
	}
}

TEST_F(DamagedLogTest, TextWithoutItsNulEndsAtTheRecordsEnd)
{
	// Every byte of record 5's variable part a letter: no NUL anywhere.
	auto bytes = log_;
	// Starts after the 56 fixed bytes and stops before the trailing length, which must stay right
	// for the record to be accepted at all.
	for (size_t i = at(5, 56); i + 4 < at(5, length_of(5)); i += 2) {
		bytes[i] = 'A';
		bytes[i + 1] = 0;
	}
	expect_survives(bytes, all_but({5}));
	HANDLE h = open();
	Read r = read_record(h, 5);
	ASSERT_TRUE(r.ok);
	Ansi a;
	ASSERT_TRUE(decode(r.record, a));
	// The source name takes the whole variable part: the length less 56 fixed and 4 trailing
	// bytes, at two bytes a letter. Nothing is left for the computer name.
	EXPECT_EQ(a.source, std::string((length_of(5) - 60) / 2, 'A'));
	EXPECT_EQ(a.computer, "");

	// The last string loses its NUL: it runs on to where the data begins.
	bytes = log_;
	// The data offset counts from the record's start, and the two bytes before it are the last
	// string's NUL; setting the low one makes it a 'Z'.
	bytes[at(5, u32_at(log_, at(5, 52))) - 2] = 'Z';
	expect_survives(bytes, all_but({5}));
	h = open();
	r = read_record(h, 5);
	ASSERT_TRUE(r.ok);
	ASSERT_TRUE(decode(r.record, a));
	EXPECT_EQ(a.strings, (std::vector<std::string>{"first", "secondZ"}));
}

TEST_F(DamagedLogTest, TruncatedFiles)
{
	struct Case {
		const char *what;
		size_t keep;
		std::set<uint32_t> intact;
	};
	// The header is 48 bytes, so the first case holds no record. Losing part or all of the
	// end-of-file record must cost no record.
	const Case cases[] = {
	    {"header only", 48, {}},
	    {"inside the first record", at(1, 30), {}},
	    {"inside record 5", at(5, 60), {1, 2, 3, 4}},
	    {"just before the end-of-file record", where_.eof_offset, all_but({})},
	    {"inside the end-of-file record", where_.eof_offset + 20, all_but({})},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		expect_survives(std::vector<uint8_t>(log_.begin(), log_.begin() + c.keep), c.intact);
	}
}

TEST_F(DamagedLogTest, RandomDamageNeverEscapesTheFile)
{
	LogLayout wrapped;
	// Starting at 3000 in a file of 4096 leaves 1096 bytes before the ring's end; records that do
	// not fit there go on after the header.
	wrapped.max_size = 4096;
	wrapped.start_offset = 3000;
	const std::vector<uint8_t> logs[] = {log_, fixture::write_event_log(recs_, wrapped)};
	// The fixed seed repeats the same damage on every run. Both logs and all rounds draw from this
	// one generator, so adding or removing a draw changes every later round.
	std::mt19937 rng(20240611);
	for (auto &log : logs) {
		for (int round = 0; round < 150; round++) {
			auto bytes = log;
			int changes = 1 + rng() % 12;
			for (int i = 0; i < changes; i++) {
				size_t pos = rng() % bytes.size();
				// Mostly inside records and the header, where a change means most.
				if (rng() % 4) pos = rng() % std::min<size_t>(bytes.size(), where_.eof_offset + 40);
				// A third of the changes write 0xFF, which makes lengths and offsets huge.
				bytes[pos] = static_cast<uint8_t>(rng() % 3 == 0 ? 0xFF : rng());
			}
			// About one round in five also cuts the file, to anything from nothing to one byte
			// short.
			if (rng() % 5 == 0) bytes.resize(rng() % bytes.size());
			SCOPED_TRACE("round " + std::to_string(round));
			// No record is promised to survive, so this checks only that what reads is well formed
			// and has the right number.
			expect_survives(bytes, {});
		}
	}
}

// The numbers from hi down to lo.
std::vector<uint32_t> down(uint32_t hi, uint32_t lo)
{
	std::vector<uint32_t> out;
	// The test for 0 ends the loop when lo is 0, where n would otherwise wrap round and never fall
	// below lo.
	for (uint32_t n = hi; n >= lo && n != 0; n--) out.push_back(n);
	return out;
}

std::vector<uint32_t> operator+(std::vector<uint32_t> a, const std::vector<uint32_t> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// The count, the oldest number and a backward sequential walk come from
// the records found; the walk's last read tells whether the file lost
// any, whatever its header and end-of-file record claim.
TEST_F(DamagedLogTest, TheRecordsFoundGiveTheNumbersAndTheDamage)
{
	const size_t eof = where_.eof_offset;
	auto patched = [&](std::vector<std::pair<size_t, uint32_t>> words) {
		auto b = log_;
		for (auto &w : words) platform::put_u32(b, w.first, w.second);
		return b;
	};
	auto cleared = fixture::write_event_log({}, {});
	platform::put_u32(cleared, 48 + 24, 0x2000); // EndRecord: where it stood before the clear
	// Claims records 1 to 25 in an empty log. The case expects none, since the end offset set
	// above does not match where this record stands.
	platform::put_u32(cleared, 48 + 28, 26);
	platform::put_u32(cleared, 48 + 32, 1);
	LogLayout lagging;
	lagging.dirty = true;
	lagging.header_lag = 3;
	auto twice = make_records(1, 5);
	// Gives the numbers 1, 2, 3, 3, 4, 5, the second 3 told apart by its string.
	twice.insert(twice.begin() + 3, twice[2]);
	twice[3].strings = {"newer"};
	auto gap = recs_;
	// Removes number 7, so the expected walk goes from 8 to 6.
	gap.erase(gap.begin() + 6);
	auto no_signature = log_;
	no_signature[at(1, 4)] = 'X';

	struct Case {
		const char *what;
		std::vector<uint8_t> bytes;
		// The count is newest - oldest + 1, not the records present: 12 with number 7 missing, 5
		// for the six records of twice, and 4,000,000,000 when one number is damaged to that.
		DWORD count, oldest;
		std::vector<uint32_t> walk;
		DWORD end;
	};
	const DWORD sound = ERROR_HANDLE_EOF, damaged = ERROR_EVENTLOG_FILE_CORRUPT;
	// Header offset 24 is its next number and 36 its flags, where 1 marks it dirty. A next number
	// of 10 stands for a newest record of 9, which contradicts the 12 found. The walk must go from
	// one found record to the next: stepping by number from 4,000,000,000 down to 12 would take
	// far too long.
	const Case cases[] = {
	    {"sound", log_, 12, 1, down(12, 1), sound},
	    {"a dirty header that lags", fixture::write_event_log(recs_, lagging), 12, 1, down(12, 1),
	     sound},
	    {"cleared, with the old end-of-file record left", cleared, 0, 0, {}, sound},
	    {"an end-of-file record not where it says is not believed",
	     patched({{eof + 24, eof + 40}, {eof + 28, 30}}), 12, 1, down(12, 1), sound},
	    {"a clean header that hides records", patched({{24, 10}}), 12, 1, down(12, 1), damaged},
	    {"an end-of-file record that hides records", patched({{36, 1}, {eof + 28, 10}}), 12, 1,
	     down(12, 1), damaged},
	    {"numbers of records that are not there", no_signature, 11, 2, down(12, 2), damaged},
	    {"a copy cut short in a record",
	     std::vector<uint8_t>(log_.begin(), log_.begin() + at(5, 60)), 4, 1, down(4, 1), damaged},
	    {"two records with one number", fixture::write_event_log(twice, {}), 5, 1, down(5, 1),
	     damaged},
	    {"a missing number", fixture::write_event_log(gap, {}), 12, 1, down(12, 8) + down(6, 1),
	     damaged},
	    {"an end-of-file record naming 4 billion records",
	     patched({{36, 1}, {eof + 28, 4000000001u}}), 12, 1, down(12, 1), damaged},
	    {"a number damaged to 4,000,000,000", patched({{at(5, 8), 4000000000u}}), 4000000000u, 1,
	     std::vector<uint32_t>{4000000000u} + down(12, 6) + down(4, 1), damaged},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		install(c.bytes);
		HANDLE h = open();
		ASSERT_NE(h, nullptr);
		EXPECT_EQ(count_of(h), c.count);
		EXPECT_EQ(oldest_of(h), c.oldest);
		Sequence s = read_on(h);
		EXPECT_EQ(s.numbers, c.walk);
		EXPECT_EQ(s.error, c.end);
		// A second read on the same handle must give the same verdict, neither starting over nor
		// turning damage into a plain end of file.
		EXPECT_EQ(read_on(h).error, c.end) << "read again";
		close(h);
	}
	// Of two records with one number, the later in the ring is read.
	install(fixture::write_event_log(twice, {}));
	HANDLE h = open();
	Read r = read_record(h, 3);
	Ansi a;
	ASSERT_TRUE(r.ok && decode(r.record, a));
	EXPECT_EQ(a.strings, std::vector<std::string>{"newer"});
}

} // namespace
