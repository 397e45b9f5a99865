// The environment's variables in Windows paths: ExpandEnvironmentStringsA.
#include "internal.h"

#include <cstdlib>
#include <cstring>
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

DWORD expand_environment(const char *src, char *dst, DWORD size)
{
	if (!src) return fail(ERROR_INVALID_PARAMETER);
	std::string &out = expanded;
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
		if (const char *value = find_variable(std::string_view(p + 1, close - p - 1)))
			out += value;
		else
			out.append(p, close + 1);
		p = close + 1;
	}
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
