// The message step: see message_step.h.
#include "message_step.h"

#include "formats/evtx/json.h"
#include "formats/evtx/xml.h"

namespace evtcat {

const std::vector<std::string> Rendered::none;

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

namespace {

// normal_lines into out, taking text's bytes where no CR is in them
// (every message on POSIX): text is left with what out held.
void normal_lines_taken(std::string &text, std::string &out)
{
	if (text.find('\r') != std::string::npos) {
		normal_lines(text, out);
		return;
	}
	size_t end = text.size();
	while (end && text[end - 1] == '\n') end--;
	text.resize(end);
	out.swap(text);
}

} // namespace

RecordKey MessageStep::key(const Fields &f, std::string_view log_key)
{
	RecordKey k;
	k.log = log_key.empty() ? std::string_view(f.channel) : log_key;
	k.provider = f.provider;
	k.source = f.source;
	k.guid = f.guid;
	k.channel = f.channel;
	k.id = uint16_t(f.event_id);
	k.qualifiers = uint16_t(f.qualifiers);
	k.version = f.version;
	k.level = f.level;
	k.task = f.task;
	k.opcode = f.opcode;
	k.keywords = f.keywords;
	return k;
}

void MessageStep::run(const Fields &f, std::string_view log_key, unsigned what, Rendered &out)
{
	out.value_names = &Rendered::none;
	if (f.rendered.present) {
		// As its source rendered it: nothing here is looked up.
		const Fields::Rendered &own = f.rendered;
		out.own = true;
		out.names = 0;
		normal_lines(own.message, out.message);
		out.has_message = !out.message.empty();
		out.level = own.level;
		out.task = own.task;
		out.opcode = own.opcode;
		out.channel = own.channel;
		out.provider = own.provider;
		out.culture = own.culture;
		out.keywords = &own.keywords;
		return;
	}
	out.own = false;
	out.names = 0;
	const RecordKey k = key(f, log_key);
	publishers_.render(k, f.values(), r_, what, &f.strings, &f.names);
	out.has_message = r_.has_message;
	if (r_.has_message)
		normal_lines_taken(r_.message, out.message);
	else
		out.message.clear();
	out.level = r_.level;
	out.task = r_.task;
	out.opcode = r_.opcode;
	out.channel = r_.channel;
	out.provider = r_.provider;
	out.culture = r_.culture;
	out.keywords = r_.keywords ? r_.keywords : &Rendered::none;
	out.names = r_.names;
	// The values are shown by these only where no text is found.
	if (r_.value_names && !r_.has_message) out.value_names = r_.value_names;
}

void MessageStep::expand_parameters(const Fields &f, std::string_view log_key, std::string &text, size_t &room)
{
	if (text.find("%%") == std::string::npos) return;
	publishers_.expand_parameters(key(f, log_key), text, room);
}

namespace {

bool needs_quotes(std::string_view v)
{
	if (v.empty()) return true;
	for (char c : v)
		if (c == ' ' || c == '\t' || c == '=' || c == '"') return true;
	return false;
}

} // namespace

size_t shown_values(const Fields &f, const std::vector<std::string> &names, MessageStep *step,
                    std::string_view log_key, std::string &out)
{
	size_t room = Publishers::parameter_room(f.strings);
	const std::vector<std::string> &values = f.values();
	auto name_of = [&](size_t i) -> std::string_view {
		if (i < f.names.size() && !f.names[i].empty()) return f.names[i];
		if (i < names.size()) return names[i];
		return {};
	};
	bool named = false;
	for (size_t i = 0; i < values.size() && !named; i++) named = !name_of(i).empty();
	std::string value;
	if (!named) {
		for (const std::string &s : f.strings) {
			if (!out.empty()) out += ' ';
			out += s;
		}
		if (step) step->expand_parameters(f, log_key, out, room);
		return 0;
	}
	size_t borrowed = 0;
	// The names a manifest lends come to no more than the parameter
	// texts may: past that, the values stand alone.
	size_t lend = Publishers::parameter_room(f.strings);
	for (size_t i = 0; i < values.size(); i++) {
		if (i) out += "  ";
		std::string_view name = name_of(i);
		const bool own = i < f.names.size() && !f.names[i].empty();
		if (!own && name.size() > lend) name = {};
		if (!name.empty()) {
			out += name;
			out += '=';
			if (!own) {
				borrowed += name.size();
				lend -= name.size();
			}
		}
		// Copied only where a parameter may be put in.
		std::string_view v = values[i];
		if (step && v.find("%%") != std::string_view::npos) {
			value = values[i];
			step->expand_parameters(f, log_key, value, room);
			v = value;
		}
		if (name.empty() || !needs_quotes(v)) {
			out += v;
			continue;
		}
		out += '"';
		for (size_t at = 0;;) {
			const size_t q = v.find('"', at);
			out.append(v.data() + at, (q == std::string_view::npos ? v.size() : q) - at);
			if (q == std::string_view::npos) break;
			out += "\"\"";
			at = q + 1;
		}
		out += '"';
	}
	return borrowed;
}

namespace {

// The JSON of a rendering in three parts, so that the names around the
// message can be kept: its head (up to its Culture), the message, and
// the tail (the names after it, each member with its leading comma, and
// the close).  The message's comma depends on a Culture before it, the
// tail's first on either.
void json_head(std::string &out, const Rendered &r)
{
	out += ",\"RenderingInfo\":{";
	if (r.culture.empty()) return;
	out += "\"Culture\":";
	platform::evtx::append_json_string(out, r.culture);
}

void json_tail(std::string &out, const Rendered &r)
{
	auto member = [&](const char *name, std::string_view value) {
		if (value.empty()) return;
		out += ",\"";
		out += name;
		out += "\":";
		platform::evtx::append_json_string(out, value);
	};
	member("Level", r.level);
	member("Task", r.task);
	member("Opcode", r.opcode);
	member("Channel", r.channel);
	member("Provider", r.provider);
	if (!r.keywords->empty()) {
		out += ",\"Keywords\":[";
		for (size_t i = 0; i < r.keywords->size(); i++) {
			if (i) out += ',';
			platform::evtx::append_json_string(out, (*r.keywords)[i]);
		}
		out += ']';
	}
	out += '}';
}

// The parts joined: message is the message as a JSON string, "" where
// none is written.
void json_join(std::string &out, std::string_view head, bool culture, std::string_view message, std::string_view tail)
{
	out += head;
	bool first = !culture;
	if (!message.empty()) {
		if (!first) out += ',';
		first = false;
		out += "\"Message\":";
		out += message;
	}
	// The tail's leading comma, where nothing comes before it.
	if (first && tail.size() > 1) tail.remove_prefix(1);
	out += tail;
}

void xml_element(std::string &out, const char *name, std::string_view value)
{
	if (value.empty()) return;
	out += '<';
	out += name;
	out += '>';
	platform::evtx::append_xml_text(out, value, false);
	out += "</";
	out += name;
	out += '>';
}

void xml_head(std::string &out, const Rendered &r)
{
	out += "<RenderingInfo";
	if (!r.culture.empty()) {
		out += " Culture='";
		platform::evtx::append_xml_text(out, r.culture, true);
		out += '\'';
	}
	out += '>';
}

void xml_tail(std::string &out, const Rendered &r)
{
	xml_element(out, "Level", r.level);
	xml_element(out, "Task", r.task);
	xml_element(out, "Opcode", r.opcode);
	xml_element(out, "Channel", r.channel);
	xml_element(out, "Provider", r.provider);
	if (!r.keywords->empty()) {
		out += "<Keywords>";
		for (const std::string &k : *r.keywords) xml_element(out, "Keyword", k);
		out += "</Keywords>";
	}
	out += "</RenderingInfo>";
}

// The message as a JSON string, where message (already one) is not given.
std::string_view json_message(const Rendered &r, const std::string *message, std::string &scratch)
{
	if (r.message.empty()) return {};
	if (message) return *message;
	scratch.clear();
	platform::evtx::append_json_string(scratch, r.message);
	return scratch;
}

} // namespace

void append_rendering_json(std::string &out, const Rendered &r, const std::string *message)
{
	std::string head, tail, scratch;
	json_head(head, r);
	json_tail(tail, r);
	json_join(out, head, !r.culture.empty(), json_message(r, message, scratch), tail);
}

void append_rendering_xml(std::string &out, const Rendered &r)
{
	xml_head(out, r);
	xml_element(out, "Message", r.message);
	xml_tail(out, r);
}

MessageStep::Written *MessageStep::written(const Rendered &r)
{
	if (!r.names || r.own) return nullptr;
	if (written_.empty()) written_.resize(written_places);
	const size_t first = r.names % (written_places / written_ways) * written_ways;
	Written *free = nullptr;
	for (size_t i = first; i < first + written_ways; i++) {
		Written &w = written_[i];
		if (w.names == r.names) {
			w.last = ++uses_;
			return &w;
		}
		if (!free || !w.names || (free->names && w.last < free->last)) free = &w;
	}
	// Names that would not fit in the room left are written each time.
	size_t bytes = r.level.size() + r.task.size() + r.opcode.size() + r.channel.size() + r.provider.size() +
	               r.culture.size();
	for (const std::string &k : *r.keywords) bytes += k.size();
	Written &w = *free;
	const size_t before = w.json_head.size() + w.json_tail.size() + w.xml_head.size() + w.xml_tail.size();
	// Each form's escapes take at most six bytes a byte, and its marks a
	// few tens a name.
	if (written_bytes_ - before + 12 * bytes + 64 * (8 + r.keywords->size()) > written_room) return nullptr;
	written_bytes_ -= before;
	for (std::string *s : {&w.json_head, &w.json_tail, &w.xml_head, &w.xml_tail}) {
		s->clear();
		s->shrink_to_fit();
	}
	w.names = r.names;
	w.last = ++uses_;
	w.json = w.xml = false;
	return &w;
}

void MessageStep::append_json(std::string &out, const Rendered &r, const std::string *message)
{
	Written *w = written(r);
	if (!w) return append_rendering_json(out, r, message);
	if (!w->json) {
		json_head(w->json_head, r);
		json_tail(w->json_tail, r);
		w->json = true;
		written_bytes_ += w->json_head.size() + w->json_tail.size();
	}
	std::string scratch;
	json_join(out, w->json_head, !r.culture.empty(), json_message(r, message, scratch), w->json_tail);
}

void MessageStep::append_xml(std::string &out, const Rendered &r)
{
	Written *w = written(r);
	if (!w) return append_rendering_xml(out, r);
	if (!w->xml) {
		xml_head(w->xml_head, r);
		xml_tail(w->xml_tail, r);
		w->xml = true;
		written_bytes_ += w->xml_head.size() + w->xml_tail.size();
	}
	out += w->xml_head;
	xml_element(out, "Message", r.message);
	out += w->xml_tail;
}

} // namespace evtcat
