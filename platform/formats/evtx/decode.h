// The one reader of a record's binary XML: what the record's document
// is, as a tree (read_tree) or, for a record of the commonest shape, as
// the instance it is of and its values (read_shape), without a node
// made.  Both are one walk of the tokens with the same checks in the
// same order and the same work charged; the tree, the fields, and the
// written forms all come from it.  Portable: bytes in, values out, no
// I/O, no globals, no exceptions out.
//
// The record is outside data.  Every offset is checked against the chunk
// and the record it lies in; templates and values nest at most
// max_nesting deep and elements max_open; the nodes made, the tokens
// read and the bytes of definition an instance brings in are bounded in
// proportion to the record's size (record_work), however often its
// instances name one definition, and all records together by the
// scratch's allowance.
#ifndef PLATFORM_FORMATS_EVTX_DECODE_H
#define PLATFORM_FORMATS_EVTX_DECODE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "formats/common/bytes.h"
#include "formats/common/room.h"
#include "formats/evtx/binxml.h"
#include "formats/evtx/tree.h"

namespace platform {
namespace evtx {

constexpr int max_nesting = 8; // template instances and binary XML values within each other
constexpr int max_open = 64;   // elements open at once in one fragment

// The room a reader works in, kept from one record to the next: the
// values of the instances being read, what is left to spend, and the
// template definitions read once.
struct TreeScratch {
	Room<Value> values; // the value tables of the instances being read
	uint64_t budget = 0;
	// The work all reads with this scratch may still do, together: a
	// reader of one log sets it in proportion to the log's size (as
	// evtcat does, 64 times), so that records that each cost their most
	// cannot make the whole cost more.
	uint64_t allowance = UINT64_MAX;

	// Template definitions read once, by where they lie (and checked
	// against what lies there): their nodes, with a slot for each
	// substitution, copied for each instance and the slots filled.
	struct Slot {
		uint32_t node, parent; // in nodes; parent an element or an attribute
		uint32_t owner;        // for an attribute's slot, its element; else 0
		// An optional substitution that is the whole content of its
		// element (parent): the element goes when it has no value.  Its
		// element's parent (0: the prototype's top).
		bool sole = false;
		uint32_t holder = 0;
	};
	struct Prototype {
		std::vector<uint8_t> bytes;     // the definition as it was read
		uint64_t generation = 0;        // of the tree's names it refers to
		bool ok = false;                // it was read
		bool holds_instance = false;    // not, for it holds an instance: read it anew each time
		std::vector<Tree::Node> nodes;  // [0] holds the top-level ones
		std::vector<Slot> slots;        // in document order
		size_t names = 0;               // the bytes of its nodes' names, written for each instance
		uint64_t serial = 0;            // unique among this scratch's prototypes
		uint64_t checked = 0;           // the chunk (epoch) in which it was last found where it lies
	};
	std::unordered_map<const uint8_t *, Prototype> prototypes;
	size_t prototype_bytes = 0;         // all of theirs: past a bound they are forgotten
	uint64_t serials = 0;               // the last prototype's serial
	std::vector<uint32_t> relinks;      // room for an instance's lists to link anew
	// The caller's word that the chunk's bytes stay as they are until it
	// changes this (0: no such word): a prototype found where it lies
	// once in an epoch is not compared with those bytes again in it.
	uint64_t epoch = 0;
};

// The record of an .evtx chunk at an offset (as Log hands them out),
// read into tree.  False when its document cannot be read: a token or an
// offset that lies outside its bounds, a substitution without a value,
// nesting or work past the bounds above.  The tree refers to the chunk's
// bytes.  scratch keeps its room from one record to the next.
bool read_tree(Bytes chunk, uint32_t offset, uint32_t size, Tree &tree, TreeScratch &scratch) noexcept;

// A record of the commonest shape: its fragment one instance of a
// definition that a prototype holds (a header and an end token beside
// it at most), whose values are texts and numbers or binary XML of the
// same shape.  Writers that keep what they made of a prototype write
// such a record from its values alone, without a tree.
struct Shape {
	struct Instance {
		const TreeScratch::Prototype *prototype;
		size_t vbase, count; // its values
	};
	std::vector<Instance> instances; // [1] the record's, then those its values hold ([0] none)
	std::vector<uint32_t> held;      // by value: the instance its binary XML holds, 0 none
	const Value *values = nullptr;   // of them all, in scratch.values until its next use
	size_t count = 0;
	const uint8_t *chunk = nullptr;  // the values' offsets are in it
	const uint8_t *chunk_end = nullptr;
	uint64_t serial = 0;             // the record's prototype's
};
// The record read as read_tree reads it, but into shape, and charged
// what read_tree charges.  False, charging nothing, when it is of no
// such shape or cannot be read: read_tree then reads it (and refuses it
// where it must).  tree is room for the definitions read on the way.
bool read_shape(Bytes chunk, uint32_t offset, uint32_t size, Tree &tree, TreeScratch &scratch,
                Shape &shape) noexcept;
// The tree of a record that read_shape has read, and charged: read_tree's
// tree, with nothing charged again.
bool read_shaped_tree(Bytes chunk, uint32_t offset, uint32_t size, Tree &tree, TreeScratch &scratch) noexcept;
// The kinds of its values, into out, as far as the shape of a written
// form may depend on them: each one's type, whether it is left out
// (null or empty), whether a string is NULs alone (the JSON form
// then has null for an element of it alone), for an array whether it
// has none, one or more items, for binary XML the prototype it holds.
// Records of one prototype whose values are of the same kinds make
// documents that differ in the values' texts alone.
void shape_kinds(const Shape &shape, std::string &out);
// Its value i as a tree's value node.
inline Tree::Node shape_value(const Shape &r, size_t i)
{
	Tree::Node x;
	x.kind = Tree::value;
	x.type = r.values[i].type;
	x.p = r.chunk + r.values[i].off;
	x.n = r.values[i].size;
	return x;
}

} // namespace evtx
} // namespace platform

#endif
