// Message modules read as data, and messages formatted from them.
//
// recwalk loads a module, formats one message and frees it for every
// record, hundreds of thousands of times a run.  So a module is parsed
// once and kept, parsed, for the run, and the Windows path a caller named
// maps straight to its module: the second load is a hash lookup with no
// path resolution, file read or parse.  Nothing is ever re-checked
// against the disk: the programs are one-shot.  Failures are kept the
// same way, by name and by file, for the whole run: a name that led
// nowhere costs no second look, and a file that would not parse (however
// large) is never read again.  The memory this takes is bounded by the
// names and files the installation holds.
//
// A module with no message table of its own (since Vista, most system
// modules) takes its texts from its language file (language_files.cpp),
// found and parsed once, when the module is first loaded, and then kept like any module: the
// choice costs nothing per record.
#include "internal.h"

#include "formats/message.h"
#include "formats/pe.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

struct platform_module {
	std::vector<platform::MessageTable> tables; // in the resource directory's order
	// Whether it has message table resources, readable or not; for a
	// module without: whether its language file has been looked for, and
	// the one found (null: none, or none readable).
	bool own_table = false;
	bool language_looked = false;
	const platform_module *language_file = nullptr;
	size_t refs = 0;

	const std::vector<platform::MessageTable> &texts() const
	{
		return language_file ? language_file->tables : tables;
	}
};

namespace platform {
namespace {

// The module cache.  Keys are SystemRoot as set, a NUL, and the Windows
// path as the caller gave it.
struct Loader {
	std::unordered_map<std::string, platform_module *> by_name;
	std::unordered_map<std::string, DWORD> failures;
	std::unordered_map<std::string, std::unique_ptr<platform_module>> by_file; // InstalledFile::key
	std::unordered_map<std::string, DWORD> refused;                          // InstalledFile::key
	std::unordered_set<const void *> known;
	std::string key;       // the last load's, its room kept
	std::string formatted; // the last message, its room kept
};

Loader loader;

DWORD fail(DWORD error)
{
	SetLastError(error);
	return 0;
}

// The module in file, parsed once.  Null with the last error when it is
// no module.
platform_module *open_file(const std::optional<InstalledFile> &file)
{
	if (!file) {
		SetLastError(ERROR_MOD_NOT_FOUND);
		return nullptr;
	}
	auto found = loader.by_file.find(file->key());
	if (found != loader.by_file.end()) return found->second.get();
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
	m->tables = std::move(*tables);
	m->own_table = has_message_table_resource(bytes->bytes());
	platform_module *raw = m.get();
	loader.known.insert(raw);
	try {
		loader.by_file.emplace(file->key(), std::move(m));
	} catch (...) {
		loader.known.erase(raw);
		throw;
	}
	return raw;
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
	loader.by_name.emplace(key, m);
	m->refs++;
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
	const platform_module *m = held(source);
	if (!m) return fail(ERROR_INVALID_HANDLE);
	const std::vector<MessageTable> &tables = m->texts();
	if (tables.empty()) return fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
	const MessageTable *t = pick_table(tables, language);
	if (!t) return fail(ERROR_RESOURCE_LANG_NOT_FOUND);
	auto text = t->find(id);
	if (!text) return fail(ERROR_MR_MID_NOT_FOUND);
	// The caller's buffer is left alone unless the whole text fits.
	std::string &out = loader.formatted;
	if (DWORD err = expand_message(*text, args, ignore, size, out)) return fail(err);
	std::memcpy(buffer, out.data(), out.size());
	buffer[out.size()] = '\0';
	return static_cast<DWORD>(out.size());
}

} // namespace

void forget_modules() { loader = Loader(); }

} // namespace platform

extern "C" {

HMODULE WINAPI LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags)
{
	try {
		if (!lpLibFileName || hFile || dwFlags != LOAD_LIBRARY_AS_DATAFILE) {
			SetLastError(ERROR_INVALID_PARAMETER);
			return nullptr;
		}
		return platform::load(lpLibFileName);
	} catch (...) {
		SetLastError(ERROR_NOT_ENOUGH_MEMORY);
		return nullptr;
	}
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule)
{
	platform_module *m = platform::held(hLibModule);
	if (!m) {
		SetLastError(ERROR_INVALID_HANDLE);
		return FALSE;
	}
	m->refs--;
	return TRUE;
}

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
