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
	return {"fan-out", "fragment-headers", "repeated-text", "forged-first", "forged-last",
	        "lost-newest", "lost-oldest", "empty-fragment"};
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
	throw std::runtime_error("no hostile log named " + name);
}

} // namespace fixture
