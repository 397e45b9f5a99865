// Message texts from the installation's message modules.
#include "messages.h"

#include <cstring>
#include <mutex>

#include "host.h"

namespace evtcat {

// Cuts value at each ';' and trims blanks and tabs. For "a.dll; b.dll;" the cuts fall at 5 and 12,
// giving "a.dll" and "b.dll"; the last pass starts at 13, equal to the size, where substr still
// yields an empty name, which is dropped.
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

namespace {

// The installation's registry and files, which the layer reads through
// state of its own, are looked into by one Messages at a time: each
// looks up a source and loads a module once, then keeps them.
std::mutex installation_lock;

} // namespace

// modules_ owns the handles; those in the Sources are borrowed from it and must not be freed
// again. Null entries record loads that failed.
Messages::~Messages()
{
	std::lock_guard<std::mutex> hold(installation_lock);
	for (auto &m : modules_)
		if (m.second) FreeLibrary(m.second);
}

// Finds the module lists for a log, source and GUID: first the entry used last, then sources_, and
// only then the registry, under the lock. A source with no files is kept too, so its keys are not
// read again.
Messages::Source &Messages::source(const std::string &log, const Fields &f)
{
	// The key built in room kept from the records before.
	std::string &id = key_;
	id.assign(log);
	id += '\\';
	id += f.source;
	id += '\\';
	id += f.guid;
	if (last_ && id == last_key_) return *last_;
	auto it = sources_.find(id);
	last_key_ = id;
	if (it != sources_.end()) return *(last_ = &it->second);
	// A bound on what is kept. Clearing destroys the Source last_ points at, so last_ must go with
	// it, and no caller may hold a Source & across a call that can bring in a new key. modules_ is
	// untouched, so the modules stay loaded.
	if (sources_.size() > 4096) {
		sources_.clear();
		last_ = nullptr;
	}
	std::lock_guard<std::mutex> hold(installation_lock);
	Source s;
	const std::string logkey = "CurrentControlSet\\Services\\EventLog\\" + log;
	const std::string key = logkey + "\\" + f.source;
	// The log's PrimaryModule is asked only when the source has no EventMessageFile value; one
	// that is there but lists nothing still rules it out.
	if (auto v = system_text(key, "EventMessageFile")) {
		s.messages = module_list(expand(*v));
	} else if (auto primary = system_text(logkey, "PrimaryModule")) {
		if (auto pv = system_text(logkey + "\\" + *primary, "EventMessageFile"))
			s.messages = module_list(expand(*pv));
	}
	if (auto v = system_text(key, "ParameterMessageFile")) {
		s.parameters = module_list(expand(*v));
	} else if (!f.guid.empty()) {
		std::string guid = f.guid;
		// The Publishers keys are named by GUID in braces, so a record's bare GUID gets them.
		if (guid.front() != '{') guid = "{" + guid + "}";
		if (auto pv = software_text("Microsoft\\Windows\\CurrentVersion\\WINEVT\\Publishers\\" + guid,
		                            "ParameterFileName"))
			s.parameters = module_list(expand(*pv));
	}
	// The pointer stays good as the map grows, since an unordered_map does not move its elements
	// on a rehash.
	return *(last_ = &sources_.emplace(id, std::move(s)).first->second);
}

// Loads the i-th module on first use; i must be within the list chosen by parameters. The loaded
// flag is what tells a module not yet tried from one that failed, as both are null in h.
HMODULE Messages::handle(Source &s, bool parameters, size_t i)
{
	std::vector<HMODULE> &h = parameters ? s.parameter_modules : s.message_modules;
	std::vector<bool> &loaded = parameters ? s.parameter_loaded : s.message_loaded;
	const std::vector<std::string> &names = parameters ? s.parameters : s.messages;
	if (h.size() != names.size()) {
		h.assign(names.size(), nullptr);
		loaded.assign(names.size(), false);
	}
	if (!loaded[i]) {
		h[i] = module(names[i]);
		loaded[i] = true;
	}
	return h[i];
}

// Two sources that name the same file share one handle. The map belongs to this Messages alone, so
// only the load takes the lock; a null result is kept as well, and a missing file is tried once.
HMODULE Messages::module(const std::string &name)
{
	auto it = modules_.find(name);
	if (it != modules_.end()) return it->second;
	std::lock_guard<std::mutex> hold(installation_lock);
	HMODULE h = LoadLibraryExA(name.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
	modules_.emplace(name, h);
	return h;
}

// With inserts false, args may be null: the flag makes FormatMessageA leave the insert codes in
// the text as they stand.
bool Messages::format_from(HMODULE h, DWORD id, const DWORD_PTR *args, bool inserts, std::string &out)
{
	DWORD flags = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY;
	if (!inserts) flags |= FORMAT_MESSAGE_IGNORE_INSERTS;
	if (buf_.size() < 4096) buf_.resize(4096);
	// Whole whatever its length: the room grows until it fits.
	for (;;) {
		DWORD n = FormatMessageA(flags, h, id, 0, buf_.data(), DWORD(buf_.size()),
		                         reinterpret_cast<va_list *>(const_cast<DWORD_PTR *>(args)));
		if (n) {
			out.assign(buf_.data(), n);
			return true;
		}
		// The room goes from 4096 bytes by fours to 2^26, and a text that does not fit there
		// counts as not found. buf_ keeps its size for later calls.
		if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || buf_.size() >= (size_t(1) << 26)) return false;
		buf_.resize(buf_.size() * 4);
	}
}

bool Messages::format(const std::string &log, const Fields &f, std::string &out)
{
	Source &s = source(log, f);
	if (s.messages.empty()) return false;
	// The inserts: the record's strings, and past them each insert's own
	// placeholder, as recwalk gives them.
	if (placeholders_.empty())
		for (int i = 1; i <= 100; i++) placeholders_.push_back("%" + std::to_string(i));
	std::vector<DWORD_PTR> &args = args_;
	// At least 100 inserts are given, so that a text asking for more than the record has reads a
	// placeholder and not past the array. An i of 100 or more is reached only when the record has
	// that many strings, so placeholders_ is never read beyond its end.
	args.resize(std::max<size_t>(100, f.strings.size()));
	for (size_t i = 0; i < args.size(); i++)
		args[i] = reinterpret_cast<DWORD_PTR>(i < f.strings.size() ? f.strings[i].c_str() : placeholders_[i].c_str());
	bool found = false;
	for (size_t i = 0; i < s.messages.size(); i++) {
		HMODULE h = handle(s, false, i);
		if (h && format_from(h, f.message_id(), args.data(), true, out)) {
			found = true;
			break;
		}
	}
	if (!found) return false;
	// This asks source() for the same key again and gets the entry already held as s.
	expand_parameters(log, f, out);
	return true;
}

void Messages::expand_parameters(const std::string &log, const Fields &f, std::string &text)
{
	if (text.find("%%") == std::string::npos) return;
	Source &s = source(log, f);
	if (s.parameters.empty()) return;
	int made = 0;
	std::string value;
	// One round after another: a text put in may hold further codes.
	for (int round = 0; round < max_rounds && made < max_replacements; round++) {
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
			if (end > at + 2 && made < max_replacements) {
				uint64_t id = 0;
				for (size_t k = at + 2; k < end; k++) id = id * 10 + unsigned(text[k] - '0');
				for (size_t m = 0; m < s.parameters.size(); m++) {
					HMODULE h = handle(s, true, m);
					if (h && id <= 0xFFFFFFFFu && format_from(h, DWORD(id), nullptr, false, value)) {
						// Trailing line ends and blanks are cut, so that the text sits within the
						// sentence around it.
						while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' '))
							value.pop_back();
						out += value;
						replaced = changed = true;
						made++;
						break;
					}
				}
			}
			// A code without digits, without a text, or past the limit of replacements is copied
			// as it was.
			if (!replaced) out.append(text, at, end - at);
		}
		out.append(text, i, std::string::npos);
		text.swap(out);
		if (!changed) break;
	}
}

} // namespace evtcat
