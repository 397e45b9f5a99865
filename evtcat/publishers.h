// A record's rendering as the platform's viewer gives it: its message,
// and the names of its level, task, opcode, channel, keywords and
// provider (what wevtutil's RenderedXml puts in RenderingInfo), for the
// records of the manifest providers of Vista and later and of classic
// sources alike.  Written on the platform's calls (host.h, LoadLibraryExA,
// FindResourceA, FormatMessageA), so that the Windows build takes the same
// from the system.
//
// The publisher of a record: by its Provider Guid, SOFTWARE
// Microsoft\Windows\CurrentVersion\WINEVT\Publishers\{GUID}, whose
// ResourceFileName holds the manifest, MessageFileName the texts and
// ParameterFileName the %%n codes' texts; a record without a Guid takes
// the ProviderGuid of its source's classic key (SYSTEM
// Services\EventLog\<log>\<source>), if it has one.  A Guid the registry
// names no publisher for leads to the module whose manifest holds it
// (host.h's scanned_publisher), else by the provider's name.  The classic
// key's EventMessageFile (or its log's PrimaryModule's), ParameterMessageFile
// and CategoryMessageFile serve as they always have, after the
// publisher's modules.
//
// The manifest: resource WEVT_TEMPLATE, name 1, of ResourceFileName's
// module, or where that has none, of the resource module of its name in
// SystemResources (%SystemRoot%\SystemResources\NAME.mun: Windows 11
// keeps many there).  Its provider of the
// record's Guid, its event of the record's id and version, give the
// message id; where no event matches, the legacy id Qualifiers << 16 |
// EventID.  The text is that id's in the message modules in turn, through
// their language files as LoadLibraryExA serves them, formatted with the
// record's values in template order (an insert past them stands as %n,
// as recwalk leaves it), then its %%n codes replaced through the
// parameter modules, repeated as the viewer repeats them.
//
// The names: the record's own level, task, opcode and keywords (not its
// event's), each through the provider's tables and its message table; a
// value the provider does not name, or names with a text its message
// table lacks, takes the platform's standard name (levels 1-5 Critical,
// Error, Warning, Information, Verbose, and 0 Information as the viewer
// shows it; opcodes 0-2 Info, Start, Stop; keywords Audit Failure, Audit
// Success, Classic); else none.  A classic source's task is its category,
// a text of its CategoryMessageFile.  The channel is the provider's name
// for the record's Channel, else the record's Channel; the provider its
// display name, else the publisher's registered name, else the record's.
//
// Everything found is kept: a record of a publisher met before costs a
// few lookups in hash maps, its message's formatting and no more (see
// bench/manifest-lookup).  Modules loaded stay loaded while the object
// lives.  An object has no state that another shares: one a thread, any
// number of them at once.  What they look up in the installation (a
// registry value, a module's file, a manifest's resource) they look up
// one at a time, under one lock of this file's, and keep; the texts are
// formatted at once, each thread from the modules its own object holds,
// through the layer's module cache, which serves several threads
// (platform/posix/modules.cpp).
#ifndef EVTCAT_PUBLISHERS_H
#define EVTCAT_PUBLISHERS_H

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formats/messages/message.h"
#include "formats/messages/wevt.h"
#include "win32.h"

namespace evtcat {

// A hash of a name quick to take, from its length and its first and last
// eight bytes, mixed into h: for the caches of a few places that check
// what they find (two names alike there cost a look elsewhere, never a
// wrong answer).
inline size_t quick_hash(std::string_view s, size_t h = 0)
{
	uint64_t a = 0, b = 0;
	const size_t n = s.size();
	if (n >= 8) {
		std::memcpy(&a, s.data(), 8);
		std::memcpy(&b, s.data() + n - 8, 8);
	} else if (n) {
		std::memcpy(&a, s.data(), n);
	}
	uint64_t x = (uint64_t(h) ^ a ^ (uint64_t(n) << 56)) * 0x9E3779B97F4A7C15ull;
	x = (x ^ (x >> 29) ^ b) * 0xBF58476D1CE4E5B9ull;
	return size_t(x ^ (x >> 32));
}

// What a record says of itself that its rendering depends on.
struct RecordKey {
	std::string_view log;      // the classic log's key name: the log read, or the record's Channel
	std::string_view provider; // Provider Name
	std::string_view source;   // EventSourceName, else the Provider Name
	std::string_view guid;     // Provider Guid as written, "" when none
	std::string_view channel;  // System Channel, "" when none
	uint16_t id = 0;           // EventID
	uint16_t qualifiers = 0;   // its Qualifiers, 0 when none
	uint8_t version = 0;       // System Version, 0 when none
	int level = -1;            // System Level, -1 when none
	uint16_t task = 0;
	uint8_t opcode = 0;
	uint64_t keywords = 0;
};

// A record's rendering.  The views are good until the next render or the
// object's end; message is the caller's.
struct Rendering {
	bool has_message = false;
	std::string message; // whole, line ends "\n" on POSIX, CRLF on Windows
	// Each name, "" where there is none.
	std::string_view level, task, opcode, channel, provider;
	const std::vector<std::string> *keywords = nullptr; // never null after render
	// The names of the event's values in template order (EventData's
	// Data Name, UserData's leaves), from its manifest: for showing the
	// values by name where no text is found; null without a manifest's
	// event.
	const std::vector<std::string> *value_names = nullptr;
	std::string_view culture; // "en-US"
	// The same number, the same names (of this object's renderings): for
	// a caller that keeps what it makes of them.  0 where none is given.
	uint64_t names = 0;
	bool from_manifest = false; // the message id came from the manifest's event
	uint32_t message_id = 0;    // the id looked for
};

class Publishers {
public:
	Publishers() = default;
	~Publishers();
	Publishers(const Publishers &) = delete;
	Publishers &operator=(const Publishers &) = delete;

	// What to find: the message, the names, or both.
	static constexpr unsigned message = 1, names = 2, everything = 3;

	// The record's rendering into out, values its insertion strings in
	// template order (the Data items of EventData, else the leaves of
	// UserData, each as the XML view writes it).  legacy, where given,
	// the legacy view's strings (an array's items each one), are the
	// inserts of a text found by the legacy id, as the legacy calls make
	// them.  Every insert is the value it names, whatever its printf
	// letter ("%6!S!", "%1!d!" alike); a text longer than message_limit
	// characters with its NUL is none.
	// record_names, where given, are the names the record gives its values (its
	// Data items' Name, its leaves' elements): a manifest's template item
	// the record holds no value of (an optional one left out) is then an
	// empty insert, and the values after it keep their places.
	void render(const RecordKey &r, const std::vector<std::string> &values, Rendering &out,
	            unsigned what = everything, const std::vector<std::string> *legacy = nullptr,
	            const std::vector<std::string> *record_names = nullptr);
	// The %%n codes of text replaced through the record's parameter
	// modules, in place (for the record's values shown where it has no
	// text), putting in room bytes at most (what is put in is taken from
	// it; parameter_room gives a record's).
	void expand_parameters(const RecordKey &r, std::string &text, size_t &room);
	static size_t parameter_room(const std::vector<std::string> &values);

	// The most a message takes, in characters with its NUL: the
	// platform's formatter takes no more, so recwalk's texts end there too.
	static constexpr size_t message_limit = 32767;
	// Replacements made in one text at most, and rounds of them (a round
	// replaces every code the text holds): a text that names itself ends.
	static constexpr int max_replacements = 256, max_rounds = 8;
	// What the parameter texts put into one record's text come to at
	// most, in bytes: growth_base and growth_factor times the length of
	// the record's values.  A record's output so stays within a multiple
	// of the record, whatever texts its codes name and however many
	// records name them.
	static constexpr size_t growth_base = 1024, growth_factor = 16;
	// The most a name (of a level, task, opcode, keyword, channel or
	// provider) takes, in bytes: real ones are a few words.
	static constexpr size_t most_name = 1024;

	// What has been found and kept, for the benchmark and the tests:
	// publishers, manifests read, and manifests' bytes.
	struct Counts {
		size_t publishers = 0, manifests = 0, manifest_bytes = 0;
	};
	Counts counts() const;

private:
	// Caches of what a log's records name stay this small: a log of many
	// names costs no more than its names.
	static constexpr size_t most_kept = 4096;
	struct Manifest {
		HMODULE module = nullptr;
		std::unique_ptr<platform::wevt::Manifest> manifest;
	};
	// What a record's names are found by, past its publisher: its level,
	// task, opcode and keywords, its event's channel (-1: no event of a
	// manifest), and the Channel (else log) the channel's name is
	// looked up by.
	struct NamesKey {
		int level = -1;
		uint16_t task = 0;
		uint8_t opcode = 0;
		int channel = -1;
		uint64_t keywords = 0;
		std::string fallback;
		bool operator==(const NamesKey &o) const
		{
			return level == o.level && task == o.task && opcode == o.opcode && channel == o.channel &&
			       keywords == o.keywords && fallback == o.fallback;
		}
	};
	struct NamesHash {
		size_t operator()(const NamesKey &k) const
		{
			const uint64_t ints = uint64_t(uint32_t(k.level)) ^ uint64_t(k.task) << 32 ^ uint64_t(k.opcode) << 48 ^
			                      uint64_t(uint32_t(k.channel)) << 56;
			return quick_hash(k.fallback, size_t(ints * 0x9E3779B97F4A7C15ull ^ k.keywords));
		}
	};
	// The names found for them: views into the publisher's tables, good
	// while names_epoch_ is epoch (a table let go moves it on).
	struct Names {
		uint64_t serial = 0; // Rendering::names
		uint64_t epoch = 0;
		std::string_view level, task, opcode, channel;
		const std::vector<std::string> *keywords = nullptr;
	};
	struct Event {
		bool found = false;  // the manifest's event
		uint32_t id = 0;     // the message id
		uint8_t channel = 0; // the event's channel value
		std::vector<std::string> value_names;
		// Its text as the first message module that has it holds it, its
		// inserts as they stand: kept, within raw_most bytes in all, so
		// that a record of an event met before is formatted from it.
		int raw_from = -1; // the module's index; -1 not looked for, -2 none has it
		std::string raw;
		bool plain = false; // raw made into pieces, which format it
		platform::MessagePieces pieces;
		size_t kept = 0; // what raw and its pieces count in raw_kept_
	};
	struct Publisher {
		std::string key; // publisher()'s
		std::vector<std::string> messages, parameters, categories; // module names, in order
		const platform::wevt::Provider *provider = nullptr;
		std::string registered, display; // the publisher's name as registered; its display name
		bool display_done = false;
		std::unordered_map<uint32_t, Event> events; // by id << 8 | version
		std::unordered_map<uint32_t, std::string> levels, tasks, opcodes; // opcodes by opcode << 16 | task
		std::unordered_map<uint64_t, std::vector<std::string>> keywords;
		std::map<std::string, std::string, std::less<>> channels;
		std::unordered_map<NamesKey, Names, NamesHash> names; // of the records met
		// The %%n codes' texts as found (none: no module has it).
		std::unordered_map<uint32_t, std::optional<std::string>> codes;
	};

	Publisher &publisher(const RecordKey &r);
	std::unique_ptr<Publisher> resolve(const RecordKey &r);
	const platform::wevt::Provider *provider_in(const std::string &module, const platform::wevt::Guid &guid);
	Manifest &manifest_of(const std::string &module);
	Event &event(Publisher &p, const RecordKey &r);
	HMODULE module(const std::string &name);
	// The values in the template's order of items, by the names.
	const std::vector<std::string> &aligned(const std::vector<std::string> &values,
	                                        const std::vector<std::string> &names,
	                                        const std::vector<std::string> &items);
	// Message id of the module as it stands, its inserts and escapes left
	// for platform::expand_message; false when it has none.
	bool raw_text(HMODULE h, DWORD id, std::string &out);
	// A name's text without inserts, its line ends and blanks at its end
	// taken off, cut at most_name bytes; "" when no module has it.
	std::string text_of(const std::vector<std::string> &modules, uint32_t id);
	void expand_parameters(Publisher &p, std::string &text, size_t &room);
	const std::optional<std::string> &code_text(Publisher &p, uint32_t id);
	std::string_view level_name(Publisher &p, int level);
	std::string_view task_name(Publisher &p, uint16_t task);
	std::string_view opcode_name(Publisher &p, uint8_t opcode, uint16_t task);
	const std::vector<std::string> &keyword_names(Publisher &p, uint64_t keywords);
	std::string_view channel_name(Publisher &p, const RecordKey &r, const Event *e);
	std::string_view provider_name(Publisher &p, const RecordKey &r);

	std::unordered_map<std::string, std::unique_ptr<Publisher>> publishers_;
	std::map<std::string, std::unique_ptr<Manifest>> manifests_;
	std::map<std::string, HMODULE> modules_;
	std::string key_, culture_, text_;
	// The publishers found last, by a hash of their key.
	struct Recent {
		size_t hash = 0;
		Publisher *publisher = nullptr;
	};
	static constexpr size_t recent_places = 64;
	std::vector<Recent> recent_;
	std::vector<char> buf_;
	// The inserts of the last message: its values before args_values_,
	// the placeholders after.
	std::vector<DWORD_PTR> args_;
	size_t args_values_ = 0;
	std::vector<std::string> placeholders_, aligned_;
	static constexpr size_t raw_most = size_t(8) << 20;
	// A record's names are kept (Publisher::names) for a Channel of this
	// many bytes at most (real ones are a few words); past it they are
	// looked up each time.
	static constexpr size_t most_kept_channel = 256;
	uint64_t names_epoch_ = 0, names_serial_ = 0;
	NamesKey names_key_; // the last looked for, its room kept
	size_t raw_kept_ = 0;
};

// The module names of a value's list: separated by ';', blanks around
// each and empty ones dropped.
std::vector<std::string> module_list(const std::string &value);

} // namespace evtcat

#endif
