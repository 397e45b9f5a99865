// What cpu's main calls, answered from a script so that its every path can
// be run in a moment: query N returns the status in $CPU_SCRIPT/statusN (0
// when there is none) and the bytes of $CPU_SCRIPT/snapshotN.  Each call,
// with what main passed, is appended to $CPU_SCRIPT/log, and the wait
// (in milliseconds) only logs.
#include "run.h"
#include "win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string script_path(const std::string &name)
{
	const char *dir = std::getenv("CPU_SCRIPT");
	return std::string(dir ? dir : ".") + "/" + name;
}

void log_line(const std::string &line)
{
	if (FILE *f = std::fopen(script_path("log").c_str(), "a")) {
		std::fputs(line.c_str(), f);
		std::fclose(f);
	}
}

} // namespace

extern "C" LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD,
                                 LPBYTE lpData, LPDWORD lpcbData)
{
	static int call = 0;
	std::string n = std::to_string(++call);
	log_line(std::string("query ") + (hKey == HKEY_PERFORMANCE_DATA ? "perf " : "other ") +
	         lpValueName + " " + std::to_string(*lpcbData) + "\n");

	std::vector<unsigned char> status = read_bytes(script_path("status" + n));
	status.push_back('\0');
	if (LONG rc = std::atoi(reinterpret_cast<char *>(status.data()))) return rc;
	std::vector<unsigned char> snapshot = read_bytes(script_path("snapshot" + n));
	if (snapshot.size() > *lpcbData) {
		*lpcbData = static_cast<DWORD>(snapshot.size());
		return ERROR_MORE_DATA;
	}
	std::memcpy(lpData, snapshot.data(), snapshot.size());
	*lpcbData = static_cast<DWORD>(snapshot.size());
	return ERROR_SUCCESS;
}

extern "C" LONG RegCloseKey(HKEY hKey)
{
	log_line(hKey == HKEY_PERFORMANCE_DATA ? "close perf\n" : "close other\n");
	return ERROR_SUCCESS;
}

extern "C" void Sleep(DWORD dwMilliseconds)
{
	log_line("sleep " + std::to_string(dwMilliseconds) + "\n");
}
