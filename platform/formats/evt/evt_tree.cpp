// The .Evt record as an event document.
#include "formats/evt/evt_tree.h"

#include <cstring>

#include "formats/evt/ansi_record.h"

namespace platform {

namespace {

// Writes the low n bytes of x, lowest first, whatever the host's byte order; higher bits are
// dropped.
void put_le(uint8_t *p, uint64_t x, int n)
{
	for (int i = 0; i < n; i++) p[i] = static_cast<uint8_t>(x >> (8 * i));
}

// The NUL-ended text at off, to the record's end at most.
std::string_view text_at(Bytes rec, size_t off, size_t end)
{
	// Without this, end - off would wrap round when off lies past end, and memchr would search far
	// outside the record.
	if (off >= end) return {};
	const char *p = reinterpret_cast<const char *>(rec.data()) + off;
	const void *nul = std::memchr(p, 0, end - off);
	return std::string_view(p, nul ? static_cast<const char *>(nul) - p : end - off);
}

} // namespace

// Reads every fixed field first, then lays the numbers out as bytes in s, then builds the Event
// element from s and rec. On false the tree has already been cleared.
bool evt_tree(Bytes rec, std::string_view channel, evtx::Tree &tree, EvtTreeScratch &s)
{
	tree.clear();
	uint32_t length = 0, number = 0, generated = 0, id = 0, string_off = 0, sid_len = 0, sid_off = 0,
	         data_len = 0, data_off = 0;
	uint16_t type = 0, nstrings = 0, category = 0;
	if (!rec.u32(record_field::length, length) || !rec.u32(record_field::number, number) ||
	    !rec.u32(record_field::time_generated, generated) || !rec.u32(record_field::event_id, id) ||
	    !rec.u16(record_field::event_type, type) || !rec.u16(record_field::num_strings, nstrings) ||
	    !rec.u16(record_field::event_category, category) ||
	    !rec.u32(record_field::string_offset, string_off) || !rec.u32(record_field::sid_length, sid_len) ||
	    !rec.u32(record_field::sid_offset, sid_off) || !rec.u32(record_field::data_length, data_len) ||
	    !rec.u32(record_field::data_offset, data_off) || length > rec.size() || length < record_field::names)
		return false;
	// Offsets are held to the record's own length, not to rec.size(): bytes behind the record are
	// never taken for its text or data.
	const size_t end = length;
	std::string_view source = text_at(rec, record_field::names, end);
	// A source without a NUL runs to end, so this offset is end + 1 and the computer name comes
	// out empty.
	std::string_view computer = text_at(rec, record_field::names + source.size() + 1, end);

	// The id field holds two values: 0xC0000007 gives event ID 7 and qualifiers 0xC000.
	put_le(s.id, id & 0xFFFF, 2);
	put_le(s.qualifiers, id >> 16, 2);
	// The platform's levels and keywords for the classic types.
	uint8_t level = type == 1 ? 2 : type == 2 ? 3 : type == 8 || type == 16 ? 0 : 4;
	uint64_t keywords = type == 8    ? 0x8020000000000000ULL
	                    : type == 16 ? 0x8010000000000000ULL
	                                 : 0x0080000000000000ULL;
	put_le(s.level, level, 1);
	put_le(s.task, category, 2);
	put_le(s.keywords, keywords, 8);
	// Seconds since 1970 become a FILETIME, 100 ns units since 1601. The widening comes before the
	// multiplication, which would overflow 32 bits from 430 seconds on.
	put_le(s.time, uint64_t(generated) * 10000000 + 116444736000000000ULL, 8);
	put_le(s.number, number, 8);

	uint32_t ev = tree.add_element(0, "Event");
	tree.add_text8(tree.add_attribute(ev, "xmlns"), "http://schemas.microsoft.com/win/2004/08/events/event");
	uint32_t sys = tree.add_element(ev, "System");
	uint32_t prov = tree.add_element(sys, "Provider");
	tree.add_text8(tree.add_attribute(prov, "Name"), source);
	uint32_t eid = tree.add_element(sys, "EventID");
	// The type codes are binary XML's, and each fixes the width of its value: 0x06 is a 16-bit
	// unsigned integer, hence 2 bytes.
	tree.add_value(tree.add_attribute(eid, "Qualifiers"), 0x06, s.qualifiers, 2);
	tree.add_value(eid, 0x06, s.id, 2);
	tree.add_value(tree.add_element(sys, "Level"), 0x04, s.level, 1);
	tree.add_value(tree.add_element(sys, "Task"), 0x06, s.task, 2);
	tree.add_value(tree.add_element(sys, "Keywords"), 0x15, s.keywords, 8);
	uint32_t tc = tree.add_element(sys, "TimeCreated");
	tree.add_value(tree.add_attribute(tc, "SystemTime"), 0x11, s.time, 8);
	tree.add_value(tree.add_element(sys, "EventRecordID"), 0x0a, s.number, 8);
	tree.add_text8(tree.add_element(sys, "Channel"), channel);
	tree.add_text8(tree.add_element(sys, "Computer"), computer);
	uint32_t sec = tree.add_element(sys, "Security");
	// A SID's fixed part takes 8 bytes; with anything shorter or out of bounds, Security stays
	// without a UserID. Testing sid_off first keeps end - sid_off from wrapping.
	if (sid_len >= 8 && sid_off <= end && sid_len <= end - sid_off)
		tree.add_value(tree.add_attribute(sec, "UserID"), 0x13, rec.data() + sid_off, sid_len);

	uint32_t data = tree.add_element(ev, "EventData");
	size_t at = string_off;
	for (uint16_t i = 0; i < nstrings && at < end; i++) {
		std::string_view t = text_at(rec, at, end);
		uint32_t d = tree.add_element(data, "Data");
		// An empty string still gets its Data element, so the strings after it keep their
		// positions.
		if (!t.empty()) tree.add_text8(d, t);
		at += t.size() + 1;
	}
	if (data_len && data_off <= end && data_len <= end - data_off)
		tree.add_value(tree.add_element(data, "Binary"), 0x0e, rec.data() + data_off, data_len);
	return true;
}

} // namespace platform
