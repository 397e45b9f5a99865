// One thread's reader of the documents of an .evtx log's records: each
// record read once by the one reader (decode.h), into its shape where it
// has one, and its document given the quickest way the shape allows: a
// tree kept for its shape and its values put in, a written form replayed
// from its program (programs.h), or, for a record of a new shape or of
// none, its tree read.  Either way the work charged is read_tree's.
// Portable: bytes in, values out, no I/O, no globals, no exceptions out.
#ifndef PLATFORM_FORMATS_EVTX_RECORD_H
#define PLATFORM_FORMATS_EVTX_RECORD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "formats/common/bytes.h"
#include "formats/evtx/decode.h"
#include "formats/evtx/fields.h"
#include "formats/evtx/json.h"
#include "formats/evtx/programs.h"
#include "formats/evtx/tree.h"
#include "formats/evtx/xml.h"

namespace platform {
namespace evtx {

class RecordDecoder {
public:
	// What its reads together may still cost (TreeScratch::allowance).
	explicit RecordDecoder(uint64_t allowance = UINT64_MAX) { scratch_.allowance = allowance; }

	// The record of the chunk at offset, as read_tree takes it.  Each is
	// false, with nothing appended, when the record cannot be read.
	// Its document into tree, which refers to the chunk's bytes and to
	// this decoder's room until the next call.
	bool tree(Bytes chunk, uint32_t offset, uint32_t size, Tree &tree) noexcept;
	// Its document as append_json_members and append_xml write it,
	// appended to out; tree is room.  guid, when not null: the text of
	// the Provider's Guid attribute.
	bool json(Bytes chunk, uint32_t offset, uint32_t size, Tree &tree, std::string &out, std::string *guid = nullptr);
	bool xml(Bytes chunk, uint32_t offset, uint32_t size, Tree &tree, std::string &out);
	// Its fields (read_fields'): for a record of a shape met before, from
	// its values by the shape's program, its tree not made; else from its
	// tree, read into tree.
	bool fields(Bytes chunk, uint32_t offset, uint32_t size, Tree &tree, RecordFields &f) noexcept;
	// Whether fields() gives the values' names: when not, those from a
	// shape's program are left out (names empty).
	void want_names(bool names) { names_ = names; }
	// The record that fields() or tree() last read, of the same chunk:
	// its tree into tree (there already, or made now, charged nothing
	// more), and its written forms, from its shape's program or from
	// that tree.
	bool tree_of(Bytes chunk, uint32_t offset, uint32_t size, Tree &tree) noexcept;
	void json_of(Bytes chunk, uint32_t offset, uint32_t size, Tree &tree, std::string &out);
	void xml_of(Bytes chunk, uint32_t offset, uint32_t size, Tree &tree, std::string &out);
	// Its values as append_json_data writes them, appended to out, from
	// its shape's program or from its tree (false, with nothing appended,
	// when that cannot be made).
	bool data_json_of(Bytes chunk, uint32_t offset, uint32_t size, Tree &tree, std::string &out);

	// The caller's word that the records it reads from now on lie in
	// another chunk (or the same one read again): until it says so, the
	// chunk's bytes stay as they are, and what was checked in them is not
	// checked again.
	void new_chunk() { scratch_.epoch++; }

	// The records whose fields came from their shape's program.
	uint64_t fields_from_values() const { return from_values_; }

	// What the reads may still cost, together.
	uint64_t allowance() const { return scratch_.allowance; }
	void set_allowance(uint64_t n) { scratch_.allowance = n; }

private:
	// A record's tree kept for the next of its shape (its template's
	// prototype and the kinds of its values): the nodes as read, and
	// which of them are which of its values.
	struct Kept {
		uint64_t generation = 0; // of the tree's names its nodes refer to
		std::vector<Tree::Node> nodes;
		std::vector<std::pair<uint32_t, uint32_t>> values; // node, value
		FieldsProgram fields; // made from the first tree asked for fields
		bool fields_tried = false, fields_ok = false;
	};
	bool read(Bytes chunk, uint32_t offset, uint32_t size, Tree &tree);
	const std::string &key();
	void keep(const Tree &tree);
	void replay(const Kept &k, Tree &tree) const;

	TreeScratch scratch_;
	Shape shape_;
	bool shaped_ = false;    // the record last read has a shape: shape_, kinds_
	bool tree_ready_ = false; // its tree is in the tree last given
	uint64_t from_values_ = 0;
	std::string kinds_, key_;
	bool keyed_ = false; // key_ is the last record's
	bool names_ = true;
	Programs programs_;      // of both forms
	JsonScratch json_;
	XmlScratch xml_;
	std::unordered_map<std::string, Kept> trees_;
	size_t tree_bytes_ = 0;
	std::vector<Value> values_; // the shape's, while its tree is read
	std::vector<std::pair<const uint8_t *, uint32_t>> by_place_; // the values, by where they lie
};

} // namespace evtx
} // namespace platform

#endif
