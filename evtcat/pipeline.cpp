// Decode, choose, write and message: see pipeline.h.
#include "pipeline.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "formats/common/text.h"
#include "formats/evtx/xml.h"
#include "output.h"

namespace evtcat {

namespace {

// The record's values as one JSON object, as the JSON form writes them:
// its EventData, else its UserData; {} when it has neither.
void append_data(const platform::evtx::Tree &t, std::string &out, platform::evtx::JsonScratch &js)
{
	const uint32_t ev = t.size() ? t.child(0, "Event") : 0;
	uint32_t d = ev ? t.child(ev, "EventData") : 0;
	if (!d && ev) d = t.child(ev, "UserData");
	if (d)
		platform::evtx::append_json_object(t, d, out, js);
	else
		out += "{}";
}

// The JSON line's members after the document's, up to the message: a
// record recovered is marked with where it came from, or, of its log's
// own older records, true.
void json_log(const Plan &plan, bool recovered, const std::string &origin, std::string &out)
{
	out += ",\"Log\":";
	platform::evtx::append_json_string(out, plan.log);
	if (!recovered) return;
	out += ",\"Recovered\":";
	if (origin.empty()) out += "true";
	else platform::evtx::append_json_string(out, origin);
}

// The XML form's mark of a record recovered, a comment before its
// element: where it came from, as an XML comment can hold it on the
// record's line (its names are the image's: a line break or a control
// character as \xHH, a '-' after another or at the end as \x2d, what XML
// cannot hold as U+FFFD).
void xml_mark(const std::string &origin, std::string &out)
{
	if (origin.empty()) {
		out += "<!--recovered-->";
		return;
	}
	const std::string text = platform::valid_utf8(origin);
	out += "<!--recovered ";
	char hex[8];
	for (size_t i = 0; i < text.size(); i++) {
		const unsigned char c = static_cast<unsigned char>(text[i]);
		if (c < 0x20 || (c == '-' && (i + 1 == text.size() || text[i + 1] == '-'))) {
			std::snprintf(hex, sizeof hex, "\\x%02x", c);
			out += hex;
		} else if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
		           (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
			out += "\xEF\xBF\xBD";
			i += 2;
		} else {
			out += char(c);
		}
	}
	out += "-->";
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

Plan::Plan(const Options &o, const Filter &f, const Found &found, unsigned t, const Counter *c, bool with_times)
    : opt(o), filter(f), log(found.name), channel(found.channel.empty() ? found.name : found.channel), key(found.key),
      where(found.where.empty() ? found.name : found.where),
      whole_seconds(std::strcmp(found.log->format(), "Evt") == 0), filtered(!f.all()),
      messages(o.messages && found.messages && (o.form != Form::xml || o.rendered) && !c), times(with_times),
      count(c),
      // The text forms show the names of the level and task; the
      // documents a RenderingInfo of every name.
      what(Publishers::message | Publishers::names), tty(t)
{
	file = platform::valid_utf8(where);
}

void process(const Plan &plan, Stage &st, size_t place, std::vector<uint8_t> &room)
{
	const Form form = plan.opt.form;
	const uint64_t before = st.decoder.spent();
	Result r;
	std::string &body = st.body;
	body.clear();
	// A record recovered (an older one of a reused chunk, or one an image
	// or a file held) is marked in every form.
	r.recovered = plan.opt.recover && st.decoder.recovered(place);
	const std::string origin = r.recovered ? st.decoder.origin(place) : std::string();
	if (r.recovered && form == Form::xml) xml_mark(origin, body);
	const bool document = form == Form::jsonl || form == Form::xml;
	if (document && !plan.filtered && !plan.messages && !plan.times && !plan.count) {
		// No field is asked for: the document written the quickest way.
		bool ok;
		if (form == Form::jsonl) {
			body += '{';
			ok = st.decoder.json(place, body, st.tree);
			if (ok) {
				json_log(plan, r.recovered, origin, body);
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
	const bool ok = st.decoder.tree(place, st.tree);
	r.cost = st.decoder.spent() - before;
	if (!ok) {
		put_result(st, room, r, body, nullptr);
		return;
	}
	Fields &f = st.fields;
	read_fields(st.tree, f);
	// Shown, as in the reports of what was lost, by the number the log
	// has it under.
	f.record = st.decoder.number(place);
	f.recovered = plan.opt.recover ? r.recovered : -1;
	f.origin = origin;
	// A recovered record that names no channel is of the log its origin
	// names (a deleted log's, by its former name) in every use of its
	// channel: --log, the text form's log, CSV's Channel, its messages.
	if (f.channel.empty() && r.recovered) f.channel = st.decoder.log_name(place);
	r.time = f.time;
	const std::string_view channel = f.channel.empty() ? std::string_view(plan.channel) : std::string_view(f.channel);
	if (plan.filtered && !plan.filter.pass(RecordRef{f, channel, plan.where, &st.tree})) {
		r.status = Result::passed;
		put_result(st, room, r, body, nullptr);
		return;
	}
	r.status = Result::chosen;
	if (plan.count) {
		plan.count->key(RecordRef{f, channel, plan.where, &st.tree}, body);
		put_result(st, room, r, body, nullptr);
		return;
	}
	switch (form) {
	case Form::jsonl:
		body += '{';
		platform::evtx::append_json_members(st.tree, body, st.json);
		json_log(plan, r.recovered, origin, body);
		if (!plan.messages) body += "}\n";
		break;
	case Form::xml:
		platform::evtx::append_xml(st.tree, body, st.xml);
		if (!plan.messages) body += '\n';
		break;
	case Form::text:
	case Form::csv:
		if (form == Form::csv) {
			st.data.clear();
			append_data(st.tree, st.data, st.json);
			// Its message is the walk's: the Data cell goes to it.
			if (plan.messages) body = st.data;
		}
		if (plan.messages) break;
		st.text.clear();
		if (form == Form::text)
			shown_values(f, {}, nullptr, {}, st.text);
		else
			for (const std::string &s : f.strings) {
				if (!st.text.empty()) st.text += ' ';
				st.text += s;
			}
		if (form == Form::text)
			text_line(body, channel, f, plan.whole_seconds, st.text, plan.tty, st.time);
		else
			csv_row(body, CsvNames{plan.log, channel, plan.file, st.data}, f, plan.whole_seconds, st.text,
			        plan.tty, plan.opt.csv_raw, st.time);
		break;
	}
	if (!plan.messages) {
		put_result(st, room, r, body, nullptr);
		return;
	}
	st.packed.clear();
	put_fields(f, st.packed);
	put_result(st, room, r, body, &st.packed);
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

void Finisher::finish(const Plan &plan, const Result &r, const uint8_t *bytes, std::string &out)
{
	const char *body = reinterpret_cast<const char *>(bytes);
	rendered_size_ = 0;
	if (!plan.messages) {
		out.append(body, r.body);
		return;
	}
	Fields &f = fields_;
	if (!get_fields(bytes + r.body, r.fields, f)) return;
	const Form form = plan.opt.form;
	// The key of the record's log: the one it was found by, else (a
	// channel, a loose file) the log the record names.
	const std::string &key = plan.key;
	const std::string_view channel = f.channel.empty() ? std::string_view(plan.channel) : std::string_view(f.channel);
	Rendered &rd = rendered_;
	step_.run(f, key, plan.what, rd);
	const size_t mark = out.size();
	size_t own = 0; // what the line holds of the record's own
	switch (form) {
	case Form::text:
	case Form::csv: {
		shown_.clear();
		size_t borrowed = 0;
		if (rd.has_message) {
			shown_ = rd.message;
		} else if (form == Form::text) {
			borrowed = shown_values(f, rd.value_names, &step_, key, shown_);
		} else {
			for (const std::string &s : f.strings) {
				if (!shown_.empty()) shown_ += ' ';
				shown_ += s;
			}
			size_t room = Publishers::parameter_room(f.strings);
			step_.expand_parameters(f, key, shown_, room);
		}
		if (form == Form::text)
			text_line(out, channel, f, plan.whole_seconds, shown_, plan.tty, time_, rd.level, rd.task);
		else
			csv_row(out, CsvNames{plan.log, channel, plan.file, std::string_view(body, r.body)}, f,
			        plan.whole_seconds, shown_, plan.tty, plan.opt.csv_raw, time_, rd.level, rd.task);
		// The names and the message are the installation's, the values
		// the record's.
		const size_t line = out.size() - mark;
		const size_t texts = (rd.has_message ? shown_.size() : borrowed) + rd.level.size() + rd.task.size();
		rendered_size_ = rd.own ? 0 : std::min(line, texts);
		return;
	}
	case Form::jsonl:
		out.append(body, r.body);
		own = out.size() - mark;
		if (rd.has_message) {
			out += ",\"Message\":";
			const size_t at = out.size();
			platform::evtx::append_json_string(out, rd.message);
			// RenderingInfo's copy of it, written once.
			json_message_.assign(out, at, std::string::npos);
		}
		append_rendering_json(out, rd, rd.has_message ? &json_message_ : nullptr);
		out += "}\n";
		break;
	case Form::xml: {
		// The RenderingInfo as the last child of Event, unless the record
		// carries its own.
		std::string_view doc(body, r.body);
		const std::string_view end = "</Event>";
		if (!rd.own && doc.size() >= end.size() && doc.substr(doc.size() - end.size()) == end) {
			out.append(body, r.body - end.size());
			own = out.size() - mark;
			append_rendering_xml(out, rd);
			out += end;
		} else {
			out.append(body, r.body);
			own = out.size() - mark;
		}
		out += '\n';
		break;
	}
	}
	rendered_size_ = rd.own ? 0 : out.size() - mark - own;
}

} // namespace evtcat
