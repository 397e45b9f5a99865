// evtcat's inputs end to end: folders read at any depth, every file whose
// first bytes are a log's and nothing else, in path order; -l on files
// and folders; --version; the filters on the command line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <fstream>
#include <string>
#include <vector>

#include "evtlog_writer.h"
#include "evtx_writer.h"
#include "run.h"

namespace fs = std::filesystem;

namespace {

// Runs the built program on fixture logs and checks its exit status and output. case_folder() lays
// out a new tree from event lists that evtx() and evt() turn into log bytes, and the tests that
// read logs each build their own. Every run goes through here and so gets the same environment: no
// value for SystemRoot, and a zone far from UTC that would show if it leaked into the expected Z
// times.
RunResult evtcat(const std::vector<std::string> &args)
{
	RunOptions opts;
	opts.env["SystemRoot"] = std::nullopt;
	opts.env["TZ"] = "Asia/Tokyo";
	return run_program(EVTCAT_EXE, args, opts);
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
	fs::create_directories(fs::path(path).parent_path());
	// The stream is a temporary, so the file is flushed and closed at the end of this statement,
	// before a run can read it.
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

// A case folder: logs under names that say nothing, files named as logs
// that are none, a link back up.
std::string case_folder()
{
	std::string root = make_temp_dir("inputs") + "/case";
	// Record 1 is written a day later than record 2, so output in record order can be told from
	// output sorted by time.
	write_file(root + "/C/Windows/System32/winevt/Logs/Security.evtx",
	           evtx("1|written=2024-01-02 00:00:00|provider=Microsoft-Windows-Security-Auditing|id=4625|computer=DC1|Data.TargetUserName=string:bob\n"
	                "2|written=2024-01-01 00:00:00|provider=Microsoft-Windows-Security-Auditing|id=4624|computer=DC1|Data.TargetUserName=string:alice\n"));
	write_file(root + "/C/Windows/System32/winevt/Logs/System.evtx",
	           evtx("7|written=2024-01-01 12:00:00|provider=Service Control Manager|id=7045|computer=DC1|Data.ServiceName=string:evil\n"));
	// The extension is no log's and the name holds a space. As the record has no channel, the log
	// column takes the file's name and escapes the space: 'b 2' is shown as b\x202, which is \x20
	// and then the 2.
	write_file(root + "/exports/b 2.bin",
	           evtx("3|written=2024-01-03 00:00:00|provider=Other|id=4625|computer=WS2|Data.TargetUserName=string:carol\n"));
	write_file(root + "/exports/readme.evtx", {'n', 'o', 't', ' ', 'a', ' ', 'l', 'o', 'g'});
	write_file(root + "/exports/empty.evt", {});
	write_file(root + "/old/AppEvent.Evt",
	           evt("10|2001-09-09 01:46:40|2|0x40000007|Legacy|alpha|beta\n"));
	fs::create_symlink(root, root + "/exports/up");
	return root;
}

TEST(EvtcatInputs, AFolderIsEveryLogBelowItInPathOrder)
{
	const std::string root = case_folder();
	RunResult r = evtcat({"--no-messages", root});
	EXPECT_EQ(r.status, 1) << r.err; // the link is said
	// Only the link is reported: readme.evtx and empty.evt, met on the way down, are passed over
	// in silence.
	EXPECT_EQ(r.err, "evtcat: " + root + "/exports/up: not read again: a link that leads back to a folder above it\n");
	// The log column is never a path: records that name no channel show
	// their file's name, an .Evt log's the log that name stands for, as
	// one word.
	EXPECT_EQ(r.out,
	          "2024-01-02T00:00:00.0000000Z Security 1 4625 Information Microsoft-Windows-Security-Auditing DC1: bob\n"
	          "2024-01-01T00:00:00.0000000Z Security 2 4624 Information Microsoft-Windows-Security-Auditing DC1: alice\n"
	          "2024-01-01T12:00:00.0000000Z System 7 7045 Information Service Control Manager DC1: evil\n"
	          "2024-01-03T00:00:00.0000000Z b\\x202 3 4625 Information Other WS2: carol\n"
	          "2001-09-09T01:46:40Z Application 10 7 Warning Legacy HOST: alpha beta\n");

	// The filters over it: lists, a tied id, a value, a query.
	const struct {
		std::vector<std::string> args;
		// In the order printed and with the name escaped, although --log takes it unescaped and in
		// either case, as in 'b 2,application'.
		std::vector<std::string> records; // "log number"
	} cases[] = {
	    {{"--id", "4625"}, {"Security 1", "b\\x202 3"}},
	    {{"--id", "Microsoft-Windows-Security-Auditing:4625"}, {"Security 1"}},
	    {{"--provider", "Other,Legacy"}, {"b\\x202 3", "Application 10"}},
	    {{"--where", "TargetUserName=ALICE"}, {"Security 2"}},
	    {{"--grep", "^(evil|carol)$"}, {"System 7", "b\\x202 3"}},
	    {{"--xpath", "*[System[(EventID=4624 or EventID=7045)]]"}, {"Security 2", "System 7"}},
	    {{"--xpath", "*[EventData[Data[@Name='TargetUserName']='bob']]", "--id", "4625,4624"}, {"Security 1"}},
	    {{"--log", "b 2,application"}, {"b\\x202 3", "Application 10"}},
	};
	for (auto &c : cases) {
		std::vector<std::string> args = c.args;
		args.push_back("--no-messages");
		// The inputs are named one by one, not as root, to leave out exports/up, which would make
		// the status 1.
		args.push_back(root + "/C");
		args.push_back(root + "/exports/b 2.bin");
		args.push_back(root + "/old");
		RunResult f = evtcat(args);
		EXPECT_EQ(f.status, 0) << f.err;
		std::vector<std::string> got;
		std::istringstream in(f.out);
		for (std::string l; std::getline(in, l);) {
			// "TIME Security 1 4625 ..." -> "Security 1"
			std::istringstream words(l);
			std::string time, log, number;
			// Splitting at spaces works because the log name is printed as one word; a bare 'b 2'
			// would put the 2 into number.
			words >> time >> log >> number;
			got.push_back(log + " " + number);
		}
		EXPECT_EQ(got, c.records) << c.args[0] << " " << c.args[1];
	}
}

TEST(EvtcatInputs, ListingFilesAndFolders)
{
	const std::string root = case_folder();
	RunResult r = evtcat({"-l", root + "/C", root + "/old/AppEvent.Evt", root + "/exports/readme.evtx"});
	// The one argument that is no log makes the status 1, yet the logs beside it are still listed.
	EXPECT_EQ(r.status, 1);
	const std::string logs = root + "/C/Windows/System32/winevt/Logs/";
	auto size = [](const std::string &p) { return std::to_string(fs::file_size(p)); };
	// After path, format and size come the record count, the earliest and latest times, the log
	// and the computer. The times are a range, not those of the first and last record: in
	// Security.evtx record 1 holds the later one. The log stays empty for these .evtx files, whose
	// records name no channel.
	EXPECT_EQ(r.out, logs + "Security.evtx\tevtx\t" + size(logs + "Security.evtx") +
	                     "\t2\t2024-01-01T00:00:00.0000000Z\t2024-01-02T00:00:00.0000000Z\t\tDC1\n" + logs +
	                     "System.evtx\tevtx\t" + size(logs + "System.evtx") +
	                     "\t1\t2024-01-01T12:00:00.0000000Z\t2024-01-01T12:00:00.0000000Z\t\tDC1\n" + root +
	                     "/old/AppEvent.Evt\tEvt\t" + size(root + "/old/AppEvent.Evt") +
	                     "\t1\t2001-09-09T01:46:40Z\t2001-09-09T01:46:40Z\tApplication\tHOST\n");
	EXPECT_EQ(r.err, "evtcat: " + root + "/exports/readme.evtx: neither an .evtx nor an .Evt log (its first bytes are no log's signature)\n");
	// A folder with no log in it is said.
	fs::create_directories(root + "/none");
	r = evtcat({root + "/none"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "evtcat: no log in the folder " + root + "/none (no file below it begins as an .evtx or .Evt log does)\n");
}

TEST(EvtcatInputs, VersionAndUsageErrors)
{
	RunResult r = evtcat({"--version"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "evtcat " EVTCAT_VERSION "\n");
	// No test creates x.evtx, and the only error is about the option, so options are checked
	// before inputs are opened. The query has 22 characters: 23 is the place just past its end,
	// and character 2 is the outer [, since the one ] closes the inner.
	const struct {
		std::vector<std::string> args;
		const char *err;
	} cases[] = {
	    {{"--xpath", "*[System[EventID=4624]", "x.evtx"},
	     "evtcat: cannot use the query: at character 23: the query ends before the [ at character 2 is closed\n"},
	    {{"--grep", "(", "x.evtx"}, "evtcat: --grep: cannot read the regular expression '(': missing ): (\n"},
	    {{"--provider", "", "x.evtx"}, "evtcat: an empty name in --provider '': names separated by commas\nTry 'evtcat --help'.\n"},
	};
	for (auto &c : cases) {
		r = evtcat(c.args);
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, c.err);
	}
}

} // namespace
