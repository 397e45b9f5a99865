// The records a run chooses: by time, level, provider, event id (of a
// provider or any), channel, named values (equal or matching), a search
// of every value, and an event query.  Made once from the options;
// evaluated on a record's fields first, and on its document only where a
// test needs it, so that the pipeline reads the document of no record
// that its fields already refuse.
#ifndef EVTCAT_FILTER_H
#define EVTCAT_FILTER_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "named.h"
#include "options.h"
#include "pattern.h"
#include "xpath.h"

namespace evtcat {

class Filter {
public:
	// The filter the options give; null with a one-line reason (a
	// regular expression or a query refused) for a usage error.  now is
	// the run's start, a FILETIME, for the query's timediff().
	static std::unique_ptr<Filter> make(const Options &opt, uint64_t now, std::string &error);

	// Whether every record is chosen.
	bool all() const { return all_; }
	// Whether the tests on the document are there: the choose stage then
	// hands the record's tree to tree_pass.
	bool needs_tree() const { return needs_tree_; }
	// Whether the record's channel is asked for (--log, a --where on
	// Channel, a QueryList's Path): from its fields where the extractor
	// has it, else from the tree (channel_of).
	bool needs_channel() const { return needs_channel_; }

	// The tests on the fields alone (r.tree unused): false when the
	// record is refused, whatever its document holds.
	bool fields_pass(const RecordRef &r) const;
	// The tests on the document (r.tree set); call after fields_pass.
	bool tree_pass(const RecordRef &r) const;
	// Both, for a caller that has everything at hand.
	bool pass(const RecordRef &r) const { return fields_pass(r) && (!needs_tree_ || tree_pass(r)); }

private:
	Filter() = default;
	struct Where {
		NamedValue name;
		std::string value;
		std::unique_ptr<Regex> re;
	};
	std::optional<uint64_t> since_, until_;
	std::vector<std::string> levels_, providers_, channels_;
	std::vector<Choice::Id> ids_;
	std::vector<Where> fields_where_, tree_where_;
	std::vector<std::unique_ptr<Regex>> grep_;
	std::unique_ptr<Query> query_;
	bool all_ = true, needs_tree_ = false, needs_channel_ = false;

	bool where_holds(const Where &w, const RecordRef &r) const;
};

// Every value of a document (each text and value of its elements and
// attributes, as the XML view writes it), handed to f until f answers
// true; true when it did.
bool each_value(const platform::evtx::Tree &tree, const std::function<bool(std::string_view)> &f);

} // namespace evtcat

#endif
