// The names of a record's level, task, opcode, keywords, channel and
// provider, from its publisher's manifest, else the platform's own.
#include "publishers.h"

#include <algorithm>

namespace evtcat {

namespace wevt = platform::wevt;

namespace {

// The platform's own names (winmeta) of the standard values.
std::string_view standard_level(int level)
{
	switch (level) {
	case 0: // LogAlways, which the viewer shows as Information
	case 4: return "Information";
	case 1: return "Critical";
	case 2: return "Error";
	case 3: return "Warning";
	case 5: return "Verbose";
	default: return "";
	}
}

std::string_view standard_opcode(uint8_t opcode)
{
	switch (opcode) {
	case 0: return "Info";
	case 1: return "Start";
	case 2: return "Stop";
	default: return "";
	}
}

// Each mask is a single bit (52, 53 and 55), so a record's value can carry several of these names
// at once.
const struct {
	uint64_t mask;
	const char *name;
} standard_keywords[] = {
    {0x0010000000000000ull, "Audit Failure"},
    {0x0020000000000000ull, "Audit Success"},
    {0x0080000000000000ull, "Classic"},
};

} // namespace

// Looks in the publisher's table first, then the manifest, then the standard names. The view
// returned points into p.levels, whose elements stay put as the map grows. An empty name is kept
// too, so a failed search through the modules is not repeated.
std::string_view Publishers::level_name(Publisher &p, int level)
{
	// A record without a level has -1, which the cast below would turn into key 4294967295.
	if (level < 0) return "";
	auto it = p.levels.find(uint32_t(level));
	if (it != p.levels.end()) return it->second;
	std::string name;
	if (p.provider)
		if (auto n = p.provider->level(uint8_t(level))) name = text_of(p.messages, n->message_id);
	if (name.empty()) name = standard_level(level);
	return p.levels.emplace(uint32_t(level), std::move(name)).first->second;
}

std::string_view Publishers::task_name(Publisher &p, uint16_t task)
{
	auto it = p.tasks.find(task);
	if (it != p.tasks.end()) return it->second;
	// The views render keeps in p.names point into this table's strings. Moving the epoch on makes
	// render look those names up again instead of reading freed text.
	if (p.tasks.size() >= most_kept) {
		p.tasks.clear();
		names_epoch_++;
	}
	std::string name;
	if (p.provider) {
		// With a provider, the categories are not tried, even when it has no name for the task.
		if (auto n = p.provider->task(task)) name = text_of(p.messages, n->message_id);
	} else if (task && !p.categories.empty()) {
		name = text_of(p.categories, task);
	}
	return p.tasks.emplace(task, std::move(name)).first->second;
}

std::string_view Publishers::opcode_name(Publisher &p, uint8_t opcode, uint16_t task)
{
	// The provider may name an opcode differently under each task, so both make the key: opcode 2
	// of task 5 gives 0x20005.
	const uint32_t key = uint32_t(opcode) << 16 | task;
	auto it = p.opcodes.find(key);
	if (it != p.opcodes.end()) return it->second;
	if (p.opcodes.size() >= most_kept) {
		p.opcodes.clear();
		names_epoch_++;
	}
	std::string name;
	if (p.provider)
		if (auto n = p.provider->opcode(opcode, task)) name = text_of(p.messages, n->message_id);
	if (name.empty()) name = standard_opcode(opcode);
	return p.opcodes.emplace(key, std::move(name)).first->second;
}

const std::vector<std::string> &Publishers::keyword_names(Publisher &p, uint64_t keywords)
{
	auto it = p.keywords.find(keywords);
	if (it != p.keywords.end()) return it->second;
	if (p.keywords.size() >= most_kept) {
		p.keywords.clear();
		names_epoch_++;
	}
	// The provider's keywords and the standard ones, by mask; a standard
	// keyword the provider names without a text keeps its own name.
	std::vector<std::pair<uint64_t, std::string>> found;
	if (p.provider)
		for (auto &k : p.provider->keywords(keywords)) {
			std::string text = text_of(p.messages, k.second.message_id);
			if (!text.empty()) found.emplace_back(k.first, std::move(text));
		}
	for (auto &s : standard_keywords)
		if ((keywords & s.mask) == s.mask &&
		    std::none_of(found.begin(), found.end(), [&](const auto &f) { return f.first == s.mask; }))
			found.emplace_back(s.mask, s.name);
	// The names come out in ascending order of mask, whichever table gave them: 0x00A0000000000000
	// without a provider gives "Audit Success", then "Classic".
	std::stable_sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
	std::vector<std::string> names;
	for (auto &f : found) names.push_back(std::move(f.second));
	return p.keywords.emplace(keywords, std::move(names)).first->second;
}

std::string_view Publishers::channel_name(Publisher &p, const RecordKey &r, const Event *e)
{
	std::string_view fallback = r.channel.empty() ? r.log : r.channel;
	// This view is of the record's own text, which is why render takes its fallback afresh here
	// and not from the kept names.
	if (!p.provider) return fallback;
	auto it = p.channels.find(fallback);
	if (it != p.channels.end()) return it->second;
	if (p.channels.size() >= most_kept) {
		p.channels.clear();
		names_epoch_++;
	}
	std::optional<wevt::Name> n = p.provider->channel_named(fallback);
	// The event's channel value counts only when the manifest has the event; otherwise it is just
	// the default 0.
	if (!n && e && e->found) n = p.provider->channel(e->channel);
	std::string name;
	if (n) {
		name = text_of(p.messages, n->message_id);
		// A channel whose message has no text still has its symbol, tried before the record's own
		// name.
		if (name.empty()) name = n->symbol;
	}
	if (name.empty()) name = fallback;
	return p.channels.emplace(std::string(fallback), std::move(name)).first->second;
}

std::string_view Publishers::provider_name(Publisher &p, const RecordKey &r)
{
	if (!p.display_done) {
		// Set before the search, so that a publisher with no display name is searched for only
		// once.
		p.display_done = true;
		if (p.provider) p.display = text_of(p.messages, p.provider->message_id());
		if (p.display.empty()) p.display = p.registered;
	}
	return p.display.empty() ? r.provider : std::string_view(p.display);
}

} // namespace evtcat
