// Message modules read as data, and messages formatted from them.
//
// recwalk loads a module, formats one message and frees it for every
// record, hundreds of thousands of times a run.  So a module is parsed
// once and kept, parsed, and the Windows path a caller named maps
// straight to its module: the second load is a hash lookup with no path
// resolution, file read or parse.  Failures are kept for the whole run,
// by name and by file: a name that led nowhere costs no second look, and
// a file that would not parse (however large) is never read again.
//
// What the modules kept cost is bounded: past room_for_modules in all,
// those least recently loaded that no caller holds are let go, as if
// never loaded, and a later load reads the file again.  One costs about
// its file's size, kept for its tables to read (pe.h), or nothing beyond
// its names when it has no tables; so a run over a thousand large modules
// holds a few of them at a time, and an installation's usual modules, a
// few megabytes in all, are each read once.
//
// The service is safe from several threads: one lock serves its cache,
// held alone while a module is loaded or freed, shared while a message's
// text is looked up (under its module's own lock too: the tables keep
// the texts they decoded) and copied, and not held while the message is
// formatted, into the thread's own room: threads that format messages
// wait for one another only to look up a text of one module.  A
// module's manifests are found under the shared lock too; what they
// hold stays where it lies while the module is held.
//
// A module with no message table of its own (since Vista, most system
// modules) takes its texts from its language file (language_files.cpp),
// found and parsed when the module is loaded, and then kept with it: the
// choice costs nothing per record.
//
// A module's manifests (resource WEVT_TEMPLATE) are kept with it too,
// where its file is kept, or copied out of it when it is not: a system
// module holds its code beside a manifest a tenth of its size or less.
// They count in the module's cost like its tables.
#include "internal.h"

#include "formats/messages/message.h"
#include "formats/messages/pe.h"

#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

struct platform_resource {
	uint32_t id = 0;
	std::string name; // empty: by number; else in capitals
	uint32_t language = 0;
	platform::Bytes data;      // in the module's file, or in copy
	std::vector<uint8_t> copy; // where the file is not kept
};

struct platform_module {
	platform::FileBuffer bytes;                 // the file, kept while it has tables
	std::vector<platform_resource> manifests;   // its WEVT_TEMPLATE resources
	std::vector<platform::MessageTable> tables; // in the resource directory's order, reading bytes
	// Held while a text is looked up in the tables, which keep what they
	// decoded (for the loader's lock is shared then).
	mutable std::mutex tables_lock;
	// Whether it has message table resources, readable or not; for a
	// module without: whether its language file has been looked for, and
	// the one found (null: none, or none readable).
	bool own_table = false;
	bool language_looked = false;
	platform_module *language_file = nullptr;
	size_t refs = 0;

	// Its place in the cache: its file's key, the names that lead to it,
	// how many modules take it as their language file, and where it
	// stands among the modules kept, most recently loaded first.
	std::string file;
	std::vector<std::string> names;
	size_t language_of = 0;
	std::list<platform_module *>::iterator recent;

	const std::vector<platform::MessageTable> &texts() const
	{
		return language_file ? language_file->tables : tables;
	}
	size_t cost() const
	{
		size_t n = sizeof *this + bytes.size() + manifests.capacity() * sizeof(platform_resource);
		for (const platform::MessageTable &t : tables) n += t.cost();
		for (const platform_resource &r : manifests) n += r.name.capacity() + r.copy.size();
		return n;
	}
};

namespace platform {
namespace {

// What the modules kept may cost in all: far above an installation's
// usual modules, and as large as one module may be (largest_module).
size_t room_for_modules = size_t(256) << 20;

// The module cache.  Keys are SystemRoot as set, a NUL, and the Windows
// path as the caller gave it.
struct Loader {
	std::unordered_map<std::string, platform_module *> by_name;
	std::unordered_map<std::string, DWORD> failures;
	std::unordered_map<std::string, std::unique_ptr<platform_module>> by_file; // InstalledFile::key
	std::unordered_map<std::string, DWORD> refused;                          // InstalledFile::key
	std::unordered_set<const void *> known;
	std::list<platform_module *> recent; // most recently loaded first
	bool parsed = false; // a module was parsed since the last look at the room
	std::string key;       // the last load's, its room kept
};

Loader loader;
std::shared_mutex loader_lock;

DWORD fail(DWORD error)
{
	SetLastError(error);
	return 0;
}

// The module and its language file, most recently loaded now.  (A
// language file's own language file, if a link made one, is not.)
void touch(platform_module *m)
{
	std::list<platform_module *> &recent = loader.recent;
	recent.splice(recent.begin(), recent, m->recent);
	if (platform_module *l = m->language_file) recent.splice(recent.begin(), recent, l->recent);
}

// The module in file, parsed once while it is kept.  Null with the last
// error when it is no module.
platform_module *open_file(const std::optional<InstalledFile> &file)
{
	if (!file) {
		SetLastError(ERROR_MOD_NOT_FOUND);
		return nullptr;
	}
	auto found = loader.by_file.find(file->key());
	if (found != loader.by_file.end()) {
		touch(found->second.get());
		return found->second.get();
	}
	auto refused = loader.refused.find(file->key());
	if (refused != loader.refused.end()) {
		SetLastError(refused->second);
		return nullptr;
	}
	auto bytes = read_file(*file, largest_module);
	if (!bytes) {
		loader.refused.emplace(file->key(), ERROR_MOD_NOT_FOUND);
		SetLastError(ERROR_MOD_NOT_FOUND);
		return nullptr;
	}
	auto tables = read_message_tables(bytes->bytes());
	if (!tables) {
		loader.refused.emplace(file->key(), ERROR_BAD_EXE_FORMAT);
		SetLastError(ERROR_BAD_EXE_FORMAT);
		return nullptr;
	}
	auto m = std::make_unique<platform_module>();
	m->own_table = has_message_table_resource(bytes->bytes());
	m->tables = std::move(*tables);
	if (auto manifests = read_resource_type(bytes->bytes(), ResourceKey::named("WEVT_TEMPLATE")))
		for (NamedResource &r : *manifests)
			if (r.resource.data.size()) {
				m->manifests.emplace_back();
				platform_resource &k = m->manifests.back();
				k.id = r.id;
				k.name = std::move(r.name);
				k.language = r.resource.language;
				k.data = r.resource.data;
			}
	// The tables read the file where it lies; one without them is not
	// kept, and its manifests are copied.
	if (!m->tables.empty()) {
		m->bytes = std::move(*bytes);
	} else {
		for (platform_resource &k : m->manifests) {
			k.copy.assign(k.data.data(), k.data.data() + k.data.size());
			k.data = Bytes(k.copy);
		}
	}
	m->file = file->key();
	platform_module *raw = m.get();
	loader.known.insert(raw);
	try {
		loader.recent.push_front(raw);
		raw->recent = loader.recent.begin();
		try {
			loader.by_file.emplace(file->key(), std::move(m));
		} catch (...) {
			loader.recent.pop_front();
			throw;
		}
	} catch (...) {
		loader.known.erase(raw);
		throw;
	}
	loader.parsed = true;
	return raw;
}

// The module kept no longer: its names and handle are forgotten, and its
// language file is one module less's.
void let_go(platform_module *m)
{
	if (m->language_file) m->language_file->language_of--;
	for (const std::string &name : m->names) loader.by_name.erase(name);
	loader.known.erase(m);
	loader.recent.erase(m->recent);
	loader.by_file.erase(m->file); // m with it
}

// Past the room, the least recently loaded modules that no caller holds,
// and no module takes as its language file, are let go.
void make_room()
{
	loader.parsed = false;
	size_t total = 0;
	for (const platform_module *m : loader.recent) total += m->cost();
	while (total > room_for_modules) {
		platform_module *oldest = nullptr;
		for (auto it = loader.recent.rbegin(); it != loader.recent.rend() && !oldest; ++it)
			if (!(*it)->refs && !(*it)->language_of) oldest = *it;
		if (!oldest) return;
		total -= oldest->cost();
		let_go(oldest);
	}
}

// The module at windows_path, its language file looked for when it has
// no table of its own.
platform_module *open_module(const char *windows_path)
{
	platform_module *m = open_file(find_file(windows_path));
	if (!m || m->language_looked || m->own_table) return m;
	auto file = find_language_file(windows_path);
	// A language file that is missing or no module leaves the module
	// without texts, as one without a language file is.
	m->language_file = file ? open_file(file) : nullptr;
	if (m->language_file) m->language_file->language_of++;
	m->language_looked = true;
	return m;
}

HMODULE load(const char *windows_path)
{
	const char *root = std::getenv("SystemRoot");
	std::string &key = loader.key;
	key.assign(root ? root : "");
	key += '\0';
	key += windows_path;
	auto named = loader.by_name.find(key);
	if (named != loader.by_name.end()) {
		touch(named->second);
		named->second->refs++;
		return named->second;
	}
	auto failed = loader.failures.find(key);
	if (failed != loader.failures.end()) {
		SetLastError(failed->second);
		return nullptr;
	}
	platform_module *m = open_module(windows_path);
	if (!m) {
		DWORD error = GetLastError();
		loader.failures.emplace(key, error);
		SetLastError(error);
		return nullptr;
	}
	m->names.push_back(key);
	loader.by_name.emplace(key, m);
	m->refs++;
	if (loader.parsed) make_room();
	return m;
}

// A module the caller holds, or null.
platform_module *held(const void *handle)
{
	if (!loader.known.count(handle)) return nullptr;
	auto m = static_cast<platform_module *>(const_cast<void *>(handle));
	return m->refs ? m : nullptr;
}

DWORD format_message(DWORD flags, const void *source, DWORD id, DWORD language, char *buffer,
                     DWORD size, const DWORD_PTR *args)
{
	const DWORD with_array = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY;
	bool ignore = flags & FORMAT_MESSAGE_IGNORE_INSERTS;
	DWORD rest = flags & ~DWORD(FORMAT_MESSAGE_IGNORE_INSERTS);
	// The platform takes no buffer of 32K characters or more, whatever
	// the message: a caller that grows its buffer must stop below that.
	if (!(rest == with_array || (ignore && rest == FORMAT_MESSAGE_FROM_HMODULE)) || !buffer ||
	    size > 32767)
		return fail(ERROR_INVALID_PARAMETER);
	// The thread's own: the text found, and the last message (their room kept).
	thread_local std::string text, formatted;
	{
		std::shared_lock<std::shared_mutex> hold(loader_lock);
		const platform_module *m = held(source);
		if (!m) return fail(ERROR_INVALID_HANDLE);
		const std::vector<MessageTable> &tables = m->texts();
		if (tables.empty()) return fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
		const MessageTable *t = pick_table(tables, language);
		if (!t) return fail(ERROR_RESOURCE_LANG_NOT_FOUND);
		// A table keeps the texts it decoded, and lets them go past its
		// room: the text is copied while its module's tables are the
		// thread's alone.
		const platform_module *owner = m->language_file ? m->language_file : m;
		std::lock_guard<std::mutex> tables_held(owner->tables_lock);
		auto found = t->find(id);
		if (!found) return fail(ERROR_MR_MID_NOT_FOUND);
		text.assign(found->data(), found->size());
	}
	// The caller's buffer is left alone unless the whole text fits.
	std::string &out = formatted;
	// Our callers' arrays hold narrow strings, as recwalk's and evtcat's.
	if (DWORD err = expand_message(text, args, ignore ? Inserts::ignored : Inserts::narrow, size, out))
		return fail(err);
	std::memcpy(buffer, out.data(), out.size());
	buffer[out.size()] = '\0';
	return static_cast<DWORD>(out.size());
}

// A resource's name or type as FindResourceA takes one: false for none.
bool resource_key(LPCSTR p, uint32_t &id, std::string &name)
{
	if (!p) return false;
	name.clear();
	id = 0;
	if (IS_INTRESOURCE(p)) {
		id = uint32_t(reinterpret_cast<uintptr_t>(p));
		return true;
	}
	if (p[0] == '#') {
		for (const char *c = p + 1; *c >= '0' && *c <= '9' && id < 0x10000; c++) id = id * 10 + uint32_t(*c - '0');
		return true;
	}
	for (const char *c = p; *c; c++) name += *c >= 'a' && *c <= 'z' ? char(*c - 32) : *c;
	return true;
}

platform_resource *find_resource(HMODULE handle, LPCSTR lpName, LPCSTR lpType)
{
	platform_module *m = held(handle);
	if (!m) {
		SetLastError(ERROR_INVALID_HANDLE);
		return nullptr;
	}
	uint32_t type_id, id;
	std::string type, name;
	if (!resource_key(lpType, type_id, type) || !resource_key(lpName, id, name)) {
		SetLastError(ERROR_INVALID_PARAMETER);
		return nullptr;
	}
	if (type != "WEVT_TEMPLATE" || m->manifests.empty()) {
		SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
		return nullptr;
	}
	// The languages of that name, chosen among as FormatMessageA's 0
	// chooses a table.
	std::vector<Resource> languages;
	std::vector<platform_resource *> of;
	for (platform_resource &r : m->manifests)
		if (r.id == id && r.name == name) {
			languages.push_back({r.language, r.data});
			of.push_back(&r);
		}
	const Resource *pick = pick_resource(languages, 0);
	if (!pick) {
		SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
		return nullptr;
	}
	return of[size_t(pick - languages.data())];
}

// A resource of a module held, or null.
platform_resource *resource_of(HMODULE handle, HRSRC res)
{
	platform_module *m = held(handle);
	if (!m) return nullptr;
	for (platform_resource &r : m->manifests)
		if (&r == res) return &r;
	return nullptr;
}

} // namespace

void forget_modules()
{
	std::lock_guard<std::shared_mutex> hold(loader_lock);
	loader = Loader();
}

void set_module_room(size_t bytes) { room_for_modules = bytes; }

} // namespace platform

extern "C" {

HMODULE WINAPI LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags)
{
	try {
		if (!lpLibFileName || hFile || dwFlags != LOAD_LIBRARY_AS_DATAFILE) {
			SetLastError(ERROR_INVALID_PARAMETER);
			return nullptr;
		}
		std::lock_guard<std::shared_mutex> hold(platform::loader_lock);
		return platform::load(lpLibFileName);
	} catch (...) {
		SetLastError(ERROR_NOT_ENOUGH_MEMORY);
		return nullptr;
	}
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule)
{
	std::lock_guard<std::shared_mutex> hold(platform::loader_lock);
	platform_module *m = platform::held(hLibModule);
	if (!m) {
		SetLastError(ERROR_INVALID_HANDLE);
		return FALSE;
	}
	m->refs--;
	return TRUE;
}

HRSRC WINAPI FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType)
{
	try {
		std::shared_lock<std::shared_mutex> hold(platform::loader_lock);
		return platform::find_resource(hModule, lpName, lpType);
	} catch (...) {
		SetLastError(ERROR_NOT_ENOUGH_MEMORY);
		return nullptr;
	}
}

DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo)
{
	std::shared_lock<std::shared_mutex> hold(platform::loader_lock);
	platform_resource *r = platform::resource_of(hModule, hResInfo);
	if (!r) {
		SetLastError(ERROR_INVALID_HANDLE);
		return 0;
	}
	return DWORD(r->data.size());
}

HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo)
{
	std::shared_lock<std::shared_mutex> hold(platform::loader_lock);
	platform_resource *r = platform::resource_of(hModule, hResInfo);
	if (!r) {
		SetLastError(ERROR_INVALID_HANDLE);
		return nullptr;
	}
	return const_cast<uint8_t *>(r->data.data());
}

LPVOID WINAPI LockResource(HGLOBAL hResData) { return hResData; }

DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId,
                            DWORD dwLanguageId, LPSTR lpBuffer, DWORD nSize, va_list *Arguments)
{
	try {
		return platform::format_message(dwFlags, lpSource, dwMessageId, dwLanguageId, lpBuffer,
		                                nSize, reinterpret_cast<const DWORD_PTR *>(Arguments));
	} catch (...) {
		return platform::fail(ERROR_NOT_ENOUGH_MEMORY);
	}
}

} // extern "C"
