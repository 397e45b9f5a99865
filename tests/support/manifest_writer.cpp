/*
 * Turns a line-based module source into a binary event manifest and, with write_module, into
 * modules that carry it beside message tables. parse reads the text into a Source, and crim lays
 * that out in one growing Block. The layout runs forward: room is reserved and zeroed, the things
 * it refers to are appended, and offsets and sizes are filled in as they become known. Templates
 * have to precede events, because an event stores the offset of its template. A bad line or an
 * unknown template name throws std::runtime_error.
 */
#include "manifest_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <type_traits>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>

#include "formats/common/text.h"
#include "pe_writer.h"

namespace fixture {

namespace {

// A message of 0xFFFFFFFF means that the source gave none.
struct Named {
	uint64_t value = 0;
	uint16_t task = 0; // opcodes: the task they belong to, 0 any
	std::string symbol;
	uint32_t message = 0xFFFFFFFF;
};

// An item's place in items is also the number that its substitution carries in the template, so
// the order must be kept.
struct TemplateSpec {
	std::string name;
	bool user = false;
	std::string event = "Event"; // userdata: the element holding the leaves
	std::vector<std::pair<std::string, uint8_t>> items;
};

// templ is the template's name, which crim looks up; empty means that the event has none. parse
// replaces the message of 0 with one made from version and id, or with the one the source gives.
struct EventSpec {
	uint16_t id = 0;
	uint8_t version = 0, channel = 0, level = 0, opcode = 0;
	uint16_t task = 0;
	uint64_t keywords = 0;
	uint32_t message = 0;
	std::string templ;
};

struct ProviderSpec {
	std::string guid, name;
	uint32_t message = 0xFFFFFFFF;
	std::vector<Named> channels, levels, tasks, opcodes, keywords;
	std::vector<TemplateSpec> templates;
	std::vector<EventSpec> events;
};

// major stays 0 when the text has no manifest statement, and write_module then leaves the manifest
// out. languages holds a name, a language number and its texts for each statement, in source
// order, while tables gathers texts by number.
struct Source {
	int major = 0;
	std::vector<ProviderSpec> providers;
	std::map<uint32_t, std::map<uint32_t, std::string>> tables; // language: id: text
	std::vector<std::pair<std::string, std::pair<uint32_t, std::map<uint32_t, std::string>>>> languages;
	bool mui = false;
};

[[noreturn]] void bad(int line, const std::string &why)
{
	throw std::runtime_error("module source line " + std::to_string(line) + ": " + why);
}

uint64_t number(const std::string &s, int line)
{
	char *end = nullptr;
	// strtoull tells a value out of range from a real maximum only through errno, so it is cleared
	// first. Base 0 takes decimal, hex after 0x and octal after a leading 0: 010 is 8.
	errno = 0;
	unsigned long long v = std::strtoull(s.c_str(), &end, 0);
	if (s.empty() || *end || errno) bad(line, "bad number " + s);
	return v;
}

const std::map<std::string, uint8_t> in_types = {
    {"string", 1}, {"ansi", 2},   {"int8", 3},    {"uint8", 4},     {"int16", 5},       {"uint16", 6},
    {"int32", 7},  {"uint32", 8}, {"int64", 9},   {"uint64", 10},   {"real32", 11},     {"real64", 12},
    {"bool", 13},  {"binary", 14}, {"guid", 15},  {"size", 16},     {"filetime", 17},   {"systemtime", 18},
    {"sid", 19},   {"hex32", 20}, {"hex64", 21},
};

// The output type a compiler gives each input type by default.
uint8_t out_type(uint8_t in)
{
	// Input and output codes are numbered apart: hex32 goes in as 20 and comes out as 18, while
	// uint32 is 8 on both sides.
	switch (in) {
	case 2: return 1;
	case 14: return 15;
	case 15: return 14;
	case 16: return 19;
	case 17: case 18: return 2;
	case 19: return 1;
	case 20: return 18;
	case 21: return 19;
	default: return in;
	}
}

// A GUID's 16 bytes as stored: its first three fields little-endian,
// the rest as written; none when the text is no "{8-4-4-4-12}".
std::vector<uint8_t> guid_bytes(const std::string &text)
{
	std::string hex;
	for (char c : text)
		if (c != '{' && c != '}' && c != '-') hex += c;
	if (hex.size() != 32 || text.size() != 38 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
		return {};
	std::vector<uint8_t> raw;
	for (size_t i = 0; i < 32; i += 2) raw.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
	// A first field of 01234567 was read as 01 23 45 67 and is stored as 67 45 23 01.
	return {raw[3], raw[2], raw[1], raw[0], raw[5], raw[4], raw[7], raw[6],
	        raw[8], raw[9], raw[10], raw[11], raw[12], raw[13], raw[14], raw[15]};
}

std::string unescape(const std::string &s)
{
	std::string out;
	for (size_t i = 0; i < s.size(); i++) {
		if (s[i] == '\\' && i + 1 < s.size()) {
			// Before a character other than n or t the backslash just goes away, so two of them
			// give one. A lone one at the end is kept.
			char c = s[++i];
			out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
		} else {
			out += s[i];
		}
	}
	return out;
}

Source parse(const std::string &text)
{
	Source src;
	std::istringstream in(text);
	std::string line;
	int n = 0;
	// Where numbered lines go at the moment, null outside a messages or language section. It
	// points into src and is set anew right after each push to languages, which may move the
	// elements.
	std::map<uint32_t, std::string> *texts = nullptr;
	while (std::getline(in, line)) {
		n++;
		if (!line.empty() && line.back() == '\r') line.pop_back();
		std::istringstream words(line);
		std::vector<std::string> w;
		for (std::string x; words >> x;) w.push_back(x);
		if (w.empty() || w[0][0] == '#') continue;
		const std::string &k = w[0];
		// count includes the statement word itself, hence the one less in the message.
		auto need = [&](size_t count) {
			if (w.size() < count) bad(n, k + " needs " + std::to_string(count - 1) + " words");
		};
		// Statements belong to the provider named last. The reference holds until the next
		// provider is pushed.
		auto provider = [&]() -> ProviderSpec & {
			if (src.providers.empty()) bad(n, k + " before any provider");
			return src.providers.back();
		};
		// "message ID" at the end of a names statement.
		auto named = [&](size_t at) {
			Named x;
			x.symbol = w[at];
			for (size_t i = at + 1; i + 1 < w.size(); i += 2)
				if (w[i] == "message") x.message = uint32_t(number(w[i + 1], n));
				else bad(n, "unknown word " + w[i]);
			return x;
		};
		if (k[0] >= '0' && k[0] <= '9') {
			if (!texts) bad(n, "a text outside messages or language");
			// The text is cut from the line, not joined from the words, so its inner blanks
			// survive. One blank is the separator, and a second one is already part of the text.
			size_t cut = line.find_first_of(" \t", line.find_first_not_of(" \t"));
			(*texts)[uint32_t(number(w[0], n))] = cut == std::string::npos ? "" : unescape(line.substr(cut + 1));
			continue;
		}
		// Another statement ends the section; blank lines and comments don't, as they were skipped
		// above.
		texts = nullptr;
		if (k == "manifest") {
			need(2);
			src.major = int(number(w[1], n));
		} else if (k == "provider") {
			need(2);
			ProviderSpec p;
			p.guid = w[1];
			for (size_t i = 2; i + 1 < w.size(); i += 2)
				if (w[i] == "name") p.name = w[i + 1];
				else if (w[i] == "message") p.message = uint32_t(number(w[i + 1], n));
				else bad(n, "unknown word " + w[i]);
			// Refused here, because Block::guid copies 16 bytes without looking at the length.
			if (guid_bytes(p.guid).empty()) bad(n, "bad GUID " + p.guid);
			src.providers.push_back(p);
		} else if (k == "channel" || k == "level" || k == "task" || k == "keyword") {
			need(3);
			Named x = named(2);
			x.value = number(w[1], n);
			ProviderSpec &p = provider();
			(k == "channel" ? p.channels : k == "level" ? p.levels : k == "task" ? p.tasks : p.keywords).push_back(x);
		} else if (k == "opcode") {
			need(3);
			Named x = named(2);
			// 11/3 is opcode 11 of task 3. Without a slash substr takes the whole word and the
			// task stays 0.
			size_t slash = w[1].find('/');
			x.value = number(w[1].substr(0, slash), n);
			if (slash != std::string::npos) x.task = uint16_t(number(w[1].substr(slash + 1), n));
			provider().opcodes.push_back(x);
		} else if (k == "template") {
			need(3);
			TemplateSpec t;
			t.name = w[1];
			std::string kind = w[2];
			// userdata/Disk splits into the kind userdata and the element name Disk; without a
			// slash the name stays Event.
			size_t slash = kind.find('/');
			if (slash != std::string::npos) {
				t.event = kind.substr(slash + 1);
				kind = kind.substr(0, slash);
			}
			if (kind != "eventdata" && kind != "userdata") bad(n, "eventdata or userdata?");
			t.user = kind == "userdata";
			for (size_t i = 3; i < w.size(); i++) {
				// Count:uint32 becomes the pair Count and 8. A missing colon ends up at end() like
				// an unknown type, so one check refuses both.
				size_t colon = w[i].find(':');
				auto type = colon == std::string::npos ? in_types.end() : in_types.find(w[i].substr(colon + 1));
				if (type == in_types.end()) bad(n, "ITEM:TYPE? " + w[i]);
				t.items.push_back({w[i].substr(0, colon), type->second});
			}
			provider().templates.push_back(t);
		} else if (k == "event") {
			need(3);
			EventSpec e;
			e.id = uint16_t(number(w[1], n));
			e.version = uint8_t(number(w[2], n));
			// The default when no message word follows: version 1 of event 5 gets 0xB0010005.
			e.message = 0xB0000000u | uint32_t(e.version) << 16 | e.id;
			for (size_t i = 3; i + 1 < w.size(); i += 2) {
				const std::string &f = w[i], &v = w[i + 1];
				if (f == "message") e.message = uint32_t(number(v, n));
				else if (f == "channel") e.channel = uint8_t(number(v, n));
				else if (f == "level") e.level = uint8_t(number(v, n));
				else if (f == "task") e.task = uint16_t(number(v, n));
				else if (f == "opcode") e.opcode = uint8_t(number(v, n));
				else if (f == "keywords") e.keywords = number(v, n);
				else if (f == "template") e.templ = v;
				else bad(n, "unknown word " + f);
			}
			provider().events.push_back(e);
		} else if (k == "messages") {
			need(2);
			// A second messages statement for the same language adds to its table, while each
			// language statement below starts a new one.
			texts = &src.tables[uint32_t(number(w[1], n))];
		} else if (k == "language") {
			need(3);
			src.languages.push_back({w[1], {uint32_t(number(w[2], n)), {}}});
			texts = &src.languages.back().second.second;
		} else if (k == "mui") {
			src.mui = true;
		} else {
			bad(n, "unknown statement " + k);
		}
	}
	return src;
}

// The block being written, its offsets absolute.
struct Block {
	std::vector<uint8_t> b;
	size_t size() const { return b.size(); }
	// Writes v low byte first, growing the block with zeros as needed. Putting one zero byte at
	// the last place of a range therefore reserves the whole range, and has to happen before the
	// range is filled.
	void put(size_t at, int width, uint64_t v)
	{
		if (b.size() < at + width) b.resize(at + width, 0);
		for (int i = 0; i < width; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
	}
	void align(size_t to) { b.resize((b.size() + to - 1) / to * to, 0); }
	void units(const std::string &s, bool nul)
	{
		for (char16_t u : platform::utf8_to_utf16(s)) put(b.size(), 2, u);
		if (nul) put(b.size(), 2, 0);
	}
	// A name entry (a 32-bit size that counts itself, then UTF-16 and its
	// NUL); its offset.
	uint32_t name(const std::string &s)
	{
		align(4);
		size_t at = b.size();
		put(at, 4, 0);
		units(s, true);
		// Taken before the closing align, so padding isn't counted: Demo gives 4 + 8 + 2 = 14
		// bytes, padded to 16.
		put(at, 4, b.size() - at);
		align(4);
		return uint32_t(at);
	}
	void guid(size_t at, const std::string &text)
	{
		std::vector<uint8_t> g = guid_bytes(text);
		b.resize(std::max(b.size(), at + 16), 0);
		std::memcpy(b.data() + at, g.data(), 16);
	}
};

// A name as the templates' binary XML stores it: a hash (not checked by
// readers), a count, the units and a NUL.
void xml_name(Block &x, const std::string &s)
{
	x.put(x.size(), 2, 0);
	x.put(x.size(), 2, platform::utf8_to_utf16(s).size());
	x.units(s, true);
}

// An element of the template: opened, its attributes, then its content
// written by body, then closed; its data size filled in.
template <class F, class G>
void xml_element(Block &x, const std::string &name, F attributes, G body)
{
	// Passing nullptr for attributes picks the other opening token and leaves the attribute list
	// out.
	const bool has_attributes = !std::is_same<F, std::nullptr_t>::value;
	x.put(x.size(), 1, has_attributes ? 0x41 : 0x01);
	x.put(x.size(), 2, 0xFFFF);
	// Holds 0 for now; the last line of the function puts in the number of bytes that follow these
	// four.
	const size_t size_at = x.size();
	x.put(size_at, 4, 0);
	xml_name(x, name);
	// Has to be decided at compile time, since a nullptr can't be called.
	if constexpr (!std::is_same<F, std::nullptr_t>::value) {
		const size_t list_at = x.size();
		x.put(list_at, 4, 0);
		attributes();
		x.put(list_at, 4, x.size() - list_at - 4);
	}
	x.put(x.size(), 1, 0x02);
	body();
	x.put(x.size(), 1, 0x04);
	x.put(size_at, 4, x.size() - size_at - 4);
}

void write_template(Block &x, const TemplateSpec &t)
{
	x.put(x.size(), 4, 0x0001010F);
	// i must be the item's index in t.items, because crim writes the item descriptions in that
	// order.
	auto substitution = [&](size_t i) {
		x.put(x.size(), 1, 0x0D);
		x.put(x.size(), 2, i);
		x.put(x.size(), 1, t.items[i].second);
	};
	auto items = [&] {
		for (size_t i = 0; i < t.items.size(); i++) {
			// For an item Count, user data gives an element named Count, and event data gives an
			// element Data whose attribute Name is Count.
			if (t.user) {
				xml_element(x, t.items[i].first, nullptr, [&] { substitution(i); });
			} else {
				xml_element(
				    x, "Data",
				    [&] {
					    x.put(x.size(), 1, 0x06);
					    xml_name(x, "Name");
					    x.put(x.size(), 1, 0x05);
					    x.put(x.size(), 1, 0x01);
					    // The count alone ends this value, so unlike a name it gets no NUL.
					    x.put(x.size(), 2, platform::utf8_to_utf16(t.items[i].first).size());
					    x.units(t.items[i].first, false);
				    },
				    [&] { substitution(i); });
			}
		}
	};
	if (t.user)
		xml_element(x, t.event, nullptr, items);
	else
		xml_element(x, "EventData", nullptr, items);
	x.put(x.size(), 1, 0x00);
}

std::vector<uint8_t> crim(const Source &src)
{
	if (src.major != 3 && src.major != 5) throw std::runtime_error("module source: manifest 3 or 5 first");
	Block b;
	const size_t count = src.providers.size();
	// A 16-byte header, then 20 bytes for each provider: its GUID and, 16 bytes in, the offset of
	// its data.
	b.b.assign(16 + 20 * count, 0);
	std::memcpy(b.b.data(), "CRIM", 4);
	b.put(8, 2, src.major);
	b.put(10, 2, 1);
	b.put(12, 4, count);
	for (size_t p = 0; p < count; p++) {
		const ProviderSpec &ps = src.providers[p];
		b.guid(16 + 20 * p, ps.guid);
		b.align(4);
		const size_t w = b.size();
		b.put(16 + 20 * p + 16, 4, w);
		const bool prva = src.major == 5 && !ps.name.empty();
		// Must equal the number of begin calls below: seven without PRVA, eight with it.
		const size_t elements = prva ? 8 : 7;
		// Reserves the provider's header and element list, 20 + 8 * 7 = 76 bytes without PRVA, so
		// that the first element lands behind them.
		b.put(w + 20 + 8 * elements - 1, 1, 0);
		std::memcpy(b.b.data() + w, "WEVT", 4);
		b.put(w + 8, 4, ps.message);
		b.put(w + 12, 4, elements);
		b.put(w + 16, 4, 5);
		size_t element = 0;
		// Enters the next element in the provider's list, reserves its 12-byte header and returns
		// where it starts. Each begin needs a matching end, which fills in the size and the count.
		auto begin = [&](const char *sig, uint32_t kind) {
			b.align(4);
			const size_t at = b.size();
			b.put(w + 20 + 8 * element, 4, at);
			b.put(w + 24 + 8 * element, 4, kind);
			element++;
			b.put(at + 11, 1, 0);
			std::memcpy(b.b.data() + at, sig, 4);
			return at;
		};
		auto end = [&](size_t at, size_t count) {
			// Aligned first, so that the size covers the padding.
			b.align(4);
			b.put(at + 4, 4, b.size() - at);
			b.put(at + 8, 4, count);
		};
		// A names table: header, entries, then their names.
		auto table = [&](const char *sig, uint32_t kind, const std::vector<Named> &v, size_t length,
		                 auto fill) {
			const size_t at = begin(sig, kind);
			// All entries are reserved before the first name is appended: two entries of 16 bytes
			// lie 12 and 28 bytes in, and the names begin at 44. An empty table reserves nothing
			// beyond its header.
			b.put(at + 12 + length * v.size() - 1, 1, 0);
			for (size_t i = 0; i < v.size(); i++) fill(at + 12 + length * i, v[i], b.name(v[i].symbol));
			end(at, v.size());
		};
		table("CHAN", 6, ps.channels, 16, [&](size_t e, const Named &x, uint32_t name) {
			b.put(e, 4, x.value < 16 ? 1 : 0);
			b.put(e + 4, 4, name);
			b.put(e + 8, 4, x.value);
			b.put(e + 12, 4, x.message);
		});
		// Offsets of the templates by name, for the events at the end. Of two templates with the
		// same name the later one is used.
		std::map<std::string, uint32_t> template_at;
		{
			const size_t at = begin("TTBL", 13);
			b.put(at + 11, 1, 0);
			for (const TemplateSpec &t : ps.templates) {
				b.align(4);
				const size_t tp = b.size();
				template_at[t.name] = uint32_t(tp);
				// Reserves the template's 40-byte header; the binary XML is appended right behind
				// it.
				b.put(tp + 39, 1, 0);
				std::memcpy(b.b.data() + tp, "TEMP", 4);
				b.put(tp + 8, 4, t.items.size());
				b.put(tp + 12, 4, t.items.size());
				b.put(tp + 20, 4, t.user ? 2 : 1);
				write_template(b, t);
				b.align(4);
				const size_t items = b.size();
				// The item array follows XML of varying length, so its offset is known only now. A
				// template without items stores 0.
				b.put(tp + 16, 4, t.items.empty() ? 0 : items);
				// With no items this hits the last byte already written, which is 0 from the
				// template's end or from padding.
				b.put(items + 20 * t.items.size() - 1, 1, 0);
				for (size_t i = 0; i < t.items.size(); i++) {
					b.put(items + 20 * i + 4, 1, t.items[i].second);
					b.put(items + 20 * i + 5, 1, out_type(t.items[i].second));
					// The name goes behind the whole item array, and only its offset into the
					// entry.
					b.put(items + 20 * i + 16, 4, b.name(t.items[i].first));
				}
				b.align(4);
				b.put(tp + 4, 4, b.size() - tp);
			}
			end(at, ps.templates.size());
		}
		if (prva) {
			const size_t at = begin("PRVA", 2);
			b.put(at + 12, 4, 0x10000001);
			// This put brings the block's end to at + 20, which is just where units then appends
			// the name.
			b.put(at + 16, 4, at + 20);
			b.units(ps.name, true);
			end(at, 1);
		}
		table("OPCO", 0, ps.opcodes, 12, [&](size_t e, const Named &x, uint32_t name) {
			// Opcode 11 of task 3 is stored as 0x000B0003.
			b.put(e, 4, x.value << 16 | x.task);
			b.put(e + 4, 4, x.message);
			b.put(e + 8, 4, name);
		});
		table("LEVL", 1, ps.levels, 12, [&](size_t e, const Named &x, uint32_t name) {
			b.put(e, 4, x.value);
			b.put(e + 4, 4, x.message);
			b.put(e + 8, 4, name);
		});
		table("TASK", 3, ps.tasks, 28, [&](size_t e, const Named &x, uint32_t name) {
			b.put(e, 4, x.value);
			b.put(e + 4, 4, x.message);
			// The 16 bytes between the message and the name offset stay zero.
			b.put(e + 24, 4, name);
		});
		table("KEYW", 4, ps.keywords, 16, [&](size_t e, const Named &x, uint32_t name) {
			b.put(e, 8, x.value);
			b.put(e + 8, 4, x.message);
			b.put(e + 12, 4, name);
		});
		{
			const size_t at = begin("EVNT", 0x4E415843);
			// The header takes 16 bytes here, not the 12 that begin reserves, and each event takes
			// 48.
			b.put(at + 16 + 48 * ps.events.size() - 1, 1, 0);
			for (size_t i = 0; i < ps.events.size(); i++) {
				const EventSpec &e = ps.events[i];
				const size_t x = at + 16 + 48 * i;
				b.put(x, 2, e.id);
				b.put(x + 2, 1, e.version);
				b.put(x + 3, 1, e.channel);
				b.put(x + 4, 1, e.level);
				b.put(x + 5, 1, e.opcode);
				b.put(x + 6, 2, e.task);
				b.put(x + 8, 8, e.keywords);
				b.put(x + 16, 4, e.message);
				// An event without a template keeps the zero that was reserved.
				if (!e.templ.empty()) {
					auto t = template_at.find(e.templ);
					if (t == template_at.end()) throw std::runtime_error("module source: no template " + e.templ);
					b.put(x + 20, 4, t->second);
				}
			}
			end(at, ps.events.size());
		}
	}
	// The total size can be filled in only after the last provider has been appended.
	b.align(4);
	b.put(4, 4, b.size());
	return b.b;
}

} // namespace

std::vector<uint8_t> write_manifest(const std::string &source) { return crim(parse(source)); }

// The main module gets the manifest, a message table for each language number in tables and, on
// request, a MUI resource. Each language statement becomes a module of its own that holds a single
// message table.
ModuleFiles write_module(const std::string &source)
{
	Source src = parse(source);
	std::vector<ResourceData> resources;
	// A source of messages alone is accepted here, whereas write_manifest throws on it.
	if (src.major) {
		ResourceData d;
		d.type_name = "WEVT_TEMPLATE";
		d.bytes = crim(src);
		resources.push_back(d);
	}
	for (auto &t : src.tables) {
		ResourceData d;
		d.type = 11;
		d.language = t.first;
		d.bytes = message_table(t.second);
		resources.push_back(d);
	}
	if (src.mui) {
		ResourceData d;
		d.type_name = "MUI";
		d.bytes.assign(64, 0);
		resources.push_back(d);
	}
	ModuleFiles out;
	out.module = resource_module(resources);
	for (auto &l : src.languages) {
		ResourceData d;
		d.type = 11;
		d.language = l.second.first;
		d.bytes = message_table(l.second.second);
		out.languages.push_back({l.first, resource_module({d})});
	}
	return out;
}

} // namespace fixture
