// What the machine's services answer alike on both platforms, through
// the same Win32 calls.
#include "host.h"

#include "win32.h"

namespace evtcat {

std::string expand(const std::string &text)
{
	DWORD need = ExpandEnvironmentStringsA(text.c_str(), nullptr, 0);
	if (!need) return text;
	std::string out(need, '\0');
	if (ExpandEnvironmentStringsA(text.c_str(), &out[0], need) > need) return text;
	out.resize(need - 1);
	return out;
}

} // namespace evtcat
