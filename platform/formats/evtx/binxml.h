// Binary XML as an .evtx chunk holds it: the tokens, the names they
// refer to, and the value tables of template instances.  What the tokens
// mean for the legacy view is evtx_plan's; this file only reads them.
// Portable: bytes in, values out, no I/O, no state.
#ifndef PLATFORM_FORMATS_EVTX_BINXML_H
#define PLATFORM_FORMATS_EVTX_BINXML_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "formats/common/bytes.h"
#include "formats/common/room.h"

namespace platform {
namespace evtx {

// A chunk of the file: its bytes, to which every offset in its binary
// XML is relative, and where it lies in the file.
struct Chunk {
	Bytes bytes;
	uint32_t at = 0;
};

// A token is its byte's low five bits; the bits above are flags.
enum Token : uint8_t {
	tok_end_of_fragment = 0x00,
	tok_open_start = 0x01,  // an element (see element_header); 0x40: it has attributes
	tok_close_start = 0x02, // its start tag ends, its content follows
	tok_close_empty = 0x03, // its start tag ends, and the element
	tok_end_element = 0x04,
	tok_value = 0x05, // a value: its type, then a counted string
	tok_attribute = 0x06,
	tok_cdata = 0x07,
	tok_char_ref = 0x08,
	tok_entity_ref = 0x09,
	tok_pi_target = 0x0a,
	tok_pi_data = 0x0b,
	tok_template_instance = 0x0c,
	tok_normal_subst = 0x0d,
	tok_optional_subst = 0x0e,
	tok_fragment_header = 0x0f,
};
constexpr uint8_t token_has_attributes = 0x40;

inline Token token_of(uint8_t byte) { return static_cast<Token>(byte & 0x1f); }

// The bytes of an element's start before its name (the token, then, only
// inside a template definition, a 16-bit dependency id, then the 32-bit
// data size and name offset; the name offset is the last 4).  A record's
// fragment of plain elements and a binary XML value of plain elements
// carry no dependency id.
inline size_t element_header(bool in_definition) { return in_definition ? 11 : 9; }

// The types of substitution values; an array is its item's type with
// v_array set.
enum ValueType : uint8_t {
	v_null = 0x00,
	v_string = 0x01,
	v_ansi = 0x02,
	v_int8,
	v_uint8,
	v_int16,
	v_uint16,
	v_int32,
	v_uint32,
	v_int64,
	v_uint64,
	v_real32,
	v_real64,
	v_bool,
	v_binary,
	v_guid,
	v_size,
	v_filetime,
	v_systemtime,
	v_sid,
	v_hex32,
	v_hex64,
	v_binxml = 0x21,
	v_array = 0x80,
};

// A substitution value: its type, and where its bytes lie in the chunk.
struct Value {
	uint8_t type;
	uint32_t off, size;
};

// Whether n UTF-16LE units at p spell the ASCII word w.
inline bool name_is(const uint8_t *p, size_t n, std::string_view w)
{
	if (n != w.size()) return false;
	for (size_t i = 0; i < n; i++)
		if (p[2 * i] != static_cast<uint8_t>(w[i]) || p[2 * i + 1] != 0) return false;
	return true;
}

// The name at chunk offset name_off: its n UTF-16LE units at p.  When it
// is stored inline at pos (the name follows the token that refers to
// it), pos moves past it.  Returns the name's size, 0 when it does not
// lie in the chunk (or, inline, in [pos, end)).
size_t name_at(Bytes chunk, size_t name_off, size_t &pos, size_t end, const uint8_t *&p, size_t &n);

// The name that the token at pos (one byte, then the name's 32-bit chunk
// offset) refers to; pos moves past the token and an inline name.
bool token_name(Bytes chunk, size_t &pos, size_t end, const uint8_t *&p, size_t &n);

// The work one record (or one template definition, read once) may cost
// a reader of its tokens, in tokens, nodes and bytes, by its size: the
// legacy view's renderer and the document's reader alike.
constexpr uint64_t record_work(uint64_t size) { return 16384 + 64 * size; }

// A template instance at pos (its token, a byte, the template's id, the
// definition's chunk offset), and the definition when it follows there
// in full (its 24-byte header, then def_size bytes): the one reading of
// it, for every reader of the tokens.  False when the instance, or a
// definition that follows it, does not fit before end.
struct InstanceHeader {
	uint32_t id = 0;       // the template's id: the first 4 bytes of its GUID
	uint32_t def = 0;      // the definition's chunk offset
	uint32_t def_size = 0; // the size of its data (set by definition_at where it lies elsewhere)
	bool inline_def = false;
	size_t values = 0;     // where its value table begins
};
bool instance_header(Bytes chunk, size_t pos, size_t end, InstanceHeader &h);
// The size of the definition's data read where it lies, for an instance
// whose definition is elsewhere in the chunk; false when the definition
// does not lie in the chunk.
bool definition_at(Bytes chunk, InstanceHeader &h);

// The value table at pos (a count, a descriptor of each value, then the
// values): where it ends, 0 when it does not fit before end.  Its values
// are pushed onto values, unless that is null.
size_t value_table(Bytes chunk, size_t pos, size_t end, Room<Value> *values);

} // namespace evtx
} // namespace platform

#endif
