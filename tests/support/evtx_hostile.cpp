// The hostile logs: record lists where they say enough, binary XML by
// hand where not.
#include "evtx_hostile.h"
#include "evtx_writer.h"

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

namespace fixture {

namespace {

// Binary XML written at a known chunk offset (every offset in it is the
// chunk's); names are written inline once and referred to after.
class Xml {
public:
	explicit Xml(uint32_t at) : at_(at) {}

	std::vector<uint8_t> bytes;

	uint32_t here() const { return at_ + static_cast<uint32_t>(bytes.size()); }
	void u8(uint8_t x) { bytes.push_back(x); }
	void u16(uint16_t x) { put(x, 2); }
	void u32(uint32_t x) { put(x, 4); }
	void patch32(size_t at, uint32_t x)
	{
		for (int i = 0; i < 4; i++) bytes[at + i] = static_cast<uint8_t>(x >> (8 * i));
	}
	void fragment_header()
	{
		for (uint8_t b : {0x0f, 0x01, 0x01, 0x00}) u8(b);
	}
	void name(const std::string &n)
	{
		auto it = names_.find(n);
		if (it != names_.end()) {
			u32(it->second);
			return;
		}
		uint32_t at = here() + 4;
		names_[n] = at;
		u32(at);
		u32(0);
		u16(0); // hash, which the reader does not check
		u16(static_cast<uint16_t>(n.size()));
		for (char c : n) u16(static_cast<uint8_t>(c));
		u16(0);
	}
	// An element's start: a dependency id only in a definition.
	void open(const std::string &n, bool definition = true)
	{
		u8(0x01);
		if (definition) u16(0xFFFF);
		u32(0);
		name(n);
		u8(0x02);
	}
	void end_element() { u8(0x04); }
	void subst(uint16_t index, uint8_t type)
	{
		u8(0x0d);
		u16(index);
		u8(type);
	}
	// An instance of the definition at def, written elsewhere.
	void instance_of(uint32_t def)
	{
		u8(0x0c);
		u8(0x01);
		u32(0x01020304);
		u32(def);
	}
	// A template instance whose definition is body, written here the
	// first time key is used and referred to after; returns its offset.
	uint32_t instance(const std::string &key, const std::function<void(Xml &)> &body)
	{
		u8(0x0c);
		u8(0x01);
		u32(0x01020304);
		auto it = defs_.find(key);
		if (it != defs_.end()) {
			u32(it->second);
			return it->second;
		}
		uint32_t at = here() + 4;
		defs_[key] = at;
		u32(at);
		u32(0);
		for (int i = 0; i < 16; i++) u8(static_cast<uint8_t>(i));
		size_t size_at = bytes.size();
		u32(0);
		fragment_header();
		body(*this);
		u8(0x00);
		patch32(size_at, static_cast<uint32_t>(bytes.size() - size_at - 4));
		return at;
	}
	// The value table after an instance: each value's type and writer.
	using Value = std::pair<uint8_t, std::function<void(Xml &)>>;
	void values(const std::vector<Value> &vs)
	{
		u32(static_cast<uint32_t>(vs.size()));
		size_t desc = bytes.size();
		for (size_t i = 0; i < vs.size(); i++) u32(0);
		for (size_t i = 0; i < vs.size(); i++) {
			size_t start = bytes.size();
			vs[i].second(*this);
			size_t size = bytes.size() - start;
			if (size > 0xFFFF) throw std::runtime_error("a hostile value over 65535 bytes");
			patch32(desc + 4 * i, static_cast<uint32_t>(size) | static_cast<uint32_t>(vs[i].first) << 16);
		}
	}

private:
	void put(uint64_t x, int n)
	{
		for (int i = 0; i < n; i++) bytes.push_back(static_cast<uint8_t>(x >> (8 * i)));
	}

	uint32_t at_;
	std::map<std::string, uint32_t> names_, defs_;
};

// A record of the given number whose XML is the event's template with
// its EventData's content substituted five (or `times`) times from one
// binary XML value, which value writes.
EvtxRecord event_of(uint64_t number, int times, const std::function<void(Xml &)> &value)
{
	EvtxRecord r;
	r.number = number;
	r.written = 0x01d3d7c04e4a6000ULL; // 2018-04-01
	r.xml = [times, value](uint32_t at) {
		Xml x(at);
		x.fragment_header();
		x.instance("event", [times](Xml &d) {
			d.open("Event");
			d.open("EventData");
			for (int i = 0; i < times; i++) {
				d.open("Data");
				d.subst(0, 0x21);
				d.end_element();
			}
			d.end_element();
			d.end_element();
		});
		x.values({{0x21, value}});
		return x.bytes;
	};
	return r;
}

// Level k of the fan-out: an instance of a template that substitutes
// level k - 1 five times; level 0, one holding a text of `chars`.
void fan(Xml &x, int k, int chars)
{
	x.fragment_header();
	if (k == 0) {
		x.instance("text", [](Xml &d) { d.subst(0, 0x01); });
		x.values({{0x01, [chars](Xml &v) {
			           for (int i = 0; i < chars; i++) v.u16('x');
		           }}});
		return;
	}
	x.instance("fan", [](Xml &d) {
		for (int i = 0; i < 5; i++) d.subst(0, 0x21);
	});
	x.values({{0x21, [k, chars](Xml &v) { fan(v, k - 1, chars); }}});
}

// Records, count of them, whose template the first record of each chunk
// defines, holding a value (which value writes) and 1 200 Data elements
// that substitute it; the other records, a few bytes each, name the
// template again.
std::vector<uint8_t> shared_template(uint64_t count, uint8_t type, const std::function<void(Xml &)> &value)
{
	auto def = std::make_shared<uint32_t>(0);
	std::vector<EvtxRecord> recs;
	for (uint64_t n = 1; n <= count; n++) {
		EvtxRecord r;
		r.number = n;
		r.written = 0x01d3d7c04e4a6000ULL;
		r.xml = [def, type, value](uint32_t at) {
			Xml x(at);
			x.fragment_header();
			// The first record of a chunk stands just past its header.
			if (at != 512 + 24) {
				x.instance_of(*def);
			} else {
				*def = x.instance("event", [type, &value](Xml &d) {
					d.open("Event");
					d.open("EventData");
					d.instance("data", [type](Xml &f) {
						for (int i = 0; i < 1200; i++) {
							f.open("Data");
							f.subst(0, type);
							f.end_element();
						}
					});
					d.values({{type, value}});
					d.end_element();
					d.end_element();
				});
			}
			x.values({});
			return x.bytes;
		};
		recs.push_back(r);
	}
	return write_evtx(recs, EvtxLayout());
}

// The records of templates whose definition, the first record of each
// chunk's, holds `elements` elements that all name `name`; the other
// records name the template again.  The first carries a value of 40 000
// bytes that nothing names, so that reading the definition is within
// what a record of its size may cost.
std::vector<uint8_t> shared_names(uint64_t count, const std::string &name, int elements)
{
	auto def = std::make_shared<uint32_t>(0);
	std::vector<EvtxRecord> recs;
	for (uint64_t n = 1; n <= count; n++) {
		EvtxRecord r;
		r.number = n;
		r.written = 0x01d3d7c04e4a6000ULL;
		r.xml = [def, name, elements](uint32_t at) {
			Xml x(at);
			x.fragment_header();
			if (at != 512 + 24) {
				x.instance_of(*def);
			} else {
				*def = x.instance("event", [&](Xml &d) {
					d.open("Event");
					for (int i = 0; i < elements; i++) {
						d.open(name);
						d.end_element();
					}
					d.end_element();
				});
				x.values({{0x01, [](Xml &v) {
					           for (int i = 0; i < 20000; i++) v.u16('p');
				           }}});
				return x.bytes;
			}
			x.values({});
			return x.bytes;
		};
		recs.push_back(r);
	}
	return write_evtx(recs, EvtxLayout());
}

// A record of plain elements: the document's top-level elements beside
// Event named as the keys of evtcat's line.
EvtxRecord top_level_keys(uint64_t number)
{
	EvtxRecord r;
	r.number = number;
	r.written = 0x01d3d7c04e4a6000ULL;
	r.xml = [](uint32_t at) {
		Xml x(at);
		x.fragment_header();
		for (const char *n : {"Event", "Log", "Message", "#text"}) {
			x.open(n, false);
			x.u8(0x05);
			x.u8(0x01);
			x.u16(1);
			x.u16('v');
			x.end_element();
		}
		x.u8(0x00);
		return x.bytes;
	};
	return r;
}

// A record whose template's definition holds an instance of another:
// the outer one is read anew for each record, with the rules of the
// document as a prototype's (the inner one) has them.
EvtxRecord instance_in_definition(uint64_t number)
{
	EvtxRecord r;
	r.number = number;
	r.written = 0x01d3d7c04e4a6000ULL;
	r.xml = [](uint32_t at) {
		Xml x(at);
		x.fragment_header();
		auto string = [](const std::string &s) {
			return Xml::Value{0x01, [s](Xml &v) {
				                  for (char c : s) v.u16(static_cast<uint8_t>(c));
			                  }};
		};
		auto nothing = [](uint8_t type) { return Xml::Value{type, [](Xml &) {}}; };
		x.instance("outer", [&](Xml &d) {
			d.open("Event");
			d.open("EventData");
			// Data Name='A' holds an optional NULL, Name='B' an optional
			// empty string, Name='C' a normal NULL, Name='D' a value.
			const char *names[] = {"A", "B", "C", "D"};
			const uint8_t tokens[] = {0x0e, 0x0e, 0x0d, 0x0e};
			for (int i = 0; i < 4; i++) {
				d.u8(0x41);
				d.u16(0xFFFF);
				d.u32(0);
				d.name("Data");
				d.u32(0);
				d.u8(0x06);
				d.name("Name");
				d.u8(0x05);
				d.u8(0x01);
				d.u16(1);
				d.u16(static_cast<uint8_t>(names[i][0]));
				d.u8(0x02);
				d.u8(tokens[i]);
				d.u16(static_cast<uint16_t>(i));
				d.u8(0x01);
				d.end_element();
			}
			d.end_element();
			// An element named twice in one tag, and an array as an
			// element's content; then the inner template.
			d.u8(0x41);
			d.u16(0xFFFF);
			d.u32(0);
			d.name("Pair");
			d.u32(0);
			for (const char *v : {"first", "second"}) {
				d.u8(0x46);
				d.name("n");
				d.u8(0x05);
				d.u8(0x01);
				d.u16(static_cast<uint16_t>(std::string(v).size()));
				for (const char *c = v; *c; c++) d.u16(static_cast<uint8_t>(*c));
			}
			d.u8(0x03);
			d.open("App");
			d.subst(4, 0x81);
			d.end_element();
			d.instance("inner", [](Xml &e) {
				e.open("Inner");
				e.u8(0x0e);
				e.u16(0);
				e.u8(0x01);
				e.end_element();
			});
			d.values({{0x00, [](Xml &) {}}});
			d.end_element();
		});
		x.values({nothing(0x00), nothing(0x01), nothing(0x00), string("d"),
		          {0x81, [](Xml &v) {
			           for (const char *item : {"a.exe", "b.exe"}) {
				           for (const char *c = item; *c; c++) v.u16(static_cast<uint8_t>(*c));
				           v.u16(0);
			           }
		           }}});
		return x.bytes;
	};
	return r;
}

std::string numbered(uint64_t from, uint64_t to)
{
	std::string list;
	for (uint64_t n = from; n <= to; n++)
		list += std::to_string(n) + "|written=2018-04-01 00:00:00|provider=Demo|id=7|Data=string:r" +
		        std::to_string(n) + "\n";
	return list;
}

std::vector<uint8_t> from_list(const std::string &list)
{
	return write_evtx(parse_evtx_list(list), parse_evtx_layout(list));
}

} // namespace

std::vector<uint8_t> fan_out_evtx(int levels, int chars)
{
	return write_evtx({event_of(1, 5, [levels, chars](Xml &x) { fan(x, levels, chars); })}, EvtxLayout());
}

std::vector<std::string> hostile_evtx_names()
{
	return {"fan-out",         "fragment-headers", "repeated-text",          "forged-first",
	        "forged-last",     "lost-newest",      "lost-oldest",            "empty-fragment",
	        "forged-names",    "instance-in-definition", "long-name-arrays", "shared-long-names",
	        "shared-names"};
}

std::vector<uint8_t> hostile_evtx(const std::string &name)
{
	const uint64_t two32 = uint64_t(1) << 32;
	if (name == "fan-out")
		return fan_out_evtx(5, 30000);
	if (name == "fragment-headers")
		return shared_template(80, 0x21, [](Xml &v) {
			for (int i = 0; i < 10000; i++) v.fragment_header();
		});
	if (name == "repeated-text")
		return shared_template(16 * 80, 0x01, [](Xml &v) {
			for (int i = 0; i < 20000; i++) v.u16('x');
		});
	if (name == "forged-first") return from_list(numbered(two32 + 5, two32 + 5) + numbered(1, 1000));
	if (name == "forged-last") return from_list(numbered(1, 1000) + numbered(1000 + two32 - 2, 1000 + two32 - 2));
	if (name == "lost-newest") return from_list("@cut 6\n" + numbered(1, 6));
	if (name == "lost-oldest") return from_list("@cut 1\n" + numbered(1, 6));
	if (name == "empty-fragment") {
		std::vector<EvtxRecord> recs = parse_evtx_list(numbered(1, 1));
		recs.push_back(event_of(2, 3, [](Xml &x) {
			x.fragment_header();
			x.u8(0x00);
		}));
		recs.push_back(event_of(3, 3, [](Xml &) {}));
		recs.push_back(parse_evtx_list(numbered(4, 4))[0]);
		return write_evtx(recs, EvtxLayout());
	}
	if (name == "forged-names") {
		const std::string list =
		    "1|written=2018-04-01 00:00:00|provider=Demo|provider-again=Evil|id=7"
		    "|User.Ev.a b=string:1|User.Ev.1x=string:2|User.Ev.a<b=string:3|User.Ev.=string:4"
		    "|User.Ev.x:y=string:5|User.Ev.#attributes=string:6|User.Ev.#text=string:7"
		    "|User.Ev.xmlns:z=string:8|User.Ev._x0041_=string:9|User.Ev.caf\xc3\xa9\xe2\x82\xac=string:10"
		    "|User.Ev.t=string:a\\x01b\\x00c\\xef\\xbf\\xbe\\xed\\xa0\\x80\\r\\n\\t"
		    "|User.Ev.Apps/App=string[]:a.exe,b.exe,,c.exe"
		    "|Attr.a=string:one|Attr.a=string:two|Attr.xmlns=xml:urn:dup"
		    "|Attr.xmlns:p=xml:http://www.w3.org/2000/xmlns/|Attr.xmlns:e=xml:"
		    "|Attr.xmlns:q=xml:urn:q|Attr.xmlns:r=xml:urn:q|Attr.q:z=string:z1|Attr.r:z=string:z2"
		    "|Attr.u:v=string:unbound|Attr.xml:lang=string:en\n"
		    "2|written=2018-04-01 00:00:00|provider=Demo|id=7|Data.R=real64:nan|Data.I=real64:-inf"
		    "|Data.F=real32:inf|Data.G=real32:-nan|Data.N=string:a\\x00b|Data.C=string:\\x03|Data.Z=null:"
		    "|Data.L=real64[]:nan,inf,1.5\n"
		    "3|written=2018-04-01 00:00:00|form=document|provider=Demo|provider-again=Evil|id=7"
		    "|Data.T=string:x\\x02y\n";
		std::vector<EvtxRecord> recs = parse_evtx_list(list);
		recs.push_back(top_level_keys(4));
		return write_evtx(recs, EvtxLayout());
	}
	if (name == "instance-in-definition") return write_evtx({instance_in_definition(1), instance_in_definition(2)}, EvtxLayout());
	if (name == "long-name-arrays") {
		const std::string leaf(15000, 'N');
		std::string items;
		for (int i = 0; i < 20000; i++) items += i ? ",7" : "7";
		std::string list;
		for (int n = 1; n <= 20; n++)
			list += std::to_string(n) + "|written=2018-04-01 00:00:00|provider=Demo|id=7|User.Ev." + leaf +
			        "=uint8[]:" + items + "\n";
		return from_list(list);
	}
	if (name == "shared-long-names") return shared_names(2000, std::string(10000, 'L'), 300);
	if (name == "shared-names") return shared_names(2000, std::string(50, 'S'), 300);
	throw std::runtime_error("no hostile log named " + name);
}

} // namespace fixture
