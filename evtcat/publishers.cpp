// Publishers, manifests and message texts, found once and kept.
#include "publishers.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "formats/common/text.h"
#include "formats/messages/message.h"
#include "host.h"

namespace evtcat {

std::vector<std::string> module_list(const std::string &value)
{
	std::vector<std::string> out;
	size_t start = 0;
	while (start <= value.size()) {
		size_t semi = value.find(';', start);
		std::string name = value.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
		size_t a = name.find_first_not_of(" \t"), b = name.find_last_not_of(" \t");
		if (a != std::string::npos) out.push_back(name.substr(a, b - a + 1));
		if (semi == std::string::npos) break;
		start = semi + 1;
	}
	return out;
}

namespace wevt = platform::wevt;

namespace {

const char publishers_key[] = "Microsoft\\Windows\\CurrentVersion\\WINEVT\\Publishers\\";


void trim_end(std::string &s)
{
	while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
}

// The file name of a Windows path.
std::string base_name(const std::string &path)
{
	size_t cut = path.find_last_of("\\/");
	return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The installation's registry and files, which the layer reads through
// state of its own, looked into by one Publishers at a time (each looks
// up a publisher, a manifest or a module once, and keeps it); the
// messages themselves are formatted at once, on as many threads.
namespace installation {

std::mutex lock;

std::optional<std::string> system_text(const std::string &key, const char *value)
{
	std::lock_guard<std::mutex> hold(lock);
	return evtcat::system_text(key, value);
}

std::optional<std::string> software_text(const std::string &key, const char *value)
{
	std::lock_guard<std::mutex> hold(lock);
	return evtcat::software_text(key, value);
}

bool software_key(const std::string &key)
{
	std::lock_guard<std::mutex> hold(lock);
	return evtcat::software_key(key);
}

std::optional<ScannedPublisher> scanned_publisher(const std::string &guid, const std::string &name)
{
	std::lock_guard<std::mutex> hold(lock);
	return evtcat::scanned_publisher(guid, name);
}

std::string expand(const std::string &text)
{
	std::lock_guard<std::mutex> hold(lock);
	return evtcat::expand(text);
}

std::string culture()
{
	std::lock_guard<std::mutex> hold(lock);
	return evtcat::culture();
}

HMODULE load(const std::string &name)
{
	std::lock_guard<std::mutex> hold(lock);
	return LoadLibraryExA(name.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
}

void free(HMODULE h)
{
	std::lock_guard<std::mutex> hold(lock);
	FreeLibrary(h);
}

} // namespace installation

} // namespace

Publishers::~Publishers()
{
	for (auto &m : modules_)
		if (m.second) installation::free(m.second);
}

HMODULE Publishers::module(const std::string &name)
{
	auto it = modules_.find(name);
	if (it != modules_.end()) return it->second;
	HMODULE h = installation::load(name);
	modules_.emplace(name, h);
	return h;
}

bool Publishers::raw_text(HMODULE h, DWORD id, std::string &out)
{
	// Whole whatever its length: the most the formatter gives fits.
	if (buf_.size() < message_limit) buf_.resize(message_limit);
	DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, h, id, 0, buf_.data(),
	                         DWORD(buf_.size()), nullptr);
	if (!n) return false;
	out.assign(buf_.data(), n);
	return true;
}

std::string Publishers::text_of(const std::vector<std::string> &modules, uint32_t id)
{
	std::string out;
	if (id == wevt::no_message) return out;
	for (const std::string &m : modules) {
		HMODULE h = module(m);
		if (h && raw_text(h, id, out)) {
			trim_end(out);
			// A name is a few words: a module's text of more is cut,
			// so that every record's names stay that small.
			if (out.size() > most_name) {
				size_t cut = most_name;
				while (cut && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) cut--;
				out.resize(cut);
			}
			return out;
		}
	}
	out.clear();
	return out;
}

Publishers::Manifest &Publishers::manifest_of(const std::string &name)
{
	auto it = manifests_.find(name);
	if (it != manifests_.end()) return *it->second;
	auto m = std::make_unique<Manifest>();
	// The module's own, else that of its resource module in
	// SystemResources.
	auto read = [&](const std::string &path) {
		HMODULE h = module(path);
		if (!h) return false;
		const void *p = nullptr;
		DWORD size = 0;
		{
			std::lock_guard<std::mutex> hold(installation::lock);
			HRSRC r = FindResourceA(h, MAKEINTRESOURCEA(1), "WEVT_TEMPLATE");
			HGLOBAL g = r ? LoadResource(h, r) : nullptr;
			p = g ? LockResource(g) : nullptr;
			size = r ? SizeofResource(h, r) : 0;
		}
		if (!p || !size) return false;
		auto manifest = std::make_unique<wevt::Manifest>(platform::Bytes(static_cast<const uint8_t *>(p), size));
		if (!manifest->valid()) return false;
		m->module = h;
		m->manifest = std::move(manifest);
		return true;
	};
	if (!read(name)) read(installation::expand("%SystemRoot%\\SystemResources\\" + base_name(name) + ".mun"));
	return *manifests_.emplace(name, std::move(m)).first->second;
}

const wevt::Provider *Publishers::provider_in(const std::string &module, const wevt::Guid &guid)
{
	Manifest &m = manifest_of(module);
	return m.manifest ? m.manifest->provider(guid) : nullptr;
}

std::unique_ptr<Publishers::Publisher> Publishers::resolve(const RecordKey &r)
{
	auto p = std::make_unique<Publisher>();
	const std::string logkey = "CurrentControlSet\\Services\\EventLog\\" + std::string(r.log);
	const std::string source = "\\" + std::string(r.source);
	const std::string key = logkey + source;
	std::string guid(r.guid);
	if (guid.empty() && !r.source.empty())
		if (auto g = installation::system_text(key, "ProviderGuid")) guid = *g;
	if (!guid.empty() && guid.front() != '{') guid = "{" + guid + "}";
	const auto parsed = wevt::parse_guid(guid);

	// The publisher's modules: as registered, else as the scan found them.
	std::vector<std::string> resources, messages, parameters;
	const std::string pub = publishers_key + guid;
	if (!guid.empty() && installation::software_key(pub)) {
		if (auto v = installation::software_text(pub, "ResourceFileName")) resources = module_list(installation::expand(*v));
		if (auto v = installation::software_text(pub, "MessageFileName")) messages = module_list(installation::expand(*v));
		if (auto v = installation::software_text(pub, "ParameterFileName")) parameters = module_list(installation::expand(*v));
		if (auto v = installation::software_text(pub, "")) p->registered = *v;
	} else if (!guid.empty() || r.source.empty() || !installation::system_text(key, "EventMessageFile")) {
		// No publisher registered: the module whose manifest holds the
		// provider, unless a classic source of no Guid has its own texts.
		if (auto s = installation::scanned_publisher(guid, std::string(r.provider))) {
			resources.push_back(s->resource);
			messages.push_back(s->messages);
		}
	}
	if (parsed) {
		for (const std::string &m : resources)
			if ((p->provider = provider_in(m, *parsed))) break;
	} else if (guid.empty() && !resources.empty()) {
		// Found by name: the provider of that name in the module.
		Manifest &m = manifest_of(resources.front());
		for (size_t i = 0; m.manifest && i < m.manifest->providers() && !p->provider; i++)
			if (platform::iequals(m.manifest->provider_name(i), r.provider)) p->provider = m.manifest->provider_at(i);
	}

	// The classic source's modules, after the publisher's.
	p->messages = messages;
	std::vector<std::string> classic;
	if (!r.source.empty()) {
		if (auto v = installation::system_text(key, "EventMessageFile")) {
			classic = module_list(installation::expand(*v));
		} else if (auto primary = installation::system_text(logkey, "PrimaryModule")) {
			if (auto pv = installation::system_text(logkey + "\\" + *primary, "EventMessageFile")) classic = module_list(installation::expand(*pv));
		}
		if (auto v = installation::system_text(key, "CategoryMessageFile")) p->categories = module_list(installation::expand(*v));
	}
	for (const std::string &m : classic)
		if (std::find(p->messages.begin(), p->messages.end(), m) == p->messages.end()) p->messages.push_back(m);
	// The %%n codes: the source's own ParameterMessageFile, else the
	// publisher's, as the viewer takes them.
	if (!r.source.empty())
		if (auto v = installation::system_text(key, "ParameterMessageFile")) p->parameters = module_list(installation::expand(*v));
	if (p->parameters.empty()) p->parameters = parameters;
	return p;
}

namespace {

// Whether id is the key publisher() makes of r.
bool same_key(const std::string &id, const RecordKey &r)
{
	if (id.size() != r.log.size() + r.source.size() + r.guid.size() + r.provider.size() + 3) return false;
	const char *at = id.data();
	for (std::string_view part : {r.log, r.source, r.guid, r.provider}) {
		if (!part.empty() && std::memcmp(at, part.data(), part.size()) != 0) return false;
		at += part.size();
		if (at != id.data() + id.size() && *at++ != '\0') return false;
	}
	return true;
}

} // namespace

Publishers::Publisher &Publishers::publisher(const RecordKey &r)
{
	// The publishers of a log's records, met again and again, are found
	// by a hash of what names them, without their key made.
	const size_t h = quick_hash(r.provider, quick_hash(r.guid, quick_hash(r.source, quick_hash(r.log))));
	if (recent_.empty()) recent_.resize(recent_places);
	Recent &seen = recent_[h % recent_places];
	if (seen.publisher && seen.hash == h && same_key(seen.publisher->key, r)) return *seen.publisher;
	std::string &id = key_;
	id.assign(r.log);
	id += '\0';
	id += r.source;
	id += '\0';
	id += r.guid;
	id += '\0';
	id += r.provider;
	auto it = publishers_.find(id);
	Publisher *p;
	if (it != publishers_.end()) {
		p = it->second.get();
	} else {
		if (publishers_.size() >= most_kept) {
			for (auto &x : publishers_)
				for (auto &ev : x.second->events) raw_kept_ -= std::min(raw_kept_, ev.second.kept);
			publishers_.clear();
			std::fill(recent_.begin(), recent_.end(), Recent());
			names_epoch_++;
		}
		std::unique_ptr<Publisher> made = resolve(r);
		made->key = id;
		p = publishers_.emplace(id, std::move(made)).first->second.get();
	}
	seen.hash = h;
	seen.publisher = p;
	return *p;
}

Publishers::Event &Publishers::event(Publisher &p, const RecordKey &r)
{
	const uint32_t key = uint32_t(r.id) << 8 | r.version;
	auto it = p.events.find(key);
	if (it != p.events.end()) return it->second;
	if (p.events.size() >= most_kept) {
		for (auto &x : p.events) raw_kept_ -= std::min(raw_kept_, x.second.kept);
		p.events.clear();
	}
	Event e;
	e.id = uint32_t(r.qualifiers) << 16 | r.id;
	if (p.provider)
		if (auto x = p.provider->event(r.id, r.version)) {
			e.found = true;
			e.id = x->message_id;
			e.channel = x->channel;
			if (const wevt::Template *t = p.provider->event_template(*x))
				for (const wevt::Item &item : t->items) e.value_names.push_back(item.name);
		}
	return p.events.emplace(key, std::move(e)).first->second;
}

const std::optional<std::string> &Publishers::code_text(Publisher &p, uint32_t id)
{
	auto it = p.codes.find(id);
	if (it != p.codes.end()) return it->second;
	if (p.codes.size() >= most_kept) p.codes.clear();
	std::optional<std::string> found;
	std::string value;
	for (const std::string &m : p.parameters) {
		HMODULE h = module(m);
		if (h && raw_text(h, DWORD(id), value)) {
			while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' '))
				value.pop_back();
			found = std::move(value);
			break;
		}
	}
	return p.codes.emplace(id, std::move(found)).first->second;
}

void Publishers::expand_parameters(Publisher &p, std::string &text, size_t &room)
{
	if (text.find("%%") == std::string::npos || p.parameters.empty()) return;
	int made = 0;
	bool full = false; // a text did not fit in the room left: the codes from it on stay
	// One round after another: a text put in may hold further codes.
	for (int round = 0; round < max_rounds && made < max_replacements && !full; round++) {
		bool changed = false;
		std::string out;
		size_t i = 0;
		while (i < text.size()) {
			size_t at = text.find("%%", i);
			if (at == std::string::npos) break;
			size_t end = at + 2;
			while (end < text.size() && end - at < 12 && text[end] >= '0' && text[end] <= '9') end++;
			out.append(text, i, at - i);
			i = end;
			bool replaced = false;
			if (end > at + 2 && made < max_replacements && !full) {
				uint64_t id = 0;
				for (size_t k = at + 2; k < end; k++) id = id * 10 + unsigned(text[k] - '0');
				const std::optional<std::string> *value = id <= 0xFFFFFFFFu ? &code_text(p, uint32_t(id)) : nullptr;
				if (value && *value) {
					if ((*value)->size() > room) {
						full = true;
					} else {
						room -= (*value)->size();
						out += **value;
						replaced = changed = true;
						made++;
					}
				}
			}
			if (!replaced) out.append(text, at, end - at);
		}
		out.append(text, i, std::string::npos);
		text.swap(out);
		if (!changed) break;
	}
}

size_t Publishers::parameter_room(const std::vector<std::string> &values)
{
	size_t n = 0;
	for (const std::string &x : values) n += x.size();
	return growth_base + growth_factor * n;
}

void Publishers::expand_parameters(const RecordKey &r, std::string &text, size_t &room)
{
	if (text.find("%%") == std::string::npos) return;
	expand_parameters(publisher(r), text, room);
}

const std::vector<std::string> &Publishers::aligned(const std::vector<std::string> &values,
                                                     const std::vector<std::string> &names,
                                                     const std::vector<std::string> &items)
{
	// An optional value the record holds none of leaves its element out:
	// its place in the template is found by the names, and stays empty.
	bool same = names.size() == values.size() && names.size() == items.size();
	for (size_t i = 0; same && i < items.size(); i++) same = names[i] == items[i];
	if (same || items.empty() || names.size() != values.size()) return values;
	bool named = false;
	for (const std::string &n : names) named = named || !n.empty();
	if (!named) return values;
	aligned_.resize(items.size());
	size_t j = 0;
	for (size_t i = 0; i < items.size(); i++) {
		size_t k = j;
		while (k < names.size() && names[k] != items[i]) k++;
		if (k == names.size()) {
			aligned_[i].clear();
			continue;
		}
		aligned_[i] = values[k];
		j = k + 1;
	}
	return aligned_;
}

void Publishers::render(const RecordKey &r, const std::vector<std::string> &values, Rendering &out, unsigned what,
                        const std::vector<std::string> *legacy, const std::vector<std::string> *record_names)
{
	Publisher &p = publisher(r);
	Event &e = event(p, r);
	out.from_manifest = e.found;
	out.message_id = e.id;
	out.value_names = e.found ? &e.value_names : nullptr;
	out.has_message = false;
	if (what & message) {
		out.message.clear();
		// The manifest's event counts its values in template order; the
		// legacy id, as the legacy calls do, the legacy view's strings.
		const std::vector<std::string> &inserts =
		    !e.found ? (legacy ? *legacy : values) : record_names ? aligned(values, *record_names, e.value_names) : values;
		// No text where the manifest's event has none.
		if (!(e.found && e.id == wevt::no_message) && !p.messages.empty()) {
			// The inserts: the record's values, and past them each
			// insert's own placeholder, as recwalk gives them (the
			// placeholders stay in place from one record to the next).
			if (placeholders_.empty())
				for (int i = 1; i <= 100; i++) placeholders_.push_back("%" + std::to_string(i));
			std::vector<DWORD_PTR> &args = args_;
			if (args.size() < std::max<size_t>(100, inserts.size())) {
				args.resize(std::max<size_t>(100, inserts.size()));
				args_values_ = args.size();
			}
			for (size_t i = inserts.size(); i < args_values_; i++)
				args[i] = reinterpret_cast<DWORD_PTR>(i < placeholders_.size() ? placeholders_[i].c_str() : "");
			for (size_t i = 0; i < inserts.size(); i++) args[i] = reinterpret_cast<DWORD_PTR>(inserts[i].c_str());
			args_values_ = inserts.size();
			// The text comes from the platform with its inserts as they
			// stand, and they are made here: its formatter would read a
			// "!S!" insert as a UTF-16 string and a "!d!" one as a number,
			// neither of which a record's value is.
			if (e.raw_from >= 0 &&
			    (e.plain ? e.pieces.expand(args.data(), message_limit, out.message)
			             : platform::expand_message(e.raw, args.data(), platform::Inserts::strings, message_limit,
			                                        out.message)) == 0)
				out.has_message = true;
			for (size_t i = 0; !out.has_message && e.raw_from != -2 && i < p.messages.size(); i++) {
				if (int(i) == e.raw_from) continue;
				HMODULE h = module(p.messages[i]);
				if (!h || !raw_text(h, e.id, text_)) continue;
				if (e.raw_from == -1 && raw_kept_ + 2 * text_.size() <= raw_most) {
					e.raw_from = int(i);
					e.raw = text_;
					// Its pieces too, where it is plain: what they
					// cost counts in the same bound.
					e.plain = e.pieces.make(e.raw);
					e.kept = e.raw.size() + e.pieces.cost();
					raw_kept_ += e.kept;
				}
				if (platform::expand_message(text_, args.data(), platform::Inserts::strings, message_limit,
				                             out.message) == 0)
					out.has_message = true;
			}
			// Looked for in every module, found in none.
			if (!out.has_message && e.raw_from == -1) e.raw_from = -2;
			size_t room = parameter_room(inserts);
			if (out.has_message) expand_parameters(p, out.message, room);
			else out.message.clear();
		}
	}
	static const std::vector<std::string> none;
	if (what & names) {
		// The names of records met before, kept by what they are
		// found by (at most most_kept a publisher).
		const std::string_view fallback = r.channel.empty() ? r.log : r.channel;
		NamesKey &k = names_key_;
		k.level = r.level;
		k.task = r.task;
		k.opcode = r.opcode;
		k.channel = e.found ? int(e.channel) : -1;
		k.keywords = r.keywords;
		Names made;
		Names *found = nullptr;
		const bool keep = fallback.size() <= most_kept_channel;
		if (keep) {
			k.fallback.assign(fallback);
			auto it = p.names.find(k);
			if (it != p.names.end() && it->second.epoch == names_epoch_) found = &it->second;
		}
		if (!found) {
			made.level = level_name(p, r.level);
			made.task = task_name(p, r.task);
			made.opcode = opcode_name(p, r.opcode, r.task);
			made.keywords = &keyword_names(p, r.keywords);
			made.channel = channel_name(p, r, &e);
			found = &made;
			if (keep) {
				if (p.names.size() >= most_kept) p.names.clear();
				made.epoch = names_epoch_;
				made.serial = ++names_serial_;
				found = &(p.names[k] = made);
			}
		}
		const Names &n = *found;
		out.level = n.level;
		out.task = n.task;
		out.opcode = n.opcode;
		out.keywords = n.keywords;
		// Without a provider's tables, the record's own (channel_name's).
		out.channel = p.provider ? n.channel : fallback;
		out.provider = provider_name(p, r);
		if (culture_.empty()) culture_ = installation::culture();
		out.culture = culture_;
		out.names = n.serial;
	} else {
		out.level = out.task = out.opcode = out.channel = out.provider = out.culture = std::string_view();
		out.keywords = &none;
		out.names = 0;
	}
}

Publishers::Counts Publishers::counts() const
{
	Counts c;
	c.publishers = publishers_.size();
	for (auto &m : manifests_)
		if (m.second->manifest) {
			c.manifests++;
			c.manifest_bytes += m.second->manifest->cost();
		}
	return c;
}

} // namespace evtcat
