// The tree of a record's document: its nodes, their links and names.
// What fills it is decode.cpp's.
#include "formats/evtx/tree.h"

#include <algorithm>
#include <cstring>

#include "formats/common/text.h"

namespace platform {
namespace evtx {

void Tree::append_node_text(const Node &x, std::string &out)
{
	switch (x.kind) {
	case text16: append_utf16_counted(out, x.p, without_final_nuls(x.p, x.n)); return;
	case text8: out.append(reinterpret_cast<const char *>(x.p), x.n); return;
	case value:
		if (x.type & 0x80) {
			bool first = true;
			for_each_item(x, [&](uint8_t type, const uint8_t *p, size_t n) {
				if (!first) out += ',';
				first = false;
				append_value_text(out, type, p, n);
			});
		} else {
			append_value_text(out, x.type, x.p, x.n);
		}
		return;
	default: return;
	}
}

uint32_t Tree::child(uint32_t parent, std::string_view name) const
{
	for (uint32_t c = nodes_[parent].first; c; c = nodes_[c].next)
		if (nodes_[c].kind == element && this->name(nodes_[c]) == name) return c;
	return 0;
}

uint32_t Tree::attr(uint32_t elem, std::string_view name) const
{
	for (uint32_t a = nodes_[elem].attrs; a; a = nodes_[a].next)
		if (this->name(nodes_[a]) == name) return a;
	return 0;
}

void Tree::clear()
{
	dropped_.clear();
	named_elem_ = 0;
	named_.clear();
	named_set_.clear();
	nodes_.clear();
	nodes_.push_back(Node());
	if (names_.size() > (1u << 20) || units_.size() > (1u << 21)) {
		generation_++;
		for (Recent &r : recent_) r = Recent();
		names_.clear();
		units_.clear();
		by_place_.clear();
		by_text_.clear();
	}
}

uint32_t Tree::add(uint32_t parent, Node x, bool as_attr)
{
	// A new element's attributes follow it: those noted belong to another.
	if (x.kind == element) named_elem_ = 0;
	uint32_t i = static_cast<uint32_t>(nodes_.size());
	nodes_.push_back(x);
	Node &p = nodes_[parent];
	if (as_attr) {
		if (p.last_attr)
			nodes_[p.last_attr].next = i;
		else
			p.attrs = i;
		p.last_attr = i;
	} else {
		if (p.last)
			nodes_[p.last].next = i;
		else
			p.first = i;
		p.last = i;
		p.holds |= x.kind == element ? holds_elements : holds_content;
	}
	return i;
}

Tree::Known Tree::intern8(std::string_view name)
{
	auto it = by_text_.find(std::string(name));
	if (it != by_text_.end()) return it->second;
	Known k{static_cast<uint32_t>(names_.size()), static_cast<uint32_t>(name.size()), 0, 0};
	names_.append(name);
	by_text_.emplace(std::string(name), k);
	return k;
}

Tree::Known Tree::intern16(const uint8_t *units, size_t n)
{
	// A record's names are mostly those of the records before it: a
	// small table by place answers them before the map.
	Recent &r = recent_[(reinterpret_cast<uintptr_t>(units) >> 1) % recent_slots];
	if (r.at == units && r.k.units == n && std::memcmp(units_.data() + r.k.units_off, units, 2 * n) == 0)
		return r.k;
	Known k = intern16_slow(units, n);
	r = {units, k};
	return k;
}

Tree::Known Tree::intern16_slow(const uint8_t *units, size_t n)
{
	auto it = by_place_.find(units);
	if (it != by_place_.end() && it->second.units == n &&
	    std::memcmp(units_.data() + it->second.units_off, units, 2 * n) == 0)
		return it->second;
	Known k{static_cast<uint32_t>(names_.size()), 0, static_cast<uint32_t>(units_.size()),
	        static_cast<uint32_t>(n)};
	append_utf16_counted(names_, units, n);
	k.len = static_cast<uint32_t>(names_.size() - k.off);
	// One text, one place in names_, wherever the file stores it: names
	// are then alike exactly when their places are.
	std::string text(names_, k.off, k.len);
	auto same = by_text_.find(text);
	if (same != by_text_.end()) {
		names_.resize(k.off);
		k.off = same->second.off;
	} else {
		by_text_.emplace(std::move(text), k);
	}
	units_.append(reinterpret_cast<const char *>(units), 2 * n);
	by_place_[units] = k;
	return k;
}

uint32_t Tree::add_element(uint32_t parent, std::string_view utf8_name)
{
	Known k = intern8(utf8_name);
	Node x;
	x.kind = element;
	x.name = k.off;
	x.name_len = k.len;
	return add(parent, x, false);
}

uint32_t Tree::add_attribute(uint32_t elem, std::string_view utf8_name)
{
	return add_attribute_named(elem, intern8(utf8_name));
}

uint32_t Tree::add_attribute_named(uint32_t elem, Known k)
{
	Node x;
	x.kind = attribute;
	x.name = k.off;
	x.name_len = k.len;
	// The names of the element's attributes so far, looked up in a set
	// past a few: a forged tag of thousands costs no more than their
	// number.
	if (elem != named_elem_) {
		named_elem_ = elem;
		named_.clear();
		named_set_.clear();
	}
	const uint64_t key = uint64_t(k.off) << 32 | k.len;
	bool seen = false;
	if (named_set_.empty()) {
		seen = std::find(named_.begin(), named_.end(), key) != named_.end();
		named_.push_back(key);
		if (named_.size() > 16) named_set_.insert(named_.begin(), named_.end());
	} else {
		seen = !named_set_.insert(key).second;
	}
	// A later attribute of a name the element has is no part of it, in
	// any form: its content goes into a node linked nowhere.
	if (seen) return push(x);
	return add(elem, x, true);
}

uint32_t Tree::add_element16(uint32_t parent, const uint8_t *units, size_t n)
{
	Known k = intern16(units, n);
	Node x;
	x.kind = element;
	x.name = k.off;
	x.name_len = k.len;
	return add(parent, x, false);
}

uint32_t Tree::add_attribute16(uint32_t elem, const uint8_t *units, size_t n)
{
	return add_attribute_named(elem, intern16(units, n));
}

void Tree::add_text16(uint32_t parent, const uint8_t *units, uint32_t n)
{
	Node x;
	x.kind = text16;
	x.p = units;
	x.n = n;
	add(parent, x, false);
}

void Tree::add_text8(uint32_t parent, std::string_view utf8)
{
	Node x;
	x.kind = text8;
	x.p = reinterpret_cast<const uint8_t *>(utf8.data());
	x.n = static_cast<uint32_t>(utf8.size());
	add(parent, x, false);
}

void Tree::add_value(uint32_t parent, uint8_t type, const uint8_t *p, uint32_t n)
{
	Node x;
	x.kind = value;
	x.type = type;
	x.p = p;
	x.n = n;
	add(parent, x, false);
}

uint32_t Tree::push(const Node &x)
{
	nodes_.push_back(x);
	return static_cast<uint32_t>(nodes_.size() - 1);
}

uint32_t Tree::add_detached()
{
	return push(Node());
}

void Tree::add_slot(uint32_t parent, uint8_t token, uint16_t index)
{
	Node x;
	x.kind = slot;
	x.type = token;
	x.n = index;
	add(parent, x, false);
}

void Tree::drop_last_attribute(uint32_t elem)
{
	if (!nodes_[elem].last_attr) return;
	nodes_[nodes_[elem].last_attr].holds |= dropped_mark;
	if (dropped_.empty() || dropped_.back() != elem) dropped_.push_back(elem);
}

void Tree::finish_attributes()
{
	for (uint32_t i : dropped_) {
		Node &e = nodes_[i];
		uint32_t first = 0, last = 0;
		for (uint32_t a = e.attrs; a;) {
			uint32_t next = nodes_[a].next;
			if (!(nodes_[a].holds & dropped_mark)) {
				if (last)
					nodes_[last].next = a;
				else
					first = a;
				last = a;
			}
			a = next;
		}
		if (last) nodes_[last].next = 0;
		e.attrs = first;
		e.last_attr = last;
	}
	dropped_.clear();
}

} // namespace evtx
} // namespace platform
