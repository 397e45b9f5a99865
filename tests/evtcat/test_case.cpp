// evtcat for a case, end to end: one timeline of many logs (exact
// whatever order each keeps, through sorted runs spilled to a folder
// too), -n and -r over the whole run, counts in every form, times in a
// zone, the progress line, and the text and CSV forms' columns of logs
// whose records name their channel or do not.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "evtlog_writer.h"
#include "evtx_writer.h"
#include "run.h"

namespace fs = std::filesystem;

namespace {

RunResult evtcat(const std::vector<std::string> &args, RunOptions opts = {})
{
	opts.env["SystemRoot"] = std::nullopt;
	if (!opts.env.count("TZ")) opts.env["TZ"] = "Asia/Tokyo"; // nothing depends on it unless asked
	return run_program(EVTCAT_EXE, args, opts);
}

void put(const std::string &path, const std::vector<uint8_t> &bytes)
{
	fs::create_directories(fs::path(path).parent_path());
	std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> evtx(const std::string &list)
{
	return fixture::write_evtx(fixture::parse_evtx_list(list), fixture::parse_evtx_layout(list));
}

std::vector<uint8_t> evt(const std::string &list)
{
	return fixture::write_event_log(fixture::parse_record_list(list), fixture::parse_layout(list));
}

std::vector<std::string> lines(const std::string &s)
{
	std::vector<std::string> out;
	std::istringstream in(s);
	for (std::string l; std::getline(in, l);) out.push_back(l);
	return out;
}

// The markers (A1, B3...) of a run's output in the order met: the first
// of each line (a CSV row has its record's in its Message and its Data).
std::vector<std::string> markers(const std::string &out)
{
	std::vector<std::string> got;
	for (size_t at = 0; (at = out.find("mark-", at)) != std::string::npos;) {
		size_t end = out.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", at + 5);
		got.push_back(out.substr(at + 5, end - at - 5));
		at = out.find('\n', end);
		if (at == std::string::npos) break;
	}
	return got;
}

std::string joined(const std::vector<std::string> &v)
{
	std::string out;
	for (auto &s : v) out += (out.empty() ? "" : " ") + s;
	return out;
}

// Three logs whose own order is not by time (a record written late, two
// at one time), one of them an .Evt log of whole seconds.
struct CaseLogs {
	std::string dir, a, b, c;
};

CaseLogs case_logs()
{
	CaseLogs l;
	l.dir = make_temp_dir("evtcat-case");
	l.a = l.dir + "/a/Security.evtx";
	l.b = l.dir + "/b/System.evtx";
	l.c = l.dir + "/c/SysEvent.Evt";
	put(l.a, evtx("1|written=2020-03-01 10:00:05|provider=Microsoft-Windows-Security-Auditing|id=4624|channel=Security|Data.LogonType=string:3|Data.M=string:mark-A1\n"
	              "2|written=2020-03-01 10:00:01|provider=Microsoft-Windows-Security-Auditing|id=4625|channel=Security|Data.LogonType=string:3|Data.M=string:mark-A2\n"
	              "3|written=2020-03-01 10:00:03.5|provider=Microsoft-Windows-Security-Auditing|id=4624|channel=Security|Data.LogonType=string:10|Data.M=string:mark-A3\n"
	              "4|written=2020-03-01 10:00:03.5|provider=Microsoft-Windows-Security-Auditing|id=4624|channel=Security|Data.LogonType=string:3|Data.M=string:mark-A4\n"
	              "5|written=2020-03-01 10:00:09|provider=Microsoft-Windows-Security-Auditing|id=4634|channel=Security|Data.M=string:mark-A5\n"));
	put(l.b, evtx("1|written=2020-03-01 10:00:03.5|provider=Service Control Manager|id=7045|channel=System|Data.M=string:mark-B1\n"
	              "2|written=2020-03-01 10:00:00|provider=Service Control Manager|id=7036|channel=System|Data.M=string:mark-B2\n"
	              "3|written=2020-03-01 10:00:09|provider=Service Control Manager|id=7045|channel=System|Data.M=string:mark-B3\n"));
	put(l.c, evt("1|2020-03-01 10:00:03|4|7|Legacy|mark-C1\n"
	             "2|2020-03-01 10:00:04|2|8|Legacy|mark-C2\n"));
	return l;
}

// By time, equal times in the logs' order and then the records' (C1 at
// 10:00:03 whole is before A3's 10:00:03.5).
const std::vector<std::string> by_time = {"B2", "A2", "C1", "A3", "A4", "B1", "C2", "A1", "A5", "B3"};
// The logs' own order, log after log.
const std::vector<std::string> by_log = {"A1", "A2", "A3", "A4", "A5", "B1", "B2", "B3", "C1", "C2"};

std::vector<std::string> last(std::vector<std::string> v, size_t n, bool reverse)
{
	if (n < v.size()) v.erase(v.begin(), v.end() - ptrdiff_t(n));
	if (reverse) std::reverse(v.begin(), v.end());
	return v;
}

// Every form gives the run's chosen records in the one order asked for:
// by time with --timeline, else the logs' order; -n takes the last N of
// that order and -r turns it round, over all the logs together.
TEST(EvtcatCase, OneOrderOverTheWholeRunInEveryForm)
{
	const CaseLogs l = case_logs();
	const struct {
		std::vector<std::string> args;
		std::vector<std::string> records;
	} cases[] = {
	    {{}, by_log},
	    {{"-r"}, last(by_log, 99, true)},
	    {{"-n", "4"}, last(by_log, 4, false)},
	    {{"-n", "4", "-r"}, last(by_log, 4, true)},
	    {{"-n", "0"}, {}},
	    {{"-n", "99"}, by_log},
	    {{"--timeline"}, by_time},
	    {{"--timeline", "-r"}, last(by_time, 99, true)},
	    {{"--timeline", "-n", "3"}, last(by_time, 3, false)},
	    {{"--timeline", "-n", "3", "-r"}, last(by_time, 3, true)},
	    {{"--timeline", "-n", "0"}, {}},
	    {{"--timeline", "--id", "4624,7045"}, {"A3", "A4", "B1", "A1", "B3"}},
	    {{"--id", "4624,7045", "-n", "3"}, {"A4", "B1", "B3"}},
	    // Sorted runs spilled every record or two, merged back.
	    {{"--timeline", "-S", "300"}, by_time},
	    {{"--timeline", "-S", "300", "-r", "-n", "7"}, last(by_time, 7, true)},
	    {{"-S", "300", "-n", "6"}, last(by_log, 6, false)},
	};
	for (auto &c : cases) {
		for (const char *form : {"text", "jsonl", "xml", "csv"}) {
			std::vector<std::string> args = c.args;
			args.insert(args.end(), {"-o", form, l.a, l.b, l.c});
			RunResult r = evtcat(args);
			SCOPED_TRACE(joined(args));
			EXPECT_EQ(r.status, 0) << r.err;
			EXPECT_EQ(r.err, "");
			EXPECT_EQ(joined(markers(r.out)), joined(c.records));
			if (std::string(form) == "csv") {
				EXPECT_EQ(r.out.substr(0, 5), "Time,");
			}
		}
	}
	// The text lines as they go: the .Evt log's channel is the log its
	// file's name stands for.
	RunResult r = evtcat({"--timeline", "-n", "4", l.a, l.b, l.c});
	EXPECT_EQ(r.out,
	          "2020-03-01T10:00:04Z System 2 8 Warning Legacy HOST: mark-C2\n"
	          "2020-03-01T10:00:05.0000000Z Security 1 4624 Information Microsoft-Windows-Security-Auditing HOST: 3 mark-A1\n"
	          "2020-03-01T10:00:09.0000000Z Security 5 4634 Information Microsoft-Windows-Security-Auditing HOST: mark-A5\n"
	          "2020-03-01T10:00:09.0000000Z System 3 7045 Information Service Control Manager HOST: mark-B3\n");
}

// A folder's logs, damaged ones among them, in one timeline: what each
// log lost is said (before the records, which come at the end), and the
// order holds on any number of threads, through spilled runs too.
TEST(EvtcatCase, ATimelineOfManyRecordsOnAnyThreads)
{
	const std::string dir = make_temp_dir("evtcat-case-many");
	// Times that go back and forth and repeat, in two logs of many
	// chunks, one damaged.
	for (int log = 0; log < 2; log++) {
		std::string list = log ? "@cut 700\n" : "";
		for (int n = 1; n <= 3000; n++) {
			const int t = (n * 7919 + log * 13) % 2000;
			char when[64];
			std::snprintf(when, sizeof when, "2020-03-01 %02d:%02d:%02d", 10 + t / 3600, t / 60 % 60, t % 60);
			list += std::to_string(n) + "|written=" + when + "|provider=P" + std::to_string(log) + "|id=" +
			        std::to_string(n % 5) + "|Data=string:" + std::string(size_t(n % 13) * 11, 'x') + "\n";
		}
		put(dir + "/logs/" + std::to_string(log) + ".evtx", evtx(list));
	}
	RunResult one = evtcat({"--timeline", "--no-messages", "-j", "1", dir + "/logs"});
	EXPECT_EQ(one.status, 1);
	EXPECT_EQ(one.err, "Error:  cannot read record 700 of " + dir + "/logs/1.evtx Event Log.\n"
	                   "Error:  " + dir + "/logs/1.evtx Event Log is damaged; records may be missing.\n");
	auto got = lines(one.out);
	ASSERT_EQ(got.size(), 5999u);
	// Sorted by time, equal times by log (0 before 1) and then by number.
	std::vector<std::string> keys;
	for (const std::string &line : got) {
		std::istringstream words(line);
		std::string time, log, number;
		words >> time >> log >> number;
		char k[96];
		std::snprintf(k, sizeof k, "%s %s %08d", time.c_str(), log.c_str(), std::stoi(number));
		keys.push_back(k);
	}
	EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
	for (const std::vector<std::string> &more :
	     {std::vector<std::string>{"-j", "4"}, {"-j", "3", "-S", "16K"}, {"-j", "2", "-S", "2K", "-T", dir}}) {
		std::vector<std::string> args = {"--timeline", "--no-messages", dir + "/logs"};
		args.insert(args.end(), more.begin(), more.end());
		RunResult r = evtcat(args);
		SCOPED_TRACE(joined(more));
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, one.err);
		EXPECT_TRUE(r.out == one.out) << "the timeline differs";
	}
	// The runs' files are gone with the run.
	EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
	// -n and -r over the logs' order: the same on any threads.
	for (const std::vector<std::string> &order :
	     {std::vector<std::string>{"-n", "3500"}, {"-r"}, {"-r", "-n", "3100"}, {"-n", "2999", "-S", "4K"}}) {
		std::vector<std::string> args = order;
		args.insert(args.end(), {"--no-messages", "-j", "1", dir + "/logs"});
		RunResult alone = evtcat(args);
		SCOPED_TRACE(joined(args));
		EXPECT_EQ(alone.status, 1);
		args[args.size() - 2] = "4";
		RunResult r = evtcat(args);
		EXPECT_TRUE(r.out == alone.out) << "the records differ";
		EXPECT_EQ(r.err, alone.err);
	}
	// The last records by time, newest first, without the whole run held.
	RunResult r = evtcat({"--timeline", "--no-messages", "-r", "-n", "5", "-S", "1K", "-j", "3", dir + "/logs"});
	std::vector<std::string> newest(got.rbegin(), got.rbegin() + 5);
	EXPECT_EQ(lines(r.out), newest);
}

// A folder the timeline cannot keep its runs in ends the run with the
// reason, and no record is written; a size that is none is a usage error.
TEST(EvtcatCase, ATimelineThatCannotBeKept)
{
	const CaseLogs l = case_logs();
	RunResult r = evtcat({"--timeline", "-S", "200", "-T", l.dir + "/none", l.a, l.b, l.c});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "evtcat: cannot keep the timeline's sorted runs: cannot make a file in " + l.dir +
	                     "/none: No such file or directory (-T names another folder)\n");
	// Without a spill the folder is never asked for.
	r = evtcat({"--timeline", "-T", l.dir + "/none", l.a});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(lines(r.out).size(), 5u);
	const struct {
		std::vector<std::string> args;
		const char *err;
	} usage[] = {
	    {{"-S", "0"}, "evtcat: cannot read the size '0': a number of bytes, or of K, M or G (256M)\n"},
	    {{"-S", "12X"}, "evtcat: cannot read the size '12X': a number of bytes, or of K, M or G (256M)\n"},
	    {{"-T", ""}, "evtcat: option -T needs a folder\n"},
	    {{"--tz", "Europe/Paris"}, "evtcat: cannot read the zone 'Europe/Paris': local, UTC, or an offset such as +02:00 or -05:30\n"},
	    {{"--count", "EventID,"}, "evtcat: an empty field in --count 'EventID,': names separated by commas (EventID,Provider)\n"},
	};
	for (auto &u : usage) {
		std::vector<std::string> args = u.args;
		args.push_back(l.a);
		r = evtcat(args);
		EXPECT_EQ(r.status, 2) << u.args[0];
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, std::string(u.err) + "Try 'evtcat --help'.\n");
	}
}

// A table of counts instead of the records, largest first, equal counts
// by their values, in every form; of the records the filters and -n
// choose; the same on any number of threads.
TEST(EvtcatCase, CountsInEveryForm)
{
	const CaseLogs l = case_logs();
	const struct {
		std::vector<std::string> args;
		std::string table;
	} cases[] = {
	    {{"--count", "EventID"}, "3\t4624\n2\t7045\n1\t4625\n1\t4634\n1\t7\n1\t7036\n1\t8\n"},
	    // The .Evt log's types are levels: its channel the log its file stands for.
	    {{"--count", "Channel,Level"}, "5\tSecurity\t4\n4\tSystem\t4\n1\tSystem\t3\n"},
	    {{"--count", "LogonType", "--log", "security"}, "3\t3\n1\t\n1\t10\n"},
	    {{"--count", "Provider", "--timeline", "-n", "4"},
	     "2\tMicrosoft-Windows-Security-Auditing\n1\tLegacy\n1\tService Control Manager\n"},
	    {{"--count", "EventID", "-n", "3"}, "1\t7\n1\t7045\n1\t8\n"},
	    {{"--count", "EventID", "--id", "9999"}, ""},
	    {{"--count", "EventID", "-o", "csv", "--where", "LogonType=3"}, "Count,EventID\r\n2,4624\r\n1,4625\r\n"},
	    {{"--count", "EventID,LogonType", "-o", "jsonl", "--id", "4624"},
	     "{\"Count\":2,\"EventID\":\"4624\",\"LogonType\":\"3\"}\n{\"Count\":1,\"EventID\":\"4624\",\"LogonType\":\"10\"}\n"},
	    {{"--count", "Computer", "-o", "xml"}, "<Count N='10'><Value Name='Computer'>HOST</Value></Count>\n"},
	};
	for (auto &c : cases) {
		std::vector<std::string> args = c.args;
		args.insert(args.end(), {l.a, l.b, l.c});
		RunResult r = evtcat(args);
		EXPECT_EQ(r.status, 0) << joined(args) << ": " << r.err;
		EXPECT_EQ(r.out, c.table) << joined(args);
	}
	// Many records, read ahead on threads: the same table.
	std::string list;
	for (int n = 1; n <= 4000; n++)
		list += std::to_string(n) + "|written=2020-03-01 10:00:00|provider=P|id=" + std::to_string(n % 7 + n % 3) +
		        "|Data.User=string:u" + std::to_string(n % 11) + "\n";
	const std::string many = l.dir + "/many.evtx";
	put(many, evtx(list));
	std::map<std::string, int> counted;
	for (int n = 1; n <= 4000; n++) counted[std::to_string(n % 7 + n % 3) + "\tu" + std::to_string(n % 11)]++;
	std::vector<std::pair<std::string, int>> rows(counted.begin(), counted.end());
	std::stable_sort(rows.begin(), rows.end(), [](auto &x, auto &y) { return x.second > y.second; });
	std::string table;
	const size_t width = std::to_string(rows[0].second).size();
	for (auto &row : rows) {
		const std::string n = std::to_string(row.second);
		table += std::string(width - n.size(), ' ') + n + "\t" + row.first + "\n";
	}
	RunResult alone = evtcat({"--count", "EventID,User", "-j", "1", many});
	EXPECT_EQ(alone.status, 0);
	EXPECT_EQ(alone.out, table);
	for (const char *threads : {"2", "5"}) {
		RunResult r = evtcat({"--count", "EventID,User", "-j", threads, many});
		EXPECT_EQ(r.out, alone.out) << threads;
	}
}

// The text and CSV forms' times in the zone --tz names, the offset that
// held at each record's time; JSON and XML keep the record's UTC.
TEST(EvtcatCase, TimesInAZone)
{
	const std::string dir = make_temp_dir("evtcat-zone");
	const std::string log = dir + "/Zone.evtx", old = dir + "/Old.Evt";
	put(log, evtx("1|written=2016-07-08 18:12:51.6816408|provider=P|id=1|Data=string:summer\n"
	              "2|written=2016-01-08 18:12:51|provider=P|id=1|Data=string:winter\n"));
	put(old, evt("1|2016-07-08 18:12:51|4|1|S|whole\n"));
	const struct {
		std::string zone, tz;
		std::vector<std::string> times;
	} cases[] = {
	    {"UTC", "Europe/Paris", {"2016-07-08T18:12:51.6816408Z", "2016-01-08T18:12:51.0000000Z", "2016-07-08T18:12:51Z"}},
	    {"+05:30", "Europe/Paris",
	     {"2016-07-08T23:42:51.6816408+05:30", "2016-01-08T23:42:51.0000000+05:30", "2016-07-08T23:42:51+05:30"}},
	    {"-0800", "UTC", {"2016-07-08T10:12:51.6816408-08:00", "2016-01-08T10:12:51.0000000-08:00", "2016-07-08T10:12:51-08:00"}},
	    {"local", "Europe/Paris",
	     {"2016-07-08T20:12:51.6816408+02:00", "2016-01-08T19:12:51.0000000+01:00", "2016-07-08T20:12:51+02:00"}},
	    {"local", "America/St_Johns",
	     {"2016-07-08T15:42:51.6816408-02:30", "2016-01-08T14:42:51.0000000-03:30", "2016-07-08T15:42:51-02:30"}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.zone + " " + c.tz);
		RunOptions opts;
		opts.env["TZ"] = c.tz;
		for (const char *form : {"text", "csv"}) {
			RunResult r = evtcat({"--tz", c.zone, "-o", form, "--no-messages", log, old}, opts);
			EXPECT_EQ(r.status, 0) << r.err;
			std::vector<std::string> times;
			for (const std::string &line : lines(r.out))
				if (line.substr(0, 4) != "Time") times.push_back(line.substr(0, line.find(std::string(form) == "csv" ? ',' : ' ')));
			EXPECT_EQ(times, c.times) << form;
		}
		// The document forms, and the filters' times, are the record's.
		RunResult json = evtcat({"--tz", c.zone, "-o", "jsonl", "--since", "2016-07-08T18:12:51Z", log, old}, opts);
		auto objs = lines(json.out);
		ASSERT_EQ(objs.size(), 2u);
		EXPECT_NE(objs[0].find("\"SystemTime\":\"2016-07-08T18:12:51.681640800Z\""), std::string::npos) << objs[0];
		RunResult xml = evtcat({"--tz", c.zone, "-o", "xml", log}, opts);
		EXPECT_NE(xml.out.find("SystemTime='2016-07-08T18:12:51.681640800Z'"), std::string::npos);
	}
}

// The text form's log is the record's channel, else its log's name, one
// word; the CSV has the log as given, the channel, the file and the
// record's values as the JSON form writes them; the JSON's Log is the
// name or path given.
TEST(EvtcatCase, TheLogAndTheValuesOfEachRecord)
{
	const std::string dir = make_temp_dir("evtcat-columns");
	const std::string file = dir + "/export 1.bin";
	put(file, evtx("1|written=2021-05-05 05:05:05|provider=Microsoft-Windows-Sysmon|id=1|channel=Microsoft-Windows-Sysmon/Operational|"
	               "Data.Image=string:C:\\\\cmd.exe|Data.CommandLine=string:cmd /c \"echo\"\n"
	               "2|written=2021-05-05 05:05:06|provider=P|id=2|Data=string:one|Data=string:two|Binary=0A0B\n"
	               "3|written=2021-05-05 05:05:07|provider=P|id=3|channel=Windows PowerShell|User.Ev.Leaf=string:x|User.Ev.N=uint32:7\n"
	               "4|written=2021-05-05 05:05:08|provider=P|id=4|channel=Forged\\nLine\n"));
	RunResult r = evtcat({"--no-messages", file});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "2021-05-05T05:05:05.0000000Z Microsoft-Windows-Sysmon/Operational 1 1 Information Microsoft-Windows-Sysmon HOST: C:\\cmd.exe cmd /c \"echo\"\n"
	                 "2021-05-05T05:05:06.0000000Z export\\x201 2 2 Information P HOST: one two\n"
	                 "2021-05-05T05:05:07.0000000Z Windows\\x20PowerShell 3 3 Information P HOST: x 7\n"
	                 "2021-05-05T05:05:08.0000000Z Forged\\x0aLine 4 4 Information P HOST:\n");
	r = evtcat({"--no-messages", "-o", "csv", file});
	EXPECT_EQ(r.out, "Time,Log,RecordID,EventID,Level,Provider,Computer,UserID,Message,Channel,File,Data\r\n"
	                 "2021-05-05T05:05:05.0000000Z," + file + ",1,1,Information,Microsoft-Windows-Sysmon,HOST,,"
	                 "\"C:\\cmd.exe cmd /c \"\"echo\"\"\",Microsoft-Windows-Sysmon/Operational," + file +
	                 ",\"{\"\"Image\"\":\"\"C:\\\\cmd.exe\"\",\"\"CommandLine\"\":\"\"cmd /c \\\"\"echo\\\"\"\"\"}\"\r\n"
	                 "2021-05-05T05:05:06.0000000Z," + file + ",2,2,Information,P,HOST,,one two,export 1," + file +
	                 ",\"{\"\"Data\"\":{\"\"#text\"\":[\"\"one\"\",\"\"two\"\"]},\"\"Binary\"\":\"\"0A0B\"\"}\"\r\n"
	                 "2021-05-05T05:05:07.0000000Z," + file + ",3,3,Information,P,HOST,,x 7,Windows PowerShell," + file +
	                 ",\"{\"\"Ev\"\":{\"\"#attributes\"\":{\"\"xmlns\"\":\"\"http://manifests.example/events\"\"},\"\"Leaf\"\":\"\"x\"\","
	                 "\"\"N\"\":7}}\"\r\n"
	                 "2021-05-05T05:05:08.0000000Z," + file + ",4,4,Information,P,HOST,,,\"Forged\nLine\"," + file + ",{}\r\n");
	r = evtcat({"--no-messages", "-o", "jsonl", "-n", "1", file});
	EXPECT_NE(r.out.find(",\"Log\":\"" + file + "\"}"), std::string::npos) << r.out;
	// --log and --count take the same name for each record.
	r = evtcat({"--no-messages", "--log", "export 1,windows powershell", file});
	EXPECT_EQ(lines(r.out).size(), 2u) << r.out;
	r = evtcat({"--count", "Channel", file});
	EXPECT_EQ(r.out, "1\tForged\\nLine\n1\tMicrosoft-Windows-Sysmon/Operational\n1\tWindows PowerShell\n1\texport 1\n");
}

bool sanitized()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
	return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
	return true;
#else
	return false;
#endif
#else
	return false;
#endif
}

// What a terminal shows of what was written to it: each carriage return
// takes the cursor back to the line's start, to be written over.
std::vector<std::string> screen(const std::string &written)
{
	std::vector<std::string> rows(1);
	size_t col = 0;
	for (char c : written) {
		if (c == '\r') {
			col = 0;
		} else if (c == '\n') {
			rows.emplace_back();
			col = 0;
		} else {
			std::string &row = rows.back();
			if (col < row.size()) row[col] = c;
			else row += c;
			col++;
		}
	}
	for (std::string &row : rows) row.erase(row.find_last_not_of(' ') + 1);
	if (rows.back().empty()) rows.pop_back();
	return rows;
}

// On a terminal, a run of more than a second shows what it has read on
// one line of standard error, erased before each error line and at the
// end; on a pipe or a file, never.
TEST(EvtcatCase, TheProgressLine)
{
	const std::string dir = make_temp_dir("evtcat-progress");
	std::string list;
	for (int n = 1; n <= 10000; n++)
		list += std::to_string(n) + "|written=2020-03-01 10:00:00|provider=P|id=" + std::to_string(n % 7) +
		        "|Data.A=string:" + std::string(200, 'x') + "|Data.B=string:v" + std::to_string(n) + "\n";
	put(dir + "/log.evtx", evtx(list));
	put(dir + "/cut.evtx", evtx("@cut 2\n1|written=2021-01-01 00:00:00|provider=S|id=3\n"
	                            "2|written=2021-01-01 00:00:01|provider=S|id=3\n"
	                            "3|written=2021-01-01 00:00:02|provider=S|id=3\n"));
	// Long enough on one thread: a search of every value of every record
	// of the log read again and again, a damaged log halfway.
	auto run_of = [&](int copies) {
		std::vector<std::string> args = {"-j", "1", "--count", "EventID", "--grep", "^zz"};
		for (int i = 0; i < copies; i++) {
			args.push_back(dir + "/log.evtx");
			if (i == copies / 2) args.push_back(dir + "/cut.evtx");
		}
		return args;
	};
	const std::vector<std::string> args = run_of(sanitized() ? 15 : 70);
	const std::string errors = "Error:  cannot read record 2 of " + dir + "/cut.evtx Event Log.\n"
	                           "Error:  " + dir + "/cut.evtx Event Log is damaged; records may be missing.\n";
	RunResult piped = evtcat(run_of(4));
	EXPECT_EQ(piped.status, 1);
	EXPECT_EQ(piped.err, errors);
	RunOptions tty;
	tty.error_terminal = true;
	const auto start = std::chrono::steady_clock::now();
	RunResult shown = evtcat(args, tty);
	const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	EXPECT_EQ(shown.status, 1);
	// What stays on the terminal is the error lines, whole.
	EXPECT_EQ(screen(shown.err), lines(errors));
	if (seconds >= 1.5) {
		EXPECT_NE(shown.err.find("\revtcat: "), std::string::npos) << shown.err;
		EXPECT_NE(shown.err.find(" records read, "), std::string::npos) << shown.err;
	} else {
		std::printf("the run took %.2f s: too short to show the progress line\n", seconds);
	}
}

} // namespace
