// The event log writer of the fixtures, checked against the on-disk layout.
#include "eventlog_test.h"

using namespace evtest;

namespace {

// The writer's files, checked field by field against the on-disk layout
// (the tests above would pass if reader and writer shared one mistake).
TEST(EventLogWriter, WritesTheOnDiskLayout)
{
	EventRecord r;
	r.number = 7;
	// The two times differ by one, so a writer that swapped them would fail.
	r.time_generated = 100;
	r.time_written = 101;
	r.event_id = 0xC0000010;
	r.type = 2;
	r.category = 3;
	r.source = "Ab";
	r.computer = "C";
	r.sid = {1, 2, 3, 4, 5, 6, 7, 8};
	r.strings = {"x", ""};
	r.data = {9, 9, 9};
	auto rec = fixture::encode_record(r);
	// 56 fixed, "Ab\0" 6, "C\0" 4: SID at 68 (aligned), strings at 76
	// ("x\0" 4, "\0" 2), data at 82, padded to 88, trailing Length.
	const std::pair<size_t, uint32_t> fields[] = {
	    {0, 92},  {4, 0x654c664c}, {8, 7},   {12, 100}, {16, 101}, {20, 0xC0000010},
	    {36, 76}, {40, 8},         {44, 68}, {48, 3},   {52, 82},  {88, 92}};
	// The 88 padded bytes and the trailing length of 4. It is an ASSERT because the reads below
	// index into the record.
	ASSERT_EQ(rec.size(), 92u);
	for (auto &[off, value] : fields) EXPECT_EQ(u32_at(rec, off), value) << "offset " << off;
	// Three 16-bit fields: the type, the number of strings, which counts the empty one, and the
	// category.
	EXPECT_EQ(u16_at(rec, 24), 2);
	EXPECT_EQ(u16_at(rec, 26), 2);
	EXPECT_EQ(u16_at(rec, 28), 3);
	EXPECT_EQ(u16_at(rec, 56), 'A');
	EXPECT_EQ(u16_at(rec, 62), 'C');
	EXPECT_EQ(u16_at(rec, 76), 'x');
	EXPECT_EQ(rec[82], 9);

	auto second = r;
	second.number = 8;
	LogLayout l;
	l.max_size = 4096;
	// The first record takes 3996 to 4088, which leaves 8 bytes for the second; its other 84 go on
	// after the 48-byte header and end at 132.
	l.start_offset = 4096 - 100; // the second record wraps
	l.dirty = true;
	// The header is to lag one record behind: below it gives 4088 as the end and 8 as the next
	// number, where the end-of-file record has 132 and 9.
	l.header_lag = 1;
	LogPlacement where;
	auto file = fixture::write_event_log({r, second}, l, &where);
	ASSERT_EQ(file.size(), 4096u);
	ASSERT_EQ(where.record_offsets, (std::vector<uint32_t>{3996, 4088}));
	ASSERT_EQ(where.eof_offset, 48u + 92 - 8);
	const std::pair<size_t, uint32_t> header[] = {
	    {0, 48}, {4, 0x654c664c}, {8, 1}, {12, 1}, {16, 3996}, {20, 4088}, {24, 8}, {28, 7},
	    {32, 4096}, {36, 3}, {44, 48}};
	for (auto &[off, value] : header) EXPECT_EQ(u32_at(file, off), value) << "header " << off;
	// Ten words, 40 bytes, with the length at both ends. Between the fixed markers and the closing
	// length stand the oldest record's offset, the end, the next number and the oldest number.
	const uint32_t eof[] = {40, 0x11111111, 0x22222222, 0x33333333, 0x44444444, 3996, 132, 9, 7, 40};
	for (size_t i = 0; i < 10; i++) EXPECT_EQ(u32_at(file, 132 + 4 * i), eof[i]) << "eof word " << i;
	// The wrapped record: 8 bytes at the end of the file, the rest at 48.
	EXPECT_EQ(u32_at(file, 4088), 92u);
	// The 8 bytes before the wrap hold the length and the signature, so the number is the first
	// field after it.
	EXPECT_EQ(u32_at(file, 48), 8u); // its RecordNumber
}

TEST(EventLogWriter, RefusesRecordsThatDoNotFit)
{
	LogLayout l;
	l.max_size = 4096;
	EXPECT_THROW(fixture::write_event_log(make_records(1, 100), l), std::runtime_error);
	// The start is now the very end of a file of 4096 bytes.
	l.start_offset = 4096;
	EXPECT_THROW(fixture::write_event_log(make_records(1, 1), l), std::runtime_error);
	// This start lies inside the 48-byte header.
	l.start_offset = 20;
	EXPECT_THROW(fixture::write_event_log(make_records(1, 1), l), std::runtime_error);
}

TEST(RecordList, ParsesRecordsAndLayout)
{
	// The same text goes to both parsers, so each has to pass over the other's lines. It mixes hex
	// and decimal numbers, indented lines and CRLF ends, and its last line has no line end.
	const std::string text = "# a comment\n"
	                         "\n"
	                         "@maxsize 0x20000\n"
	                         "  @start 1000\n"
	                         "@dirty\n"
	                         "@lag 3\r\n"
	                         "@noeof\n"
	                         "1|2000-01-10 08:15:00|4|0x40000001|Demo|A|B\n"
	                         "2|1970-01-01 00:00:00|1|7|Demo\r\n"
	                         "3|2000-02-29 23:59:59|2|0xC0000010|Disk||after an empty one\n"
	                         "9|2106-02-07 06:28:15|8|0|Esc\\|aped|a\\|b\\\\c\\n\\t\\r|\\x41\\xc3\\xA9|\n"
	                         "   # an indented comment";
	auto recs = fixture::parse_record_list(text);
	ASSERT_EQ(recs.size(), 4u);
	struct Expect {
		uint32_t number, time, event_id;
		uint16_t type;
		std::string source;
		std::vector<std::string> strings;
	};
	// Times are seconds since 1970 in UTC: 2000-01-10 is day 10966, and 10966 * 86400 + 29700 for
	// 08:15 gives 947492100. The last record's time is the largest that 32 bits hold. A line that
	// stops after the source has no strings, whereas a closing bar adds an empty one.
	const Expect expect[] = {
	    {1, 947492100, 0x40000001, 4, "Demo", {"A", "B"}},
	    {2, 0, 7, 1, "Demo", {}},
	    {3, 951868799, 0xC0000010, 2, "Disk", {"", "after an empty one"}},
	    {9, 0xFFFFFFFF, 0, 8, "Esc|aped", {"a|b\\c\n\t\r", "A\xC3\xA9", ""}},
	};
	for (size_t i = 0; i < recs.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(recs[i].number, expect[i].number);
		EXPECT_EQ(recs[i].time_generated, expect[i].time);
		// The line has one time, which fills both fields.
		EXPECT_EQ(recs[i].time_written, expect[i].time);
		EXPECT_EQ(recs[i].event_id, expect[i].event_id);
		EXPECT_EQ(recs[i].type, expect[i].type);
		EXPECT_EQ(recs[i].source, expect[i].source);
		EXPECT_EQ(recs[i].strings, expect[i].strings);
		// The lines have no column for the computer, so this is the parser's own value.
		EXPECT_EQ(recs[i].computer, "HOST");
	}
	LogLayout l = fixture::parse_layout(text);
	EXPECT_EQ(l.max_size, 0x20000u);
	EXPECT_EQ(l.start_offset, 1000u);
	EXPECT_TRUE(l.dirty);
	EXPECT_EQ(l.header_lag, 3u);
	EXPECT_FALSE(l.eof_record);

	// With no directives the defaults show: no maximum size set, a start right after the 48-byte
	// header, and an end-of-file record.
	LogLayout plain = fixture::parse_layout("1|2000-01-10 08:15:00|4|1|Demo\n");
	EXPECT_EQ(plain.max_size, 0u);
	EXPECT_EQ(plain.start_offset, 48u);
	EXPECT_TRUE(plain.eof_record);
}

TEST(RecordList, RejectsMalformedLines)
{
	const char *const records[] = {
	    "1|2000-01-10 08:15:00|4|7",               // no source
	    "x|2000-01-10 08:15:00|4|7|Demo",          // number
	    "|2000-01-10 08:15:00|4|7|Demo",           // empty number
	    "4294967296|2000-01-10 08:15:00|4|7|Demo", // number too large
	    "1|2000-01-10 08:15:00|65536|7|Demo",      // type beyond 16 bits
	    "1|2000-01-10 08:15:00|4|0x|Demo",         // hex without digits
	    "1|2000-01-10 08:15:00|4|0xG|Demo",        // hex digit
	    "1|2000-01-10|4|7|Demo",                   // time without clock
	    "1|2000-13-10 08:15:00|4|7|Demo",          // month
	    "1|2001-02-29 08:15:00|4|7|Demo",          // not a leap year
	    "1|2000-01-10 24:00:00|4|7|Demo",          // hour
	    "1|1969-12-31 23:59:59|4|7|Demo",          // before 1970
	    "1|2106-02-07 06:28:16|4|7|Demo",          // past 32 bits
	    "1|2000-01-10 08:15:00|4|7|Demo|\\q",      // unknown escape
	    "1|2000-01-10 08:15:00|4|7|Demo|\\x4",     // short \x
	    "1|2000-01-10 08:15:00|4|7|Demo|end\\",    // lone backslash
	};
	for (const char *line : records) {
		SCOPED_TRACE(line);
		// A good comment line comes first, so the parser has to get past it and still refuse the
		// second line.
		EXPECT_THROW(fixture::parse_record_list(std::string("# ok\n") + line + "\n"),
		             std::runtime_error);
	}
	// In turn: a missing value, a value that is no number, a value where none is taken, an unknown
	// name and a negative number.
	const char *const directives[] = {"@maxsize", "@maxsize big", "@dirty 1", "@wrap", "@lag -1"};
	for (const char *line : directives) {
		SCOPED_TRACE(line);
		EXPECT_THROW(fixture::parse_layout(line), std::runtime_error);
	}
}

} // namespace
