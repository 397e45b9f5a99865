/*
 * Preloaded by tests to make one allocation size fail, so that a
 * program's out-of-memory path can be seen: FAIL_MALLOC_SIZE=n makes
 * every malloc of exactly n bytes return null.
 */
#include <errno.h>
#include <stdlib.h>

extern void *__libc_malloc(size_t);

void *malloc(size_t n)
{
	static long fail = -1;

	if (fail < 0) {
		const char *s = getenv("FAIL_MALLOC_SIZE");
		fail = s ? strtol(s, NULL, 10) : 0;
	}
	if (fail > 0 && n == (size_t)fail) {
		errno = ENOMEM;
		return NULL;
	}
	return __libc_malloc(n);
}
