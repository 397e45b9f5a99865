// evtcat's reading of a record's fields from its document, against the
// legacy view that recwalk shows; and the pieces of its text forms.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "evtx_writer.h"
#include "fields.h"
#include "formats/evtx/evtx.h"
#include "formats/evtx/value_text.h"
#include "formats/evtx/tree.h"
#include "formats/evtx/json.h"
#include "formats/evtx/xml.h"
#include "host.h"
#include "logs.h"
#include "options.h"
#include "output.h"

using namespace evtcat;
namespace fs = std::filesystem;

namespace {

// Reads the file byte for byte into memory; one that cannot be opened gives an empty vector and no
// error here, so it is left to the callers' counts to notice it.
std::vector<uint8_t> read_all(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), {});
}

// The legacy view holds a SID as bytes while evtcat's field is text, so the bytes are written out
// before the two are compared. A SID has eight bytes before its sub-authorities (revision, count
// and a six-byte authority); with fewer, the text is empty, which is what an event without a SID
// must have in its field.
std::string sid_text(const std::vector<uint8_t> &sid)
{
	if (sid.size() < 8) return "";
	std::string out;
	platform::evtx::append_value_text(out, 0x13, sid.data(), sid.size());
	return out;
}

// Every record of the file: evtcat's fields agree with the legacy view
// wherever both have the field.  Returns the records compared.
size_t compare_with_legacy(const std::vector<uint8_t> &file)
{
	platform::evtx::Log log{platform::Bytes(file)};
	// The event, the tree, the scratch and the fields serve every record in turn, so a value left
	// over from an earlier record shows up as a difference.
	platform::evtx::Event ev;
	platform::evtx::Tree tree;
	platform::evtx::TreeScratch scratch;
	Fields f;
	size_t compared = 0;
	for (size_t i = 0; i < log.records(); i++) {
		bool legacy = log.read_at(i, ev);
		auto r = log.record_bytes(i);
		bool ours = platform::evtx::read_tree(r.chunk, r.offset, r.size, tree, scratch);
		// Both readers must refuse the same records. One that both refuse is skipped and stays out
		// of the count, which is why the callers check the count as well.
		EXPECT_EQ(ours, legacy) << "record " << log.number_at(i);
		if (!ours || !legacy) continue;
		read_fields(tree, f);
		SCOPED_TRACE("record " + std::to_string(log.number_at(i)));
		EXPECT_EQ(f.message_id(), ev.event_id);
		EXPECT_EQ(f.source, ev.source);
		EXPECT_EQ(f.computer, ev.computer);
		EXPECT_EQ(f.sid, sid_text(ev.sid));
		// The field counts 100-nanosecond steps from 1601, the legacy view whole seconds from
		// 1970, and 11644473600 seconds lie between the two. A record of 2020-03-01 10:00:02.5 UTC
		// has 132275304025000000; the division drops the half second and gives 13227530402, and
		// the subtraction 1583056802.
		EXPECT_EQ(f.time / 10000000 - 11644473600ULL, ev.time_generated);
		// Copied to a vector so that one comparison covers the number of strings, their order and
		// their text.
		std::vector<std::string> strings;
		for (size_t k = 0; k < ev.num_strings(); k++) strings.emplace_back(ev.string(k));
		EXPECT_EQ(f.strings, strings);
		// Counts records read, not records that agree: a difference has already failed the test
		// through its EXPECT.
		compared++;
	}
	return compared;
}

TEST(EvtcatFields, TheSamplesAgreeWithTheLegacyView)
{
	const std::string dir = SAMPLES_DIR;
	// The samples are optional: without their directory the test is reported as skipped, not as
	// passed.
	if (!fs::is_directory(dir)) GTEST_SKIP() << dir << " is absent";
	for (auto &e : fs::directory_iterator(dir)) {
		if (e.path().extension() != ".evtx") continue;
		SCOPED_TRACE(e.path().string());
		// More than none, since a log of which no record could be read would otherwise pass with
		// nothing compared.
		EXPECT_GT(compare_with_legacy(read_all(e.path().string())), 0u);
	}
}

TEST(EvtcatFields, TheFixturesAgreeWithTheLegacyView)
{
	// One record for each way of holding values: named data with qualifiers and a SID, an array
	// beside binary data and a fraction of a second, the inline form, UserData with nested leaves,
	// and a null value.
	const char *list = R"(1|written=2020-03-01 10:00:01|provider=Svc|source=Src|id=7|qualifiers=16384|sid=S-1-5-18|Data.p1=string:a|Data.p2=uint32:5
2|written=2020-03-01 10:00:02.5|provider=P|id=9|level=2|Data=string[]:x,y,z|Binary=0102
3|written=2020-03-01 10:00:03|provider=P|id=10|form=inline|Data.A=hex64:0x1f|Data.B=guid:{54849625-5478-4994-a5ba-3e3b0328c30d}
4|written=2020-03-01 10:00:04|provider=P|id=11|User.Ev.Group/Leaf=string:one|User.Ev.Other=filetime:2020-01-01 00:00:00.1234567
5|written=2020-03-01 10:00:05|provider=P|id=12|Data=null:
)";
	auto file = fixture::write_evtx(fixture::parse_evtx_list(list), fixture::parse_evtx_layout(list));
	EXPECT_EQ(compare_with_legacy(file), 5u);
}

// The fields and documents evtcat's decoder gives (a record of a shape
// met before rebuilt from the last tree of its shape, its values put in)
// are those of its tree read anew, record for record.
size_t compare_decoder(const std::vector<uint8_t> &file, const std::string &dir)
{
	// The name is the same in each call, so every log given to the same directory replaces the
	// last one.
	const std::string path = dir + "/log.evtx";
	{
		// The inner block closes the stream, and so flushes it, before the file is opened for
		// reading below.
		std::ofstream out(path, std::ios::binary);
		out.write(reinterpret_cast<const char *>(file.data()), std::streamsize(file.size()));
	}
	std::string why;
	auto log = Log::open(read_loose(path, why), "Log", 1, why);
	EXPECT_TRUE(log) << why;
	// A gtest ASSERT returns nothing and cannot be used in a function with a result. Returning 0
	// by hand avoids using a null log and makes the caller's check of the count fail too.
	if (!log) return 0;
	// And a decoder asked for fields alone: those of a shape met before
	// from its values, without a tree.
	auto quick = Log::open(read_loose(path, why), "Log", 1, why);
	EXPECT_TRUE(quick) << why;
	if (!quick) return 0;
	// The reference to compare with: the same bytes without evtcat's decoder, each record read by
	// read_tree with a scratch of its own, so that nothing learned from one record can reach the
	// next. The other two logs live through the whole loop.
	platform::evtx::Log fresh{platform::Bytes(file)};
	EXPECT_EQ(fresh.records(), log->records());
	platform::evtx::Tree ours, theirs, room;
	Fields a, b, c;
	size_t same = 0;
	// Bounded by both counts, so that a difference between them, reported above, does not lead to
	// an index past the end of either.
	for (size_t i = 0; i < log->records() && i < fresh.records(); i++) {
		SCOPED_TRACE("record " + std::to_string(log->number_at(i)));
		platform::evtx::TreeScratch scratch;
		auto r = fresh.record_bytes(i);
		bool ok = platform::evtx::read_tree(r.chunk, r.offset, r.size, theirs, scratch);
		// A record the plain reading refuses must be refused by both decoders as well, not rebuilt
		// from an earlier record of its shape.
		EXPECT_EQ(log->own().tree(i, ours), ok);
		EXPECT_EQ(quick->own().fields(i, room, c), ok);
		if (!ok) continue;
		read_fields(ours, a);
		read_fields(theirs, b);
		// Two routes are held against the plain reading b: a, read from the tree the first decoder
		// gave, and c, which the second decoder filled in itself.
		for (const Fields *x : {&a, &c}) {
			EXPECT_EQ(x->strings, b.strings);
			EXPECT_EQ(x->provider + "|" + x->source + "|" + x->guid + "|" + x->channel + "|" + x->computer + "|" + x->sid,
			          b.provider + "|" + b.source + "|" + b.guid + "|" + b.channel + "|" + b.computer + "|" + b.sid);
			EXPECT_EQ(x->time, b.time);
			EXPECT_EQ(x->record, b.record);
			EXPECT_EQ(x->event_id, b.event_id);
			EXPECT_EQ(x->qualifiers, b.qualifiers);
			// Compared apart from the value, so that qualifiers left out are not taken for
			// qualifiers of zero.
			EXPECT_EQ(x->has_qualifiers, b.has_qualifiers);
			EXPECT_EQ(x->level, b.level);
			EXPECT_EQ(x->keywords, b.keywords);
			// What the message step and the columns read besides.
			EXPECT_EQ(std::to_string(x->version) + "|" + std::to_string(x->task) + "|" + std::to_string(x->opcode),
			          std::to_string(b.version) + "|" + std::to_string(b.task) + "|" + std::to_string(b.opcode));
			EXPECT_EQ(x->split, b.split);
			EXPECT_EQ(x->split_values, b.split_values);
			EXPECT_EQ(x->names, b.names);
			EXPECT_EQ(x->rendered.present, b.rendered.present);
			EXPECT_EQ(x->rendered.message + "|" + x->rendered.level + "|" + x->rendered.task + "|" +
			              x->rendered.culture,
			          b.rendered.message + "|" + b.rendered.level + "|" + b.rendered.task + "|" + b.rendered.culture);
			EXPECT_EQ(x->rendered.keywords, b.rendered.keywords);
		}
		// The record's values as CSV's Data cell has them, from the
		// shape's program too.
		std::string da, db;
		EXPECT_TRUE(quick->own().data_json(i, room, da));
		platform::evtx::JsonScratch js;
		platform::evtx::append_json_data(theirs, db, js);
		EXPECT_EQ(da, db);
		// The whole documents as JSON and as XML, which would also show differences in parts of
		// the tree that no field is read from.
		std::string ja, jb, xa, xb;
		platform::evtx::append_json_members(ours, ja);
		platform::evtx::append_json_members(theirs, jb);
		platform::evtx::append_xml(ours, xa);
		platform::evtx::append_xml(theirs, xb);
		EXPECT_EQ(ja, jb);
		EXPECT_EQ(xa, xb);
		EXPECT_EQ(a.strings, b.strings);
		EXPECT_EQ(a.provider + "|" + a.source + "|" + a.guid + "|" + a.channel + "|" + a.computer + "|" + a.sid,
		          b.provider + "|" + b.source + "|" + b.guid + "|" + b.channel + "|" + b.computer + "|" + b.sid);
		EXPECT_EQ(a.time, b.time);
		EXPECT_EQ(a.message_id(), b.message_id());
		EXPECT_EQ(a.level, b.level);
		EXPECT_EQ(a.keywords, b.keywords);
		// Adds one when both forms agree, so the result leaves out records that were refused as
		// well as those that differ.
		same += ja == jb && xa == xb;
	}
	return same;
}

TEST(EvtcatFields, TheDecoderGivesWhatTheTreeReadAnewHolds)
{
	// The process id keeps test runs going on at the same time out of each other's directory.
	const std::string dir = fs::temp_directory_path().string() + "/evtcat-decoder-" + std::to_string(getpid());
	fs::create_directories(dir);
	// Shapes met again with other values: left out, empty, arrays of
	// none, one and several items, nested documents.
	std::string list;
	// The remainders have different periods, so values and shapes meet in changing combinations.
	// Record 12 is inline with an empty A, two items in B and 12 in C; record 35 has a35 in A, one
	// item in B and a null C.
	for (int n = 1; n <= 60; n++) {
		list += std::to_string(n) + "|written=2020-03-01 10:00:0" + std::to_string(n % 10) + "|provider=P" +
		        std::to_string(n % 2) + "|id=" + std::to_string(n % 3) + "|level=" + std::to_string(n % 5) +
		        "|version=" + std::to_string(n % 2) + "|task=" + std::to_string(n % 4 * 300) + "|opcode=" +
		        std::to_string(n % 3);
		if (n % 4 == 0) list += "|form=inline";
		list += n % 3 ? "|Data.A=string:a" + std::to_string(n) : "|Data.A=string:";
		list += n % 5 ? "|Data.B=string[]:x,y" : "|Data.B=string[]:z";
		list += n % 7 ? "|Data.C=uint32:" + std::to_string(n) : "|Data.C=null:";
		list += "\n";
	}
	// Of other shapes: UserData's leaves, qualifiers, NULs, a SID or none.
	for (int n = 61; n <= 100; n++) {
		list += std::to_string(n) + "|written=2020-03-01 10:01:0" + std::to_string(n % 10) + "|provider=Q|id=" +
		        std::to_string(n % 2 + 7) + (n % 3 ? "|qualifiers=16384" : "") + (n % 2 ? "|sid=S-1-5-18" : "");
		// Odd records hold UserData, even ones EventData with two unnamed values and a named one.
		// Record 65 has an empty B and the single byte 2 in C; record 64 has the string 64, an
		// empty array and 64.5.
		if (n % 2)
			list += "|User.Ev.Apps/App=string[]:" + std::string(n % 4 ? "a,b" : "c") + "|User.Ev.B=string:" +
			        (n % 5 ? "b\\x00c" : "") + "|User.Ev.C=uint8[]:" + std::to_string(n % 9);
		else
			list += "|Data=string:" + std::to_string(n) + "|Data=string[]:" + (n % 4 ? "p,q,r" : "") +
			        "|Data.R=real64:" + std::to_string(n) + ".5";
		list += "\n";
	}
	// Forwarded events, with their own RenderingInfo.
	for (int n = 101; n <= 106; n++)
		list += std::to_string(n) + "|written=2020-03-01 10:02:00|provider=F|id=3|form=document|Data.X=string:x" +
		        std::to_string(n) + "|Rendering.Culture=en-US|Rendering.Message=Forwarded " + std::to_string(n) +
		        "|Rendering.Level=Information|Rendering.Keyword=Classic\n";
	// The list has 106 records (60, 40 and 6), and at least 97 must be read and come out the same.
	EXPECT_GT(compare_decoder(fixture::write_evtx(fixture::parse_evtx_list(list), fixture::parse_evtx_layout(list)),
	                          dir),
	          96u);
	const std::string samples = SAMPLES_DIR;
	if (fs::is_directory(samples))
		for (auto &e : fs::directory_iterator(samples)) {
			if (e.path().extension() != ".evtx") continue;
			SCOPED_TRACE(e.path().string());
			EXPECT_GT(compare_decoder(read_all(e.path().string()), dir), 0u);
		}
	fs::remove_all(dir);
}

TEST(EvtcatFields, LevelLabels)
{
	// At level 0 the keywords decide: one bit stands for audit success, another for audit failure,
	// and with neither the label is Information. A level without a name of its own is shown by its
	// number, as in Level17.
	const struct {
		int level;
		uint64_t keywords;
		const char *label;
	} cases[] = {
	    {0, 0x8020000000000000ULL, "AuditSuccess"}, {0, 0x8010000000000000ULL, "AuditFailure"},
	    {1, 0, "Critical"}, {2, 0, "Error"}, {3, 0, "Warning"}, {4, 0, "Information"},
	    {0, 0x80000000000000ULL, "Information"}, {5, 0, "Verbose"}, {17, 0, "Level17"},
	};
	for (auto &c : cases) {
		Fields f;
		f.level = c.level;
		f.keywords = c.keywords;
		EXPECT_EQ(level_label(f), c.label) << c.level;
	}
}

TEST(EvtcatOptions, Times)
{
	// An offset is taken away to reach UTC, even across midnight: 20:12+23:59 is 20:13 of the day
	// before. Digits past the seventh of a fraction are cut, not rounded: .123456789 gives
	// .1234567, where rounding would give .1234568.
	const struct {
		const char *in;
		const char *utc; // as iso_time writes the result; "" when refused
	} cases[] = {
	    {"2016-07-08", "2016-07-08T00:00:00.0000000Z"},
	    {"2016-07-08T18:12", "2016-07-08T18:12:00.0000000Z"},
	    {"2016-07-08T18:12:51.6816408Z", "2016-07-08T18:12:51.6816408Z"},
	    {"2016-07-08 18:12:51.5", "2016-07-08T18:12:51.5000000Z"},
	    {"2016-07-08T20:12:51+02:00", "2016-07-08T18:12:51.0000000Z"},
	    {"2016-07-08T16:12:51-0200", "2016-07-08T18:12:51.0000000Z"},
	    {"2016-07-08T18:12:51.123456789Z", "2016-07-08T18:12:51.1234567Z"},
	    {"2016-13-08", ""}, {"2016-07-08T25:00", ""}, {"2016-07-08x", ""}, {"16-07-08", ""},
	    {"2016-07-08T18:12:51.", ""}, {"", ""},
	    // A day the month has, a leap year's February 29 among them; an
	    // offset as RFC 3339 writes one.
	    {"2020-02-29", "2020-02-29T00:00:00.0000000Z"}, {"2000-02-29", "2000-02-29T00:00:00.0000000Z"},
	    {"2020-02-30", ""}, {"2019-02-29", ""}, {"1900-02-29", ""}, {"2020-04-31", ""}, {"2020-12-32", ""},
	    {"2016-07-08T20:12+23:59", "2016-07-07T20:13:00.0000000Z"}, {"2016-07-08T20:12+99:99", ""},
	    {"2016-07-08T20:12-24:00", ""}, {"2016-07-08T20:12+05:60", ""}, {"2016-07-08T20:12+05:", ""},
	};
	for (auto &c : cases) {
		auto t = parse_time(c.in);
		// A refused time becomes the empty string, so one comparison covers both outcomes.
		EXPECT_EQ(t ? iso_time(*t, false) : "", c.utc) << c.in;
	}
}

TEST(EvtcatOptions, UsageErrors)
{
	// Short options can be joined, the last with its value attached: -rn5 is -r and -n 5. After --
	// an argument is a log's name even if it starts with a dash, so "-- -r" is accepted, while no
	// arguments at all is an error.
	const struct {
		std::vector<const char *> args;
		const char *error; // "" when accepted
	} cases[] = {
	    {{"System"}, ""},
	    {{"-o", "jsonl", "-rn5", "System"}, ""},
	    {{"-rx", "System"}, "unknown option -x"},
	    {{"-r", "-n5", "--id=4624,4625", "--level", "error,audit-failure", "System"}, ""},
	    {{"-lr"}, ""},
	    {{}, "no log named: give a log's name (System, Microsoft-Windows-Sysmon/Operational) or a file"},
	    {{"-o", "yaml", "x"}, "unknown output form 'yaml': text, jsonl, xml or csv"},
	    {{"--id", "70000", "x"}, "cannot read the event id '70000': a number from 0 to 65535"},
	    {{"--level", "loud", "x"}, "unknown level 'loud': critical, error, warning, information, verbose, audit-success or audit-failure"},
	    {{"--since", "yesterday", "x"}, "cannot read the time 'yesterday': write it as 2016-07-08, 2016-07-08T18:12:51 or 2016-07-08T20:12:51+02:00"},
	    {{"--frobnicate", "x"}, "unknown option --frobnicate"},
	    {{"--list=yes"}, "option --list takes no value"},
	    {{"x", "--provider"}, "option --provider needs a name"},
	    {{"--", "-r"}, ""},
	    // An empty name would choose every record.
	    {{"--provider", "", "x"}, "an empty name in --provider '': names separated by commas"},
	    {{"--provider=", "x"}, "an empty name in --provider '': names separated by commas"},
	    {{"-o", "csv", "--csv-raw", "x"}, ""},
	    {{"--csv-raw=yes", "x"}, "option --csv-raw takes no value"},
	};
	for (auto &c : cases) {
		std::vector<char *> argv{const_cast<char *>("evtcat")};
		for (const char *a : c.args) argv.push_back(const_cast<char *>(a));
		Options opt;
		std::string error;
		bool ok = parse_options(int(argv.size()), argv.data(), opt, error);
		// An empty expected error means that the arguments must be accepted; the next check then
		// also requires that the parser left no message behind.
		EXPECT_EQ(ok, !*c.error) << (c.args.empty() ? "" : c.args[0]);
		EXPECT_EQ(error, c.error);
	}
}

TEST(EvtcatText, TerminalEscapingAsRecwalks)
{
	// With tty 0 the bytes pass unchanged. With 1 the text is read as UTF-8: control characters,
	// C1 ones included, and invalid bytes are written as \x and two digits, but tabs, line feeds
	// and a CR before a line feed stay. With 2 a high byte such as \xe9 passes and ESC is still
	// escaped.
	const struct {
		std::string in;
		int tty;
		const char *out;
	} cases[] = {
	    {"plain\ttab", 1, "plain\ttab"},
	    {"bell\a esc\x1b[31m del\x7f", 1, "bell\\x07 esc\\x1b[31m del\\x7f"},
	    {"cr\r\nlone\rcr", 1, "cr\r\nlone\\x0dcr"},
	    {"c1 \xc2\x9b and bad \xff", 1, "c1 \\xc2\\x9b and bad \\xff"},
	    {"\xc3\xa9 \xf0\x9f\x98\x80", 1, "\xc3\xa9 \xf0\x9f\x98\x80"},
	    {"ansi \xe9 \x1b", 2, "ansi \xe9 \\x1b"},
	    {"no tty \x1b\xff", 0, "no tty \x1b\xff"},
	};
	for (auto &c : cases) {
		std::string out;
		append_terminal(out, c.in, c.tty);
		EXPECT_EQ(out, c.out) << c.in;
	}
}

TEST(EvtcatText, ContinuationLinesAndCsvFields)
{
	// Each line end inside the text, CR LF or LF, becomes a line feed and a tab, so that later
	// lines stand indented under the first; those at the end are dropped.
	EXPECT_EQ(continued("one\r\ntwo\nthree\r\n\r\n"), "one\n\ttwo\n\tthree");
	EXPECT_EQ(continued("single"), "single");
	// A field is quoted only when it holds a comma, a quote or a line break, and quotes inside it
	// are doubled. An empty one stays empty, without quotes.
	const struct {
		const char *in, *out;
	} cases[] = {
	    {"plain", "plain"}, {"a,b", "\"a,b\""}, {"say \"hi\"", "\"say \"\"hi\"\"\""},
	    {"two\nlines", "\"two\nlines\""}, {"", ""},
	};
	for (auto &c : cases) {
		std::string out;
		append_csv(out, c.in);
		EXPECT_EQ(out, c.out);
	}
}

} // namespace
