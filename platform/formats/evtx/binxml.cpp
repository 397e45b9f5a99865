// Binary XML's names and value tables, read within the chunk.
#include "formats/evtx/binxml.h"

namespace platform {
namespace evtx {

size_t name_at(Bytes chunk, size_t name_off, size_t &pos, size_t end, const uint8_t *&p, size_t &n)
{
	uint16_t count = 0;
	if (!chunk.u16(name_off + 6, count)) return 0;
	size_t len = 8 + 2 * static_cast<size_t>(count) + 2;
	if (!chunk.has(name_off, len)) return 0;
	if (name_off == pos) {
		if (end - pos < len) return 0;
		pos += len;
	}
	p = chunk.data() + name_off + 8;
	n = count;
	return len;
}

bool token_name(Bytes chunk, size_t &pos, size_t end, const uint8_t *&p, size_t &n)
{
	uint32_t name = 0;
	if (end - pos < 5 || !chunk.u32(pos + 1, name)) return false;
	pos += 5;
	return name_at(chunk, name, pos, end, p, n) != 0;
}

bool instance_header(Bytes chunk, size_t pos, size_t end, InstanceHeader &h)
{
	if (end < pos || end - pos < 10 || !chunk.u32(pos + 2, h.id) || !chunk.u32(pos + 6, h.def)) return false;
	pos += 10;
	h.inline_def = h.def == pos;
	h.def_size = 0;
	if (h.inline_def) {
		if (end - pos < 24 || !chunk.u32(pos + 20, h.def_size) || h.def_size > end - pos - 24) return false;
		pos += 24 + size_t(h.def_size);
	}
	h.values = pos;
	return true;
}

bool definition_at(Bytes chunk, InstanceHeader &h)
{
	if (h.inline_def) return true;
	return chunk.u32(size_t(h.def) + 20, h.def_size) && chunk.has(size_t(h.def) + 24, h.def_size);
}

namespace {

// The one reader of value tables, with its values pushed or not: apart,
// so that the loop that only sums the sizes has no branch in it.
template <bool push>
size_t read_table(Bytes chunk, size_t pos, size_t end, Room<Value> *values)
{
	uint32_t count = 0;
	if (end > chunk.size() || !chunk.u32(pos, count) || pos + 4 > end) return 0;
	pos += 4;
	if (count > (end - pos) / 4) return 0;
	// The descriptors (size, type, a byte unused) lie before end, as
	// checked; the values follow them, and lie before end too when all
	// of them together do.  (Sizes are 16 bits: the sum cannot wrap.)
	const uint8_t *d = chunk.data() + pos;
	const size_t start = pos + 4 * static_cast<size_t>(count);
	size_t data = start;
	size_t base = push ? values->size() : 0;
	Value *v = push ? values->extend(count) : nullptr;
	for (uint32_t i = 0; i < count; i++, d += 4) {
		uint32_t size = le16(d);
		if (push) v[i] = {d[2], static_cast<uint32_t>(data), size};
		data += size;
	}
	if (data - start > end - start) {
		if (push) values->cut(base);
		return 0;
	}
	return data;
}

} // namespace

size_t value_table(Bytes chunk, size_t pos, size_t end, Room<Value> *values)
{
	return values ? read_table<true>(chunk, pos, end, values) : read_table<false>(chunk, pos, end, nullptr);
}

} // namespace evtx
} // namespace platform
