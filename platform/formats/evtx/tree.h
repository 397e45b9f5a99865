// One record's event document as a tree: elements, their attributes and
// their content, with every template instance resolved (a substitution
// replaced by its value, a binary XML value by the document it holds).
// The platform's XML view and the JSON form are written from it; an
// .evtx record's is read by decode.h, an .Evt record's by evt_tree.h.
// Portable: no I/O, no globals, no exceptions out.
#ifndef PLATFORM_FORMATS_EVTX_TREE_H
#define PLATFORM_FORMATS_EVTX_TREE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "formats/evtx/binxml.h"
#include "formats/common/bytes.h"
#include "formats/evtx/value_text.h"

namespace platform {
namespace evtx {

class Tree {
public:
	enum Kind : uint8_t {
		element,   // name; attrs, then its content as children
		attribute, // name; its content as children (texts and values)
		text16,    // p, n: n UTF-16LE units
		text8,     // p, n: n bytes of UTF-8
		value,     // type (0x80 set for an array), p, n: its bytes
		// A substitution of a template read once and kept (type: its
		// token, n: its value's index): the reader's alone, replaced by
		// its value (or nothing, or the document it holds) before the
		// tree is handed out.
		slot,
	};
	// What an element or attribute holds, as its children come.
	static constexpr uint8_t holds_elements = 1, holds_content = 2;
	static constexpr uint8_t dropped_mark = 0x80; // an attribute left out
	struct Node {
		Kind kind = element;
		uint8_t type = 0;
		uint8_t holds = 0; // holds_elements | holds_content
		uint32_t name = 0, name_len = 0; // element, attribute: in names()
		uint32_t first = 0;              // first child; 0 when none
		uint32_t last = 0;               // last child, while building
		uint32_t attrs = 0;              // element: first attribute; 0 when none
		uint32_t last_attr = 0;          // element: last attribute, while building
		uint32_t next = 0;               // next sibling; 0 when none
		const uint8_t *p = nullptr;
		uint32_t n = 0;
	};

	// Node 0 is the document: its children are the top-level elements.
	const Node &node(uint32_t i) const { return nodes_[i]; }
	size_t size() const { return nodes_.size(); }
	std::string_view name(const Node &x) const
	{
		return std::string_view(names_).substr(x.name, x.name_len);
	}
	// The first child element of parent named name, 0 when none.
	uint32_t child(uint32_t parent, std::string_view name) const;
	// The attribute of an element named name, 0 when none.
	uint32_t attr(uint32_t elem, std::string_view name) const;

	// The text of a content node (text16, text8 or a value) as the XML
	// view writes it, appended to out; an array's items separated by
	// commas.
	void append_text(uint32_t i, std::string &out) const { append_node_text(nodes_[i], out); }
	static void append_node_text(const Node &x, std::string &out);
	// The items of an array value (a value node with 0x80 set): its
	// strings (NUL-separated) or its fixed-size items, each called as
	// f(type, p, n) with the item type; false when its size is no whole
	// number of items.
	template <class F>
	static bool for_each_item(const Node &x, F f);
	// The array value that is an element's whole content (the XML view
	// writes the element once for each of its items, the JSON one key
	// each), 0 when its content is anything else.
	uint32_t sole_array(uint32_t elem) const
	{
		const uint32_t c = nodes_[elem].first;
		return c && !nodes_[c].next && nodes_[c].kind == value && (nodes_[c].type & 0x80) ? c : 0;
	}
	// Whether a text or string value comes to no text: nothing, or NULs
	// only (those that end a text are no part of it).
	static bool blank(const Node &x)
	{
		const size_t bytes = x.kind == text16 ? 2 * size_t(x.n) : x.kind == value && x.type == v_string ? x.n & ~1u : x.n;
		for (size_t i = 0; i < bytes; i++)
			if (x.p[i]) return false;
		return true;
	}

	// Building, for readers of other formats (the .Evt record) and for
	// the reader below.  The bytes a node refers to must outlive the
	// tree's use.
	void clear();
	// A new element or attribute, the last of parent's children (an
	// attribute: the last of an element's attributes).  An attribute of
	// a name the element has already is no part of it (the first one is
	// the element's in every form): it is a node linked nowhere, to take
	// the content that follows.  An element's attributes are added
	// together, before those of any other.
	uint32_t add_element(uint32_t parent, std::string_view utf8_name);
	uint32_t add_attribute(uint32_t elem, std::string_view utf8_name);
	// Content of an element or attribute.
	void add_text16(uint32_t parent, const uint8_t *units, uint32_t n);
	void add_text8(uint32_t parent, std::string_view utf8);
	void add_value(uint32_t parent, uint8_t type, const uint8_t *p, uint32_t n);
	// Drops parent's last attribute (one whose content turned out to be
	// left out): marked at once, taken out of the lists by
	// finish_attributes.
	void drop_last_attribute(uint32_t elem);
	void finish_attributes();

	// For the reader: nodes as they stand (their links its own to keep
	// right), a node linked nowhere (to hold a part being built), a
	// substitution's place, and the tree cut back to its first n nodes.
	Node &at(uint32_t i) { return nodes_[i]; }
	uint32_t push(const Node &x);
	uint32_t add_detached();
	void add_slot(uint32_t parent, uint8_t token, uint16_t index);
	void truncate(size_t n) { nodes_.resize(n); }
	// Changes whenever the names are forgotten: nodes kept elsewhere
	// refer to them by place.
	uint64_t names_generation() const { return generation_; }
	// Whether the next clear() forgets the names.
	bool names_full() const { return names_.size() > (1u << 20) || units_.size() > (1u << 21); }

	// The same with a name of n UTF-16LE units.  Names are kept from
	// record to record by where they lie (and checked against what lies
	// there), so that each is turned into UTF-8 once.
	uint32_t add_element16(uint32_t parent, const uint8_t *units, size_t n);
	uint32_t add_attribute16(uint32_t elem, const uint8_t *units, size_t n);

private:
	struct Known {
		uint32_t off, len;  // in names_
		uint32_t units_off; // the UTF-16 form, n units, in units_
		uint32_t units;
	};
	uint32_t add(uint32_t parent, Node x, bool as_attr);
	uint32_t add_attribute_named(uint32_t elem, Known k);
	Known intern16(const uint8_t *units, size_t n);
	Known intern16_slow(const uint8_t *units, size_t n);
	Known intern8(std::string_view name);

	std::vector<Node> nodes_;
	uint64_t generation_ = 0;
	std::vector<uint32_t> dropped_; // elements with attributes marked dropped
	// The names (place and length in names_) of the attributes of the
	// element whose attributes are being added.
	uint32_t named_elem_ = 0;
	std::vector<uint64_t> named_;
	std::unordered_set<uint64_t> named_set_;
	// Names met so far, UTF-8, and what they were read from.  Forgotten
	// all at once when they grow large: a file of many names costs no
	// more than its names.
	std::string names_;
	std::string units_;
	std::unordered_map<const uint8_t *, Known> by_place_;
	struct Recent {
		const uint8_t *at = nullptr;
		Known k{};
	};
	static constexpr size_t recent_slots = 256;
	Recent recent_[recent_slots];
	std::unordered_map<std::string, Known> by_text_;
};

template <class F>
bool Tree::for_each_item(const Node &x, F f)
{
	const uint8_t type = x.type & 0x7f;
	if (type == v_string) {
		size_t n = x.n / 2, start = 0;
		for (size_t i = 0; i <= n; i++) {
			bool nul = i < n && x.p[2 * i] == 0 && x.p[2 * i + 1] == 0;
			if (i == n && start == n) break;
			if (i == n || nul) {
				f(type, x.p + 2 * start, 2 * (i - start));
				start = i + 1;
			}
		}
		return true;
	}
	if (type == v_ansi) {
		size_t start = 0;
		for (size_t i = 0; i <= x.n; i++) {
			if (i == x.n && start == x.n) break;
			if (i == x.n || x.p[i] == 0) {
				f(type, x.p + start, i - start);
				start = i + 1;
			}
		}
		return true;
	}
	size_t k = item_size(type, x.n);
	if (!k || x.n % k) return false;
	for (size_t i = 0; i < x.n; i += k) f(type, x.p + i, k);
	return true;
}

} // namespace evtx
} // namespace platform

#endif
