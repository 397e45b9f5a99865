/*
 * On Windows the CRC-32 of the .evtx format (zlib's, initial value 0)
 * is the system's own: ntdll's RtlComputeCrc32 computes it, chainable as
 * libdeflate_crc32 is.  Debian has no mingw-w64 build of libdeflate; this
 * header stands in for the one function the readers call.
 */
#ifndef PLATFORM_WIN32_LIBDEFLATE_H
#define PLATFORM_WIN32_LIBDEFLATE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t __stdcall RtlComputeCrc32(uint32_t initial, const void *data, int length);

static inline uint32_t libdeflate_crc32(uint32_t crc, const void *buffer, size_t len)
{
	const unsigned char *p = (const unsigned char *)buffer;
	/* Its length is an int: a larger buffer goes in pieces. */
	while (len > 0) {
		int n = len > (1u << 30) ? (1 << 30) : (int)len;
		crc = RtlComputeCrc32(crc, p, n);
		p += n;
		len -= (size_t)n;
	}
	return crc;
}

#ifdef __cplusplus
}
#endif

#endif
