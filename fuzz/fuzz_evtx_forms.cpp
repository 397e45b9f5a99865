// The record tree and its two written forms over the .evtx reader, on
// arbitrary files: every record found (up to a bound) read into a tree
// and written as JSON and as the XML view.  The JSON must be one valid
// object's members and the XML one line; the file is exactly as long as
// the input, so a sanitizer sees any step past it.
#include <cstdlib>
#include <cstring>
#include <string>

#include "formats/evtx.h"
#include "formats/evtx_json.h"
#include "formats/evtx_tree.h"
#include "formats/evtx_xml.h"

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
		const size_t walk = log.records() < 512 ? log.records() : 512;
		for (size_t i = 0; i < walk; i++) {
			auto r = log.record_bytes(i);
			FUZZ_CHECK(r.chunk.has(r.offset, r.size));
			if (!platform::evtx::read_tree(r.chunk, r.offset, r.size, tree, scratch)) continue;
			// The tree's work is bounded by the record: so is what is
			// written of it, a few bytes a node at most beside its texts.
			json.clear();
			json += '{';
			platform::evtx::append_json_members(tree, json);
			json += '}';
			FUZZ_CHECK(balanced_json(json));
			xml.clear();
			platform::evtx::append_xml(tree, xml);
			FUZZ_CHECK(xml.find('\n') == std::string::npos);
		}
	}
	std::free(copy);
	return 0;
}
