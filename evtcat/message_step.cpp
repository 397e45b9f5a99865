// The message step: see message_step.h.
#include "message_step.h"

#include "formats/evtx/json.h"
#include "formats/evtx/xml.h"

namespace evtcat {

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

RecordKey MessageStep::key(const Fields &f, std::string_view log_key) const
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
	out.value_names.clear();
	if (f.rendered.present) {
		// As its source rendered it: nothing here is looked up.
		const Fields::Rendered &own = f.rendered;
		out.own = true;
		normal_lines(own.message, out.message);
		out.has_message = !out.message.empty();
		out.level = own.level;
		out.task = own.task;
		out.opcode = own.opcode;
		out.channel = own.channel;
		out.provider = own.provider;
		out.culture = own.culture;
		out.keywords = own.keywords;
		return;
	}
	out.own = false;
	const RecordKey k = key(f, log_key);
	publishers_.render(k, f.values(), r_, what, &f.strings, &f.names);
	out.has_message = r_.has_message;
	if (r_.has_message)
		normal_lines(r_.message, out.message);
	else
		out.message.clear();
	out.level.assign(r_.level);
	out.task.assign(r_.task);
	out.opcode.assign(r_.opcode);
	out.channel.assign(r_.channel);
	out.provider.assign(r_.provider);
	out.culture.assign(r_.culture);
	if (r_.keywords)
		out.keywords = *r_.keywords;
	else
		out.keywords.clear();
	// The values are shown by these only where no text is found.
	if (r_.value_names && !r_.has_message) out.value_names = *r_.value_names;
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

void append_rendering_json(std::string &out, const Rendered &r, const std::string *message)
{
	out += ",\"RenderingInfo\":{";
	bool first = true;
	auto member = [&](const char *name, std::string_view value) {
		if (value.empty()) return;
		if (!first) out += ',';
		first = false;
		out += '"';
		out += name;
		out += "\":";
		platform::evtx::append_json_string(out, value);
	};
	member("Culture", r.culture);
	if (message && !r.message.empty()) {
		if (!first) out += ',';
		first = false;
		out += "\"Message\":";
		out += *message;
	} else {
		member("Message", r.message);
	}
	member("Level", r.level);
	member("Task", r.task);
	member("Opcode", r.opcode);
	member("Channel", r.channel);
	member("Provider", r.provider);
	if (!r.keywords.empty()) {
		if (!first) out += ',';
		out += "\"Keywords\":[";
		for (size_t i = 0; i < r.keywords.size(); i++) {
			if (i) out += ',';
			platform::evtx::append_json_string(out, r.keywords[i]);
		}
		out += ']';
	}
	out += '}';
}

void append_rendering_xml(std::string &out, const Rendered &r)
{
	out += "<RenderingInfo";
	if (!r.culture.empty()) {
		out += " Culture='";
		platform::evtx::append_xml_text(out, r.culture, true);
		out += '\'';
	}
	out += '>';
	auto element = [&](const char *name, std::string_view value) {
		if (value.empty()) return;
		out += '<';
		out += name;
		out += '>';
		platform::evtx::append_xml_text(out, value, false);
		out += "</";
		out += name;
		out += '>';
	};
	element("Message", r.message);
	element("Level", r.level);
	element("Task", r.task);
	element("Opcode", r.opcode);
	element("Channel", r.channel);
	element("Provider", r.provider);
	if (!r.keywords.empty()) {
		out += "<Keywords>";
		for (const std::string &k : r.keywords) element("Keyword", k);
		out += "</Keywords>";
	}
	out += "</RenderingInfo>";
}

} // namespace evtcat
