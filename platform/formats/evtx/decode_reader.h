// The reader behind read_tree and read_shape (decode.h), for its two
// files: decode.cpp reads the tokens, prototype.cpp reads a template's
// definition once and makes each instance of it.  Nothing else includes
// this.
#ifndef PLATFORM_FORMATS_EVTX_DECODE_READER_H
#define PLATFORM_FORMATS_EVTX_DECODE_READER_H

#include <cstddef>
#include <cstdint>

#include "formats/evtx/decode.h"

namespace platform {
namespace evtx {
namespace detail {

// Marks on the nodes of an instance while its slots are filled.
constexpr uint8_t element_gone = 0x08, slot_gone = 0x10, slot_holds = 0x20, attribute_dropped = 0x40;

// The work an element's value costs beyond its bytes: an array's items
// each write the element's name (the XML view repeats the element, the
// JSON gives each a key).
uint64_t expansion(const Value &v, const uint8_t *chunk, uint32_t name_len);

class DocumentReader {
public:
	// shape: where a read into a shape puts it (see read_shape); null
	// for a tree.
	DocumentReader(Bytes chunk, Tree &tree, TreeScratch &s, Shape *shape = nullptr)
	    : chunk_(chunk), tree_(tree), s_(s), shape_(shape)
	{
	}

	// The binary XML in [pos, end) as children of parent.  values: the
	// instance's value table in s_.values, [vbase, vbase + vcount), or
	// none (vcount 0 and no substitution allowed) outside a definition.
	// Returns where it stopped (at its end token or at end), 0 on failure
	// (and, reading a shape, on what no shape holds: no_shape() says so).
	size_t fragment(size_t pos, size_t end, uint32_t parent, bool in_definition, size_t vbase,
	                size_t vcount, bool has_values, int depth);
	bool no_shape() const { return no_shape_; }

private:
	bool spend(uint64_t n)
	{
		if (s_.budget < n) return false;
		s_.budget -= n;
		return true;
	}
	// Reading a shape, what none holds: the tree reader takes the record.
	size_t not_a_shape()
	{
		no_shape_ = true;
		return 0;
	}
	// The name at chunk offset off; when it lies at pos (inline), pos moves past it.
	bool name(uint32_t off, size_t &pos, size_t end, const uint8_t *&units, size_t &n);
	size_t instance(size_t pos, size_t end, uint32_t parent, int depth);
	bool substitute(uint32_t parent, uint32_t owner, uint8_t tok, uint16_t index, size_t vbase,
	                size_t vcount, int depth, bool &dropped);
	// The definition of def_size bytes at def read once into a
	// prototype (null when it holds what a prototype cannot: a template
	// instance), or the one kept.
	// readable is false when the definition cannot be read at all.
	const TreeScratch::Prototype *prototype(size_t def, uint32_t def_size, int depth, bool &readable);
	// A copy of the prototype under parent, its slots filled from the
	// values [vbase, vbase + count).  Reading a shape, the same checks
	// and the same work, but no node: the instance and what its values
	// hold go into the shape.
	bool instantiate(const TreeScratch::Prototype &pr, uint32_t parent, size_t vbase, size_t count,
	                 int depth);
	bool instantiate_shape(const TreeScratch::Prototype &pr, size_t vbase, size_t count, int depth);
	// parent's children (or an element's attributes) linked anew past
	// the slots: each gone, or standing for the nodes it holds.
	void relink(uint32_t parent);
	void relink_attributes(uint32_t elem);

	Bytes chunk_;
	Tree &tree_;
	TreeScratch &s_;
	Shape *shape_;
	bool no_shape_ = false;
	TreeScratch::Prototype *recording_ = nullptr; // the prototype being read, if any
	bool aborted_ = false;                         // it holds what none can
};

} // namespace detail
} // namespace evtx
} // namespace platform

#endif
