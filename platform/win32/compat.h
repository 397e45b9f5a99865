/*
 * What the portable readers take from the C library that mingw-w64's
 * lacks: memmem.  Included ahead of every source of the readers in the
 * Windows build.
 */
#ifndef PLATFORM_WIN32_COMPAT_H
#define PLATFORM_WIN32_COMPAT_H

#include <stddef.h>
#include <string.h>

/* The first place in haystack where needle lies whole, or null. */
static inline void *memmem(const void *haystack, size_t n, const void *needle, size_t m)
{
	const unsigned char *h = (const unsigned char *)haystack, *end;
	if (m == 0) return (void *)haystack;
	if (m > n) return NULL;
	end = h + (n - m);
	while (h <= end) {
		const unsigned char *hit = (const unsigned char *)memchr(h, *(const unsigned char *)needle, (size_t)(end - h) + 1);
		if (!hit) return NULL;
		if (memcmp(hit, needle, m) == 0) return (void *)hit;
		h = hit + 1;
	}
	return NULL;
}

#endif
