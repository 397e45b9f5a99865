// Message texts as recwalk finds them: the record's source's
// EventMessageFile under its log's key (or the log's PrimaryModule's),
// each module of a list in order, language files as the platform finds
// them; then the %%n parameter codes replaced from the source's
// ParameterMessageFile, else the publisher's ParameterFileName.
#ifndef EVTCAT_MESSAGES_H
#define EVTCAT_MESSAGES_H

#include <map>
#include <string>
#include <vector>

#include "fields.h"
#include "win32.h"

namespace evtcat {

class Messages {
public:
	Messages() = default;
	~Messages();
	Messages(const Messages &) = delete;
	Messages &operator=(const Messages &) = delete;

	// The record's message, whole, into out; false when no module of its
	// source has one, or it comes to more than message_limit characters
	// with its NUL.  Every insert is the record's string that it names,
	// whatever its printf letter ("%6!S!", "%1!d!" alike).  log is the
	// classic log's key name; for a record of a channel its Channel is
	// taken.
	bool format(const std::string &log, const Fields &f, std::string &out);
	// The %%n codes of text replaced, for the record's source, in place.
	void expand_parameters(const std::string &log, const Fields &f, std::string &text);

	// The most a message takes, in characters with its NUL: the
	// platform's formatter takes no more, so recwalk's texts end there too.
	static constexpr size_t message_limit = 32767;
	// Replacements made in one text at most, and rounds of them (a
	// round replaces every code the text holds): a text that names
	// itself ends.
	static constexpr int max_replacements = 256, max_rounds = 8;
	// What the parameter texts put into one record's text come to at
	// most, in bytes: growth_base and growth_factor times the length of
	// the record's insertion strings.  A record's output so stays within
	// a multiple of the record, whatever texts its codes name and however
	// many records name them.
	static constexpr size_t growth_base = 1024, growth_factor = 16;

private:
	struct Source {
		std::vector<std::string> messages, parameters; // module names, in order
	};
	const Source &source(const std::string &log, const Fields &f);
	HMODULE module(const std::string &name);
	// Message id of the module as it stands, its inserts and escapes left
	// for platform::expand_message; false when it has none.
	bool text_of(HMODULE h, DWORD id, std::string &out);

	std::map<std::string, Source> sources_;
	std::map<std::string, HMODULE> modules_;
	std::map<std::string, std::vector<std::string>> publishers_;
	std::vector<char> buf_;
	std::vector<DWORD_PTR> args_;
	std::string text_;
	const Source *last_ = nullptr;
	std::string key_, last_key_;
	std::vector<std::string> placeholders_;
};

// The module names of a value's list: separated by ';', blanks around
// each and empty ones dropped.
std::vector<std::string> module_list(const std::string &value);

} // namespace evtcat

#endif
