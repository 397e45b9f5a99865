// Local heap and the last-error code.
#include "internal.h"

#include <cstdlib>

namespace {
// Each thread's own, as the platform keeps it.
thread_local DWORD last_error = 0;
}

extern "C" {

HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes)
{
	if (uFlags != LMEM_FIXED) {
		SetLastError(ERROR_INVALID_PARAMETER);
		return nullptr;
	}
	// malloc(0) may return null; a zero-byte block is still a block.
	void *p = std::malloc(uBytes ? uBytes : 1);
	if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
	return p;
}

HLOCAL WINAPI LocalFree(HLOCAL hMem)
{
	std::free(hMem);
	return nullptr;
}

DWORD WINAPI GetLastError(void) { return last_error; }

void WINAPI SetLastError(DWORD dwErrCode) { last_error = dwErrCode; }

} // extern "C"
