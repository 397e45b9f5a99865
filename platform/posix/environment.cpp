// The environment's variables in Windows paths: ExpandEnvironmentStringsA.
//
// Module paths name the installation's folders through variables that
// only a Windows process has (%windir%, %ProgramFiles%, ...).  Where the
// process's environment lacks one of these and SystemRoot names an
// installation, its value comes from the installation, as that machine
// would have set it.
#include "internal.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

extern char **environ;

namespace platform {
namespace {

// The expansion under way: asked for once per record, so its room is
// kept from one call to the next.
std::string expanded;

DWORD fail(DWORD error)
{
	SetLastError(error);
	return 0;
}

// The value of the variable, its name compared without regard to case
// (an exact match first), or null.
const char *find_variable(std::string_view name)
{
	if (name.empty()) return nullptr;
	// Nearly every name is spelled as the environment spells it.
	if (const char *exact = std::getenv(std::string(name).c_str())) return exact;
	const char *folded = nullptr;
	for (char **e = environ; e && *e; e++) {
		const char *eq = std::strchr(*e, '=');
		if (!eq || eq == *e) continue;
		std::string_view n(*e, eq - *e);
		if (n == name) return eq + 1;
		if (!folded && iequals(n, name)) folded = eq + 1;
	}
	return folded;
}

void expand(const char *src, std::string &out, bool with_program_data);

// A variable that Windows sets for every process, from the installation:
// its SOFTWARE hive where that holds it, else the folder Windows uses by
// default.
std::optional<std::string> installation_variable(std::string_view name, bool with_program_data)
{
	const char *root = std::getenv("SystemRoot");
	if (!root || !*root) return std::nullopt;
	if (iequals(name, "windir")) return std::string(root);
	if (iequals(name, "SystemDrive")) return std::string("C:");
	if (iequals(name, "ProgramFiles"))
		return software_text("Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir")
		    .value_or("C:\\Program Files");
	if (iequals(name, "CommonProgramFiles"))
		return software_text("Microsoft\\Windows\\CurrentVersion", "CommonFilesDir")
		    .value_or("C:\\Program Files\\Common Files");
	if (with_program_data && iequals(name, "ProgramData")) {
		auto value = software_text("Microsoft\\Windows NT\\CurrentVersion\\ProfileList",
		                           "ProgramData");
		if (!value) return std::string("C:\\ProgramData");
		// Windows stores it as %SystemDrive%\ProgramData: its references
		// are expanded once, and one to itself stays as written.
		std::string out;
		expand(value->c_str(), out, false);
		return out;
	}
	return std::nullopt;
}

void expand(const char *src, std::string &out, bool with_program_data)
{
	out.clear();
	for (const char *p = src; *p;) {
		const char *close = *p == '%' ? std::strchr(p + 1, '%') : nullptr;
		if (!close) {
			const char *next = std::strchr(p + 1, '%');
			size_t n = next ? next - p : std::strlen(p);
			out.append(p, n);
			p += n;
			continue;
		}
		std::string_view name(p + 1, close - p - 1);
		if (const char *value = find_variable(name))
			out += value;
		else if (auto installed = installation_variable(name, with_program_data))
			out += *installed;
		else
			out.append(p, close + 1);
		p = close + 1;
	}
}

DWORD expand_environment(const char *src, char *dst, DWORD size)
{
	if (!src) return fail(ERROR_INVALID_PARAMETER);
	std::string &out = expanded;
	expand(src, out, true);
	if (out.size() >= UINT32_MAX) return fail(ERROR_INVALID_PARAMETER);
	DWORD need = static_cast<DWORD>(out.size() + 1);
	if (dst && need <= size) std::memcpy(dst, out.c_str(), need);
	return need;
}

} // namespace
} // namespace platform

extern "C" DWORD WINAPI ExpandEnvironmentStringsA(LPCSTR lpSrc, LPSTR lpDst, DWORD nSize)
{
	try {
		return platform::expand_environment(lpSrc, lpDst, nSize);
	} catch (...) {
		return platform::fail(ERROR_NOT_ENOUGH_MEMORY);
	}
}
