// The event query language (--xpath) and the record filters, on records
// written by the fixture writer: the platform's documented examples and
// Event Viewer's XML filters choose what they choose on Windows, typed
// values (a record's own numbers and times) and the same values written
// as text give the same answers, and what the subset does not allow is
// refused with its reason and place.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "evtx_writer.h"
#include "formats/evtx/decode.h"
#include "fields.h"
#include "count.h"
#include "filter.h"
#include "formats/evtx/evtx.h"
#include "formats/evtx/tree.h"
#include "options.h"
#include "xpath.h"

using namespace evtcat;

namespace {

// The run's start for timediff(): record times are given against it.
const uint64_t now = *parse_time("2024-01-10T12:00:00Z");

// One line per record: its number, then fields parted by |. The records are built to differ in one
// thing at a time. 1 and 4 share id 4624 but not provider, channel partner or the case of bob, and
// 5 lies one 100 ns tick before the new year. Measured from now, record 3 is one minute old, 4 ten
// minutes, 1 exactly an hour, 2 two days and 5 over nine days; the expected answers depend on
// these distances. The fixture text has its own backslash escape, so the path's single backslash
// is written as four here.
const char *records =
    "1|written=2024-01-10 11:00:00|provider=Microsoft-Windows-Security-Auditing|guid={54849625-5478-4994-A5BA-3E3B0328C30D}"
    "|id=4624|level=0|keywords=0x8020000000000000|computer=DC1|Data.TargetUserName=string:bob|Data.LogonType=uint32:10\n"
    "2|written=2024-01-08 12:00:00|provider=Microsoft-Windows-Security-Auditing|guid={54849625-5478-4994-A5BA-3E3B0328C30D}"
    "|id=4625|level=0|keywords=0x8010000000000000|computer=DC1|Data.TargetUserName=string:alice|Data.LogonType=uint32:3\n"
    "3|written=2024-01-10 11:59:00|provider=Service Control Manager|source=Service Control Manager|id=7045|level=4"
    "|qualifiers=16384|computer=PC2|Data.ServiceName=string:evil svc|Data.ImagePath=string:C:\\\\x.exe\n"
    "4|written=2024-01-10 11:50:00|provider=Other|id=4624|level=2|computer=PC2|Data.TargetUserName=string:Bob\n"
    "5|written=2023-12-31 23:59:59.9999999|provider=Disk|id=11|level=1|computer=PC3|User.Note.Param1=string:x|User.Note.Param2=uint16:7\n";

// Everything one test run reads, held together because the parts are used together. trees, fields
// and scratch run in parallel: index i is the same record in each, and the same index is used to
// ask the log for its number. Members are destroyed in reverse order, so the log goes before the
// bytes it was made from.
struct Doc {
	std::vector<uint8_t> file;
	std::unique_ptr<platform::evtx::Log> log;
	std::vector<platform::evtx::Tree> trees;
	std::vector<Fields> fields;
	// A tree's scratch keeps prototypes that refer to that tree's names:
	// one each.
	std::vector<platform::evtx::TreeScratch> scratch;
};

// The records, each with its document; with form set, every record in
// that form (document: all values as text).
std::unique_ptr<Doc> documents(const std::string &form)
{
	// Built on the heap and handed over by pointer, so the trees and the scratch that refers to
	// them keep their addresses when the result is returned.
	auto d = std::make_unique<Doc>();
	auto recs = fixture::parse_evtx_list(records);
	for (auto &r : recs)
		if (!form.empty()) r.form = form;
	d->file = fixture::write_evtx(recs, {});
	// The log is made only once the file's bytes are complete, and nothing changes d->file
	// afterwards.
	d->log = std::make_unique<platform::evtx::Log>(platform::Bytes(d->file));
	// All three are sized once, before any record is read. Growing trees inside the loop could
	// move a tree whose names a scratch already refers to.
	d->trees.resize(d->log->records());
	d->fields.resize(d->log->records());
	d->scratch.resize(d->log->records());
	for (size_t i = 0; i < d->log->records(); i++) {
		auto r = d->log->record_bytes(i);
		// EXPECT rather than ASSERT, because ASSERT returns without a value and this function has
		// one to return. A record that fails to read is reported and the loop goes on to the next.
		EXPECT_TRUE(platform::evtx::read_tree(r.chunk, r.offset, r.size, d->trees[i], d->scratch[i]));
		// The fields are taken from the tree just read, so this has to follow read_tree for the
		// same index.
		read_fields(d->trees[i], d->fields[i]);
	}
	return d;
}

// The numbers of the records the query chooses, "1,4"; the channel of
// every record is Security but for record 3's, System.
std::string chosen(const Doc &d, const std::string &query)
{
	std::string error;
	// The fixed start of the run goes in at compile time, which makes timediff() give the same
	// answers whatever day the tests run.
	auto q = Query::compile(query, now, error);
	// A refusal comes back in the same string as an answer, so one column of a table can expect
	// either "1,4" or "refused: at character ...". An empty string is left to mean that the query
	// compiled and chose nothing.
	if (!q) return "refused: " + error;
	std::string out;
	for (size_t i = 0; i < d.trees.size(); i++)
		if (q->matches(d.trees[i], i == 2 ? "System" : "Security", "/cases/Security.evtx"))
			out += (out.empty() ? "" : ",") + std::to_string(d.log->number_at(i));
	return out;
}

// Each query runs twice, over typed records and over records of text, and both must give the same
// list unless the case says otherwise. This shows that a comparison such as EventID>=4624 is made
// by number even where the record holds the digits as text.
TEST(EvtcatQuery, ThePlatformsExamplesAndEventViewersFilters)
{
	// Times are in milliseconds. 86400000 is 24 hours: record 4 passes, while record 5 has a
	// fitting level but is days too old. 3600000 is one hour, and record 1, exactly that old,
	// shows that <= includes the limit. 604800000 is seven days, which only record 5 exceeds. The
	// Keywords masks are single bits: 4503599627370496 is 2 to the 52nd, set in record 2's
	// 0x8010000000000000, and 9007199254740992 is 2 to the 53rd, set in record 1's
	// 0x8020000000000000.
	const struct {
		const char *query, *records;
		// Null means the same answer as for typed records. An empty string is not null: it expects
		// the text records to give no match, as the two UserData cases do.
		const char *as_text = nullptr; // what the records of text choose, where that differs
	} cases[] = {
	    // The documentation's own.
	    {"*[System[(Level=1 or Level=2) and TimeCreated[timediff(@SystemTime) <= 86400000]]]", "4"},
	    {"*[System[(Level=1  or Level=2 or Level=3)]]", "4,5"},
	    {"*[System[Provider[@Name='Microsoft-Windows-Security-Auditing'] and (EventID=4624)]]", "1"},
	    {"*[EventData[Data[@Name='TargetUserName']='bob']]", "1"},
	    {"*[EventData[Data[@Name='LogonType']=10 or Data[@Name='LogonType']=3]]", "1,2"},
	    {"*[System[band(Keywords,4503599627370496)]]", "2"},           // audit failure
	    {"*[System[band(Keywords,9007199254740992)]]", "1"},           // audit success
	    {"*[System[band(Keywords,0x10000000000000)]]", "refused: at character 25: hex numbers are not in the subset: write the number in decimal"},
	    {"*[System[TimeCreated[timediff(@SystemTime) <= 3600000]]]", "1,3,4"},
	    {"*[System[TimeCreated[timediff(@SystemTime) > 604800000]]]", "5"},
	    // Event Viewer's custom views: ids, levels, times, in its spelling.
	    {"*[System[(EventID=4624 or EventID=4625 or EventID=7045)]]", "1,2,3,4"},
	    {"*[System[Provider[@Name='Service Control Manager'] and (Level=4 or Level=0) and (EventID=7045)]]", "3"},
	    {"*[System[TimeCreated[@SystemTime>='2024-01-10T00:00:00.000Z' and @SystemTime<='2024-01-10T11:55:00.999Z']]]", "1,4"},
	    {"*[System[TimeCreated[@SystemTime>='2023-12-31T23:59:59.9999999Z']]]", "1,2,3,4,5"},
	    {"*[System[TimeCreated[@SystemTime<'2023-12-31T23:59:59.9999999Z']]]", ""},
	    {"Event[System[EventID=11]]", "5"},
	    {"Event/System[EventID=11]", "5"},
	    {"*[System/EventID=7045]", "3"},
	    {"*[System/Computer='PC2' and not(System/Level=2)]", "3"},
	    {"*[System[Computer!='DC1']]", "3,4,5"},
	    {"*[EventData[Data='evil svc']]", "3"},
	    {"*[EventData[Data[2]='C:\\x.exe']]", "3"},
	    {"*[EventData[Data[1]='C:\\x.exe']]", ""},
	    {"*[EventData[Data[position()=1]='evil svc']]", "3"},
	    // (Records of plain elements have no UserData: the writer's form.)
	    {"*[UserData/Note[Param1='x' and Param2>=7]]", "5", ""},
	    {"*[UserData/*/Param2=7]", "5", ""},
	    {"*[System[Provider[@Guid='{54849625-5478-4994-A5BA-3E3B0328C30D}']]]", "1,2"},
	    {"*", "1,2,3,4,5"},
	    {"*[System[EventID>=4624 and EventID<4626]]", "1,2,4"},
	    {"*[System[EventRecordID=-1]]", ""},
	    {"*[System[EventID='4624']]", "1,4"},
	    // Values are compared as the platform compares them: texts with
	    // their case.
	    {"*[EventData[Data[@Name='TargetUserName']='Bob']]", "4"},
	    {"*[EventData[Data[@Name='Missing']]]", ""},
	    {"*[EventData[Data[@Name='TargetUserName']]]", "1,2,4"},
	    {"*[System[true()] and System[false()]]", ""},
	};
	// The empty form leaves each record as the fixture writer makes it by default. *form tests the
	// first character, so it is false for that pass and true for "document".
	for (const char *form : {"", "document"}) {
		auto d = documents(form);
		for (auto &c : cases)
			EXPECT_EQ(chosen(*d, c.query), *form && c.as_text ? c.as_text : c.records)
			    << c.query << (*form ? " (text)" : "");
	}
}

// A record is chosen when some Query has a Select that fits its channel and selector and no
// Suppress that does. In the first case the Select finds 1, 2 and 4, then the Suppress on alice
// takes 2 away, leaving 1,4.
TEST(EvtcatQuery, QueryListsSelectAndSuppressByChannel)
{
	auto d = documents("");
	// The channel counts as much as the selector. In the case with &lt; and &gt;, record 3 is
	// recent enough and its id 7045 is above 4000, yet it is left out because its channel is
	// System and the Select names Security. In the case with two Selects, record 5 has Level 1 but
	// survives the Suppress, which is for System alone.
	const struct {
		const char *query, *records;
	} cases[] = {
	    {R"(<QueryList>
  <Query Id="0" Path="Security">
    <Select Path="Security">*[System[(EventID=4624 or EventID=4625)]]</Select>
    <Suppress Path="Security">*[EventData[Data[@Name='TargetUserName']='alice']]</Suppress>
  </Query>
</QueryList>)", "1,4"},
	    // Several queries add up; a Select takes its Query's Path.
	    {R"(<QueryList><Query Id="0" Path="Security"><Select>*[System[EventID=4625]]</Select></Query>
<Query Id="1" Path="System"><Select Path="System">*</Select></Query></QueryList>)", "2,3"},
	    // Several Selects in one Query add up; a Suppress of another
	    // channel leaves these alone.
	    {R"(<QueryList><Query Id="0"><Select Path="Security">*[System[Level=1]]</Select>
<Select Path="System">*[System[Level=4]]</Select><Suppress Path="System">*[System[Level=1]]</Suppress></Query></QueryList>)",
	     "3,5"},
	    // Entities in the selector's text, as Event Viewer writes < and >.
	    {R"(<?xml version="1.0"?><!-- saved from a custom view --><QueryList><Query Id="0" Path="Security"><Select Path="Security">*[System[TimeCreated[timediff(@SystemTime) &lt;= 3600000]] and System[EventID&gt;4000]]</Select></Query></QueryList>)",
	     "1,4"},
	    {R"(<QueryList><Query Id="0"><Select Path="file://C:\cases\security.EVTX">*[System[EventID=11]]</Select></Query></QueryList>)", "5"},
	    {R"(<QueryList><Query Id="0"><Select Path="file://C:\cases\other.evtx">*</Select></Query></QueryList>)", ""},
	    // Channels are matched without regard to case, as the platform
	    // matches log names.
	    {R"(<QueryList><Query><Select Path="system">*</Select></Query></QueryList>)", "3"},
	};
	for (auto &c : cases) EXPECT_EQ(chosen(*d, c.query), c.records) << c.query;
}

// A refusal must name both the reason and the place, and the whole message is compared. Rewording
// a message or moving the place it points to has to be matched here.
TEST(EvtcatQuery, WhatTheSubsetDoesNotAllowIsRefusedWithItsPlace)
{
	auto d = documents("");
	// Places count from 1 and in characters, not bytes: in the last case the two accented letters
	// take two bytes each, yet $ is at 29 and not 31. Inside a QueryList the count runs over the
	// XML as written. The tags before the selector take 35 characters, so * is at 36, and &gt;
	// counts as four, which puts the stray "an" at 59.
	const struct {
		const char *query, *error;
	} cases[] = {
	    {"", "at character 1: an empty selector: write *[System[EventID=4624]] or the like"},
	    {"//Event", "at character 1: a selector begins with * or Event (no leading / or //)"},
	    {"System[EventID=1]", "at character 1: a selector begins with * or Event: it chooses events, not <System> elements"},
	    {"*[System//EventID=1]", "at character 9: the descendant axis (//) is not in the subset: name each step"},
	    {"*[System[EventID=1+2]]", "at character 19: arithmetic is not in the subset"},
	    {"*[System[EventID=4 div 2]]", "at character 20: arithmetic is not in the subset"},
	    {"*[System[EventID=1] | System[EventID=2]]", "at character 21: unions of node sets (|) are not in the subset: use or"},
	    {"*[System[contains(Computer,'DC')]]", "at character 10: the function contains() is not in the subset: band(), timediff(), position(), not(), true(), false()"},
	    {"*[child::System]", "at character 3: only the child axis and the attribute axis (@) are in the subset"},
	    {"*[System[../EventID=1]]", "at character 10: the context node (. and ..) is not in the subset: name the element"},
	    {"*[ev:System]", "at character 5: namespace prefixes are not in the subset"},
	    {"*[System[EventID=$id]]", "at character 18: variables are not in the subset"},
	    {"*[System[EventID=1]", "at character 20: the query ends before the [ at character 2 is closed"},
	    {"*[System[Provider[@Name='X]]]", "at character 25: a text begun here is never closed"},
	    {"*[System[band(Keywords)]]", "at character 10: band() takes 2 arguments"},
	    {"*[System[@Name/x]]", "at character 15: an attribute has no children: @NAME ends a path"},
	    {"*[System[EventID=1 = 1]]", "at character 20: one comparison at a time: join them with and, or"},
	    {"*[System[text()='x']]", "at character 10: the function text() is not in the subset: band(), timediff(), position(), not(), true(), false()"},
	    {"* and *", "at character 3: 'and *' follows a whole selector"},
	    {"<QueryList><Query><Select Path='S'>*[System[EventID=1]]]</Select></Query></QueryList>",
	     "at character 56: ']' follows a whole selector"},
	    {"<QueryList><Query><Select Path='S'>*[System[EventID&gt;=1 an]]</Select></Query></QueryList>",
	     "at character 59: expected ] to close the [ at character 44"},
	    {"<QueryList><Query><Select Path='S'>*</Select><Other/></Query></QueryList>",
	     "at character 46: <Other> in a Query: it holds Select and Suppress"},
	    {"<QueryList><Query><Suppress Path='S'>*</Suppress></Query></QueryList>",
	     "at character 12: a Query with no Select chooses nothing"},
	    {"<QueryList><Query><Select Path='S'>*[System[EventID=1 &amp&amp; Level=2]]</Select></Query></QueryList>",
	     "at character 55: the entity &amp&amp; is not XML's"},
	    {"<QueryList><Query><Select Path='S'>*</Select></Query>", "at character 54: the QueryList is not closed"},
	    {"<Query><Select>*</Select></Query>", "at character 1: expected <QueryList>, found <Query>"},
	    {"*[System[Computer='\xc3\xa9t\xc3\xa9' and $x]]", "at character 29: variables are not in the subset"},
	};
	for (auto &c : cases) EXPECT_EQ(chosen(*d, c.query), std::string("refused: ") + c.error) << c.query;
	// Deep nesting is refused, not recursed into.
	std::string deep = "*[" + std::string(200, '(') + "System" + std::string(200, ')') + "]";
	// Only the first 36 characters are compared, enough for the place and the start of the reason.
	// The parentheses begin at character 3, so 66 is the 64th of the 200: the compiler stops there
	// instead of following the rest down.
	EXPECT_EQ(chosen(*d, deep).substr(0, 36), "refused: at character 66: nested mor");
}

// The filters of the command line, on the same records: lists add up,
// an id tied to its provider, named values and searches.
TEST(EvtcatFilter, ListsNamedValuesAndSearches)
{
	// The typed records serve every case; the filters only read them.
	auto d = documents("");
	// Values within one list, or in a repeated --id or --provider, are alternatives. Different
	// options, and repeated --where or --grep, must all hold: ^PC[23]$ fits records 3, 4 and 5,
	// and ^7$ leaves only 5. Unlike the query language, --where with = ignores case, so BOB finds
	// both bob and Bob, while a ~ expression keeps case unless it begins with (?i). Numbers may be
	// given in hex: 0xa finds the LogonType of 10.
	const struct {
		std::vector<const char *> args;
		const char *records;
	} cases[] = {
	    {{"--id", "4624"}, "1,4"},
	    {{"--id", "Microsoft-Windows-Security-Auditing:4624"}, "1"},
	    {{"--id", "microsoft-windows-security-auditing:4624,11"}, "1,5"},
	    {{"--id", "4624", "--id", "7045"}, "1,3,4"},
	    {{"--provider", "Disk,Other"}, "4,5"},
	    {{"--provider", "Disk", "--provider", "other"}, "4,5"},
	    {{"--log", "System"}, "3"},
	    {{"--log", "security", "--level", "critical"}, "5"},
	    {{"--where", "EventID=4624"}, "1,4"},
	    {{"--where", "TargetUserName=BOB"}, "1,4"},
	    {{"--where", "TargetUserName~^b"}, "1"},
	    {{"--where", "TargetUserName~(?i)^b"}, "1,4"},
	    {{"--where", "LogonType=0xa"}, "1"},
	    {{"--where", "LogonType=10", "--where", "Computer=dc1"}, "1"},
	    {{"--where", "Level=error"}, "4"},
	    {{"--where", "Keywords=0x8010000000000000"}, "2"},
	    {{"--where", "Qualifiers=16384"}, "3"},
	    {{"--where", "Channel=system"}, "3"},
	    {{"--where", "Task=0", "--where", "Param1=x"}, "5"},
	    {{"--where", "Guid={54849625-5478-4994-a5ba-3e3b0328c30d}"}, "1,2"},
	    {{"--where", "SystemTime~^2023"}, "5"},
	    {{"--where", "Nothing=1"}, ""},
	    {{"--grep", "evil"}, "3"},
	    {{"--grep", "^PC[23]$", "--grep", "^7$"}, "5"},
	    {{"--grep", "S-1-5"}, ""},
	    {{"--xpath", "*[System[EventID=4624]]", "--where", "Computer=PC2"}, "4"},
	    {{"--since", "2024-01-10", "--until", "2024-01-10T11:55:00"}, "1,4"},
	};
	for (auto &c : cases) {
		// The arguments are laid out as main() gets them, program name first and a log file last.
		// The casts are there because parse_options takes plain char pointers. The records come
		// from d, not from the file named.
		std::vector<char *> argv{const_cast<char *>("evtcat")};
		for (const char *a : c.args) argv.push_back(const_cast<char *>(a));
		argv.push_back(const_cast<char *>("x.evtx"));
		// A new Options for each case, so that nothing set by one case reaches the next.
		Options opt;
		std::string error;
		ASSERT_TRUE(parse_options(int(argv.size()), argv.data(), opt, error)) << error;
		auto filter = Filter::make(opt, now, error);
		ASSERT_TRUE(filter) << error;
		std::string out;
		for (size_t i = 0; i < d->trees.size(); i++) {
			// The first stage sees the record without its tree, hence the null pointer. This is
			// the state in which a record can be turned down before its document is read.
			RecordRef fields_only{d->fields[i], i == 2 ? "System" : "Security", "x.evtx", nullptr};
			RecordRef whole{d->fields[i], fields_only.channel, "x.evtx", &d->trees[i]};
			bool by_fields = filter->fields_pass(fields_only);
			// The fields refuse what the whole refuses, or leave it to the tree.
			EXPECT_TRUE(by_fields || !filter->pass(whole));
			// The two stages together must equal the single call. tree_pass is asked only when the
			// fields have let the record through and the filter needs the tree, the order a caller
			// has to keep to save reading trees.
			EXPECT_EQ(filter->pass(whole), by_fields && (!filter->needs_tree() || filter->tree_pass(whole)));
			if (filter->pass(whole)) out += (out.empty() ? "" : ",") + std::to_string(d->log->number_at(i));
		}
		EXPECT_EQ(out, c.records) << c.args[0] << " " << c.args[1];
		// The document is asked for by searches, queries and data items
		// alone.
		const std::string first = c.args[0], second = c.args[1];
		// The name is cut off before the first = or ~ and looked up in the list of names answered
		// without the tree. LogonType=10 gives LogonType, which is not listed, so the tree is
		// expected; EventID=4624 is answered from the fields. Only the first option of a case is
		// looked at, so a case that mixes options must put the one needing the tree first, as the
		// --xpath case does.
		const bool data = first == "--where" && second.find_first_of("=~") != std::string::npos &&
		                  std::string("EventID Level Keywords Qualifiers Channel Computer SystemTime").find(
		                      second.substr(0, second.find_first_of("=~"))) == std::string::npos;
		EXPECT_EQ(filter->needs_tree(), first == "--grep" || first == "--xpath" || data) << second;
	}
}

// Bad usage can be caught at two stages, by parse_options or later by Filter::make, and the table
// does not say which. Both write to the same string, so a case need not change if its check moves
// from one to the other.
TEST(EvtcatFilter, UsageErrors)
{
	const struct {
		std::vector<const char *> args;
		const char *error; // of parse_options, else of Filter::make
	} cases[] = {
	    {{"--provider", "A,,B"}, "an empty name in --provider 'A,,B': names separated by commas"},
	    {{"--provider", ""}, "an empty name in --provider '': names separated by commas"},
	    {{"--id", "X:"}, "cannot read the event id 'X:': a number from 0 to 65535, after the provider's name and a colon"},
	    {{"--id", ":4624"}, "cannot read the event id ':4624': PROVIDER:N, with a provider's name"},
	    {{"--id", "1,"}, "an empty item in --id '1,'"},
	    {{"--where", "=x"}, "cannot read --where '=x': write NAME=VALUE or NAME~REGEX (EventID=4624, TargetUserName~^adm)"},
	    {{"--where", "EventID"}, "cannot read --where 'EventID': write NAME=VALUE or NAME~REGEX (EventID=4624, TargetUserName~^adm)"},
	    {{"--xpath", "*", "--xpath", "*"}, "--xpath is given twice: a <QueryList> holds several queries"},
	    {{"--tz", "+25:00"}, "cannot read the zone '+25:00': local, UTC, or an offset such as +02:00 or -05:30"},
	    {{"--count", "EventID,"}, "an empty field in --count 'EventID,': names separated by commas (EventID,Provider)"},
	    {{"--timeline=yes"}, "option --timeline takes no value"},
	    {{"--grep", "a(b"}, "--grep: cannot read the regular expression 'a(b': missing ): a(b"},
	    {{"--where", "Image~[z-a]"}, "--where Image~: cannot read the regular expression '[z-a]': invalid character class range: z-a"},
	    {{"--xpath", "*[System[EventID=1]"}, "cannot use the query: at character 20: the query ends before the [ at character 2 is closed"},
	};
	for (auto &c : cases) {
		std::vector<char *> argv{const_cast<char *>("evtcat")};
		for (const char *a : c.args) argv.push_back(const_cast<char *>(a));
		argv.push_back(const_cast<char *>("x.evtx"));
		Options opt;
		std::string error;
		// Filter::make runs only on options that parsed. If both stages accept a bad argument, the
		// error stays empty and the comparison below fails as well.
		if (parse_options(int(argv.size()), argv.data(), opt, error)) {
			auto filter = Filter::make(opt, now, error);
			EXPECT_FALSE(filter) << c.args[1];
		}
		EXPECT_EQ(error, c.error) << c.args[0] << " " << c.args[1];
	}
}

} // namespace

namespace {

// Counting is checked from several sides: which counters need the tree or the channel, the order
// of rows, the four output forms, merging, and values that need escaping.
TEST(EvtcatCount, ATableLargestFirstInEveryForm)
{
	auto d = documents("");
	// One counter for each source of values: fields alone, a data item found in the tree, and a
	// channel handed in with the record.
	Counter by_id({"EventID", "Provider"}), by_data({"LogonType"}), by_channel({"Channel", "Computer"});
	EXPECT_FALSE(by_id.needs_tree());
	EXPECT_TRUE(by_data.needs_tree());
	EXPECT_TRUE(by_channel.needs_channel());
	// All three counters take the same five records in one pass, each given with its tree so that
	// by_data can find LogonType.
	for (size_t i = 0; i < d->trees.size(); i++) {
		RecordRef r{d->fields[i], i == 2 ? "System" : "Security", "x.evtx", &d->trees[i]};
		by_id.add(r);
		by_data.add(r);
		by_channel.add(r);
	}
	std::string out;
	by_id.write(out, Form::text, 0);
	// Every pair occurs once here, so the order comes from the values alone: by the first column,
	// then by the second where two rows share id 4624.
	EXPECT_EQ(out, "1\t11\tDisk\n"
	               "1\t4624\tMicrosoft-Windows-Security-Auditing\n"
	               "1\t4624\tOther\n"
	               "1\t4625\tMicrosoft-Windows-Security-Auditing\n"
	               "1\t7045\tService Control Manager\n");
	out.clear();
	by_channel.write(out, Form::text, 0);
	EXPECT_EQ(out, "2\tSecurity\tDC1\n1\tSecurity\tPC2\n1\tSecurity\tPC3\n1\tSystem\tPC2\n");
	// Records 3, 4 and 5 have no LogonType and are counted together under an empty value, which
	// gives the row of 3. Of the two rows with count 1, 10 comes before 3 because equal counts are
	// ordered as text, not as numbers.
	const struct {
		Form form;
		const char *table;
	} forms[] = {
	    {Form::text, "3\t\n1\t10\n1\t3\n"},
	    {Form::csv, "Count,LogonType\r\n3,\r\n1,10\r\n1,3\r\n"},
	    {Form::jsonl, "{\"Count\":3,\"LogonType\":\"\"}\n{\"Count\":1,\"LogonType\":\"10\"}\n{\"Count\":1,\"LogonType\":\"3\"}\n"},
	    {Form::xml, "<Count N='3'><Value Name='LogonType'></Value></Count>\n"
	                "<Count N='1'><Value Name='LogonType'>10</Value></Count>\n"
	                "<Count N='1'><Value Name='LogonType'>3</Value></Count>\n"},
	};
	for (auto &f : forms) {
		out.clear();
		by_data.write(out, f.form, 0);
		EXPECT_EQ(out, f.table);
	}
	// Counters of threads merged count what one counter counts.
	Counter first({"LogonType"}), second({"LogonType"});
	// Odd indices go to first (records 2 and 4), even ones to second (1, 3 and 5). The empty value
	// is then counted once in one and twice in the other, so the merge has to add counts, and 10
	// is known only to second, so it has to take over new values too.
	for (size_t i = 0; i < d->trees.size(); i++)
		(i % 2 ? first : second).add(RecordRef{d->fields[i], "Security", "x.evtx", &d->trees[i]});
	first.merge(second);
	std::string merged, whole;
	first.write(merged, Form::csv, 0);
	by_data.write(whole, Form::csv, 0);
	// Comparing the written tables rather than the counters covers the order of the rows after a
	// merge as well.
	EXPECT_EQ(merged, whole);
	// The total is carried over too: 2 records of first and 3 of second.
	EXPECT_EQ(first.records(), 5u);
	// Values that would break a line or a cell stay in theirs.
	Fields odd;
	// One value with a tab, a line break, characters with meaning in XML and a control character,
	// so that each form has something to escape.
	odd.computer = "a\tb\nc<&'>\x01";
	Counter by_computer({"Computer"});
	// Twelve of them make the largest count two digits wide, which shows the text form padding the
	// other count to " 1". The tree may be null because Computer is answered from the fields.
	for (int i = 0; i < 12; i++) by_computer.add(RecordRef{odd, "S", "x", nullptr});
	by_computer.add(RecordRef{d->fields[0], "S", "x", nullptr});
	// Each form protects only what would break it. Text writes the tab and line break as \t and
	// \n, CSV quotes the cell and keeps them as they are, and JSON escapes the control character
	// as well. XML 1.0 cannot hold that character even as a reference, so it becomes the
	// replacement character U+FFFD, the bytes EF BF BD.
	const struct {
		Form form;
		const char *table;
	} escaped[] = {
	    {Form::text, "12\ta\\tb\\nc<&'>\x01\n 1\tDC1\n"},
	    {Form::csv, "Count,Computer\r\n12,\"a\tb\nc<&'>\x01\"\r\n1,DC1\r\n"},
	    {Form::jsonl, "{\"Count\":12,\"Computer\":\"a\\tb\\nc<&'>\\u0001\"}\n{\"Count\":1,\"Computer\":\"DC1\"}\n"},
	    {Form::xml, "<Count N='12'><Value Name='Computer'>a&#x9;b&#xA;c&lt;&amp;&apos;&gt;\xef\xbf\xbd</Value></Count>\n"
	                "<Count N='1'><Value Name='Computer'>DC1</Value></Count>\n"},
	};
	for (auto &f : escaped) {
		out.clear();
		by_computer.write(out, f.form, 0);
		EXPECT_EQ(out, f.table);
	}
}

} // namespace
