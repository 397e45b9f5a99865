// The wait, over nanosleep.
#include "win32.h"

#include <cerrno>
#include <ctime>

// Blocks the calling thread for the whole wait, signals notwithstanding.
extern "C" void WINAPI Sleep(DWORD dwMilliseconds)
{
	timespec left = {static_cast<time_t>(dwMilliseconds / 1000),
	                 static_cast<long>(dwMilliseconds % 1000) * 1000000};
	// When interrupted, nanosleep stores the unslept rest in left.
	while (nanosleep(&left, &left) != 0 && errno == EINTR) {
	}
}
