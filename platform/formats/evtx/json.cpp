// The JSON form of the event document.
#include "formats/evtx/json.h"

#include <iterator>
#include <vector>

#include "formats/evtx/value_text.h"

namespace platform {
namespace evtx {

namespace {

class Writer {
public:
	Writer(const Tree &t, std::string &out, JsonScratch &s, Recorder *rec = nullptr)
	    : t_(t), out_(out), text_(s.text), name_(s.name), keys_(s.keys), made_(s.made), indexes_(s.indexes),
	      rec_(rec)
	{
		keys_.clear();
	}
	// An item of an array value that stands as an element's content.
	struct Item {
		uint8_t type;
		const uint8_t *p;
		size_t n;
	};
	// The members of parent's object: an element's, beside its
	// #attributes and #text, or (top) the document's, beside the line's
	// own keys; a member takes none of those.
	void members(uint32_t parent, bool top);
	void element(uint32_t e, bool skip_name_attr, const Item *item = nullptr);
	// e as an object whatever it holds (see append_json_object).
	void object(uint32_t e);

private:
	void content(uint32_t parent, bool in_list, const Item *item = nullptr);
	// An element under its key (name, else its Name attribute's text in
	// name_): once, or once for each item of the array that is its whole
	// content.
	void keyed(size_t start, uint32_t e, std::string_view name, bool skip_name_attr);
	// The keys of the objects being written, innermost last: each
	// object's from its own start.
	void key(size_t start, std::string_view name);
	bool has_content(const Tree::Node &x) const { return x.holds & Tree::holds_content; }
	bool has_children(const Tree::Node &x) const { return x.holds & Tree::holds_elements; }
	// Whether the pieces of x all come to no text: nothing but empty
	// strings.
	bool empty_text(const Tree::Node &x) const
	{
		for (uint32_t c = x.first; c; c = t_.node(c).next) {
			const Tree::Node &y = t_.node(c);
			if (y.kind == Tree::element) continue;
			if (y.kind == Tree::value && y.type != v_string && y.type != v_ansi) return false;
			if (!Tree::blank(y)) return false;
		}
		return true;
	}
	static bool empty_item(const Item &i)
	{
		Tree::Node x;
		x.kind = Tree::value;
		x.type = i.type;
		x.p = i.p;
		x.n = static_cast<uint32_t>(i.n);
		return (i.type == v_string || i.type == v_ansi) && Tree::blank(x);
	}
	// The number of items the unnamed Data element d contributes: an
	// array's items, else one.
	size_t items_of(uint32_t d) const
	{
		const Tree::Node &y = t_.node(d);
		if (y.first && !t_.node(y.first).next && t_.node(y.first).kind == Tree::value &&
		    (t_.node(y.first).type & 0x80)) {
			size_t k = 0;
			t_.for_each_item(t_.node(y.first), [&](uint8_t, const uint8_t *, size_t) { k++; });
			return k;
		}
		return 1;
	}
	uint32_t name_attr(uint32_t e) const
	{
		return t_.name(t_.node(e)) == "Data" ? t_.attr(e, "Name") : 0;
	}

	const Tree &t_;
	std::string &out_;
	std::string &text_, &name_;
	std::vector<std::string_view> &keys_; // the keys in use
	std::deque<std::string> &made_;
	size_t made_used_ = 0; // made_[0, made_used_) hold keys in use
	std::vector<std::unordered_map<std::string_view, uint32_t>> &indexes_;
	size_t depth_ = 0; // of the object being written
	Recorder *rec_;
	// An object begins and ends: its index, if it needs one, is its own.
	void open_object()
	{
		if (++depth_ >= indexes_.size()) indexes_.resize(depth_ + 1);
		if (!indexes_[depth_].empty()) indexes_[depth_].clear();
	}
	void close_object() { depth_--; }
};

void Writer::key(size_t start, std::string_view name)
{
	// Past a few keys an object's are looked up in an index, and each
	// name's suffixes go on from the last it took: a forged element of
	// thousands of children named alike costs no more than their number.
	auto &index = indexes_[depth_];
	const size_t count = keys_.size() - start;
	if (count >= 64 && index.empty())
		for (size_t i = start; i < keys_.size(); i++) index.emplace(keys_[i], 0);
	const bool indexed = !index.empty();
	auto taken = [&](std::string_view k) {
		if (indexed) return index.count(k) != 0;
		for (size_t i = start; i < keys_.size(); i++)
			if (keys_[i] == k) return true;
		return false;
	};
	// A name is kept as it stands where it lies (in the tree, which does
	// not change while it is written); one made here goes into room that
	// stays put.
	auto made = [&]() -> std::string & {
		if (made_used_ == made_.size()) made_.emplace_back();
		return made_[made_used_++];
	};
	std::string_view k = name;
	if (taken(k)) {
		std::string &m = made();
		uint32_t i = indexed ? index[name] : 0;
		for (;;) {
			i++;
			m.assign(name.data(), name.size());
			m += '_';
			m += std::to_string(i);
			if (!taken(m)) break;
		}
		k = m;
		if (indexed) index[name] = i;
	} else if (name.data() == name_.data()) {
		std::string &m = made();
		m.assign(name.data(), name.size());
		k = m;
	}
	keys_.push_back(k);
	if (indexed) index.emplace(k, 0);
	append_json_string(out_, k);
	out_ += ':';
}


// The content of an element or attribute (its texts and values) as one
// JSON value; in_list: as items of a list being written.
void Writer::content(uint32_t parent, bool in_list, const Item *item)
{
	if (item) {
		append_json_scalar(out_, text_, item->type, item->p, item->n);
		return;
	}
	const Tree::Node &x = t_.node(parent);
	uint32_t only = 0;
	int pieces = 0;
	bool values = false;
	for (uint32_t c = x.first; c; c = t_.node(c).next)
		if (t_.node(c).kind != Tree::element) {
			only = c;
			pieces++;
			values = values || t_.node(c).kind == Tree::value;
		}
	if (pieces == 1 && t_.node(only).kind == Tree::value) {
		if (rec_) rec_->value(out_, t_.node(only), uint8_t(in_list));
		append_json_value(out_, text_, t_.node(only), in_list);
		if (rec_) rec_->done(out_);
		return;
	}
	if (rec_ && values) rec_->fixed = false;
	text_.clear();
	for (uint32_t c = x.first; c; c = t_.node(c).next)
		if (t_.node(c).kind != Tree::element) t_.append_text(c, text_);
	append_json_string(out_, text_);
}

void Writer::element(uint32_t e, bool skip_name_attr, const Item *item)
{
	const Tree::Node &x = t_.node(e);
	uint32_t skip = skip_name_attr ? name_attr(e) : 0;
	bool attrs = false;
	for (uint32_t a = x.attrs; a; a = t_.node(a).next) attrs = attrs || a != skip;
	bool children = has_children(x), text = has_content(x);
	if (!attrs && !children) {
		// A named Data item is always a text; any other element without
		// text (none, or only empty pieces) is null.
		if (skip_name_attr && skip)
			content(e, false, item);
		else if (text && !(item ? empty_item(*item) : empty_text(x)))
			content(e, false, item);
		else
			out_ += "null";
		return;
	}
	out_ += '{';
	bool first = true;
	if (attrs) {
		out_ += "\"#attributes\":{";
		const size_t start = keys_.size(), made = made_used_;
		open_object();
		for (uint32_t a = x.attrs; a; a = t_.node(a).next) {
			if (a == skip) continue;
			if (keys_.size() != start) out_ += ',';
			key(start, t_.name(t_.node(a)));
			content(a, false);
		}
		keys_.resize(start);
		made_used_ = made;
		close_object();
		out_ += '}';
		first = false;
	}
	if (children) {
		if (!first) out_ += ',';
		members(e, false);
		first = false;
	}
	if (text) {
		if (!first) out_ += ',';
		out_ += "\"#text\":";
		content(e, false, item);
	}
	out_ += '}';
}

void Writer::object(uint32_t e)
{
	const Tree::Node &x = t_.node(e);
	if (x.attrs || has_children(x)) {
		element(e, false);
	} else if (has_content(x) && !empty_text(x)) {
		out_ += "{\"#text\":";
		content(e, false);
		out_ += '}';
	} else {
		out_ += "{}";
	}
}

void Writer::keyed(size_t start, uint32_t e, std::string_view name, bool skip_name_attr)
{
	if (const uint32_t a = t_.sole_array(e)) {
		size_t k = 0;
		t_.for_each_item(t_.node(a), [&](uint8_t, const uint8_t *, size_t) { k++; });
		if (k > 1) {
			// As the XML view repeats the element: a key each, _1, _2...
			// after the first, their number the record's.
			if (rec_) rec_->fixed = false;
			bool first = true;
			t_.for_each_item(t_.node(a), [&](uint8_t type, const uint8_t *p, size_t n) {
				if (!first) out_ += ',';
				first = false;
				key(start, name);
				const Item item{type, p, n};
				element(e, skip_name_attr, &item);
			});
			return;
		}
	}
	key(start, name);
	element(e, skip_name_attr);
}

namespace {

// The keys of an element's object that are the shape's own, and those
// that a line of evtcat has beside the document: a name of the record
// cannot take them, it takes the next free one (#text_1).
const std::string_view element_keys[] = {"#attributes", "#text"};
const std::string_view line_keys[] = {"Log", "Message", "RenderingInfo", "Recovered"};

} // namespace

void Writer::members(uint32_t parent, bool top)
{
	const size_t start = keys_.size(), made = made_used_;
	open_object();
	if (top)
		keys_.insert(keys_.end(), std::begin(line_keys), std::end(line_keys));
	else
		keys_.insert(keys_.end(), std::begin(element_keys), std::end(element_keys));
	const size_t own = keys_.size(); // the members' keys from here on
	bool unnamed_done = false;
	for (uint32_t c = t_.node(parent).first; c; c = t_.node(c).next) {
		const Tree::Node &x = t_.node(c);
		if (x.kind != Tree::element) continue;
		bool is_data = t_.name(x) == "Data";
		uint32_t named = is_data ? t_.attr(c, "Name") : 0;
		if (is_data && !named) {
			// The unnamed Data items of this element, together, where the
			// first of them stands.
			if (unnamed_done) continue;
			unnamed_done = true;
			// An array's items count one by one: a single item is no list.
			size_t items = 0;
			for (uint32_t d = c; d; d = t_.node(d).next) {
				const Tree::Node &y = t_.node(d);
				if (y.kind == Tree::element && t_.name(y) == "Data" && !t_.attr(d, "Name"))
					items += items_of(d);
			}
			if (keys_.size() != own) out_ += ',';
			key(start, "Data");
			out_ += "{\"#text\":";
			bool list = items > 1;
			if (list) out_ += '[';
			bool first = true;
			for (uint32_t d = c; d; d = t_.node(d).next) {
				const Tree::Node &y = t_.node(d);
				if (y.kind != Tree::element || t_.name(y) != "Data" || t_.attr(d, "Name")) continue;
				if (!first) out_ += ',';
				first = false;
				if (has_children(y))
					element(d, false);
				else
					content(d, list);
			}
			if (list) out_ += ']';
			out_ += '}';
			continue;
		}
		if (keys_.size() != own) out_ += ',';
		if (named) {
			name_.clear();
			for (uint32_t v = t_.node(named).first; v; v = t_.node(v).next) {
				if (rec_ && t_.node(v).kind == Tree::value) rec_->fixed = false;
				t_.append_text(v, name_);
			}
			keyed(start, c, name_, true);
		} else {
			keyed(start, c, t_.name(x), false);
		}
	}
	keys_.resize(start);
	made_used_ = made;
	close_object();
}

} // namespace

void append_json_members(const Tree &tree, std::string &out, JsonScratch &scratch)
{
	if (tree.size() == 0) return;
	Writer(tree, out, scratch).members(0, true);
}

void append_json_object(const Tree &tree, uint32_t e, std::string &out, JsonScratch &scratch)
{
	if (e >= tree.size()) {
		out += "{}";
		return;
	}
	Writer(tree, out, scratch).object(e);
}

namespace {

// The element of the record's values: its EventData, else its UserData;
// 0 for none.
uint32_t data_element(const Tree &t)
{
	const uint32_t ev = t.size() ? t.child(0, "Event") : 0;
	uint32_t d = ev ? t.child(ev, "EventData") : 0;
	if (!d && ev) d = t.child(ev, "UserData");
	return d;
}

} // namespace

namespace {

// The record written from its values by the program: into room made at
// each value's longest, and out in one piece.
void replay(const Program &p, const Shape &shape, std::string &out, JsonScratch &js)
{
	Room<char> &line = js.line;
	line.clear();
	put_json_program(line, js.value_room, p, shape);
	out.append(line.data(), line.size());
}

} // namespace

void append_json_data(const Tree &tree, std::string &out, JsonScratch &scratch)
{
	if (const uint32_t d = data_element(tree))
		append_json_object(tree, d, out, scratch);
	else
		out += "{}";
}

void append_json_data_decoded(const Shape *shape, const std::string &kinds, const Tree &tree, Programs &programs,
                              std::string &out, JsonScratch &js)
{
	if (!shape) {
		append_json_data(tree, out, js);
		return;
	}
	if (const Program *p = programs.find(Programs::data, shape->serial, kinds)) {
		replay(*p, *shape, out, js);
		return;
	}
	const size_t mark = out.size();
	Program prog;
	Recorder rec{shape->chunk, shape->values, shape->count, prog, mark};
	if (const uint32_t d = data_element(tree))
		Writer(tree, out, js, &rec).object(d);
	else
		out += "{}";
	if (!rec.fixed) return;
	rec.finish(out);
	programs.keep(Programs::data, shape->serial, kinds, std::move(prog));
}

void append_json_members(const Tree &tree, std::string &out)
{
	JsonScratch scratch;
	append_json_members(tree, out, scratch);
}

namespace {

uint32_t provider_guid_attr(const Tree &t)
{
	uint32_t ev = t.size() ? t.child(0, "Event") : 0;
	uint32_t sys = ev ? t.child(ev, "System") : 0;
	uint32_t prov = sys ? t.child(sys, "Provider") : 0;
	return prov ? t.attr(prov, "Guid") : 0;
}

} // namespace

bool append_json_decoded(Bytes chunk, uint32_t offset, uint32_t size, const Shape *shape, const std::string &kinds,
                         Tree &tree, TreeScratch &ts, Programs &programs, std::string &out, JsonScratch &js,
                         std::string *guid, bool tree_read)
{
	if (shape) {
		if (const Program *p = programs.find(Programs::json, shape->serial, kinds, guid != nullptr)) {
			replay(*p, *shape, out, js);
			if (guid) {
				guid->clear();
				if (p->guid_index >= 0)
					tree.append_node_text(shape_value(*shape, static_cast<size_t>(p->guid_index)), *guid);
				else
					*guid = p->guid;
			}
			return true;
		}
		// The tree's values are to be found among the shape's, which
		// reading the tree forgets.
		if (!tree_read) js.values.assign(shape->values, shape->values + shape->count);
	}
	const uint64_t serial = shape ? shape->serial : 0;
	if (!(tree_read || (shape ? read_shaped_tree(chunk, offset, size, tree, ts) : read_tree(chunk, offset, size, tree, ts))))
		return false;
	const size_t mark = out.size();
	Program prog;
	const Value *values = tree_read && shape ? shape->values : js.values.data();
	Recorder rec{chunk.data(), values, shape ? shape->count : 0, prog, mark};
	Writer(tree, out, js, shape ? &rec : nullptr).members(0, true);
	const uint32_t g = provider_guid_attr(tree);
	if (guid) {
		guid->clear();
		for (uint32_t v = g ? tree.node(g).first : 0; v; v = tree.node(v).next) tree.append_text(v, *guid);
	}
	if (!shape || !rec.fixed) return true;
	rec.finish(out);
	for (uint32_t v = g ? tree.node(g).first : 0; v; v = tree.node(v).next) {
		const Tree::Node &x = tree.node(v);
		if (x.kind == Tree::value) {
			int64_t i = rec.index(x);
			if (i < 0 || prog.guid_index >= 0 || !prog.guid.empty())
				prog.guid_known = false;
			else
				prog.guid_index = i;
		} else {
			if (prog.guid_index >= 0) prog.guid_known = false;
			tree.append_text(v, prog.guid);
		}
	}
	programs.keep(Programs::json, serial, kinds, std::move(prog));
	return true;
}

bool append_json_record(Bytes chunk, uint32_t offset, uint32_t size, Tree &tree, TreeScratch &ts,
                        std::string &out, JsonScratch &js, std::string *guid)
{
	const bool shaped = read_shape(chunk, offset, size, tree, ts, js.shape);
	if (shaped) shape_kinds(js.shape, js.kinds);
	return append_json_decoded(chunk, offset, size, shaped ? &js.shape : nullptr, js.kinds, tree, ts, js.programs, out,
	                           js, guid, false);
}

} // namespace evtx
} // namespace platform
