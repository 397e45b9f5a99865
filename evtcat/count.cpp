// Counts of records by fields, and their table.
#include "count.h"

#include <algorithm>

#include "formats/evtx/json.h"
#include "output.h"

namespace evtcat {

namespace {

// Joins the values of one key. As key() turns it into a space inside a value, split() gives back
// one piece a field, and write() relies on that when it pairs values[i] with fields_[i].
constexpr char separator = '\x1f';

// The pieces are views into key's own characters, so they last only as long as those do. Empty
// pieces are kept, and an empty key gives one empty piece.
std::vector<std::string_view> split(std::string_view key)
{
	std::vector<std::string_view> out;
	for (;;) {
		size_t at = key.find(separator);
		out.push_back(key.substr(0, at));
		if (at == std::string_view::npos) return out;
		key.remove_prefix(at + 1);
	}
}

// Text XML 1.0 can hold: markup escaped, characters it cannot carry as
// U+FFFD.
void append_xml_text(std::string &out, std::string_view s)
{
	for (size_t i = 0; i < s.size(); i++) {
		unsigned char c = static_cast<unsigned char>(s[i]);
		switch (c) {
		case '<': out += "&lt;"; break;
		case '>': out += "&gt;"; break;
		case '&': out += "&amp;"; break;
		case '\'': out += "&apos;"; break;
		case '"': out += "&quot;"; break;
		// Written as references because a parser turns a bare tab or line end in an attribute into
		// a space, and field names go into one.
		case '\t': out += "&#x9;"; break;
		case '\n': out += "&#xA;"; break;
		case '\r': out += "&#xD;"; break;
		default:
			if (c < 0x20) out += "\xef\xbf\xbd";
			else out += char(c);
		}
	}
}

// Tabs and line ends are spelled out first, so that in the table a tab only parts columns and a
// line end only ends a row.
void append_text_value(std::string &out, std::string_view s, int tty)
{
	std::string plain;
	for (char c : s) {
		if (c == '\t') plain += "\\t";
		else if (c == '\n') plain += "\\n";
		else if (c == '\r') plain += "\\r";
		else plain += c;
	}
	append_terminal(out, plain, tty);
}

} // namespace

Counter::Counter(const std::vector<std::string> &fields)
{
	for (const std::string &f : fields) fields_.emplace_back(f);
}

bool Counter::needs_tree() const
{
	return std::any_of(fields_.begin(), fields_.end(), [](const NamedValue &v) { return v.needs_tree(); });
}

bool Counter::needs_channel() const
{
	return std::any_of(fields_.begin(), fields_.end(), [](const NamedValue &v) { return v.needs_channel(); });
}

void Counter::key(const RecordRef &r, std::string &out) const
{
	out.clear();
	for (size_t i = 0; i < fields_.size(); i++) {
		// Put in even when a value is empty, to hold the positions: 4624 and a missing second
		// field give "4624\x1f", which splits into two values.
		if (i) out += separator;
		std::string v = fields_[i].first(r);
		// The separator itself stands for nothing a record holds.
		std::replace(v.begin(), v.end(), separator, ' ');
		out += v;
	}
}

void Counter::add_key(std::string_view k)
{
	// key_ is a buffer kept between calls, so that looking up a key already counted need not
	// allocate a new string each time.
	key_.assign(k.data(), k.size());
	counts_[key_]++;
	records_++;
}

void Counter::add(const RecordRef &r)
{
	key(r, key_);
	counts_[key_]++;
	records_++;
}

void Counter::merge(const Counter &other)
{
	for (auto &c : other.counts_) counts_[c.first] += c.second;
	records_ += other.records_;
}

void Counter::write(std::string &out, Form form, int tty) const
{
	// The rows point at the map's own keys, which stay put as nothing is inserted here.
	std::vector<std::pair<const std::string *, uint64_t>> rows;
	rows.reserve(counts_.size());
	for (auto &c : counts_) rows.emplace_back(&c.first, c.second);
	// Equal counts fall back on the keys, which are distinct, so the order never depends on the
	// map's.
	std::sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) {
		return a.second != b.second ? a.second > b.second : *a.first < *b.first;
	});
	size_t width = 1;
	// The first row has the largest count, so no other is wider and the padding below cannot wrap:
	// with 120 and 7 the width is 3, and 7 gets two spaces.
	if (!rows.empty()) width = std::to_string(rows.front().second).size();
	if (form == Form::csv) {
		out += "Count";
		for (auto &f : fields_) {
			out += ',';
			append_csv(out, f.name());
		}
		out += "\r\n";
	}
	for (auto &row : rows) {
		const std::vector<std::string_view> values = split(*row.first);
		const std::string n = std::to_string(row.second);
		switch (form) {
		case Form::text:
			out.append(width - n.size(), ' ');
			out += n;
			for (auto v : values) {
				out += '\t';
				append_text_value(out, v, tty);
			}
			out += '\n';
			break;
		case Form::csv:
			out += n;
			for (auto v : values) {
				out += ',';
				append_csv(out, v);
			}
			out += "\r\n";
			break;
		case Form::jsonl:
			out += "{\"Count\":" + n;
			for (size_t i = 0; i < values.size(); i++) {
				out += ',';
				platform::evtx::append_json_string(out, fields_[i].name());
				out += ':';
				platform::evtx::append_json_string(out, values[i]);
			}
			out += "}\n";
			break;
		case Form::xml:
			out += "<Count N='" + n + "'>";
			for (size_t i = 0; i < values.size(); i++) {
				out += "<Value Name='";
				append_xml_text(out, fields_[i].name());
				out += "'>";
				append_xml_text(out, values[i]);
				out += "</Value>";
			}
			out += "</Count>\n";
			break;
		}
	}
}

} // namespace evtcat
