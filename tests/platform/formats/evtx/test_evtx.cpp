// The .evtx reader on logs from the fixture writer and on the two real
// logs, each also read by libevtx's evtxexport for comparison; and the
// writer's refusal of lists it cannot write.
#include "evtx_test.h"
#include "libevtx.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

using namespace libevtx;
using namespace evtx_test;

namespace {

TEST(EvtxWriter, MalformedListsNameTheirLine)
{
	const char *cases[] = {
	    "1|written=2010-11-21 03:56:03\nx|written=2010-11-21 03:56:03\n",
	    "1|written=2010-11-21 03:56:03\n2|written=2010-13-21 03:56:03\n",
	    "1|written=2010-11-21 03:56:03\n2|written=2010-11-21 03:56:03|Data=float:1\n",
	    "1|written=2010-11-21 03:56:03\n2|written=2010-11-21 03:56:03|Data=uint8\n",
	    "1|written=2010-11-21 03:56:03\n2|written=2010-11-21 03:56:03|sid=S-x\n",
	    "1|written=2010-11-21 03:56:03\n2|written=2010-11-21 03:56:03|colour=red\n",
	    "1|written=2010-11-21 03:56:03\n2|id=1\n",
	};
	for (const char *c : cases) {
		try {
			fixture::parse_evtx_list(c);
			ADD_FAILURE() << "accepted: " << c;
		} catch (const std::runtime_error &e) {
			EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
		}
	}
	EXPECT_THROW(fixture::parse_evtx_layout("@bad-crc x\n"), std::runtime_error);
	// A record larger than a chunk cannot be written.
	std::string big = "1|written=2010-11-21 03:56:03|Data=string:" + std::string(40000, 'x') +
	                  "|Data=string:" + std::string(40000, 'y') + "\n";
	EXPECT_THROW(write(big), std::runtime_error);
}

// ------------------------------------------------ against libevtx

// Every record of the file read by both, the same numbers, times, names,
// ids and strings.  libevtx lists the Binary element as a last, hex,
// string, and ComplexData items as strings; count() of ours must cover
// exactly the records it shows.
void compare_with_libevtx(const std::string &path, size_t expect_records, size_t expect_complex = 0,
                          const std::string &mode = "", uint64_t expect_count = 0)
{
	std::ifstream in(path, std::ios::binary);
	Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	Log log{platform::Bytes(file)};
	auto theirs = evtxexport(path, mode);
	ASSERT_EQ(theirs.size(), expect_records) << path;
	EXPECT_EQ(log.count(), expect_count ? expect_count : expect_records) << path;
	EXPECT_EQ(log.oldest(), theirs.begin()->first) << path;
	Event ev;
	size_t complex = 0;
	for (auto &[number, t] : theirs) {
		ASSERT_TRUE(log.read(number, ev)) << path << ": record " << number;
		EXPECT_EQ(ev.record_number, static_cast<uint32_t>(number));
		EXPECT_EQ(ev.time_written, t.written) << number;
		EXPECT_EQ(ev.computer, t.computer) << number;
		EXPECT_EQ(ev.source, t.source) << number;
		EXPECT_EQ(ev.event_id, t.qualifiers << 16 | t.event_id) << number;
		EXPECT_EQ(ev.time_generated, t.created) << number;
		EXPECT_EQ(ev.category, t.task) << number;
		EXPECT_EQ(ev.event_type, legacy_type(t.level, t.keywords)) << number;
		if (!t.sid.empty()) {
			EXPECT_EQ(sid_text(ev.sid), t.sid) << number;
		}
		std::vector<std::string> ours, want;
		for (auto &s : strings_of(ev)) ours.push_back(normal(s));
		for (auto &s : t.strings) want.push_back(normal(s));
		// The Binary element: ours is the data, theirs a last string.
		if (!want.empty() && want.size() > ours.size() && want.back() == hex(ev.data)) want.pop_back();
		// A record written with no strings: libevtx shows its one Data.
		if (ours.empty() && want == std::vector<std::string>{""}) want.clear();
		if (want != ours && want.size() > ours.size() &&
		    std::equal(ours.begin(), ours.end(), want.begin())) {
			complex++; // items that are not Data (ComplexData), which only libevtx lists
			continue;
		}
		EXPECT_EQ(ours, want) << path << ": record " << number;
	}
	EXPECT_EQ(complex, expect_complex) << path;
}

std::string samples_dir() { return std::string(SAMPLES_DIR); }

TEST(EvtxLibevtx, TheSamples)
{
	if (!have_evtxexport()) GTEST_SKIP() << "evtxexport (libevtx-utils) is not installed";
	const struct {
		const char *name;
		size_t records, complex;
	} samples[] = {{"system.evtx", 1601, 5}, {"security.evtx", 2261, 0}};
	for (auto &s : samples) {
		std::string path = samples_dir() + "/" + s.name;
		if (!fs::exists(path)) GTEST_SKIP() << path << " is absent";
		compare_with_libevtx(path, s.records, s.complex);
	}
}

TEST(EvtxLibevtx, TheFixtures)
{
	if (!have_evtxexport()) GTEST_SKIP() << "evtxexport (libevtx-utils) is not installed";
	std::string types;
	// Positive numbers only: libevtx shows negative ones wrongly (int8 -1
	// as -127).
	for (const char *t : {"string:s", "ansi:a", "int8:1", "uint8:1", "int16:2", "uint16:2",
	                      "int32:3", "uint32:3", "int64:4", "uint64:4", "real64:0.5", "real32:0.25",
	                      "bool:true", "binary:0A0B", "guid:{12345678-9abc-def0-1234-56789abcdef0}",
	                      "size:0x10", "filetime:2010-11-21 03:56:03.2612334", "sid:S-1-5-18",
	                      "hex32:0x1f", "hex64:0x3e7", "string[]:p,q", "uint32[]:5,6"})
		types += std::string("|Data.v=") + t;
	struct Case {
		const char *name;
		std::string list;
		std::string mode = "";
		size_t theirs = 0; // 0: every record of the list
		uint64_t count = 0;
		Case(const char *n, std::string l, std::string m = "", size_t t = 0, uint64_t c = 0)
		    : name(n), list(std::move(l)), mode(std::move(m)), theirs(t), count(c) {}
	};
	const Case cases[] = {
	    {"every value type, nested", "1" + head(types)},
	    {"every value type, inline", "1" + head("|form=inline" + types)},
	// (libevtx lists only template values as strings: plain elements
	// are left to the tests above.)
	    {"UserData", "1" + head("|User.Ev.A=string:one|User.Ev.B=uint32:2")},
	    {"classic records, with and without strings",
	     "1" + head("|source=Src|qualifiers=16384|id=7036|Data=string[]:a,b|Binary=0102") + "2" +
	         head("|source=Src|id=7|Data=string[]:|Binary=") + "3" +
	         head("|sid=S-1-5-21-7-8-9-1000|Data=string[]:c")},
	    {"several chunks, a dirty header that counts one", [] {
		     std::string l = "@dirty\n@header-chunks 1\n";
		     for (int i = 1; i <= 900; i++)
			     l += std::to_string(i) + head("|Data.n=uint32:" + std::to_string(i) +
			                                   "|Data.t=string:" + std::string(i % 70, 'q'));
		     return l;
	     }()},
	    {"a chunk with a bad CRC", "@bad-crc 0\n" + three_chunks()},
	    {"UserData leaves in a group", "1" + head("|User.Ev.A=string:1|User.Ev.G/B=string:2|User.Ev.D=string:4")},
	    // libevtx leaves a chunk whose CRC fails to its recovery mode.
	    {"a record cut, its chunk's CRC stale", "@cut 3\n@bad-crc 1\n" + three_chunks(), "-m all", 4, 5},
	};
	fs::path dir = fs::temp_directory_path() / ("evtx-" + std::to_string(getpid()));
	fs::create_directories(dir);
	int i = 0;
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string path = (dir / ("f" + std::to_string(i++) + ".evtx")).string();
		Bytes file = write(c.list);
		std::ofstream(path, std::ios::binary)
		    .write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
		compare_with_libevtx(path, c.theirs ? c.theirs : fixture::parse_evtx_list(c.list).size(), 0,
		                     c.mode, c.count);
	}
	fs::remove_all(dir);
}

} // namespace
