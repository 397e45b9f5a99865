// The texts of the values of each type, as the legacy view's strings
// show them.
#include "evtx_test.h"

#include <gtest/gtest.h>

#include <iterator>

namespace {

using namespace evtx_test;

// Each case becomes its own Data element in a single event, so the strings are expected back in
// table order and are matched to the cases by index alone.
TEST(EvtxValues, EachTypeRendersAsThePlatformsXmlDoes)
{
	// Fractions of a second come out with nine digits: the filetime's .2612334 as .261233400, the
	// systemtime's .261 as .261000000. The SID authority 281474976710655 is 2^48-1 and is expected
	// in hex, while the small authority 5 stays decimal.
	const struct {
		const char *item, *expect;
	} cases[] = {
	    {"string:h\xc3\xa9llo \xf0\x9f\x98\x80", "h\xc3\xa9llo \xf0\x9f\x98\x80"},
	    {"ansi:plain caf\\xe9", "plain caf\xc3\xa9"},
	    {"int8:-5", "-5"},
	    {"uint8:200", "200"},
	    {"int16:-300", "-300"},
	    {"uint16:65535", "65535"},
	    {"int32:-70000", "-70000"},
	    {"uint32:4000000000", "4000000000"},
	    {"int64:-5000000000", "-5000000000"},
	    {"uint64:18446744073709551615", "18446744073709551615"},
	    {"real32:0.1", "0.1"},
	    {"real64:0.1", "0.1"},
	    {"real64:1e300", "1e+300"},
	    {"real64:-2.5", "-2.5"},
	    {"bool:true", "true"},
	    {"bool:false", "false"},
	    {"binary:00ab7F", "00AB7F"},
	    {"guid:{12345678-9abc-def0-1234-56789abcdef0}", "{12345678-9ABC-DEF0-1234-56789ABCDEF0}"},
	    {"size:0x3e7", "0x3e7"},
	    {"filetime:2010-11-21 03:56:03.2612334", "2010-11-21T03:56:03.261233400Z"},
	    {"systemtime:2010-11-21 03:56:03.261", "2010-11-21T03:56:03.261000000Z"},
	    {"sid:S-1-5-21-1004336348-1177238915-682003330-512", "S-1-5-21-1004336348-1177238915-682003330-512"},
	    {"sid:S-1-281474976710655-7", "S-1-0xFFFFFFFFFFFF-7"},
	    {"hex32:0", "0x0"},
	    {"hex64:0x00000000000003E7", "0x3e7"},
	    {"hex32:0x80000000", "0x80000000"},
	    {"hex64:0xFFFFFFFFFFFFFFFF", "0xffffffffffffffff"},
	    {"hex64:0x1", "0x1"},
	    {"uint32:4294967295", "4294967295"},
	    {"null:", ""},
	    {"xml:a&amp;b&lt;&gt;&quot;&apos;&#65;&#9786;<![CDATA[<c>&amp;]]>", "a&b<>\"'A\xe2\x98\xba<c>&amp;"},
	    {"xml:before<?xml-stylesheet href=\"x\"?>after", "beforeafter"},
	};
	std::string items;
	for (auto &c : cases) items += std::string("|Data.v=") + c.item;
	// Both forms carry the same items and must give the same strings; the form is streamed into
	// each failure to tell them apart.
	for (const char *form : {"nested", "inline"}) {
		Bytes file = write("1" + head(std::string("|form=") + form + items));
		Log log{platform::Bytes(file)};
		Event ev;
		ASSERT_TRUE(log.read(1, ev)) << form;
		auto got = strings_of(ev);
		// This has to stop the test on a mismatch, as the loop below indexes cases by got's size.
		// The null case counts too: it must give an empty string, or every later index would
		// shift.
		ASSERT_EQ(got.size(), std::size(cases)) << form;
		for (size_t i = 0; i < got.size(); i++)
			EXPECT_EQ(got[i], cases[i].expect) << form << ": " << cases[i].item;
	}
	// Plain elements carry their values as text.
	Bytes file = write("1" + head("|form=raw|Data.a=string:x y|Data=xml:&lt;&#66;"));
	Log log{platform::Bytes(file)};
	Event ev;
	ASSERT_TRUE(log.read(1, ev));
	EXPECT_EQ(strings_of(ev), (std::vector<std::string>{"x y", "<B"}));
}

// An array's items join the event's flat list of strings at the array's own place: x, then y and z
// from Data.b, then w.
TEST(EvtxValues, ArraysGiveOneStringPerItem)
{
	// In the first row the backslash keeps a comma inside its item and the trailing comma adds an
	// empty one, so three strings are expected.
	const struct {
		const char *items;
		std::vector<std::string> expect;
	} cases[] = {
	    {"|Data=string[]:a,b\\,c,", {"a", "b,c", ""}},
	    {"|Data=uint16[]:1,2,65535", {"1", "2", "65535"}},
	    {"|Data=sid[]:S-1-5-18,S-1-5-32-544", {"S-1-5-18", "S-1-5-32-544"}},
	    {"|Data=hex64[]:0x10,0", {"0x10", "0x0"}},
	    {"|Data.a=string:x|Data.b=string[]:y,z|Data.c=string:w", {"x", "y", "z", "w"}},
	    {"|Data=guid[]:{00000000-0000-0000-0000-000000000001}", {"{00000000-0000-0000-0000-000000000001}"}},
	};
	for (auto &c : cases) expect_strings(c.items, c.expect);
}

} // namespace
