/*
 * Reading the System object's idle time counter out of a snapshot.
 *
 * The snapshot comes from outside: every field is read through
 * readdword, which refuses any offset whose four bytes do not lie inside
 * the lpcbData bytes the query returned.  Offsets are added as 64-bit
 * numbers so that no sum of 32-bit fields can wrap back into range.
 */
#include <stddef.h>

#include "sample.h"

/*
 * Where the fields lie in the platform's layout.  PerfTime100nSec is at
 * 72: the 64-bit members after SystemTime are 8-byte aligned.
 */
#define BLOCKHEADERLENGTH 24
#define BLOCKTIME100NSEC 72
#define OBJECTDEFINITIONLENGTH 4
#define OBJECTHEADERLENGTH 8
#define OBJECTNUMCOUNTERS 32
#define COUNTERBYTELENGTH 0
#define COUNTERTITLEINDEX 4
#define COUNTEROFFSET 36

#ifdef _WIN32
static_assert(offsetof(PERF_DATA_BLOCK, HeaderLength) == BLOCKHEADERLENGTH, "block layout");
static_assert(offsetof(PERF_DATA_BLOCK, PerfTime100nSec) == BLOCKTIME100NSEC, "block layout");
static_assert(offsetof(PERF_OBJECT_TYPE, DefinitionLength) == OBJECTDEFINITIONLENGTH,
    "object layout");
static_assert(offsetof(PERF_OBJECT_TYPE, HeaderLength) == OBJECTHEADERLENGTH, "object layout");
static_assert(offsetof(PERF_OBJECT_TYPE, NumCounters) == OBJECTNUMCOUNTERS, "object layout");
static_assert(offsetof(PERF_COUNTER_DEFINITION, CounterNameTitleIndex) == COUNTERTITLEINDEX,
    "definition layout");
static_assert(offsetof(PERF_COUNTER_DEFINITION, CounterOffset) == COUNTEROFFSET,
    "definition layout");
#endif

static const char outside[] =
    "Error reading System performance object: an offset leads outside the data returned.\n";
static const char nocounter[] = "Error reading System performance object: no counter 240.\n";
static const char notadvanced[] =
    "Error sampling processor time: the time stamp did not advance.\n";
static const char backwards[] =
    "Error sampling processor time: the time stamp or the counter went backwards.\n";

/* The little-endian 32-bit word at offset, when it lies inside the data. */
static int
readdword(const BYTE *lpData, DWORD lpcbData, unsigned long long offset, DWORD *word)
{
	const BYTE *p;

	if (offset > lpcbData || lpcbData - offset < 4)
		return 0;
	p = lpData + offset;
	*word = (DWORD)p[0] | (DWORD)p[1] << 8 | (DWORD)p[2] << 16 | (DWORD)p[3] << 24;
	return 1;
}

const char *
findcounter(const BYTE *lpData, DWORD lpcbData, const BYTE **perfdatablock,
    const BYTE **system, const BYTE **counterstart)
{
	DWORD headerlength, objectheaderlength, numcounters, title, bytelength;
	unsigned long long offset, loop, position;

	*perfdatablock = lpData;
	if (!readdword(lpData, lpcbData, BLOCKHEADERLENGTH, &headerlength))
		return outside;
	if (!readdword(lpData, lpcbData, (unsigned long long)headerlength + OBJECTHEADERLENGTH,
	    &objectheaderlength) ||
	    !readdword(lpData, lpcbData, (unsigned long long)headerlength + OBJECTNUMCOUNTERS,
	    &numcounters))
		return outside;
	*system = lpData + headerlength;

	offset = 0;
	for (loop = 1; loop <= numcounters; loop++) {
		position = (unsigned long long)headerlength + objectheaderlength + offset;
		if (!readdword(lpData, lpcbData, position + COUNTERTITLEINDEX, &title))
			return outside;
		if (title == IDLECOUNTER) {
			*counterstart = lpData + position;
			return NULL;
		}
		if (!readdword(lpData, lpcbData, position + COUNTERBYTELENGTH, &bytelength))
			return outside;
		/* Every later step would land on this same definition again. */
		if (bytelength == 0)
			break;
		offset += bytelength;
	}
	return nocounter;
}

const char *
takesample(const BYTE *perfdatablock, DWORD lpcbData, const BYTE *system,
    const BYTE *counterstart, DWORD time[2], DWORD counter[2])
{
	DWORD headerlength, definitionlength, counteroffset;
	unsigned long long value;

	if (!readdword(perfdatablock, lpcbData, BLOCKTIME100NSEC, &time[0]) ||
	    !readdword(perfdatablock, lpcbData, BLOCKTIME100NSEC + 4, &time[1]) ||
	    !readdword(perfdatablock, lpcbData, BLOCKHEADERLENGTH, &headerlength))
		return outside;
	/*
	 * The second snapshot is taken to share the first one's layout, so the
	 * positions found then are read again, now checked against this size.
	 */
	if (!readdword(perfdatablock, lpcbData,
	    (unsigned long long)(system - perfdatablock) + OBJECTDEFINITIONLENGTH,
	    &definitionlength) ||
	    !readdword(perfdatablock, lpcbData,
	    (unsigned long long)(counterstart - perfdatablock) + COUNTEROFFSET, &counteroffset))
		return outside;
	/* Eight bytes, whatever size the definition gives the counter. */
	value = (unsigned long long)headerlength + definitionlength + counteroffset;
	if (!readdword(perfdatablock, lpcbData, value, &counter[0]) ||
	    !readdword(perfdatablock, lpcbData, value + 4, &counter[1]))
		return outside;
	return NULL;
}

unsigned long long
joinhalves(const DWORD halves[2])
{
	return (unsigned long long)halves[1] << 32 | halves[0];
}

const char *
busyfraction(unsigned long long ltime1, unsigned long long lcounter1,
    unsigned long long ltime2, unsigned long long lcounter2, double *busy)
{
	if (ltime2 < ltime1 || lcounter2 < lcounter1)
		return backwards;
	if (ltime2 == ltime1)
		return notadvanced;
	*busy = 1.0 - (double)(lcounter2 - lcounter1) / (double)(ltime2 - ltime1);
	/* Idle time rounded up past the elapsed time is no load at all. */
	if (*busy < 0)
		*busy = 0;
	return NULL;
}
