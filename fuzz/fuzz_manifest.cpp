// The PE reader's named resources and the manifest reader on arbitrary
// modules and CRIM blocks, with arbitrary events and values looked up.
//
// Input: flags (u8: 1, the payload is a module whose WEVT_TEMPLATE is
// read, else it is the CRIM block itself), an event id (u16), version
// (u8), level (u8), task (u16), opcode (u8), keywords (u32, taken as the
// high and low halves alike), then the payload.
//
// The module is looked into both ways, whole and a part at a time: the
// two must agree wherever the parts allowed an answer.  What a manifest
// keeps stays in proportion to its size.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "formats/messages/pe.h"
#include "formats/messages/wevt.h"
#include "harness.h"

namespace {

using platform::Bytes;
using platform::ResourceKey;
namespace wevt = platform::wevt;

struct InMemory final : platform::ModuleParts {
	Bytes f;
	explicit InMemory(Bytes file) : f(file) {}
	uint64_t size() const override { return f.size(); }
	size_t read(uint64_t at, uint8_t *out, size_t n) const override
	{
		if (at >= f.size()) return 0;
		n = std::min<size_t>(n, f.size() - size_t(at));
		std::memcpy(out, f.data() + at, n);
		return n;
	}
};

void exercise(Bytes block, uint16_t id, uint8_t version, uint8_t level, uint16_t task, uint8_t opcode,
              uint64_t keywords)
{
	wevt::Manifest m(block);
	if (!m.valid()) return;
	for (size_t i = 0; i < m.providers() && i < 64; i++) {
		(void)m.provider_name(i);
		const wevt::Provider *p = m.provider_at(i);
		if (!p) continue;
		FUZZ_CHECK(m.provider(p->guid()) != nullptr);
		for (uint8_t v : {version, uint8_t(version + 1)})
			if (auto e = p->event(id, v)) {
				FUZZ_CHECK(e->id == id && e->version == v);
				if (const wevt::Template *t = p->event_template(*e)) {
					FUZZ_CHECK(t->items.size() <= block.size() / 20);
					FUZZ_CHECK(p->event_template(*e) == t);
				}
			}
		(void)p->level(level);
		(void)p->task(task);
		(void)p->opcode(opcode, task);
		(void)p->channel(level);
		(void)p->channel_named("Security");
		for (auto &k : p->keywords(keywords)) FUZZ_CHECK(k.first && (k.first & keywords) == k.first);
	}
	// Indexes and kept templates cost a small multiple of what the block
	// holds: each item its entry's room and its name, decoded.
	FUZZ_CHECK(m.cost() <= 8 * block.size() + 64 * 1024);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	const uint8_t flags = in.u8();
	const uint16_t id = in.u16();
	const uint8_t version = in.u8(), level = in.u8();
	const uint16_t task = in.u16();
	const uint8_t opcode = in.u8();
	const uint32_t k = in.u32();
	const uint64_t keywords = uint64_t(k) << 32 | k;
	// Exactly as long as the payload, so that a read past it is seen.
	uint8_t *payload = static_cast<uint8_t *>(std::malloc(in.left() ? in.left() : 1));
	std::memcpy(payload, in.rest(), in.left());
	const Bytes file(payload, in.left());
	if (flags & 1) {
		const ResourceKey type = ResourceKey::named("WEVT_TEMPLATE"), name = ResourceKey::number(1);
		auto whole = platform::read_resources(file, type, name);
		auto all = platform::read_resource_type(file, type);
		FUZZ_CHECK(whole.has_value() == all.has_value());
		InMemory parts(file);
		auto places = platform::find_resources(parts, type, name);
		if (places) {
			FUZZ_CHECK(whole && whole->size() == places->size());
			for (size_t i = 0; i < places->size(); i++) {
				FUZZ_CHECK((*places)[i].language == (*whole)[i].language);
				FUZZ_CHECK((*places)[i].size == (*whole)[i].data.size());
				FUZZ_CHECK(!(*places)[i].size || file.data() + (*places)[i].offset == (*whole)[i].data.data());
			}
		}
		if (whole)
			if (const platform::Resource *r = platform::pick_resource(*whole, 0))
				exercise(r->data, id, version, level, task, opcode, keywords);
	} else {
		exercise(file, id, version, level, task, opcode, keywords);
	}
	std::free(payload);
	return 0;
}
