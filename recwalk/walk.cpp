/*
 * The walk's reads: a record into a buffer that grows to fit it, the
 * record next below a number the log has no record of, and the report of
 * the numbers passed over.
 */
#include <stdio.h>
#include <string.h>

#include "walk.h"

int
readrecord(HANDLE elog, DWORD flags, DWORD number, char **buf, DWORD *bufsize,
    DWORD *bytesread, const char *instrings[256], const char *unset[256])
{
	DWORD needed;

	for (;;) {
		needed = 0;
		if (ReadEventLogA(elog, flags, number, *buf, *bufsize, bytesread, &needed))
			return 1;
		if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed <= *bufsize)
			return 0;
		/* A long record: make room for it and read it again. */
		LocalFree(*buf);
		*buf = (char *)LocalAlloc(LMEM_FIXED, needed);
		if (*buf == NULL)
			return -1;
		*bufsize = needed;
		/* The table must not point into the old buffer. */
		memcpy(instrings, unset, 256 * sizeof(instrings[0]));
	}
}

int
readbelow(HANDLE elog, DWORD number, DWORD lowest, char **buf, DWORD *bufsize,
    DWORD *bytesread, const char *instrings[256], const char *unset[256])
{
	const EVENTLOGRECORD *r;
	int got;

	for (;;) {
		got = readrecord(elog, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buf,
		    bufsize, bytesread, instrings, unset);
		if (got != 1)
			return got;
		/* Too short to carry a number: nothing to place it by. */
		if (*bytesread < sizeof(EVENTLOGRECORD))
			continue;
		r = (const EVENTLOGRECORD *)*buf;
		if (r->RecordNumber < number)
			return r->RecordNumber >= lowest;
	}
}

void
reportrun(const char *logname, DWORD low, DWORD high)
{
	if (low == high)
		fprintf(stderr, "Error:  cannot read record %lu of %s Event Log.\n",
		    (unsigned long)low, logname);
	else
		fprintf(stderr, "Error:  cannot read records %lu to %lu of %s Event Log.\n",
		    (unsigned long)low, (unsigned long)high, logname);
}

int
logdamaged(HANDLE elog, char *buf, DWORD bufsize)
{
	DWORD bytesread, needed;

	if (ReadEventLogA(elog, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buf,
	    bufsize, &bytesread, &needed))
		return 0;
	return GetLastError() == ERROR_EVENTLOG_FILE_CORRUPT;
}
