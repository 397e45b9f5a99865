// The standard streams as handles, whether one is a terminal, and the
// code page of the text written to them.
#include "internal.h"

#include <unistd.h>

namespace {

// A handle's address is all a caller sees; the descriptor is behind it.
struct StandardStream {
	int fd;
};

StandardStream streams[3] = {{0}, {1}, {2}};

} // namespace

extern "C" {

HANDLE WINAPI GetStdHandle(DWORD nStdHandle)
{
	switch (nStdHandle) {
	case STD_INPUT_HANDLE: return &streams[0];
	case STD_OUTPUT_HANDLE: return &streams[1];
	case STD_ERROR_HANDLE: return &streams[2];
	default:
		SetLastError(ERROR_INVALID_PARAMETER);
		return INVALID_HANDLE_VALUE;
	}
}

BOOL WINAPI GetConsoleMode(HANDLE hConsoleHandle, LPDWORD lpMode)
{
	for (StandardStream &s : streams) {
		if (hConsoleHandle != &s) continue;
		if (!lpMode || !isatty(s.fd)) break;
		*lpMode = 0;
		return TRUE;
	}
	SetLastError(ERROR_INVALID_HANDLE);
	return FALSE;
}

UINT WINAPI GetACP(void)
{
	return CP_UTF8;
}

} // extern "C"
