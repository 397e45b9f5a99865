// The record tree and its two written forms, JSON and the XML view, on
// logs from the fixture writer (every payload form, every value type,
// the tokens that are rare in real logs) and on records whose bytes lie.
#include "evtx_hostile.h"
#include "evtx_writer.h"
#include "formats/evtx/event.h"
#include "formats/evtx/evtx.h"
#include "formats/evtx/fields.h"
#include "formats/evtx/record.h"
#include "formats/evtx/json.h"
#include "formats/evtx/tree.h"
#include "formats/evtx/xml.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

using namespace platform;

namespace {

using ByteVec = std::vector<uint8_t>;

ByteVec write(const std::string &list)
{
	return fixture::write_evtx(fixture::parse_evtx_list(list), fixture::parse_evtx_layout(list));
}

std::string head(const std::string &fields)
{
	return "1|written=2010-11-21 03:56:03.2612334|provider=Demo|id=7|computer=PC" + fields + "\n";
}

struct Forms {
	bool ok = false;
	std::string json, xml;
};

// Both forms of every record of the file, one line each.
Forms forms(const ByteVec &file)
{
	Forms f;
	evtx::Log log{Bytes(file)};
	evtx::Tree t;
	evtx::TreeScratch s;
	f.ok = log.records() > 0;
	for (size_t i = 0; i < log.records(); i++) {
		auto r = log.record_bytes(i);
		if (!evtx::read_tree(r.chunk, r.offset, r.size, t, s)) {
			f.ok = false;
			continue;
		}
		f.json += '{';
		evtx::append_json_members(t, f.json);
		f.json += "}\n";
		evtx::append_xml(t, f.xml);
		f.xml += '\n';
	}
	return f;
}

TEST(EvtxTree, TheSystemElementInBothForms)
{
	Forms f = forms(write(head("|qualifiers=16384|level=2|task=3|keywords=0x80000000000000|sid=S-1-5-18|source=Src")));
	ASSERT_TRUE(f.ok);
	const std::string json = f.json;
	EXPECT_NE(json.find("\"Provider\":{\"#attributes\":{\"Name\":\"Demo\",\"EventSourceName\":\"Src\"}}"),
	          std::string::npos) << json;
	EXPECT_NE(json.find("\"EventID\":{\"#attributes\":{\"Qualifiers\":16384},\"#text\":7}"), std::string::npos)
	    << json;
	EXPECT_NE(json.find("\"Level\":2"), std::string::npos) << json;
	EXPECT_NE(json.find("\"Keywords\":\"0x80000000000000\""), std::string::npos) << json;
	EXPECT_NE(json.find("\"TimeCreated\":{\"#attributes\":{\"SystemTime\":\"2010-11-21T03:56:03.261233400Z\"}}"),
	          std::string::npos) << json;
	EXPECT_NE(json.find("\"Security\":{\"#attributes\":{\"UserID\":\"S-1-5-18\"}}"), std::string::npos) << json;
	EXPECT_NE(f.xml.find("<EventID Qualifiers='16384'>7</EventID>"), std::string::npos) << f.xml;
	EXPECT_NE(f.xml.find("<TimeCreated SystemTime='2010-11-21T03:56:03.261233400Z'/>"), std::string::npos)
	    << f.xml;
	EXPECT_EQ(f.xml.rfind("<Event", 0), 0u) << f.xml;
}

// A Provider Guid, in each form the writer gives it (in a document as
// the text written): its own template, the values after it still in
// their places.
TEST(EvtxTree, TheProviderGuidInEveryForm)
{
	for (const char *form : {"nested", "inline", "mixed", "document"}) {
		Forms f = forms(write(head(std::string("|form=") + form +
		                           "|guid={54849625-5478-4994-A5BA-3E3B0328C30D}|source=Src|sid=S-1-5-18"
		                           "|Data.A=string:x|Data.B=string:y")));
		ASSERT_TRUE(f.ok) << form;
		EXPECT_NE(f.json.find("\"Provider\":{\"#attributes\":{\"Name\":\"Demo\",\"Guid\":\""
		                      "{54849625-5478-4994-A5BA-3E3B0328C30D}\",\"EventSourceName\":\"Src\"}}"),
		          std::string::npos) << form << "\n" << f.json;
		EXPECT_NE(f.json.find("\"Security\":{\"#attributes\":{\"UserID\":\"S-1-5-18\"}}"), std::string::npos)
		    << form << "\n" << f.json;
		EXPECT_NE(f.xml.find("<EventData><Data Name='A'>x</Data><Data Name='B'>y</Data></EventData>"),
		          std::string::npos) << form << "\n" << f.xml;
	}
}

// Each payload form is read; in those of a template the value's type
// decides number or string.
TEST(EvtxTree, EventDataInEveryFormAndType)
{
	const struct {
		const char *items, *json, *xml;
	} cases[] = {
	    {"|Data.A=string:x|Data.B=uint32:7", "\"EventData\":{\"A\":\"x\",\"B\":7}",
	     "<EventData><Data Name='A'>x</Data><Data Name='B'>7</Data></EventData>"},
	    {"|Data=string:one|Data=string:two", "\"EventData\":{\"Data\":{\"#text\":[\"one\",\"two\"]}}",
	     "<EventData><Data>one</Data><Data>two</Data></EventData>"},
	    {"|Data=string:only", "\"EventData\":{\"Data\":{\"#text\":\"only\"}}", "<Data>only</Data>"},
	    {"|Data=string[]:a,b,c", "\"EventData\":{\"Data\":{\"#text\":[\"a\",\"b\",\"c\"]}}",
	     "<EventData><Data>a</Data><Data>b</Data><Data>c</Data></EventData>"},
	    {"|Data=string[]:a", "\"EventData\":{\"Data\":{\"#text\":\"a\"}}", "<Data>a</Data>"},
	    {"|Data.N=uint16[]:1,2", "\"N\":1,\"N_1\":2", "<Data Name='N'>1</Data><Data Name='N'>2</Data>"},
	    {"|Data.G=guid:{54849625-5478-4994-a5ba-3e3b0328c30d}",
	     "\"G\":\"{54849625-5478-4994-A5BA-3E3B0328C30D}\"", ">{54849625-5478-4994-A5BA-3E3B0328C30D}<"},
	    {"|Data.H=hex64:0x3e7|Data.S=size:0x10", "\"H\":\"0x3e7\",\"S\":\"0x10\"", ">0x3e7<"},
	    {"|Data.R=real64:-2.5|Data.T=bool:1|Data.I=int8:-5", "\"R\":\"-2.5\",\"T\":true,\"I\":-5", ">true<"},
	    {"|Data.F=filetime:2016-07-08 18:12:51.6816408", "\"F\":\"2016-07-08T18:12:51.681640800Z\"",
	     ">2016-07-08T18:12:51.681640800Z<"},
	    {"|Data.Y=systemtime:2016-07-08 18:12:51.681", "\"Y\":\"2016-07-08T18:12:51.681000000Z\"", ">2016"},
	    {"|subst=normal|Data.E=string:", "\"E\":\"\"", "<Data Name='E'/>"},
	    {"|subst=normal|Data.Z=null:", "\"Z\":\"\"", "<Data Name='Z'/>"},
	    {"|Data.B=binary:00ff10", "\"B\":\"00FF10\"", ">00FF10<"},
	    {"|Binary=0a0b", "\"Binary\":\"0A0B\"", "<Binary>0A0B</Binary>"},
	    {"|Data.A=string:x|Data.A=string:y", "\"A\":\"x\",\"A_1\":\"y\"", "<Data Name='A'>y</Data>"},
	};
	for (const char *form : {"nested", "inline", "raw", "document"}) {
		for (auto &c : cases) {
			std::string list = head(std::string("|form=") + form + c.items);
			Forms f;
			try {
				f = forms(write(list));
			} catch (const std::exception &e) {
				continue; // a type the form cannot carry (document: text only)
			}
			ASSERT_TRUE(f.ok) << list;
			// Plain elements hold the values' texts as written: read, and
			// all text (checked below).
			if (std::string(form) == "document" || std::string(form) == "raw") continue;
			EXPECT_NE(f.json.find(c.json), std::string::npos) << form << " " << c.items << "\n" << f.json;
			EXPECT_NE(f.xml.find(c.xml), std::string::npos) << form << " " << c.items << "\n" << f.xml;
		}
	}
}

// A record of plain elements (no template) holds only texts: strings
// in JSON, whatever they spell.
TEST(EvtxTree, ARecordOfPlainElementsIsAllText)
{
	Forms f = forms(write(head("|form=document|qualifiers=16384|Data=string:a|Data=string:b")));
	ASSERT_TRUE(f.ok);
	EXPECT_NE(f.json.find("\"EventID\":{\"#attributes\":{\"Qualifiers\":\"16384\"},\"#text\":\"7\"}"),
	          std::string::npos) << f.json;
	EXPECT_NE(f.json.find("\"Data\":{\"#text\":[\"a\",\"b\"]}"), std::string::npos) << f.json;
}

TEST(EvtxTree, UserDataNestsAsItStands)
{
	Forms f = forms(write(head("|User.Backup.Channel=string:System|User.Backup.Path=string:C:\\\\x")));
	ASSERT_TRUE(f.ok);
	EXPECT_NE(f.json.find("\"UserData\":{\"Backup\":{\"#attributes\":{\"xmlns\":\"http://manifests.example/events\"},\"Channel\":\"System\",\"Path\":\"C:\\\\x\"}}"),
	          std::string::npos) << f.json;
	EXPECT_NE(f.xml.find("<UserData><Backup xmlns='http://manifests.example/events'><Channel>System</Channel><Path>C:\\x</Path></Backup></UserData>"),
	          std::string::npos) << f.xml;
}

// Texts written into the template itself: entity and character
// references, CDATA, a processing instruction (left out).
TEST(EvtxTree, TheRareTokens)
{
	Forms f = forms(write(head("|form=inline|Data.A=xml:a&lt;b&amp;c&#65;|Data.B=xml:<![CDATA[x<y]]>|Data.C=xml:p<?t d?>q")));
	ASSERT_TRUE(f.ok);
	EXPECT_NE(f.json.find("\"A\":\"a<b&cA\""), std::string::npos) << f.json;
	EXPECT_NE(f.json.find("\"B\":\"x<y\""), std::string::npos) << f.json;
	EXPECT_NE(f.json.find("\"C\":\"pq\""), std::string::npos) << f.json;
	EXPECT_NE(f.xml.find("<Data Name='A'>a&lt;b&amp;cA</Data>"), std::string::npos) << f.xml;
}

TEST(EvtxTree, TextsAreEscapedAsEachFormRequires)
{
	const struct {
		const char *in, *json, *xml;
	} cases[] = {
	    {"q\"b\\\\s", "q\\\"b\\\\s", "q\"b\\s"},
	    {"t\\tn\\nr\\rc\\x01", "t\\tn\\nr\\rc\\u0001", "t\tn&#xA;r&#xD;c\xef\xbf\xbd"},
	    {"\xf0\x9f\x98\x80 \xc3\xa9", "\xf0\x9f\x98\x80 \xc3\xa9", "\xf0\x9f\x98\x80 \xc3\xa9"},
	    {"<&>", "<&>", "&lt;&amp;&gt;"},
	    // What XML 1.0 cannot hold is U+FFFD there; JSON keeps it exactly.
	    {"\\x03\\x1f", "\\u0003\\u001f", "\xef\xbf\xbd\xef\xbf\xbd"},
	    {"a\\xef\\xbf\\xbe\\xef\\xbf\\xbfb", "a\xef\xbf\xbe\xef\xbf\xbf" "b", "a\xef\xbf\xbd\xef\xbf\xbd" "b"},
	    {"\\xed\\xa0\\x80", "\xef\xbf\xbd", "\xef\xbf\xbd"},
	    {"\\x7f\\xc2\\x85\\xef\\xb7\\x90", "\x7f\xc2\x85\xef\xb7\x90", "\x7f\xc2\x85\xef\xb7\x90"},
	};
	for (auto &c : cases) {
		Forms f = forms(write(head(std::string("|Data.K=string:") + c.in)));
		ASSERT_TRUE(f.ok) << c.in;
		EXPECT_NE(f.json.find(std::string("\"K\":\"") + c.json + "\""), std::string::npos) << f.json;
		EXPECT_NE(f.xml.find(std::string("<Data Name='K'>") + c.xml + "</Data>"), std::string::npos) << f.xml;
	}
	// Attribute values quote their quotes; names go through the same.
	std::string out;
	evtx::append_xml_text(out, "a'b\"c\td", true);
	EXPECT_EQ(out, "a&apos;b&quot;c&#x9;d");
	out.clear();
	evtx::append_json_string(out, std::string("\x80z\xed\xa0\x80\xc3", 6));
	EXPECT_EQ(out, "\"\xef\xbf\xbdz\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"");
}

// An element whose whole content is an optional substitution of no
// value (NULL, or none of its type) is left out, as the platform and
// libevtx leave it; a normal substitution leaves it empty.  Its parent
// stays, empty if nothing else is left.
TEST(EvtxTree, AnOptionalValueOfNoneLeavesItsElementOut)
{
	const char *ns = "<Ev xmlns='http://manifests.example/events'>";
	const char *ns_json = "\"Ev\":{\"#attributes\":{\"xmlns\":\"http://manifests.example/events\"}";
	const struct {
		std::string items, xml, json;
	} cases[] = {
	    {"|Data.A=string:x|Data.Z=null:", "<EventData><Data Name='A'>x</Data></EventData>",
	     "\"EventData\":{\"A\":\"x\"}"},
	    {"|Data=null:|Binary=0a", "<EventData><Binary>0A</Binary></EventData>", "\"EventData\":{\"Binary\":\"0A\"}"},
	    {"|Data.E=string:|Data=string[]:|Binary=", "<EventData/>", "\"EventData\":null"},
	    {"|subst=normal|Data.E=string:|Data=string[]:|Binary=",
	     "<EventData><Data Name='E'/><Data/><Binary/></EventData>",
	     "\"EventData\":{\"E\":\"\",\"Data\":{\"#text\":\"\"},\"Binary\":null}"},
	    {"|User.Ev.A=null:|User.Ev.B=string:b", std::string(ns) + "<B>b</B></Ev>", std::string(ns_json) + ",\"B\":\"b\"}"},
	    {"|User.Ev.G/A=null:|User.Ev.G/B=uint8[]:", std::string(ns) + "<G/></Ev>", std::string(ns_json) + ",\"G\":null}"},
	    // An attribute goes the same way.
	    {"|User.Ev.A=string:a|Attr.x=string:|Attr.y=null:|Attr.z=uint8:1",
	     "<Ev xmlns='http://manifests.example/events' z='1'><A>a</A></Ev>",
	     "\"Ev\":{\"#attributes\":{\"xmlns\":\"http://manifests.example/events\",\"z\":1},\"A\":\"a\"}"},
	};
	for (const char *form : {"nested", "inline", "mixed"}) {
		for (auto &c : cases) {
			if (std::string(form) == "mixed" && c.items.find("|User.") != std::string::npos) continue;
			Forms f = forms(write(head(std::string("|form=") + form + c.items)));
			ASSERT_TRUE(f.ok) << c.items;
			EXPECT_NE(f.xml.find(c.xml), std::string::npos) << form << " " << c.items << "\n" << f.xml;
			EXPECT_NE(f.json.find(c.json), std::string::npos) << form << " " << c.items << "\n" << f.json;
		}
	}
}

// An array as an element's whole content is the element once for each
// item in the XML view; in JSON a key each, the crate's way
// (Application, Application_1, ...): a named Data item's too, whose key
// would otherwise repeat.  Unnamed Data items stay one list.
TEST(EvtxTree, AnArrayIsItsElementOnceForEachItem)
{
	const struct {
		const char *items, *xml, *json;
	} cases[] = {
	    {"|User.RmRestartEvent.Applications/Application=string[]:a.exe,b.exe,c.exe",
	     "<Applications><Application>a.exe</Application><Application>b.exe</Application>"
	     "<Application>c.exe</Application></Applications>",
	     "\"Applications\":{\"Application\":\"a.exe\",\"Application_1\":\"b.exe\",\"Application_2\":\"c.exe\"}"},
	    {"|User.Ev.A=string[]:a,,b", "<A>a</A><A></A><A>b</A>", "\"A\":\"a\",\"A_1\":null,\"A_2\":\"b\""},
	    {"|User.Ev.C=uint8[]:1,2,3", "<C>1</C><C>2</C><C>3</C>", "\"C\":1,\"C_1\":2,\"C_2\":3"},
	    {"|User.Ev.One=string[]:z", "<One>z</One>", "\"One\":\"z\"}"},
	    {"|Data.N=string[]:a,,b", "<Data Name='N'>a</Data><Data Name='N'></Data><Data Name='N'>b</Data>",
	     "\"N\":\"a\",\"N_1\":\"\",\"N_2\":\"b\""},
	    {"|Data.R=real64[]:1.5,2.25", "<Data Name='R'>1.5</Data><Data Name='R'>2.25</Data>",
	     "\"R\":\"1.5\",\"R_1\":\"2.25\""},
	    {"|Data=string[]:a,b|Data=string:c", "<Data>a</Data><Data>b</Data><Data>c</Data>",
	     "\"Data\":{\"#text\":[\"a\",\"b\",\"c\"]}"},
	};
	for (const char *form : {"nested", "inline"}) {
		for (auto &c : cases) {
			Forms f = forms(write(head(std::string("|form=") + form + c.items)));
			ASSERT_TRUE(f.ok) << c.items;
			EXPECT_NE(f.xml.find(c.xml), std::string::npos) << form << " " << c.items << "\n" << f.xml;
			EXPECT_NE(f.json.find(c.json), std::string::npos) << form << " " << c.items << "\n" << f.json;
		}
	}
}

// Reals in JSON as the crate writes them, digit for digit (each figure
// here is evtx_dump's): strings, so that NaN and the infinities parse.
TEST(EvtxTree, RealsAsTheCrateWritesThem)
{
	const struct {
		const char *type, *value, *json;
	} cases[] = {
	    {"real64", "0", "0.0"},
	    {"real64", "-0", "-0.0"},
	    {"real64", "-1", "-1.0"},
	    {"real64", "100", "100.0"},
	    {"real64", "3199.234", "3199.234"},
	    {"real64", "0.1", "0.1"},
	    {"real64", "1e15", "1000000000000000.0"},
	    {"real64", "1e16", "1e+16"},
	    {"real64", "1234567890123456.7", "1234567890123456.8"},
	    {"real64", "9007199254740993", "9007199254740992.0"},
	    {"real64", "123456789012345678", "1.2345678901234568e+17"},
	    {"real64", "1e-5", "0.00001"},
	    {"real64", "1.25e-5", "0.0000125"},
	    {"real64", "1e-6", "1e-6"},
	    {"real64", "1.234e-6", "1.234e-6"},
	    {"real64", "1.5e-300", "1.5e-300"},
	    {"real64", "5e-324", "5e-324"},
	    {"real64", "1.7976931348623157e308", "1.7976931348623157e+308"},
	    {"real64", "nan", "NaN"},
	    {"real64", "-nan", "NaN"},
	    {"real64", "inf", "inf"},
	    {"real64", "-inf", "-inf"},
	    {"real32", "3199.234", "3199.234"},
	    {"real32", "0.1", "0.1"},
	    {"real32", "12345678.9", "12345679.0"},
	    {"real32", "1e12", "1000000000000.0"},
	    {"real32", "1e13", "1e+13"},
	    {"real32", "1234567890123456.7", "1.234568e+15"},
	    {"real32", "9007199254740993", "9.007199e+15"},
	    {"real32", "1e-6", "0.000001"},
	    {"real32", "1.234e-6", "0.000001234"},
	    {"real32", "1e-7", "1e-7"},
	    {"real32", "-2.5e-8", "-2.5e-8"},
	    {"real32", "1e-45", "1e-45"},
	    {"real32", "3.4028235e38", "3.4028235e+38"},
	    {"real32", "1e100", "inf"},
	    {"real32", "nan", "NaN"},
	};
	std::string items;
	for (size_t i = 0; i < std::size(cases); i++)
		items += "|Data.D" + std::to_string(i) + "=" + cases[i].type + ":" + cases[i].value;
	Forms f = forms(write(head(items)));
	ASSERT_TRUE(f.ok);
	for (size_t i = 0; i < std::size(cases); i++)
		EXPECT_NE(f.json.find("\"D" + std::to_string(i) + "\":\"" + cases[i].json + "\""), std::string::npos)
		    << cases[i].type << " " << cases[i].value << "\n" << f.json;
}

// A NUL inside a string hides nothing: what follows is kept, a NUL
// written \u0000 in JSON and U+FFFD in the XML view; the NULs that end
// a string are no part of it.
TEST(EvtxTree, WhatFollowsANulIsKept)
{
	const struct {
		const char *value, *json, *xml;
	} cases[] = {
	    {"string:a\\x00b", "a\\u0000b", "a\xef\xbf\xbd" "b"},
	    {"string:a\\x00b\\x00\\x00", "a\\u0000b", "a\xef\xbf\xbd" "b"},
	    {"string:\\x00y", "\\u0000y", "\xef\xbf\xbdy"},
	    {"string:a\\x00", "a", "a"},
	    {"ansi:a\\x00b\\x00", "a\\u0000b", "a\xef\xbf\xbd" "b"},
	};
	for (auto &c : cases) {
		Forms f = forms(write(head(std::string("|Data.K=") + c.value)));
		ASSERT_TRUE(f.ok) << c.value;
		EXPECT_NE(f.json.find(std::string("\"K\":\"") + c.json + "\""), std::string::npos) << f.json;
		EXPECT_NE(f.xml.find(std::string("<Data Name='K'>") + c.xml + "</Data>"), std::string::npos) << f.xml;
	}
	// NULs alone are no text: a leaf of them is null, as an empty one.
	Forms f = forms(write(head("|User.Ev.A=string:\\x00\\x00|User.Ev.B=string:b")));
	EXPECT_NE(f.json.find("\"A\":null,\"B\":\"b\""), std::string::npos) << f.json;
}

// Names that are no XML names are written as XML names, in a way that
// can be undone and never makes two names one: each character that
// cannot stand where it does as _xHHHH_, an underscore before an x as
// _x005F_, an empty name as _x_; a colon is kept only after a prefix
// bound where it stands.  JSON keys are the names as they are, but the
// shape's own #attributes and #text, and the line's Log and Message
// beside the document, which a name cannot take.
TEST(EvtxTree, NamesThatAreNoXmlNames)
{
	const struct {
		std::string name, xml, json;
	} cases[] = {
	    {"a b", "a_x0020_b", "a b"},
	    {"1x", "_x0031_x", "1x"},
	    {"-a.b", "_x002D_a.b", "-a.b"},
	    {"a-b.c1", "a-b.c1", "a-b.c1"},
	    {"a<b", "a_x003C_b", "a<b"},
	    {"", "_x_", ""},
	    {"x:y", "x_x003A_y", "x:y"},
	    {"xml:lang", "xml:lang", "xml:lang"},
	    {"xmlns:a", "xmlns_x003A_a", "xmlns:a"},
	    {"a:b:c", "a_x003A_b_x003A_c", "a:b:c"},
	    {"_x0041_", "_x005F_x0041_", "_x0041_"},
	    {"_xy", "_x005F_xy", "_xy"},
	    {"_x_", "_x005F_x_", "_x_"},
	    {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
	    {"\xe2\x82\xac", "_x20AC_", "\xe2\x82\xac"},
	    {"\xf0\x9f\x98\x80", "_x0001F600_", "\xf0\x9f\x98\x80"},
	    {std::string("a\0b", 3), "a_x0000_b", "a\\u0000b"},
	    {"\xff", "_xFFFD_", "\xef\xbf\xbd"},
	    {"#attributes", "_x0023_attributes", "#attributes_1"},
	    {"#text", "_x0023_text", "#text_1"},
	};
	for (auto &c : cases) {
		evtx::Tree t;
		t.clear();
		uint32_t ev = t.add_element(0, "Event");
		t.add_text8(t.add_attribute(ev, "a"), "1");
		t.add_text8(t.add_element(ev, c.name), "v");
		t.add_text8(ev, "t");
		std::string json, xml;
		evtx::append_json_members(t, json);
		evtx::append_xml(t, xml);
		EXPECT_EQ(xml, "<Event a='1'><" + c.xml + ">v</" + c.xml + ">t</Event>") << c.name;
		EXPECT_EQ(json, "\"Event\":{\"#attributes\":{\"a\":\"1\"},\"" + c.json + "\":\"v\",\"#text\":\"t\"}") << c.name;
	}
	// A named Data item cannot take them either; nor a document's
	// element the keys of the line it stands in.
	evtx::Tree t;
	t.clear();
	uint32_t ev = t.add_element(0, "Event");
	uint32_t d = t.add_element(t.add_element(ev, "EventData"), "Data");
	t.add_text8(t.add_attribute(d, "Name"), "#text");
	t.add_text8(d, "forged");
	t.add_element(0, "Log");
	t.add_element(0, "Message");
	t.add_element(0, "RenderingInfo");
	std::string json;
	evtx::append_json_members(t, json);
	EXPECT_EQ(json, "\"Event\":{\"EventData\":{\"#text_1\":\"forged\"}},\"Log_1\":null,\"Message_1\":null,"
	                "\"RenderingInfo_1\":null");
}

// XML's namespaces: a prefix must be bound (xml always is), a
// declaration may not bind a reserved prefix or URI or bind a prefix to
// nothing, and no two attributes of a tag may come to one name.  What
// would break one of these is written under a name of no namespace: an
// unbound or forbidden prefix's colon escaped, a forbidden default
// declaration's x.
TEST(EvtxTree, NamespacesXmlForbids)
{
	evtx::Tree t;
	t.clear();
	uint32_t ev = t.add_element(0, "Event");
	auto attr = [&](uint32_t e, const char *name, const char *value) { t.add_text8(t.add_attribute(e, name), value); };
	attr(ev, "xmlns", "http://www.w3.org/XML/1998/namespace");
	attr(ev, "xmlns:p", "http://www.w3.org/2000/xmlns/");
	attr(ev, "xmlns:q", "urn:q");
	attr(ev, "xmlns:r", "urn:q");
	attr(ev, "xmlns:e", "");
	attr(ev, "xmlns:xml", "urn:x");
	attr(ev, "xmlns:xmlns", "urn:x");
	attr(ev, "q:z", "1");
	attr(ev, "r:z", "2");
	attr(ev, "u:v", "3");
	uint32_t c = t.add_element(ev, "r:c");
	attr(t.add_element(c, "q:d"), "xml:lang", "en");
	t.add_element(ev, "p:c");
	std::string xml;
	evtx::append_xml(t, xml);
	EXPECT_EQ(xml, "<Event _x0078_mlns='http://www.w3.org/XML/1998/namespace' "
	               "xmlns_x003A_p='http://www.w3.org/2000/xmlns/' xmlns:q='urn:q' xmlns:r='urn:q' "
	               "xmlns_x003A_e='' xmlns_x003A_xml='urn:x' xmlns_x003A_xmlns='urn:x' q:z='1' r_x003A_z='2' "
	               "u_x003A_v='3'><r:c><q:d xml:lang='en'/></r:c><p_x003A_c/></Event>");
}

// An attribute a tag names twice is the first one in every form; the
// legacy view's fields take the same (see test_evtx_render).
TEST(EvtxTree, AnAttributeNamedTwiceIsTheFirst)
{
	for (const char *form : {"nested", "document"}) {
		Forms f = forms(write(head(std::string("|form=") + form + "|provider-again=Evil")));
		ASSERT_TRUE(f.ok) << form;
		EXPECT_NE(f.xml.find("<Provider Name='Demo'/>"), std::string::npos) << f.xml;
		EXPECT_NE(f.json.find("\"Provider\":{\"#attributes\":{\"Name\":\"Demo\"}}"), std::string::npos) << f.json;
		EXPECT_EQ(f.json.find("Evil"), std::string::npos) << f.json;
	}
	Forms f = forms(write(head("|User.Ev.A=string:a|Attr.x=string:1|Attr.y=string:2|Attr.x=string:3")));
	EXPECT_NE(f.xml.find("<Ev xmlns='http://manifests.example/events' x='1' y='2'>"), std::string::npos) << f.xml;
	// What the tree holds: the readers of its fields take the one it has.
	evtx::Tree t;
	t.clear();
	uint32_t e = t.add_element(0, "E");
	t.add_text8(t.add_attribute(e, "n"), "first");
	t.add_text8(t.add_attribute(e, "n"), "second");
	std::string text;
	t.append_text(t.node(t.attr(e, "n")).first, text);
	EXPECT_EQ(text, "first");
	EXPECT_EQ(t.node(t.node(e).attrs).next, 0u);
}

// Hand-built trees (the .Evt reader's way) write through the same code.
TEST(EvtxTree, ABuiltTree)
{
	evtx::Tree t;
	t.clear();
	uint32_t ev = t.add_element(0, "Event");
	uint32_t a = t.add_attribute(ev, "x");
	t.add_text8(a, "1");
	uint32_t d = t.add_element(ev, "Data");
	t.add_text8(d, "one");
	d = t.add_element(ev, "Data");
	uint8_t n[4] = {5, 0, 0, 0};
	t.add_value(d, 0x08, n, 4);
	std::string json, xml;
	evtx::append_json_members(t, json);
	evtx::append_xml(t, xml);
	EXPECT_EQ(json, "\"Event\":{\"#attributes\":{\"x\":\"1\"},\"Data\":{\"#text\":[\"one\",5]}}");
	EXPECT_EQ(xml, "<Event x='1'><Data>one</Data><Data>5</Data></Event>");
	// A forged name cannot end its tag or the record's line, nor a key.
	evtx::Tree bad;
	bad.clear();
	uint32_t e = bad.add_element(0, "a><b\n");
	bad.add_text8(bad.add_attribute(e, "q'\"="), "v");
	xml.clear();
	json.clear();
	evtx::append_xml(bad, xml);
	evtx::append_json_members(bad, json);
	EXPECT_EQ(xml, "<a_x003E__x003C_b_x000A_ q_x0027__x0022__x003D_='v'/>");
	EXPECT_EQ(json, "\"a><b\\n\":{\"#attributes\":{\"q'\\\"=\":\"v\"}}");
}

// Keys that repeat get _1, _2...: the first free one, in an object of a
// few keys and in one of thousands alike (looked up, not scanned).
TEST(EvtxTree, RepeatedKeys)
{
	for (size_t many : {size_t(4), size_t(40), size_t(100), size_t(20000)}) {
		evtx::Tree t;
		t.clear();
		uint32_t ev = t.add_element(0, "E");
		const char *names[] = {"x", "x_1", "x", "x"};
		for (const char *n : names) t.add_element(ev, n);
		for (size_t i = 4; i < many; i++) t.add_element(ev, "y");
		std::string json;
		evtx::append_json_members(t, json);
		EXPECT_EQ(json.substr(0, 35), "\"E\":{\"x\":null,\"x_1\":null,\"x_2\":null") << many;
		EXPECT_NE(json.find("\"x_3\":null"), std::string::npos) << many;
		if (many > 4) {
			EXPECT_NE(json.find("\"y_" + std::to_string(many - 5) + "\":null}"), std::string::npos) << many;
		}
	}
}

// Each record of a file through append_json_record and
// append_xml_record, which write those of a prototype and kinds of
// values met before from the values alone, beside its tree's forms: the
// same text, the same GUID, the same records
// refused and the same work charged, however the values vary.
TEST(EvtxTree, ARecordWrittenFromItsValuesIsWhatItsTreeGives)
{
	// Records of one template each, whose values vary in kind: left out
	// or not, NULs, arrays of none, one or more items, reals of every
	// notation.
	const std::vector<std::vector<const char *>> shapes = {
	    {
	        "|Data.A=string:x|Data.B=uint32:7|Data=string[]:a,b",
	        "|Data.A=string:|Data.B=uint32:8|Data=string[]:a",
	        "|Data.A=string:\\x00y|Data.B=uint32:9|Data=string[]:",
	        "|Data.A=string:q\"\\\\\\x01\\xc3\\xa9|Data.B=uint32:10|Data=string[]:,",
	        "|Data.A=null:|Data.B=uint32:11|Data=string[]:c,d,e",
	    },
	    {
	        "|Data.R=real64:1.5|Data.F=real32:nan|Data.S=string:a\\x00b\\x00|Data.N=uint16[]:1,2",
	        "|Data.R=real64:nan|Data.F=real32:1e13|Data.S=string:\\x00\\x00|Data.N=uint16[]:3",
	        "|Data.R=real64:-inf|Data.F=real32:-0|Data.S=string:\\xef\\xbf\\xbe|Data.N=uint16[]:4,5,6",
	        "|Data.R=real64:1e-7|Data.F=real32:0.1|Data.S=null:|Data.N=null:",
	    },
	    {
	        "|User.Ev.Apps/App=string[]:a,b,c|User.Ev.B=string:b|User.Ev.C=uint8[]:1,2|Attr.a=string:1",
	        "|User.Ev.Apps/App=string[]:a|User.Ev.B=null:|User.Ev.C=uint8[]:3|Attr.a=null:",
	        "|User.Ev.Apps/App=null:|User.Ev.B=string:\\x00|User.Ev.C=uint8[]:|Attr.a=string:",
	        "|User.Ev.Apps/App=string[]:,,|User.Ev.B=string:\\x03|User.Ev.C=uint8[]:4,5,6,7|Attr.a=string:\\x00q",
	    },
	    {
	        // Every other type, times of one day and of others, and strings
	        // of a few units either side of the eight the writer takes at
	        // once, with what must be escaped at each place.
	        "|Data.I=int8:-5|Data.U=uint64:18446744073709551615|Data.J=int64:-5000000000|Data.W=int16:-300"
	        "|Data.G=guid:{12345678-9abc-def0-1234-56789abcdef0}|Data.T=filetime:2010-11-21 03:56:03.2612334"
	        "|Data.H=hex64:0x3e7|Data.Y=sid:S-1-5-21-1004336348-1177238915-682003330-512|Data.X=binary:00ab7F"
	        "|Data.Z=ansi:caf\\xe9|Data.B=bool:true|Data.M=systemtime:2010-11-21 03:56:03.261|Data.K=hex32:0x80000000"
	        "|Data.S7=string:abcdefg|Data.S8=string:abcdefgh|Data.S9=string:abcdefgh\"|Data.S16=string:abcdefghijklmno\\xc3\\xa9",
	        "|Data.I=int8:127|Data.U=uint64:0|Data.J=int64:7|Data.W=int16:32767"
	        "|Data.G=guid:{00000000-0000-0000-0000-000000000000}|Data.T=filetime:2010-11-21 23:59:59.9999999"
	        "|Data.H=hex64:0xFFFFFFFFFFFFFFFF|Data.Y=sid:S-1-281474976710655-7|Data.X=binary:ff"
	        "|Data.Z=ansi:\\x01\"|Data.B=bool:false|Data.M=systemtime:1601-01-01 00:00:00.000|Data.K=hex32:0"
	        "|Data.S7=string:\\x01bcdefg|Data.S8=string:abcdefg\\\\|Data.S9=string:\\xe2\\x98\\xbabcdefgh|Data.S16=string:a\\x00bcdefghijklmnop",
	        "|Data.I=int8:0|Data.U=uint64:1|Data.J=int64:-1|Data.W=int16:0"
	        "|Data.G=guid:{ffffffff-ffff-ffff-ffff-ffffffffffff}|Data.T=filetime:2038-01-19 03:14:08"
	        "|Data.H=hex64:0x0|Data.Y=sid:S-1-5-18|Data.X=binary:0001020304050607080900"
	        "|Data.Z=ansi:plain|Data.B=bool:true|Data.M=systemtime:9999-12-31 23:59:59.999|Data.K=hex32:0xFFFFFFFF"
	        "|Data.S7=string:a\tcdefg|Data.S8=string:\\x7f\\x7f\\x7f\\x7f\\x7f\\x7f\\x7f\\x7f|Data.S9=string:12345678\\x1f"
	        "|Data.S16=string:0123456789abcdef",
	    },
	};
	for (const std::vector<const char *> &variants : shapes)
	for (const char *form : {"nested", "inline", "mixed", "raw", "bare", "document"}) {
		std::string list;
		int n = 0;
		for (int round = 0; round < 3; round++) {
			for (const char *v : variants) {
				n++;
				list += std::to_string(n) + "|written=2010-11-21 03:56:03|provider=Demo|id=7|form=" + form + v +
				        (n % 2 ? "|sid=S-1-5-18" : "") + "\n";
			}
		}
		ByteVec file;
		try {
			file = write(list);
		} catch (const std::exception &) {
			fprintf(stderr, "SKIP %s %s\n", form, variants[0]); continue; // a type the form cannot carry
		}
		// Then with work enough for half the records only.
		uint64_t spent = 0;
		for (uint64_t allowance : {UINT64_MAX, uint64_t(0)}) {
			if (!allowance) allowance = spent / 2;
			evtx::Log log{Bytes(file)};
			ASSERT_EQ(log.records(), variants.size() * 3) << form;
			evtx::Tree t1, t2, t3;
			evtx::TreeScratch s1, s2, s3;
			s1.allowance = s2.allowance = s3.allowance = allowance;
			evtx::JsonScratch js;
			evtx::XmlScratch xs;
			size_t read = 0;
			for (size_t i = 0; i < log.records(); i++) {
				auto r = log.record_bytes(i);
				std::string tree_json, json, guid, tree_xml, xml;
				const bool ok = evtx::read_tree(r.chunk, r.offset, r.size, t1, s1);
				if (ok) evtx::append_json_members(t1, tree_json);
				if (ok) evtx::append_xml(t1, tree_xml);
				EXPECT_EQ(evtx::append_xml_record(r.chunk, r.offset, r.size, t3, s3, xml, xs), ok) << form << " " << i;
				EXPECT_EQ(xml, tree_xml) << form << " " << i;
				EXPECT_EQ(s1.allowance, s3.allowance) << form << " " << i;
				EXPECT_EQ(evtx::append_json_record(r.chunk, r.offset, r.size, t2, s2, json, js, &guid), ok)
				    << form << " " << i;
				EXPECT_EQ(json, tree_json) << form << " " << i;
				EXPECT_EQ(guid, "") << form << " " << i;
				EXPECT_EQ(s1.allowance, s2.allowance) << form << " " << i;
				read += ok;
			}
			if (allowance == UINT64_MAX) {
				EXPECT_EQ(read, log.records()) << form;
				spent = UINT64_MAX - s1.allowance;
				// The forms of one template: their records went the quick way.
				if (std::string(form) == "nested" || (std::string(form) == "inline" && variants[0][1] == 'D')) {
					EXPECT_FALSE(js.programs.empty()) << form;
					EXPECT_FALSE(xs.programs.empty()) << form;
				}
			} else {
				EXPECT_GT(read, 0u) << form;
				EXPECT_LT(read, log.records()) << form;
			}
		}
	}
}

// The fields of a record of a shape met before, taken from its values by
// the shape's program, are those its tree gives, record for record,
// however its values vary; and so are its written forms through the
// decoder, with the same work charged.  The hostile recipes too.
std::string fields_text(const evtx::RecordFields &f, bool names = true)
{
	std::string s = std::to_string(f.time) + "|" + std::to_string(f.record) + "|" + std::to_string(f.event_id) + "|" +
	                std::to_string(f.qualifiers) + "|" + std::to_string(f.has_qualifiers) + "|" +
	                std::to_string(f.level) + "|" + std::to_string(f.keywords) + "|" + f.provider + "|" + f.source +
	                "|" + f.guid + "|" + f.channel + "|" + f.computer + "|" + f.sid;
	for (const std::string &x : f.strings) s += "|[" + x + "]";
	// The names the values go by (a Data item's Name, a leaf's element),
	// which a program reads once, and the values in template order.
	if (names)
		for (const std::string &x : f.names) s += "|<" + x + ">";
	s += f.split ? "|split" : "|whole";
	for (const std::string &x : f.split_values) s += "|{" + x + "}";
	return s;
}

size_t compare_fields(const ByteVec &file, const std::string &what)
{
	evtx::Log log{Bytes(file)};
	const uint64_t allowance = 64 * uint64_t(file.size()) + (1 << 20);
	evtx::RecordDecoder d(allowance), w(allowance), nameless(allowance);
	// One that is not asked for the values' names: all else the same, and
	// none from a shape's program.
	nameless.want_names(false);
	evtx::Tree t1, t2, t3;
	evtx::TreeScratch s;
	s.allowance = allowance;
	evtx::RecordFields a, b, c;
	for (size_t k = 0; k < 2 * log.records(); k++) {
		const size_t i = k % log.records();
		auto r = log.record_bytes(i);
		const bool ok = evtx::read_tree(r.chunk, r.offset, r.size, t1, s);
		EXPECT_EQ(d.fields(r.chunk, r.offset, r.size, t2, b), ok) << what << " " << i;
		EXPECT_EQ(d.allowance(), s.allowance) << what << " " << i;
		if (!ok) continue;
		evtx::read_fields(t1, a);
		EXPECT_EQ(fields_text(b), fields_text(a)) << what << " " << i;
		const uint64_t quick = nameless.fields_from_values();
		EXPECT_TRUE(nameless.fields(r.chunk, r.offset, r.size, t3, c)) << what << " " << i;
		EXPECT_EQ(fields_text(c, false), fields_text(a, false)) << what << " " << i;
		if (nameless.fields_from_values() > quick) {
			EXPECT_TRUE(c.names.empty()) << what << " " << i;
		}
		// Its forms, from its shape's program or its tree.
		std::string tree_json, tree_xml, json, xml;
		evtx::append_json_members(t1, tree_json);
		evtx::append_xml(t1, tree_xml);
		d.json_of(r.chunk, r.offset, r.size, t2, json);
		d.xml_of(r.chunk, r.offset, r.size, t2, xml);
		EXPECT_EQ(json, tree_json) << what << " " << i;
		EXPECT_EQ(xml, tree_xml) << what << " " << i;
		// And its tree, made (or there already) in the room it was given.
		EXPECT_TRUE(d.tree_of(r.chunk, r.offset, r.size, t2)) << what << " " << i;
		std::string again;
		evtx::append_xml(t2, again);
		EXPECT_EQ(again, tree_xml) << what << " " << i;
		// The same through the decoder's tree.
		EXPECT_TRUE(w.tree(r.chunk, r.offset, r.size, t3)) << what << " " << i;
		evtx::read_fields(t3, b);
		EXPECT_EQ(fields_text(b), fields_text(a)) << what << " " << i;
	}
	return size_t(d.fields_from_values());
}

TEST(EvtxTree, ARecordsFieldsFromItsValuesAreWhatItsTreeGives)
{
	const std::vector<const char *> variants = {
	    "|qualifiers=16384|level=2|Data.A=string:x|Data.B=uint32:7|Data=string[]:a,b|Data.R=real64:1.5",
	    "|level=4|Data.A=string:|Data.B=uint32:8|Data=string[]:a|Data.R=real64:nan",
	    "|qualifiers=1|level=0|Data.A=string:\\x00y|Data.B=uint32:9|Data=string[]:|Data.R=null:",
	    "|level=3|Data.A=null:|Data.B=uint32:10|Data=string[]:c,d,e|Data.R=real64:-2",
	    "|sid=S-1-5-18|User.Ev.Apps/App=string[]:a,b,c|User.Ev.B=string:b|User.Ev.C=uint8[]:1,2",
	    "|sid=S-1-5-21-1-2-3-500|User.Ev.Apps/App=string[]:a|User.Ev.B=null:|User.Ev.C=uint8[]:3",
	    "|User.Ev.Apps/App=null:|User.Ev.B=string:\\x00|User.Ev.C=uint8[]:",
	    "|Data=string:|",
	    "|Data=string:only",
	};
	for (const char *form : {"nested", "inline", "mixed", "raw", "bare", "document"}) {
		std::string list;
		int n = 0;
		for (int round = 0; round < 3; round++)
			for (const char *v : variants) {
				n++;
				list += std::to_string(n) + "|written=2010-11-21 03:56:0" + std::to_string(n % 10) +
				        "|provider=Demo" + std::to_string(n % 2) + "|id=" + std::to_string(7 + n % 3) + "|form=" + form +
				        v + "\n";
			}
		ByteVec file;
		try {
			file = write(list);
		} catch (const std::exception &) {
			fprintf(stderr, "SKIP %s %s\n", form, variants[0]); continue; // a type the form cannot carry
		}
		const size_t quick = compare_fields(file, form);
		if (std::string(form) == "nested") {
			EXPECT_GT(quick, 20u);
		}
	}
	for (const std::string &name : fixture::hostile_evtx_names()) compare_fields(fixture::hostile_evtx(name), name);
}

// Where a definition holds an instance it is read anew for each record,
// with the same rules as a prototype's: elements of an optional value
// of none left out (a normal one's kept), the first of an attribute
// named twice, an array's element repeated.  A document of several
// top-level elements is one XML document still, within the writer's own
// element, and its JSON keys cannot be the line's.
TEST(EvtxTree, TheRulesWhereADefinitionIsReadAnew)
{
	Forms f = forms(fixture::hostile_evtx("instance-in-definition"));
	ASSERT_TRUE(f.ok);
	const std::string xml = "<Event><EventData><Data Name='C'/><Data Name='D'>d</Data></EventData><Pair n='first'/>"
	                        "<App>a.exe</App><App>b.exe</App></Event>\n";
	EXPECT_EQ(f.xml, xml + xml);
	const std::string json = "{\"Event\":{\"EventData\":{\"C\":\"\",\"D\":\"d\"},\"Pair\":{\"#attributes\":{\"n\":\"first\"}},"
	                         "\"App\":\"a.exe\",\"App_1\":\"b.exe\"}}\n";
	EXPECT_EQ(f.json, json + json);
	f = forms(fixture::hostile_evtx("forged-names"));
	ASSERT_TRUE(f.ok);
	EXPECT_NE(f.xml.find("\n<_xRecord_><Event>v</Event><Log>v</Log><Message>v</Message><_x0023_text>v</_x0023_text>"
	                     "</_xRecord_>\n"), std::string::npos) << f.xml;
	EXPECT_NE(f.json.find("\n{\"Event\":\"v\",\"Log_1\":\"v\",\"Message_1\":\"v\",\"#text\":\"v\"}\n"), std::string::npos)
	    << f.json;
	evtx::Tree t;
	t.clear();
	std::string none;
	evtx::append_xml(t, none);
	EXPECT_EQ(none, "<_xRecord_/>");
}

// The work a record may cost covers what its forms write: an array's
// items each write their element's name, an instance every name its
// definition holds, wherever the name is stored.  Past what the record
// may cost, it is refused, as the evtcat's forms then report it.
TEST(EvtxTree, WhatTheFormsWriteIsCharged)
{
	const struct {
		const char *name;
		bool read;
	} cases[] = {{"long-name-arrays", false}, {"shared-long-names", false}, {"shared-names", true}};
	for (auto &c : cases) {
		ByteVec file = fixture::hostile_evtx(c.name);
		evtx::Log log{Bytes(file)};
		ASSERT_GT(log.records(), 0u) << c.name;
		evtx::Tree t;
		evtx::TreeScratch s;
		evtx::Event ev;
		size_t read = 0, legacy = 0;
		for (size_t i = 0; i < log.records(); i++) {
			auto r = log.record_bytes(i);
			read += evtx::read_tree(r.chunk, r.offset, r.size, t, s);
			// The legacy view writes no names: it reads them all.
			legacy += log.read_at(i, ev);
		}
		EXPECT_EQ(read, c.read ? log.records() : 0) << c.name;
		EXPECT_EQ(legacy, log.records()) << c.name;
	}
}

// Every record of every hostile log through both ways of writing it, as
// the fuzzer checks arbitrary ones: the same text, the same records
// refused, the same work charged.
TEST(EvtxTree, TheHostileLogsBothWays)
{
	for (const std::string &name : fixture::hostile_evtx_names()) {
		ByteVec file = fixture::hostile_evtx(name);
		evtx::Log log{Bytes(file)};
		evtx::Tree t1, t2, t3;
		evtx::TreeScratch s1, s2, s3;
		s1.allowance = s2.allowance = s3.allowance = 64 * uint64_t(file.size()) + (1 << 20);
		evtx::JsonScratch js;
		evtx::XmlScratch xs;
		for (size_t k = 0; k < 2 * log.records(); k++) {
			const size_t i = k % log.records();
			auto r = log.record_bytes(i);
			std::string tree_json, json, tree_xml, xml;
			const bool ok = evtx::read_tree(r.chunk, r.offset, r.size, t1, s1);
			if (ok) evtx::append_json_members(t1, tree_json);
			if (ok) evtx::append_xml(t1, tree_xml);
			ASSERT_EQ(evtx::append_json_record(r.chunk, r.offset, r.size, t2, s2, json, js, nullptr), ok) << name << " " << i;
			ASSERT_EQ(evtx::append_xml_record(r.chunk, r.offset, r.size, t3, s3, xml, xs), ok) << name << " " << i;
			ASSERT_EQ(json, tree_json) << name << " " << i;
			ASSERT_EQ(xml, tree_xml) << name << " " << i;
			ASSERT_EQ(s1.allowance, s2.allowance) << name << " " << i;
			ASSERT_EQ(s1.allowance, s3.allowance) << name << " " << i;
		}
	}
}

// A record whose document lies: each read fails cleanly or gives a
// tree, never reads outside the chunk (the sanitizers watch), and a
// template that names itself ends at the nesting bound.
TEST(EvtxTree, RecordsThatLie)
{
	ByteVec file = write(head("|Data.A=string:x|Data.B=uint32:7"));
	evtx::Log log{Bytes(file)};
	ASSERT_EQ(log.records(), 1u);
	auto r = log.record_bytes(0);
	evtx::Tree t;
	evtx::TreeScratch s;
	ASSERT_TRUE(evtx::read_tree(r.chunk, r.offset, r.size, t, s));
	// Every byte of the record, set to each of a few values in turn.
	ByteVec copy(r.chunk.data(), r.chunk.data() + r.chunk.size());
	for (uint32_t at = r.offset + 24; at + 4 < r.offset + r.size; at++) {
		for (uint8_t v : {0x00, 0x01, 0x0c, 0x0d, 0x21, 0x41, 0x7f, 0xff}) {
			uint8_t keep = copy[at];
			copy[at] = v;
			// The chunk is exactly as long as the bytes it was cut from.
			ByteVec exact(copy.begin(), copy.begin() + r.offset + r.size);
			evtx::read_tree(Bytes(exact), r.offset, r.size, t, s);
			copy[at] = keep;
		}
	}
	// Sizes that claim more than there is.
	EXPECT_FALSE(evtx::read_tree(r.chunk, r.offset, r.size + 1000000, t, s));
	EXPECT_FALSE(evtx::read_tree(r.chunk, r.offset, 8, t, s));
	// A template instance whose definition lies at an offset past 4 GiB
	// less its header: no sum of it wraps round to the chunk's start (the
	// sanitizers watch that nothing past the chunk is read).
	size_t instance = r.offset + 24;
	while (instance < r.offset + 32u && copy[instance] != 0x0c) instance++;
	ASSERT_EQ(copy[instance], 0x0c);
	for (uint32_t def : {0xFFFFFFE8u, 0xFFFFFFECu, 0xFFFFFFF0u, 0xFFFFFFFCu, 0xFFFFFFFFu}) {
		ByteVec bad = copy;
		for (int k = 0; k < 4; k++) bad[instance + 6 + k] = static_cast<uint8_t>(def >> (8 * k));
		evtx::TreeScratch fresh;
		EXPECT_FALSE(evtx::read_tree(Bytes(bad), r.offset, r.size, t, fresh)) << def;
		evtx::Shape shape;
		EXPECT_FALSE(evtx::read_shape(Bytes(bad), r.offset, r.size, t, fresh, shape)) << def;
		std::string json, xml;
		evtx::JsonScratch js;
		evtx::XmlScratch xs;
		EXPECT_FALSE(evtx::append_json_record(Bytes(bad), r.offset, r.size, t, fresh, json, js, nullptr)) << def;
		EXPECT_FALSE(evtx::append_xml_record(Bytes(bad), r.offset, r.size, t, fresh, xml, xs)) << def;
	}
}

} // namespace
