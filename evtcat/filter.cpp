// The record filters.
#include "filter.h"

#include <algorithm>

#include "formats/common/text.h"

namespace evtcat {

using platform::evtx::Tree;

namespace {

// A provider may be named by either of the record's two names, in any case of letters.
bool provider_is(const std::string &name, const Fields &f)
{
	return platform::iequals(name, f.provider) || platform::iequals(name, f.source);
}

// Hands f the values below node n, an element's attributes before its children, and stops at the
// first true. Links use 0 for "none", which works because node 0 is the root. All levels share the
// buffer s, so the view f gets holds only until the next value.
bool values_below(const Tree &t, uint32_t n, std::string &s, const std::function<bool(std::string_view)> &f,
                  int depth)
{
	const Tree::Node &x = t.node(n);
	for (uint32_t a = x.kind == Tree::element ? x.attrs : 0; a; a = t.node(a).next)
		if (values_below(t, a, s, f, depth + 1)) return true;
	for (uint32_t c = x.first; c; c = t.node(c).next) {
		const Tree::Node &y = t.node(c);
		if (y.kind == Tree::element || y.kind == Tree::attribute) {
			// Bounds the recursion: an element nested deeper than this is passed over with its
			// values.
			if (depth < 128 && values_below(t, c, s, f, depth + 1)) return true;
			continue;
		}
		// Each node of text is a value by itself, so a pattern cannot match across two of them.
		s.clear();
		t.append_text(c, s);
		if (f(s)) return true;
	}
	return false;
}

} // namespace

bool each_value(const Tree &t, const std::function<bool(std::string_view)> &f)
{
	if (t.size() == 0) return false;
	std::string s;
	return values_below(t, 0, s, f, 0);
}

std::unique_ptr<Filter> Filter::make(const Options &opt, uint64_t now, std::string &error)
{
	std::unique_ptr<Filter> f(new Filter());
	const Choice &c = opt.choice;
	f->since_ = opt.since;
	f->until_ = opt.until;
	f->levels_ = opt.levels;
	f->providers_ = c.providers;
	f->channels_ = c.channels;
	f->ids_ = c.ids;
	for (const Choice::Where &w : c.where) {
		// A null re means the value is compared for equality; where_holds chooses by it.
		Where x{NamedValue(w.name), w.value, nullptr};
		if (w.regex && !(x.re = Regex::compile(w.value, error))) {
			error = "--where " + w.name + "~: " + error;
			return nullptr;
		}
		if (x.name.needs_channel()) f->needs_channel_ = true;
		(x.name.needs_tree() ? f->tree_where_ : f->fields_where_).push_back(std::move(x));
	}
	for (const std::string &g : c.grep) {
		auto re = Regex::compile(g, error);
		if (!re) {
			error = "--grep: " + error;
			return nullptr;
		}
		f->grep_.push_back(std::move(re));
	}
	if (c.xpath) {
		f->query_ = Query::compile(*c.xpath, now, error);
		if (!f->query_) {
			error = "cannot use the query: " + error;
			return nullptr;
		}
		// A query with paths is matched against the channel too, so the caller must supply it.
		if (!f->query_->paths().empty()) f->needs_channel_ = true;
	}
	if (!f->channels_.empty()) f->needs_channel_ = true;
	f->needs_tree_ = !f->tree_where_.empty() || !f->grep_.empty() || f->query_;
	// Worked out last, from the finished lists. Grep and the query are covered by needs_tree_.
	f->all_ = !f->since_ && !f->until_ && f->levels_.empty() && f->providers_.empty() && f->channels_.empty() &&
	          f->ids_.empty() && f->fields_where_.empty() && !f->needs_tree_;
	return f;
}

bool Filter::where_holds(const Where &w, const RecordRef &r) const
{
	return w.name.each(r, [&](std::string_view v) { return w.re ? w.re->search(v) : w.name.equals(v, w.value); });
}

// Different kinds of test must all hold, while within the ids, providers, levels or channels one
// match is enough. An empty list tests nothing.
bool Filter::fields_pass(const RecordRef &r) const
{
	if (all_) return true;
	const Fields &f = r.fields;
	// Both bounds are inclusive: a record at exactly since_ or until_ passes.
	if (since_ && f.time < *since_) return false;
	if (until_ && f.time > *until_) return false;
	if (!ids_.empty() && std::none_of(ids_.begin(), ids_.end(), [&](const Choice::Id &id) {
		    // An id given without a provider matches that id from any provider.
		    return id.id == f.event_id && (id.provider.empty() || provider_is(id.provider, f));
	    }))
		return false;
	if (!providers_.empty() &&
	    std::none_of(providers_.begin(), providers_.end(), [&](const std::string &p) { return provider_is(p, f); }))
		return false;
	// Compared exactly, case included, with the label level_label gives, so "Level9" can be chosen
	// as well.
	if (!levels_.empty() && std::find(levels_.begin(), levels_.end(), level_label(f)) == levels_.end())
		return false;
	if (!channels_.empty() && std::none_of(channels_.begin(), channels_.end(), [&](const std::string &c) {
		    // This is r.channel, not f.channel: the caller must have set it where needs_channel()
		    // is true.
		    return platform::iequals(c, std::string(r.channel));
	    }))
		return false;
	for (const Where &w : fields_where_)
		if (!where_holds(w, r)) return false;
	return true;
}

bool Filter::tree_pass(const RecordRef &r) const
{
	if (!needs_tree_) return true;
	// Without a tree the tests cannot be made, and the record is refused.
	if (!r.tree) return false;
	for (const Where &w : tree_where_)
		if (!where_holds(w, r)) return false;
	// Every pattern must be found, but each may be found in a different value.
	for (const auto &re : grep_)
		if (!each_value(*r.tree, [&](std::string_view v) { return re->search(v); })) return false;
	if (query_ && !query_->matches(*r.tree, r.channel, r.file)) return false;
	return true;
}

} // namespace evtcat
