// evtcat's reading of a record's fields from its document, against the
// legacy view that recwalk shows; and the pieces of its text forms.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "evtx_writer.h"
#include "fields.h"
#include "formats/evtx/evtx.h"
#include "formats/evtx/value_text.h"
#include "formats/evtx/tree.h"
#include "logs.h"
#include "options.h"
#include "output.h"

using namespace evtcat;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> read_all(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), {});
}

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
	platform::evtx::Event ev;
	platform::evtx::Tree tree;
	platform::evtx::TreeScratch scratch;
	Fields f;
	size_t compared = 0;
	for (size_t i = 0; i < log.records(); i++) {
		bool legacy = log.read_at(i, ev);
		auto r = log.record_bytes(i);
		bool ours = platform::evtx::read_tree(r.chunk, r.offset, r.size, tree, scratch);
		EXPECT_EQ(ours, legacy) << "record " << log.number_at(i);
		if (!ours || !legacy) continue;
		read_fields(tree, f);
		SCOPED_TRACE("record " + std::to_string(log.number_at(i)));
		EXPECT_EQ(f.message_id(), ev.event_id);
		EXPECT_EQ(f.source, ev.source);
		EXPECT_EQ(f.computer, ev.computer);
		EXPECT_EQ(f.sid, sid_text(ev.sid));
		EXPECT_EQ(f.time / 10000000 - 11644473600ULL, ev.time_generated);
		std::vector<std::string> strings;
		for (size_t k = 0; k < ev.num_strings(); k++) strings.emplace_back(ev.string(k));
		EXPECT_EQ(f.strings, strings);
		compared++;
	}
	return compared;
}

TEST(EvtcatFields, TheSamplesAgreeWithTheLegacyView)
{
	const std::string dir = SAMPLES_DIR;
	if (!fs::is_directory(dir)) GTEST_SKIP() << dir << " is absent";
	for (auto &e : fs::directory_iterator(dir)) {
		if (e.path().extension() != ".evtx") continue;
		SCOPED_TRACE(e.path().string());
		EXPECT_GT(compare_with_legacy(read_all(e.path().string())), 0u);
	}
}

TEST(EvtcatFields, TheFixturesAgreeWithTheLegacyView)
{
	const char *list = R"(1|written=2020-03-01 10:00:01|provider=Svc|source=Src|id=7|qualifiers=16384|sid=S-1-5-18|Data.p1=string:a|Data.p2=uint32:5
2|written=2020-03-01 10:00:02.5|provider=P|id=9|level=2|Data=string[]:x,y,z|Binary=0102
3|written=2020-03-01 10:00:03|provider=P|id=10|form=inline|Data.A=hex64:0x1f|Data.B=guid:{54849625-5478-4994-a5ba-3e3b0328c30d}
4|written=2020-03-01 10:00:04|provider=P|id=11|User.Ev.Group/Leaf=string:one|User.Ev.Other=filetime:2020-01-01 00:00:00.1234567
5|written=2020-03-01 10:00:05|provider=P|id=12|Data=null:
)";
	auto file = fixture::write_evtx(fixture::parse_evtx_list(list), fixture::parse_evtx_layout(list));
	EXPECT_EQ(compare_with_legacy(file), 5u);
}

TEST(EvtcatFields, LevelLabels)
{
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
		EXPECT_EQ(t ? iso_time(*t, false) : "", c.utc) << c.in;
	}
}

TEST(EvtcatOptions, UsageErrors)
{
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
	    {{"--provider", "", "x"}, "option --provider needs a name, not an empty one"},
	    {{"--provider=", "x"}, "option --provider needs a name, not an empty one"},
	    {{"-o", "csv", "--csv-raw", "x"}, ""},
	    {{"--csv-raw=yes", "x"}, "option --csv-raw takes no value"},
	};
	for (auto &c : cases) {
		std::vector<char *> argv{const_cast<char *>("evtcat")};
		for (const char *a : c.args) argv.push_back(const_cast<char *>(a));
		Options opt;
		std::string error;
		bool ok = parse_options(int(argv.size()), argv.data(), opt, error);
		EXPECT_EQ(ok, !*c.error) << (c.args.empty() ? "" : c.args[0]);
		EXPECT_EQ(error, c.error);
	}
}

TEST(EvtcatText, TerminalEscapingAsRecwalks)
{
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
	EXPECT_EQ(continued("one\r\ntwo\nthree\r\n\r\n"), "one\n\ttwo\n\tthree");
	EXPECT_EQ(continued("single"), "single");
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
