// Message texts as recwalk finds them: the record's source's
// EventMessageFile under its log's key (or the log's PrimaryModule's),
// each module of a list in order, language files as the platform finds
// them; then the %%n parameter codes replaced from the source's
// ParameterMessageFile, else the publisher's ParameterFileName.
#ifndef EVTCAT_MESSAGES_H
#define EVTCAT_MESSAGES_H

#include <map>
#include <unordered_map>
#include <string>
#include <vector>

#include "fields.h"
#include "win32.h"

namespace evtcat {

// One for each thread that formats messages: any number of them may be
// used at once, on as many threads.  What they look up in the
// installation (a source's keys, a module's file) they look up one at a
// time, under one lock, and keep; the messages themselves are formatted
// at once, each from modules its own Messages holds.
class Messages {
public:
	Messages() = default;
	~Messages();
	Messages(const Messages &) = delete;
	Messages &operator=(const Messages &) = delete;

	// The record's message, whole, into out; false when no module of its
	// source has one.  log is the classic log's key name; for a record of
	// a channel its Channel is taken.
	bool format(const std::string &log, const Fields &f, std::string &out);
	// The %%n codes of text replaced, for the record's source, in place.
	void expand_parameters(const std::string &log, const Fields &f, std::string &text);

	// Replacements made in one text at most, and rounds of them (a
	// round replaces every code the text holds): a text that names
	// itself ends.
	static constexpr int max_replacements = 256, max_rounds = 8;

private:
	struct Source {
		std::vector<std::string> messages, parameters; // module names, in order
		// Their modules, each loaded when first asked for (null: none
		// there), by place in the lists.
		std::vector<HMODULE> message_modules, parameter_modules;
		std::vector<bool> message_loaded, parameter_loaded;
	};
	Source &source(const std::string &log, const Fields &f);
	// The i-th module of a source's list (parameters: of its parameter
	// modules').
	HMODULE handle(Source &s, bool parameters, size_t i);
	HMODULE module(const std::string &name);
	bool format_from(HMODULE h, DWORD id, const DWORD_PTR *args, bool inserts, std::string &out);

	std::unordered_map<std::string, Source> sources_;
	std::unordered_map<std::string, HMODULE> modules_;
	std::map<std::string, std::vector<std::string>> publishers_;
	std::vector<char> buf_;
	std::vector<DWORD_PTR> args_;
	Source *last_ = nullptr;
	std::string key_, last_key_;
	std::vector<std::string> placeholders_;
};

// The module names of a value's list: separated by ';', blanks around
// each and empty ones dropped.
std::vector<std::string> module_list(const std::string &value);

} // namespace evtcat

#endif
