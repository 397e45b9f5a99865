// The manifests of the providers of Vista and later: resource
// "WEVT_TEMPLATE" of a module, a CRIM block.  What a record's event is
// (its message id, by the event's id and version), the names of its
// level, task, opcode, keywords and channel, and its template's items.
// Portable: bytes in, values out, no I/O, no globals.
//
// A manifest is outside data.  It is read where it lies: every offset is
// checked against the block, every count bounded by the bytes its entries
// would take, and what a provider's tables index, with what the lookups
// decode (names, templates), is charged against allowances in proportion
// to the block's size, however often its offsets name the same bytes: a
// hostile manifest costs its size, an honest one, whose parts do not
// overlap, never meets the bounds.  One thread at a time: lookups keep
// what they decoded.
#ifndef PLATFORM_FORMATS_MESSAGES_WEVT_H
#define PLATFORM_FORMATS_MESSAGES_WEVT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formats/common/bytes.h"

namespace platform {
namespace wevt {

// A provider's GUID, its 16 bytes as they are stored.
using Guid = std::array<uint8_t, 16>;

// From its text as the registry and records write it,
// "{0063715B-EEDA-4007-9429-AD526F62696E}", braces optional, any case;
// nothing when it is none.
std::optional<Guid> parse_guid(std::string_view text);
// In braces and capitals, as the XML view writes it.
std::string guid_text(const Guid &guid);

// No message: the manifest's value for a name or event without one.
constexpr uint32_t no_message = 0xFFFFFFFF;

// An entry of a names table: the message that names it in the provider's
// message table (no_message: none) and its symbol in the manifest
// ("win:Informational", "Logon"; UTF-8, empty where there is none).
// Symbols and names are cut at 1,024 UTF-16 units: every real one is far
// shorter.
struct Name {
	uint32_t message_id = no_message;
	std::string symbol;
};

// An event as the provider declares it.
struct Event {
	uint16_t id = 0;
	uint8_t version = 0, channel = 0, level = 0, opcode = 0;
	uint16_t task = 0;
	uint64_t keywords = 0;
	uint32_t message_id = no_message;
	uint32_t template_offset = 0; // from the block's start; 0: none
};

// An item of a template: the name its value goes by, and its types.
struct Item {
	std::string name; // UTF-8
	uint8_t in_type = 0, out_type = 0;
	uint16_t count = 0, length = 0;
};

// What an event's record carries: items of EventData (kind 1) or the
// leaves of UserData (kind 2), in template order.
struct Template {
	uint32_t kind = 0;
	Guid guid{};
	std::vector<Item> items;
};

class Manifest;

// One provider of a manifest, its tables indexed.
class Provider {
public:
	const Guid &guid() const { return guid_; }
	// The message of its display name ("Microsoft Windows security
	// auditing."), or no_message.
	uint32_t message_id() const { return message_id_; }
	// Its name as the manifest holds it ("Microsoft-Windows-Eventlog";
	// observed in a PRVA element), empty where it holds none.
	const std::string &name() const { return name_; }

	// The event of id and version, or nothing: the entry is chosen by
	// these alone, whatever the record's level, task or keywords.
	std::optional<Event> event(uint16_t id, uint8_t version) const;
	size_t events() const { return events_.size(); }

	// The names the provider defines, by the record's values.  An opcode
	// is looked for under (opcode, task), then under (opcode, any task).
	std::optional<Name> level(uint8_t level) const;
	std::optional<Name> task(uint16_t task) const;
	std::optional<Name> opcode(uint8_t opcode, uint16_t task) const;
	// A channel by the value an event names it by, or by its name
	// ("Security", "Microsoft-Windows-PowerShell/Operational", ASCII
	// letters without regard to case).
	std::optional<Name> channel(uint8_t value) const;
	std::optional<Name> channel_named(std::string_view name) const;
	// The keywords whose every bit is set in mask, in the order of their
	// masks, each with its mask.
	std::vector<std::pair<uint64_t, Name>> keywords(uint64_t mask) const;

	// The template of an event, or null when it has none or it cannot be
	// read (kept once read, for as long as the manifest lives).
	const Template *event_template(const Event &event) const;

	// What was found wrong in the provider's part of the block, or empty:
	// the element and the offset.
	const std::string &problem() const { return problem_; }

private:
	friend class Manifest;
	struct Entry {
		uint64_t key;
		uint32_t at; // the entry's offset in the block
		bool operator<(const Entry &o) const { return key < o.key || (key == o.key && at < o.at); }
	};
	std::optional<Name> name_of(const std::vector<Entry> &table, uint64_t key, size_t message_at,
	                            size_t name_at) const;

	const Manifest *manifest_ = nullptr;
	Guid guid_{};
	uint32_t message_id_ = no_message;
	std::string name_;
	std::vector<Entry> events_;   // by id << 8 | version
	std::vector<Entry> levels_, tasks_, opcodes_, keywords_, channels_; // by their ids
	std::string problem_;
};

class Manifest {
public:
	// The block's bytes, kept by the caller while the manifest lives.
	explicit Manifest(Bytes block);
	Manifest(const Manifest &) = delete;
	Manifest &operator=(const Manifest &) = delete;

	// Whether the bytes are a CRIM block of a major version read here (3
	// or 5); else problem() says why.
	bool valid() const { return valid_; }
	uint16_t major() const { return major_; }
	uint16_t minor() const { return minor_; }
	const std::string &problem() const { return problem_; }

	size_t providers() const { return guids_.size(); }
	const Guid &guid(size_t i) const { return guids_[i]; }
	// The provider of guid (the first the block lists whose WEVT block can
	// be read), read when first asked for; null when there is none.
	const Provider *provider(const Guid &guid) const;
	const Provider *provider_at(size_t i) const;
	// The name of provider i as the manifest holds it, without reading
	// the rest of it: for those that map many modules' providers.
	std::string provider_name(size_t i) const;

	// The bytes of memory the manifest holds beside the block.
	size_t cost() const;

private:
	friend class Provider;
	std::unique_ptr<Provider> read_provider(size_t i) const;
	// Charges n bytes of work to the allowance of index or decode; false
	// once it is spent.
	bool charge_index(uint64_t n) const;
	bool charge_decode(uint64_t n) const;
	// The UTF-8 of a name entry at off (a 32-bit size, then UTF-16 to a
	// NUL), or of UTF-16 at off to a NUL within limit bytes.
	std::string name_entry(uint32_t off) const;
	std::string units_to_nul(size_t off, size_t limit) const;

	Bytes b_;
	bool valid_ = false;
	uint16_t major_ = 0, minor_ = 0;
	std::string problem_;
	std::vector<Guid> guids_;
	std::vector<uint32_t> offsets_; // each provider's WEVT
	mutable std::vector<std::unique_ptr<Provider>> read_;
	mutable std::vector<uint8_t> tried_;
	mutable std::unordered_map<uint32_t, std::unique_ptr<Template>> templates_; // by offset; null: unreadable
	mutable uint64_t index_left_ = 0, decode_left_ = 0;
	mutable size_t cost_ = 0;
};

} // namespace wevt
} // namespace platform

#endif
