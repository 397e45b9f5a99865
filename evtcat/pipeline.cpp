// Decode, choose, write and message: see pipeline.h.
#include "pipeline.h"

#include <algorithm>
#include <cstring>

#include "formats/common/text.h"
#include "formats/evtx/xml.h"
#include "output.h"

namespace evtcat {

namespace {

// The message's line ends as "\n", without the last.
void normal_lines(const std::string &text, std::string &out)
{
	size_t end = text.size();
	while (end && (text[end - 1] == '\n' || text[end - 1] == '\r')) end--;
	out.clear();
	out.reserve(end);
	for (size_t i = 0; i < end;) {
		size_t cr = text.find("\r\n", i);
		if (cr == std::string::npos || cr >= end) cr = end;
		out.append(text, i, cr - i);
		i = cr + 1; // the LF stays
	}
}

// The insertion strings, separated by blanks: what stands for a message
// where there is none.
void join_strings(const Fields &f, std::string &out)
{
	for (const std::string &s : f.strings) {
		if (!out.empty()) out += ' ';
		out += s;
	}
}

// The JSON line's members after the document's, up to the message.
void json_log(const Plan &plan, bool recovered, std::string &out)
{
	out += ",\"Log\":";
	platform::evtx::append_json_string(out, plan.log);
	if (recovered) out += ",\"Recovered\":true";
}

void put_result(Stage &st, std::vector<uint8_t> &room, const Result &r, const std::string &body,
                const std::vector<uint8_t> *fields)
{
	Result h = r;
	h.body = uint32_t(body.size());
	h.fields = fields ? uint32_t(fields->size()) : 0;
	const size_t at = room.size();
	room.resize(at + h.body + h.fields);
	if (h.body) std::memcpy(room.data() + at, body.data(), h.body);
	if (h.fields) std::memcpy(room.data() + at + h.body, fields->data(), h.fields);
	st.results.push_back(h);
}

} // namespace

namespace {

// The message stage: the record's message found in the installation and
// the line finished with it (begun by process: a JSON line's members
// before the message, nothing of the text forms).  The bytes of the
// message written, 0 when none was found.
size_t message(const Plan &plan, Stage &st, const Fields &f, std::string &body)
{
	const Form form = plan.opt.form;
	const bool text = form == Form::text || form == Form::csv;
	// The key of the record's log: the one it was found by, else (a
	// channel, a loose file) the log the record names.
	const std::string &key = plan.key.empty() ? f.channel : plan.key;
	std::string &message = st.message;
	message.clear();
	bool has_message = false;
	if (!key.empty() && st.messages.format(key, f, st.message_text)) {
		normal_lines(st.message_text, message);
		has_message = true;
	} else if (text) {
		join_strings(f, message);
		if (!key.empty()) st.messages.expand_parameters(key, f, message);
	}
	switch (form) {
	case Form::text: text_line(body, plan.log, f, plan.whole_seconds, message, plan.tty); break;
	case Form::csv: csv_row(body, plan.log, f, plan.whole_seconds, message, plan.tty); break;
	case Form::jsonl:
		if (has_message) {
			body += ",\"Message\":";
			platform::evtx::append_json_string(body, message);
		}
		body += "}\n";
		break;
	case Form::xml: break;
	}
	return has_message ? message.size() : 0;
}

} // namespace

Plan::Plan(const Options &o, const Filter &f, const Found &found, int t)
    : opt(o), filter(f), log(found.name), key(found.key), where(found.where.empty() ? found.name : found.where),
      whole_seconds(std::strcmp(found.log->format(), "Evt") == 0), filtered(!f.all()),
      messages(o.messages && found.messages && o.form != Form::xml), tty(t)
{
}

void process(const Plan &plan, Stage &st, size_t place, std::vector<uint8_t> &room)
{
	const Form form = plan.opt.form;
	const uint64_t before = st.decoder.spent();
	Result r;
	std::string &body = st.body;
	body.clear();
	// An older record recovered from a reused chunk is marked in every form.
	r.recovered = plan.opt.recover && st.decoder.recovered(place);
	if (r.recovered && form == Form::xml) body += "<!--recovered-->";
	const bool document = form == Form::jsonl || form == Form::xml;
	if (document && !plan.filtered && !plan.messages) {
		// No field is asked for: the document written the quickest way.
		bool ok;
		if (form == Form::jsonl) {
			body += '{';
			ok = st.decoder.json(place, body, st.tree);
			if (ok) {
				json_log(plan, r.recovered, body);
				body += "}\n";
			}
		} else {
			ok = st.decoder.xml(place, body, st.tree);
			if (ok) body += '\n';
		}
		r.cost = st.decoder.spent() - before;
		if (!ok) body.clear();
		r.status = ok ? Result::chosen : Result::lost;
		put_result(st, room, r, body, nullptr);
		return;
	}
	Fields &f = st.fields;
	const bool ok = st.decoder.fields(place, st.tree, f);
	r.cost = st.decoder.spent() - before;
	if (!ok) {
		put_result(st, room, r, body, nullptr);
		return;
	}
	// Shown, as in the reports of what was lost, by the number the log
	// has it under.
	f.record = st.decoder.number(place);
	f.recovered = plan.opt.recover ? r.recovered : -1;
	if (plan.filtered) {
		// The fields first: the document's tree is made only for a record
		// they choose, and only where a test needs it.
		RecordRef ref{f, f.channel.empty() ? std::string_view(plan.log) : std::string_view(f.channel), plan.where,
		              nullptr};
		bool pass = plan.filter.fields_pass(ref);
		if (pass && plan.filter.needs_tree()) {
			pass = st.decoder.tree_of(place, st.tree);
			ref.tree = &st.tree;
			pass = pass && plan.filter.tree_pass(ref);
		}
		if (!pass) {
			r.status = Result::passed;
			put_result(st, room, r, body, nullptr);
			return;
		}
	}
	r.status = Result::chosen;
	switch (form) {
	case Form::jsonl:
		body += '{';
		st.decoder.json_of(place, st.tree, body);
		json_log(plan, r.recovered, body);
		if (!plan.messages) body += "}\n";
		break;
	case Form::xml:
		st.decoder.xml_of(place, st.tree, body);
		body += '\n';
		break;
	case Form::text:
	case Form::csv:
		if (plan.messages) break;
		st.text.clear();
		join_strings(f, st.text);
		if (form == Form::text)
			text_line(body, plan.log, f, plan.whole_seconds, st.text, plan.tty);
		else
			csv_row(body, plan.log, f, plan.whole_seconds, st.text, plan.tty);
		break;
	}
	if (plan.messages) r.message = uint32_t(message(plan, st, f, body));
	put_result(st, room, r, body, nullptr);
}

void close_room(Stage &st, std::vector<uint8_t> &room)
{
	const size_t at = room.size();
	const uint64_t count = st.results.size();
	room.resize(at + count * sizeof(Result) + sizeof count);
	if (count) std::memcpy(room.data() + at, st.results.data(), count * sizeof(Result));
	std::memcpy(room.data() + at + count * sizeof(Result), &count, sizeof count);
	st.results.clear();
}

RoomView::RoomView(const std::vector<uint8_t> &room)
{
	uint64_t n = 0;
	if (room.size() < sizeof n) return;
	std::memcpy(&n, room.data() + room.size() - sizeof n, sizeof n);
	count = size_t(n);
	bytes = room.data();
	results = room.data() + room.size() - sizeof n - count * sizeof(Result);
}

Result RoomView::at(size_t i) const
{
	Result r;
	std::memcpy(&r, results + i * sizeof r, sizeof r);
	return r;
}

void Finisher::finish(const Plan &, const Result &r, const uint8_t *bytes, std::string &out)
{
	out.append(reinterpret_cast<const char *>(bytes), r.body);
	message_ = r.message;
}

} // namespace evtcat
