// A record's values by name, as --where and --count name them: a field
// of System (EventID, Level, Provider, Computer, Channel, Task, Opcode,
// Keywords, ProcessID...), else an EventData item by its Name, else a
// UserData element by its name.
#ifndef EVTCAT_NAMED_H
#define EVTCAT_NAMED_H

#include <functional>
#include <string>
#include <string_view>

#include "fields.h"
#include "formats/evtx/tree.h"

namespace evtcat {

// What the choose stage knows of a record: its fields, its channel and
// its log, and its document where something asked for it.
struct RecordRef {
	const Fields &fields;
	std::string_view channel; // the record's Channel, else its log's name
	std::string_view file;    // the log's path or name as given
	const platform::evtx::Tree *tree = nullptr;
};

// The record's Channel, "" when it has none.
std::string channel_of(const platform::evtx::Tree &tree);

class NamedValue {
public:
	explicit NamedValue(std::string name);
	const std::string &name() const { return name_; }
	// Whether the value is in the document only (not in the fields).
	bool needs_tree() const { return field_ == none; }
	bool needs_channel() const { return field_ == channel; }
	// Each value the record has under the name, as text (the XML view's),
	// handed to f until f answers true; true when it did.  A field of the
	// fields has one; a data item as many as the record holds of it.
	bool each(const RecordRef &r, const std::function<bool(std::string_view)> &f) const;
	// The first, "" when there is none.
	std::string first(const RecordRef &r) const;
	// Whether value equals text: numbers as numbers (decimal or 0x hex),
	// a level by its number or its label, else text without regard to case.
	bool equals(std::string_view text, std::string_view value) const;

private:
	enum Field { none, event_id, level, provider, computer, user, record, keywords, channel, qualifiers, time };
	std::string name_;
	Field field_ = none;
};

} // namespace evtcat

#endif
