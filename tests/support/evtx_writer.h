// .evtx files written from readable record lists, for the tests, the
// fuzz seeds and the benchmarks.
//
// A record list is text, one record a line of '|'-separated fields:
//
//   # comment lines and blank lines are ignored
//   @dirty                 layout: @dirty, @header-chunks N, @bad-header,
//   @header-chunks 1               @bad-crc CHUNK, @cut NUMBER,
//                                  @unfinished NUMBER
//   @chunk                 the next record begins a new chunk
//   @slack                 the records after it, to the next @chunk, lie
//                          past their chunk's free space offset, as a
//                          reused chunk's older records do: its header
//                          and CRC leave them out
//   12|written=2012-03-14 04:17:38.2763402|provider=Service Control Manager|id=7036|...
//
// The first field is the record number; the others are key=value:
//   written, created       UTC, YYYY-MM-DD HH:MM:SS[.fffffff]; created
//                          defaults to written
//   provider, source, guid the Provider's Name, EventSourceName and Guid
//                          ({...}); none when not given
//   provider-again         a second Name attribute of the Provider, after
//                          the first (a forged record's)
//   subst                  optional (default) or normal: the token of the
//                          substitutions of EventData's and UserData's
//                          values
//   id, qualifiers, level, task, keywords, record-id
//                          numbers, decimal or 0x hex; qualifiers is left
//                          out when not given, record-id defaults to the
//                          number
//   version, opcode        the System's Version and Opcode (numbers) of
//                          manifest providers' records (none when not
//                          given)
//   computer, sid          text; sid as S-1-... (no Security UserID when
//                          not given)
//   channel                the System's Channel, before its Computer (none
//                          when not given)
//   form                   where the payload stands: nested (default; a
//                          binary XML value holding a template instance),
//                          inline (in the record's own template), raw (a
//                          binary XML value of plain elements and text),
//                          bare (the same without the fragment header and
//                          end, as CAPI2 writes them), mixed (a binary XML
//                          value whose plain EventData element holds a
//                          template instance of the Data elements),
//                          document (the whole record as plain elements,
//                          every value as text)
//
// Elements carry a dependency id inside template definitions only.
//   Data=T:V  Data.NAME=T:V
//                          an EventData item, unnamed or named, of type T
//   Binary=HEX             the EventData's Binary element
//   User.EVENT.LEAF=T:V    a leaf of UserData's EVENT element; LEAF as
//                          GROUP/LEAF puts consecutive leaves of one group
//                          in a GROUP element
//   Attr.NAME=T:V          an attribute of that EVENT element, after its
//                          xmlns (names are any text: \xHH for '=')
//
// Types: null, string, ansi, int8, uint8, int16, uint16, int32, uint32,
// int64, uint64, real32, real64, bool, binary (hex), guid ({...}), size
// (8 bytes), filetime and systemtime (as written above), sid, hex32,
// hex64, and xml: text in the template itself, where &name; is an entity
// reference, &#N; a character reference, <![CDATA[...]]> a CDATA
// section and <?target data?> a processing instruction.  T[] is an array whose items are separated by ','.  A field
// may hold \| \, \\ \n \t \r and \xHH.
//
// Names and template definitions are written inline at their first use
// in a chunk and referred back to afterwards; records of one shape share
// a template.
#ifndef TESTS_EVTX_WRITER_H
#define TESTS_EVTX_WRITER_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fixture {

struct EvtxValue {
	std::string type;               // as in the record list, "string[]" for arrays
	std::vector<std::string> items; // one for a scalar
};

struct EvtxItem {
	std::string name; // Data: the Name attribute ("" none); User: the leaf
	EvtxValue value;
};

struct EvtxRecord {
	uint64_t number = 0, record_id = 0; // record_id 0: the number
	uint64_t written = 0, created = 0;  // FILETIME; created 0: written
	std::string provider = "Demo", source, guid, computer = "HOST", sid;
	std::string channel; // "" no Channel element
	std::string provider_again; // "" none
	uint16_t event_id = 0, task = 0;
	int32_t qualifiers = -1; // -1: none
	int version = -1, opcode = -1; // -1: none
	uint8_t level = 4;
	uint64_t keywords = 0x0080000000000000ULL;
	std::string form = "nested";
	std::vector<EvtxItem> data;
	bool has_binary = false;
	std::vector<uint8_t> binary;
	std::string user_event; // "" no UserData
	std::vector<EvtxItem> user;
	std::vector<EvtxItem> user_attrs; // attributes of the user_event element
	bool normal_subst = false;        // EventData's and UserData's substitutions normal ones
	bool new_chunk = false; // begins a new chunk
	bool slack = false;     // lies past its chunk's free space offset
	// The record's binary XML as given, put together by the caller for
	// the chunk offset it will stand at (hostile forms the list cannot
	// say), instead of the fields above.
	std::function<std::vector<uint8_t>(uint32_t at)> xml;
};

struct EvtxLayout {
	bool dirty = false;
	int header_chunks = -1;          // chunks the header counts; -1: all
	bool bad_header = false;         // the header's CRC is wrong
	std::vector<int> bad_crc;        // chunks whose data CRC is wrong
	std::vector<uint64_t> cut;       // records whose trailing size is wrong
	std::vector<uint64_t> unfinished; // records whose trailing size is 0
};

// Where write_evtx put things, for tests that damage them.
struct EvtxPlacement {
	std::vector<uint32_t> chunk_of;  // per record: its chunk's index
	std::vector<uint32_t> offset_of; // per record: its file offset
	uint32_t chunks = 0;
};

// The whole file.  Throws std::runtime_error on a record that cannot be
// written (one larger than a chunk, a malformed value).
std::vector<uint8_t> write_evtx(const std::vector<EvtxRecord> &recs, const EvtxLayout &layout,
                                EvtxPlacement *placement = nullptr);

// The records and the "@" directives of a record list.  Both throw
// std::runtime_error, naming the line, on malformed input.
std::vector<EvtxRecord> parse_evtx_list(const std::string &text);
EvtxLayout parse_evtx_layout(const std::string &text);

} // namespace fixture

#endif
