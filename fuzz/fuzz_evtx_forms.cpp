// The record tree and its two written forms over the .evtx reader, on
// arbitrary files: every record found (up to a bound) read into a tree
// and written as JSON and as the XML view, and both written again from
// its values alone where they can be, which must be the same, at the
// same cost; and so must its fields, taken from its values by its
// shape's program.  The JSON must be one valid object's members, each key
// once in its object, and the XML one line that an XML reader takes; the
// file is exactly as long as the input, so a sanitizer sees any step
// past it.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "formats/evtx/evtx.h"
#include "formats/evtx/fields.h"
#include "formats/evtx/json.h"
#include "formats/evtx/record.h"
#include "formats/evtx/tree.h"
#include "formats/evtx/xml.h"

#define FUZZ_CHECK(c) \
	do { \
		if (!(c)) { \
			__builtin_trap(); \
		} \
	} while (0)

namespace {

// The JSON as a parser takes it: one object's members, whose keys are
// each once in their object; strings of valid UTF-8 with no raw control
// character; numbers, true, false and null, nothing else bare (no nan).
struct Json {
	const std::string &s;
	size_t i = 0;
	int depth = 0;
	bool utf8(size_t &at)
	{
		const unsigned char c = static_cast<unsigned char>(s[at]);
		const size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
		if (!len || at + len > s.size()) return false;
		for (size_t k = 1; k < len; k++)
			if ((static_cast<unsigned char>(s[at + k]) & 0xC0) != 0x80) return false;
		at += len;
		return true;
	}
	bool string(std::string *out)
	{
		if (i >= s.size() || s[i] != '"') return false;
		for (i++; i < s.size() && s[i] != '"';) {
			const unsigned char c = static_cast<unsigned char>(s[i]);
			if (c < 0x20) return false;
			const size_t at = i;
			if (c == '\\') {
				if (++i >= s.size() || !std::strchr("\"\\/bfnrtu", s[i])) return false;
				i += s[i] == 'u' ? 5 : 1;
			} else if (!utf8(i)) {
				return false;
			}
			if (out) out->append(s, at, i - at);
		}
		return i++ < s.size();
	}
	bool value()
	{
		if (i >= s.size() || ++depth > 200) return false;
		bool ok;
		if (s[i] == '{') {
			i++;
			ok = members('}');
		} else if (s[i] == '[') {
			ok = true;
			for (i++; ok && i < s.size() && s[i] != ']';) {
				ok = value() && i < s.size();
				if (ok && s[i] == ',')
					i++;
				else if (ok && s[i] != ']')
					ok = false;
			}
			ok = ok && i++ < s.size();
		} else if (s[i] == '"') {
			ok = string(nullptr);
		} else if (s.compare(i, 4, "true") == 0 || s.compare(i, 4, "null") == 0) {
			i += 4;
			ok = true;
		} else if (s.compare(i, 5, "false") == 0) {
			i += 5;
			ok = true;
		} else {
			const size_t at = i;
			if (i < s.size() && s[i] == '-') i++;
			while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++;
			ok = i > at && std::isdigit(static_cast<unsigned char>(s[i - 1]));
		}
		depth--;
		return ok;
	}
	// Members up to end (or the input's end when end is 0).
	bool members(char end)
	{
		std::set<std::string> keys;
		while (i < s.size() && s[i] != end) {
			std::string key;
			if (!string(&key) || !keys.insert(key).second || i >= s.size() || s[i++] != ':' || !value())
				return false;
			if (i < s.size() && s[i] == ',') i++;
			else if (i < s.size() && s[i] != end) return false;
		}
		if (!end) return i == s.size();
		return i++ < s.size();
	}
};

// The XML view as an XML 1.0 reader takes it, as far as this writer can
// get it wrong: tags balanced, names of name characters (a colon only
// after a prefix), no attribute twice in a tag, text of valid UTF-8 with
// no character XML cannot hold, no raw line end.
bool name_byte(unsigned char c, bool first)
{
	return std::isalpha(c) || c == '_' || c >= 0x80 || (!first && (std::isdigit(c) || c == '-' || c == '.'));
}

bool good_text(const std::string &s, size_t from, size_t to)
{
	for (size_t i = from; i < to;) {
		const unsigned char c = static_cast<unsigned char>(s[i]);
		if (c < 0x20 && c != '\t') return false;
		if (c == '<') return false;
		if (c < 0x80) {
			i++;
			continue;
		}
		const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
		if (!len || i + len > to) return false;
		uint32_t cp = c & (0x7F >> len);
		for (size_t k = 1; k < len; k++) {
			const unsigned char d = static_cast<unsigned char>(s[i + k]);
			if ((d & 0xC0) != 0x80) return false;
			cp = cp << 6 | (d & 0x3F);
		}
		if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF || cp > 0x10FFFF) return false;
		i += len;
	}
	return true;
}

size_t xml_name(const std::string &s, size_t i)
{
	const size_t at = i;
	bool colon = false;
	for (; i < s.size(); i++) {
		const unsigned char c = static_cast<unsigned char>(s[i]);
		const bool first = i == at || s[i - 1] == ':';
		if (c == ':' && !colon && i > at) {
			colon = true;
			continue;
		}
		if (!name_byte(c, first)) break;
	}
	return i > at && s[i - 1] != ':' ? i : 0;
}

bool well_formed_xml(const std::string &s)
{
	std::vector<std::string> open;
	size_t i = 0, roots = 0;
	while (i < s.size()) {
		const size_t lt = s.find('<', i);
		if (!good_text(s, i, lt == std::string::npos ? s.size() : lt)) return false;
		if (lt == std::string::npos) break;
		i = lt + 1;
		const bool closing = i < s.size() && s[i] == '/';
		if (closing) i++;
		const size_t end = xml_name(s, i);
		if (!end) return false;
		const std::string name = s.substr(i, end - i);
		i = end;
		if (closing) {
			if (open.empty() || open.back() != name || i >= s.size() || s[i] != '>') return false;
			open.pop_back();
			i++;
			roots += open.empty();
			continue;
		}
		std::set<std::string> attrs;
		while (i < s.size() && s[i] == ' ') {
			const size_t e = xml_name(s, ++i);
			if (!e || !attrs.insert(s.substr(i, e - i)).second || s.compare(e, 2, "='") != 0) return false;
			const size_t q = s.find('\'', e + 2);
			if (q == std::string::npos || !good_text(s, e + 2, q) || std::memchr(s.data() + e + 2, '\t', q - e - 2))
				return false;
			i = q + 1;
		}
		if (s.compare(i, 2, "/>") == 0) {
			i += 2;
			roots += open.empty();
		} else if (i < s.size() && s[i] == '>') {
			open.push_back(name);
			i++;
		} else {
			return false;
		}
		if (open.empty() && i < s.size() && s[i] != '<') return false;
	}
	return open.empty() && roots == 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	uint8_t *copy = static_cast<uint8_t *>(std::malloc(size ? size : 1));
	if (size) std::memcpy(copy, data, size);
	{
		platform::Bytes file(copy, size);
		platform::evtx::Log log(file);
		platform::evtx::Tree tree;
		platform::evtx::TreeScratch scratch;
		std::string json, xml;
		// The same records written from their values where they can be,
		// with a second scratch: the same text, the same work charged.
		platform::evtx::Tree quick_tree;
		platform::evtx::TreeScratch quick;
		platform::evtx::JsonScratch quick_json;
		platform::evtx::Tree xml_tree;
		platform::evtx::TreeScratch xml_scratch;
		platform::evtx::XmlScratch quick_xml;
		std::string from_values, guid, xml_from_values;
		platform::evtx::RecordDecoder decoder;
		platform::evtx::Tree decoder_tree;
		platform::evtx::RecordFields fields, tree_fields;
		const size_t walk = log.records() < 512 ? log.records() : 512;
		for (size_t k = 0; k < 2 * walk; k++) {
			// Twice over: the second time, the prototypes are known.
			const size_t i = k % walk;
			auto r = log.record_bytes(i);
			FUZZ_CHECK(r.chunk.has(r.offset, r.size));
			const bool ok = platform::evtx::read_tree(r.chunk, r.offset, r.size, tree, scratch);
			from_values.clear();
			FUZZ_CHECK(platform::evtx::append_json_record(r.chunk, r.offset, r.size, quick_tree, quick,
			                                              from_values, quick_json, &guid) == ok);
			FUZZ_CHECK(quick.allowance == scratch.allowance);
			xml_from_values.clear();
			FUZZ_CHECK(platform::evtx::append_xml_record(r.chunk, r.offset, r.size, xml_tree, xml_scratch,
			                                             xml_from_values, quick_xml) == ok);
			FUZZ_CHECK(xml_scratch.allowance == scratch.allowance);
			FUZZ_CHECK(decoder.fields(r.chunk, r.offset, r.size, decoder_tree, fields) == ok);
			FUZZ_CHECK(decoder.allowance() == scratch.allowance);
			if (!ok) continue;
			platform::evtx::read_fields(tree, tree_fields);
			FUZZ_CHECK(fields.time == tree_fields.time && fields.record == tree_fields.record &&
			           fields.event_id == tree_fields.event_id && fields.qualifiers == tree_fields.qualifiers &&
			           fields.has_qualifiers == tree_fields.has_qualifiers && fields.level == tree_fields.level &&
			           fields.keywords == tree_fields.keywords && fields.provider == tree_fields.provider &&
			           fields.source == tree_fields.source && fields.guid == tree_fields.guid &&
			           fields.channel == tree_fields.channel && fields.computer == tree_fields.computer &&
			           fields.sid == tree_fields.sid && fields.strings == tree_fields.strings &&
			           fields.version == tree_fields.version && fields.task == tree_fields.task &&
			           fields.opcode == tree_fields.opcode && fields.split == tree_fields.split &&
			           fields.split_values == tree_fields.split_values && fields.names == tree_fields.names &&
			           fields.rendered.present == tree_fields.rendered.present &&
			           fields.rendered.message == tree_fields.rendered.message &&
			           fields.rendered.keywords == tree_fields.rendered.keywords);
			// The tree's work is bounded by the record: so is what is
			// written of it, a few bytes a node at most beside its texts.
			json.clear();
			platform::evtx::append_json_members(tree, json);
			FUZZ_CHECK(json == from_values);
			uint32_t at = tree.child(0, "Event");
			at = at ? tree.child(at, "System") : 0;
			at = at ? tree.child(at, "Provider") : 0;
			at = at ? tree.attr(at, "Guid") : 0;
			xml.clear();
			for (uint32_t v = at ? tree.node(at).first : 0; v; v = tree.node(v).next) tree.append_text(v, xml);
			FUZZ_CHECK(xml == guid);
			Json parsed{json};
			FUZZ_CHECK(parsed.members(0));
			xml.clear();
			platform::evtx::append_xml(tree, xml);
			FUZZ_CHECK(xml == xml_from_values);
			FUZZ_CHECK(xml.find('\n') == std::string::npos);
			FUZZ_CHECK(well_formed_xml(xml));
		}
	}
	std::free(copy);
	return 0;
}
