// Decode, choose, message and write: see pipeline.h.
#include "pipeline.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "formats/common/text.h"
#include "formats/evtx/xml.h"
#include "output.h"

namespace evtcat {

namespace {

// The JSON line's members after the document's, up to the message: a
// record recovered is marked with where it came from, or, of its log's
// own older records, true.
void json_log(const Plan &plan, bool recovered, const std::string &origin, std::string &out)
{
	out += plan.log_member;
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

void put_result(Stage &st, std::vector<uint8_t> &room, const Result &r, const std::string &body)
{
	Result h = r;
	h.body = uint32_t(body.size());
	h.fields = 0;
	const size_t at = room.size();
	room.resize(at + h.body);
	if (h.body) std::memcpy(room.data() + at, body.data(), h.body);
	st.results.push_back(h);
}

// The message stage: the record's message and names found through the
// installation (or as the record carries them) and its line finished
// with them, begun by process (a JSON line's members before the
// message, an XML document without its line end, nothing of the text
// forms: CSV's Data cell is in the stage's data).  The bytes of the line that the
// installation's texts make (see Result::message).
size_t message(const Plan &plan, Stage &st, const Fields &f, std::string_view channel, std::string &body)
{
	const Form form = plan.opt.form;
	// The key of the record's log: the one it was found by, else (a
	// channel, a loose file) the log the record names.
	const std::string &key = plan.key;
	Rendered &rd = st.rendered;
	MessageStep &step = st.step;
	step.run(f, key, plan.what, rd);
	switch (form) {
	case Form::text:
	case Form::csv: {
		std::string &shown = st.shown;
		shown.clear();
		size_t borrowed = 0;
		if (rd.has_message) {
			shown = rd.message;
		} else if (form == Form::text) {
			borrowed = shown_values(f, *rd.value_names, &step, key, shown);
		} else {
			for (const std::string &s : f.strings) {
				if (!shown.empty()) shown += ' ';
				shown += s;
			}
			size_t room = Publishers::parameter_room(f.strings);
			step.expand_parameters(f, key, shown, room);
		}
		if (form == Form::text) {
			text_line(body, channel, f, plan.whole_seconds, shown, plan.tty, st.time, rd.level, rd.task);
		} else {
			csv_row(body, CsvNames{plan.log, channel, plan.file, st.data}, f, plan.whole_seconds, shown, plan.tty,
			        plan.opt.csv_raw, st.time, rd.level, rd.task);
		}
		// The names and the message are the installation's, the values
		// the record's.
		const size_t texts = (rd.has_message ? shown.size() : borrowed) + rd.level.size() + rd.task.size();
		return rd.own ? 0 : std::min(body.size(), texts);
	}
	case Form::jsonl: {
		const size_t own = body.size();
		if (rd.has_message) {
			body += ",\"Message\":";
			const size_t at = body.size();
			platform::evtx::append_json_string(body, rd.message);
			// RenderingInfo's copy of it, written once.
			st.json_message.assign(body, at, std::string::npos);
		}
		step.append_json(body, rd, rd.has_message ? &st.json_message : nullptr);
		const size_t made = body.size() - own;
		body += "}\n";
		return rd.own ? 0 : made;
	}
	case Form::xml: {
		// The RenderingInfo as the last child of Event, unless the record
		// carries its own.
		const std::string_view end = "</Event>";
		size_t made = 0;
		if (!rd.own && body.size() >= end.size() && std::string_view(body).substr(body.size() - end.size()) == end) {
			body.resize(body.size() - end.size());
			const size_t own = body.size();
			step.append_xml(body, rd);
			made = body.size() - own;
			body += end;
		}
		body += '\n';
		return rd.own ? 0 : made;
	}
	}
	return 0;
}

} // namespace

Plan::Plan(const Options &o, const Filter &f, const Found &found, unsigned t, const Counter *c, bool with_times)
    : opt(o), filter(f), log(found.name), channel(found.channel.empty() ? found.name : found.channel), key(found.key),
      where(found.where.empty() ? found.name : found.where),
      whole_seconds(std::strcmp(found.log->format(), "Evt") == 0), filtered(!f.all()),
      messages(o.messages && found.messages && (o.form != Form::xml || o.rendered) && !c), times(with_times),
      names((o.form == Form::text && !c) || messages), count(c),
      // The text forms show the names of the level and task; the
      // documents a RenderingInfo of every name.
      what(Publishers::message | Publishers::names), tty(t)
{
	file = platform::valid_utf8(where);
	log_member = ",\"Log\":";
	platform::evtx::append_json_string(log_member, log);
}

Result read_record(const Plan &plan, Stage &st, size_t place)
{
	const Form form = plan.opt.form;
	const uint64_t before = st.decoder.spent();
	Result r;
	// The line's length in the Result.
	auto done = [](Result &res, const std::string &line) {
		res.body = uint32_t(line.size());
		return res;
	};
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
		return done(r, body);
	}
	Fields &f = st.fields;
	if (st.names != int(plan.names)) {
		st.decoder.want_names(plan.names);
		st.names = plan.names;
	}
	const bool ok = st.decoder.fields(place, st.tree, f);
	r.cost = st.decoder.spent() - before;
	if (!ok) {
		return done(r, body);
	}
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
	// The document's tree, made only where something asks for it (there
	// already, or made now from what the fields' reading kept, charged
	// nothing more).
	bool have_tree = false;
	auto tree = [&] {
		if (!have_tree) have_tree = st.decoder.tree_of(place, st.tree);
		return have_tree;
	};
	if (plan.filtered) {
		// The fields first: the tree only for a record they choose, and
		// only where a test needs it.
		RecordRef ref{f, channel, plan.where, nullptr};
		bool pass = plan.filter.fields_pass(ref);
		if (pass && plan.filter.needs_tree()) {
			pass = tree();
			ref.tree = &st.tree;
			pass = pass && plan.filter.tree_pass(ref);
		}
		if (!pass) {
			r.status = Result::passed;
			return done(r, body);
		}
	}
	r.status = Result::chosen;
	if (plan.count) {
		const bool needs_tree = plan.count->needs_tree();
		if (needs_tree && !tree()) {
			r.status = Result::lost;
			return done(r, body);
		}
		plan.count->key(RecordRef{f, channel, plan.where, needs_tree ? &st.tree : nullptr}, body);
		return done(r, body);
	}
	switch (form) {
	case Form::jsonl:
		body += '{';
		st.decoder.json_of(place, st.tree, body);
		json_log(plan, r.recovered, origin, body);
		if (!plan.messages) body += "}\n";
		break;
	case Form::xml:
		st.decoder.xml_of(place, st.tree, body);
		if (!plan.messages) body += '\n';
		break;
	case Form::text:
	case Form::csv:
		if (form == Form::csv) {
			st.data.clear();
			if (!st.decoder.data_json(place, st.tree, st.data)) {
				r.status = Result::lost;
				body.clear();
				return done(r, body);
			}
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
	if (plan.messages) r.message = uint32_t(message(plan, st, f, channel, body));
	return done(r, body);
}

void process(const Plan &plan, Stage &st, size_t place, std::vector<uint8_t> &room)
{
	put_result(st, room, read_record(plan, st, place), st.body);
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

MessageStep &MessageSteps::step(size_t i)
{
	while (steps_.size() <= i) steps_.push_back(std::make_unique<MessageStep>());
	return *steps_[i];
}

} // namespace evtcat
