// A thread's reader of .evtx records' documents: see record.h.
#include "formats/evtx/record.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace platform {
namespace evtx {

bool RecordDecoder::read(Bytes chunk, uint32_t offset, uint32_t size, Tree &tree)
{
	tree_ready_ = false;
	shaped_ = read_shape(chunk, offset, size, tree, scratch_, shape_);
	if (shaped_) shape_kinds(shape_, kinds_);
	keyed_ = false;
	return shaped_;
}

const std::string &RecordDecoder::key()
{
	// The kept trees' key, made only where they are looked for.
	if (!keyed_) {
		const uint64_t serial = shape_.serial;
		key_.assign(reinterpret_cast<const char *>(&serial), sizeof serial);
		key_ += kinds_;
		keyed_ = true;
	}
	return key_;
}

bool RecordDecoder::json(Bytes chunk, uint32_t offset, uint32_t size, Tree &tree, std::string &out, std::string *guid)
{
	read(chunk, offset, size, tree);
	return append_json_decoded(chunk, offset, size, shaped_ ? &shape_ : nullptr, kinds_, tree, scratch_, programs_, out,
	                           json_, guid, false);
}

bool RecordDecoder::xml(Bytes chunk, uint32_t offset, uint32_t size, Tree &tree, std::string &out)
{
	read(chunk, offset, size, tree);
	return append_xml_decoded(chunk, offset, size, shaped_ ? &shape_ : nullptr, kinds_, tree, scratch_, programs_, out,
	                          xml_, false);
}

bool RecordDecoder::tree(Bytes chunk, uint32_t offset, uint32_t size, Tree &tree) noexcept
{
	try {
		if (!read(chunk, offset, size, tree)) return tree_ready_ = read_tree(chunk, offset, size, tree, scratch_);
		return tree_of(chunk, offset, size, tree);
	} catch (const std::bad_alloc &) {
		return false;
	}
}

bool RecordDecoder::tree_of(Bytes chunk, uint32_t offset, uint32_t size, Tree &tree) noexcept
{
	if (tree_ready_ || !shaped_) return tree_ready_;
	try {
		auto it = trees_.find(key());
		bool kept = false;
		if (it != trees_.end() && it->second.generation == tree.names_generation()) {
			tree.clear();
			// (Unless that forgot the names: then it is read as any other.)
			if (tree.names_generation() == it->second.generation) {
				replay(it->second, tree);
				return tree_ready_ = true;
			}
			kept = true;
		}
		// Reading the tree forgets the values where they were.
		if (shape_.values != values_.data()) {
			values_.assign(shape_.values, shape_.values + shape_.count);
			shape_.values = values_.data();
		}
		if (!read_shaped_tree(chunk, offset, size, tree, scratch_)) return false;
		if (!kept) keep(tree);
		return tree_ready_ = true;
	} catch (const std::bad_alloc &) {
		return false;
	}
}

bool RecordDecoder::fields(Bytes chunk, uint32_t offset, uint32_t size, Tree &tree, RecordFields &f) noexcept
{
	try {
		if (!read(chunk, offset, size, tree)) {
			if (!(tree_ready_ = read_tree(chunk, offset, size, tree, scratch_))) return false;
			read_fields(tree, f);
			return true;
		}
		auto it = trees_.find(key());
		if (it != trees_.end() && it->second.fields_ok) {
			it->second.fields.run(shape_, f, names_);
			from_values_++;
			return true;
		}
		if (!tree_of(chunk, offset, size, tree)) return false;
		read_fields(tree, f);
		// The program made at the shape's first record whose tree is kept:
		// made from that tree and the fields it gave, it costs less than
		// reading the next record's fields from its tree would (security.evtx:
		// 70.9 M instructions made at the first, 72.4 M at the fifth).
		it = trees_.find(key());
		if (it != trees_.end() && !it->second.fields_tried) {
			Kept &k = it->second;
			k.fields_tried = true;
			k.fields_ok = k.fields.make(tree, k.values, shape_, &f);
		}
		return true;
	} catch (const std::bad_alloc &) {
		return false;
	}
}

void RecordDecoder::json_of(Bytes chunk, uint32_t offset, uint32_t size, Tree &tree, std::string &out)
{
	if (!(shaped_ && programs_.find(Programs::json, shape_.serial, kinds_))) tree_of(chunk, offset, size, tree);
	append_json_decoded(chunk, offset, size, shaped_ ? &shape_ : nullptr, kinds_, tree, scratch_, programs_, out, json_,
	                    nullptr, true);
}

bool RecordDecoder::data_json_of(Bytes chunk, uint32_t offset, uint32_t size, Tree &tree, std::string &out)
{
	const bool replayed = shaped_ && programs_.find(Programs::data, shape_.serial, kinds_);
	if (!replayed && !tree_of(chunk, offset, size, tree)) return false;
	append_json_data_decoded(shaped_ ? &shape_ : nullptr, kinds_, tree, programs_, out, json_);
	return true;
}

void RecordDecoder::xml_of(Bytes chunk, uint32_t offset, uint32_t size, Tree &tree, std::string &out)
{
	if (!(shaped_ && programs_.find(Programs::xml, shape_.serial, kinds_))) tree_of(chunk, offset, size, tree);
	append_xml_decoded(chunk, offset, size, shaped_ ? &shape_ : nullptr, kinds_, tree, scratch_, programs_, out, xml_,
	                   true);
}

void RecordDecoder::keep(const Tree &tree)
{
	// Kept where each node that came from the record's bytes is one of
	// its values whole (else its records are read as trees each time).
	if (tree_bytes_ > (2u << 20)) {
		trees_.clear();
		tree_bytes_ = 0;
	}
	Kept k;
	k.generation = tree.names_generation();
	const uint8_t *record_begin = nullptr, *record_end = nullptr;
	by_place_.clear();
	for (size_t i = 0; i < values_.size(); i++) {
		const uint8_t *p = shape_.chunk + values_[i].off;
		if (!record_begin || p < record_begin) record_begin = p;
		if (p + values_[i].size > record_end) record_end = p + values_[i].size;
		by_place_.emplace_back(p, uint32_t(i));
	}
	std::sort(by_place_.begin(), by_place_.end());
	// Looked at first, copied once found fit: a shape met once (a record
	// whose values hold a template of their own, as a few of a Security
	// log's do) is looked at and left.
	for (uint32_t n = 0; n < tree.size(); n++) {
		const Tree::Node &x = tree.node(n);
		if (x.kind == Tree::element || x.kind == Tree::attribute) continue;
		if (!x.p || x.p + x.n <= record_begin || x.p >= record_end) continue;
		// In the values' bytes: a value whole, or no shape.
		auto at = std::lower_bound(by_place_.begin(), by_place_.end(), std::make_pair(x.p, uint32_t(0)));
		bool whole = false;
		for (; at != by_place_.end() && at->first == x.p && !whole; ++at) {
			const Value &v = values_[at->second];
			whole = x.kind == Tree::value && v.size == x.n && v.type == x.type;
			if (whole) k.values.emplace_back(n, at->second);
		}
		if (!whole) return;
	}
	if (tree.size()) k.nodes.assign(&tree.node(0), &tree.node(0) + tree.size());
	tree_bytes_ += key().size() + k.nodes.size() * sizeof(Tree::Node) + k.values.size() * 8;
	trees_[key()] = std::move(k);
}

void RecordDecoder::replay(const Kept &k, Tree &tree) const
{
	tree.at(0) = k.nodes[0];
	for (size_t n = 1; n < k.nodes.size(); n++) tree.push(k.nodes[n]);
	for (auto [n, i] : k.values) {
		Tree::Node &x = tree.at(n);
		x.p = shape_.chunk + shape_.values[i].off;
		x.n = shape_.values[i].size;
	}
}

} // namespace evtx
} // namespace platform
