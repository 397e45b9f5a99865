// The record tree and its two written forms, JSON and the XML view, on
// logs from the fixture writer (every payload form, every value type,
// the tokens that are rare in real logs) and on records whose bytes lie.
#include "evtx_writer.h"
#include "formats/evtx/evtx.h"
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
	    {"|Data.N=uint16[]:1,2", "\"N\":[1,2]", "<Data Name='N'>1</Data><Data Name='N'>2</Data>"},
	    {"|Data.G=guid:{54849625-5478-4994-a5ba-3e3b0328c30d}",
	     "\"G\":\"{54849625-5478-4994-A5BA-3E3B0328C30D}\"", ">{54849625-5478-4994-A5BA-3E3B0328C30D}<"},
	    {"|Data.H=hex64:0x3e7|Data.S=size:0x10", "\"H\":\"0x3e7\",\"S\":\"0x10\"", ">0x3e7<"},
	    {"|Data.R=real64:-2.5|Data.T=bool:1|Data.I=int8:-5", "\"R\":-2.5,\"T\":true,\"I\":-5", ">true<"},
	    {"|Data.F=filetime:2016-07-08 18:12:51.6816408", "\"F\":\"2016-07-08T18:12:51.681640800Z\"",
	     ">2016-07-08T18:12:51.681640800Z<"},
	    {"|Data.Y=systemtime:2016-07-08 18:12:51.681", "\"Y\":\"2016-07-08T18:12:51.681000000Z\"", ">2016"},
	    {"|Data.E=string:", "\"E\":\"\"", "<Data Name='E'/>"},
	    {"|Data.Z=null:", "\"Z\":\"\"", "<Data Name='Z'/>"},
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
	    {"t\\tn\\nr\\rc\\x01", "t\\tn\\nr\\rc\\u0001", "t\tn&#xA;r&#xD;c&#x1;"},
	    {"\xf0\x9f\x98\x80 \xc3\xa9", "\xf0\x9f\x98\x80 \xc3\xa9", "\xf0\x9f\x98\x80 \xc3\xa9"},
	    {"<&>", "<&>", "&lt;&amp;&gt;"},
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
	EXPECT_EQ(xml, "<a&gt;&lt;b&#xA; q&apos;&quot;=='v'/>");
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
	const char *variants[] = {
	    "|Data.A=string:x|Data.B=uint32:7|Data=string[]:a,b",
	    "|Data.A=string:|Data.B=uint32:8|Data=string[]:a",
	    "|Data.A=string:\\x00y|Data.B=uint32:9|Data=string[]:",
	    "|Data.A=string:q\"\\\\\\x01\\xc3\\xa9|Data.B=uint32:10|Data=string[]:,",
	    "|Data.A=null:|Data.B=uint32:11|Data=string[]:c,d,e",
	};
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
			continue; // a type the form cannot carry
		}
		// Then with work enough for half the records only.
		uint64_t spent = 0;
		for (uint64_t allowance : {UINT64_MAX, uint64_t(0)}) {
			if (!allowance) allowance = spent / 2;
			evtx::Log log{Bytes(file)};
			ASSERT_EQ(log.records(), std::size(variants) * 3) << form;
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
				if (std::string(form) == "nested" || std::string(form) == "inline") {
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
}

} // namespace
