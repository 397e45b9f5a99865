// --count FIELDS: the records chosen, counted by the values of some
// fields (EventID,Provider; Computer; a data item such as LogonType), and
// the table of counts, largest first, in each output form.
#ifndef EVTCAT_COUNT_H
#define EVTCAT_COUNT_H

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "named.h"
#include "options.h"

namespace evtcat {

// One a thread: add() is not to be called from two at once.
class Counter {
public:
	explicit Counter(const std::vector<std::string> &fields);
	// Whether a field is in the document only (the walk then hands the
	// record's tree), or is its channel.
	bool needs_tree() const;
	bool needs_channel() const;
	// One chosen record.  A field the record lacks counts as empty; of a
	// data item it holds several times, the first.
	void add(const RecordRef &r);
	// What add() counts a record under, into out (emptied first): made
	// on any thread (the write stage's), then counted by add_key in the
	// walk's order, so that the records counted are those the walk
	// takes, however many threads read them.
	void key(const RecordRef &r, std::string &out) const;
	void add_key(std::string_view key);
	// Another counter's counts (of the same fields) added to these: a
	// counter a thread, merged at the end.
	void merge(const Counter &other);
	// The table: a row a distinct set of values, largest count first,
	// equal counts by their values.  text: the count right-aligned, then
	// the values separated by tabs (tabs and line ends in them written
	// \t, \n, \r); jsonl: {"Count":N,"FIELD":"value",...}; csv: a header
	// Count,FIELD... then rows; xml: one <Count> element a line.  tty as
	// terminal() gives it, for the text form's escaping.
	void write(std::string &out, Form form, int tty) const;
	uint64_t records() const { return records_; }

private:
	std::vector<NamedValue> fields_;
	std::unordered_map<std::string, uint64_t> counts_; // values joined by \x1f
	uint64_t records_ = 0;
	std::string key_;
};

} // namespace evtcat

#endif
