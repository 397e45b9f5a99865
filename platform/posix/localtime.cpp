// The Windows C library's localtime_s over the host's localtime_r, which
// reads the time zone once, where plain localtime looks at it on every
// call.
#include "win32.h"

#include <cerrno>

extern "C" int localtime_s(struct tm *tmDest, const time_t *sourceTime)
{
	if (!tmDest || !sourceTime) return EINVAL;
	return localtime_r(sourceTime, tmDest) ? 0 : EINVAL;
}
