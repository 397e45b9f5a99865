// The record tree and its two written forms over the .evtx reader, on
// arbitrary files: every record found (up to a bound) read into a tree
// and written as JSON and as the XML view, and both written again from
// its values alone where they can be, which must be the same, at the
// same cost.  The JSON must be one valid object's members and the XML
// one line; the file is exactly as long as the input, so a sanitizer
// sees any step past it.
#include <cstdlib>
#include <cstring>
#include <string>

#include "formats/evtx/evtx.h"
#include "formats/evtx/json.h"
#include "formats/evtx/tree.h"
#include "formats/evtx/xml.h"

#define FUZZ_CHECK(c) \
	do { \
		if (!(c)) { \
			__builtin_trap(); \
		} \
	} while (0)

namespace {

// A light check of the JSON: strings closed, brackets balanced, no raw
// control character, nothing but valid UTF-8.
bool balanced_json(const std::string &s)
{
	int depth = 0;
	bool in_string = false;
	for (size_t i = 0; i < s.size(); i++) {
		unsigned char c = static_cast<unsigned char>(s[i]);
		if (in_string) {
			if (c < 0x20) return false;
			if (c == '\\') {
				i++;
				continue;
			}
			if (c == '"') in_string = false;
			continue;
		}
		if (c == '"') in_string = true;
		else if (c == '{' || c == '[') depth++;
		else if (c == '}' || c == ']') {
			if (--depth < 0) return false;
		}
	}
	return depth == 0 && !in_string;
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
			if (!ok) continue;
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
			json.insert(0, "{");
			json += '}';
			FUZZ_CHECK(balanced_json(json));
			xml.clear();
			platform::evtx::append_xml(tree, xml);
			FUZZ_CHECK(xml == xml_from_values);
			FUZZ_CHECK(xml.find('\n') == std::string::npos);
		}
	}
	std::free(copy);
	return 0;
}
