/*
 * Reading the processors' idle time counter out of a snapshot: the System
 * object's, or the Processor object's "_Total" instance's.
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
#define BLOCKNUMOBJECTTYPES 28
#define BLOCKTIME100NSEC 72
#define OBJECTTOTALBYTELENGTH 0
#define OBJECTDEFINITIONLENGTH 4
#define OBJECTHEADERLENGTH 8
#define OBJECTTITLEINDEX 12
#define OBJECTNUMCOUNTERS 32
#define OBJECTNUMINSTANCES 40
#define COUNTERBYTELENGTH 0
#define COUNTERTITLEINDEX 4
#define COUNTEROFFSET 36
#define INSTANCEBYTELENGTH 0
#define INSTANCENAMEOFFSET 16
#define INSTANCENAMELENGTH 20
#define BLOCKBYTELENGTH 0

/* NumInstances of an object that has none. */
#define NOINSTANCES 0xFFFFFFFF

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
static_assert(offsetof(PERF_DATA_BLOCK, NumObjectTypes) == BLOCKNUMOBJECTTYPES, "block layout");
static_assert(offsetof(PERF_OBJECT_TYPE, TotalByteLength) == OBJECTTOTALBYTELENGTH,
    "object layout");
static_assert(offsetof(PERF_OBJECT_TYPE, ObjectNameTitleIndex) == OBJECTTITLEINDEX,
    "object layout");
static_assert(offsetof(PERF_OBJECT_TYPE, NumInstances) == OBJECTNUMINSTANCES, "object layout");
static_assert(offsetof(PERF_INSTANCE_DEFINITION, ByteLength) == INSTANCEBYTELENGTH,
    "instance layout");
static_assert(offsetof(PERF_INSTANCE_DEFINITION, NameOffset) == INSTANCENAMEOFFSET,
    "instance layout");
static_assert(offsetof(PERF_INSTANCE_DEFINITION, NameLength) == INSTANCENAMELENGTH,
    "instance layout");
static_assert(offsetof(PERF_COUNTER_BLOCK, ByteLength) == BLOCKBYTELENGTH, "block layout");
#endif

static const char outside[] =
    "Error reading System performance object: an offset leads outside the data returned.\n";
static const char nocounter[] = "Error reading System performance object: no counter 240.\n";
static const char noprocessor[] =
    "Error reading Processor performance object: no Processor object.\n";
static const char nocounter6[] = "Error reading Processor performance object: no counter 6.\n";
static const char nototal[] = "Error reading Processor performance object: no _Total instance.\n";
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

/* The little-endian 16-bit word at offset, when it lies inside the data. */
static int
readword(const BYTE *lpData, DWORD lpcbData, unsigned long long offset, WORD *word)
{
	if (offset > lpcbData || lpcbData - offset < 2)
		return 0;
	*word = (WORD)(lpData[offset] | lpData[offset + 1] << 8);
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

int
inprocessorobject(const BYTE *lpData, DWORD lpcbData, const char *error)
{
	DWORD numobjects;

	if (error == NULL)
		return 0;
	if (error == nocounter)
		return 1;
	return readdword(lpData, lpcbData, BLOCKNUMOBJECTTYPES, &numobjects) && numobjects == 0;
}

/*
 * The object whose title index is PROCESSOROBJECT: each object's length
 * leads to the next.  Its offset from the start goes to object.
 */
static const char *
findobject(const BYTE *lpData, DWORD lpcbData, unsigned long long *object)
{
	DWORD numobjects, headerlength, title, bytelength;
	unsigned long long loop, position;

	if (!readdword(lpData, lpcbData, BLOCKHEADERLENGTH, &headerlength) ||
	    !readdword(lpData, lpcbData, BLOCKNUMOBJECTTYPES, &numobjects))
		return outside;
	position = headerlength;
	for (loop = 1; loop <= numobjects; loop++) {
		if (!readdword(lpData, lpcbData, position + OBJECTTITLEINDEX, &title))
			return outside;
		if (title == PROCESSOROBJECT) {
			*object = position;
			return NULL;
		}
		if (!readdword(lpData, lpcbData, position + OBJECTTOTALBYTELENGTH, &bytelength))
			return outside;
		/* Every later step would land on this same object again. */
		if (bytelength == 0)
			break;
		position += bytelength;
	}
	return noprocessor;
}

/* The object's counter definition whose title index is PROCESSORCOUNTER. */
static const char *
finddefinition(const BYTE *lpData, DWORD lpcbData, unsigned long long object,
    unsigned long long *definition)
{
	DWORD headerlength, numcounters, title, bytelength;
	unsigned long long loop, position;

	if (!readdword(lpData, lpcbData, object + OBJECTHEADERLENGTH, &headerlength) ||
	    !readdword(lpData, lpcbData, object + OBJECTNUMCOUNTERS, &numcounters))
		return outside;
	position = object + headerlength;
	for (loop = 1; loop <= numcounters; loop++) {
		if (!readdword(lpData, lpcbData, position + COUNTERTITLEINDEX, &title))
			return outside;
		if (title == PROCESSORCOUNTER) {
			*definition = position;
			return NULL;
		}
		if (!readdword(lpData, lpcbData, position + COUNTERBYTELENGTH, &bytelength))
			return outside;
		if (bytelength == 0)
			break;
		position += bytelength;
	}
	return nocounter6;
}

/*
 * Whether the instance name of length bytes at offset is TOTALINSTANCE,
 * its NUL counted in the length or not.
 */
static const char *
matchname(const BYTE *lpData, DWORD lpcbData, unsigned long long offset, DWORD length,
    int *matches)
{
	static const char name[] = TOTALINSTANCE;
	WORD c;
	unsigned long long i;

	*matches = 0;
	if (length != 2 * (sizeof(name) - 1) && length != 2 * sizeof(name))
		return NULL;
	for (i = 0; i < length / 2; i++) {
		if (!readword(lpData, lpcbData, offset + 2 * i, &c))
			return outside;
		if (c != (WORD)(unsigned char)name[i])
			return NULL;
	}
	*matches = 1;
	return NULL;
}

/*
 * The object's instance named TOTALINSTANCE: each instance's counter block
 * follows it at its length, and the next instance follows the block at
 * the block's.
 */
static const char *
findinstance(const BYTE *lpData, DWORD lpcbData, unsigned long long object,
    unsigned long long *instance)
{
	DWORD definitionlength, numinstances, bytelength, nameoffset, namelength, blocklength;
	unsigned long long loop, position, block;
	const char *error;
	int matches;

	if (!readdword(lpData, lpcbData, object + OBJECTDEFINITIONLENGTH, &definitionlength) ||
	    !readdword(lpData, lpcbData, object + OBJECTNUMINSTANCES, &numinstances))
		return outside;
	if (numinstances == NOINSTANCES)
		return nototal;
	position = object + definitionlength;
	for (loop = 1; loop <= numinstances; loop++) {
		if (!readdword(lpData, lpcbData, position + INSTANCEBYTELENGTH, &bytelength) ||
		    !readdword(lpData, lpcbData, position + INSTANCENAMEOFFSET, &nameoffset) ||
		    !readdword(lpData, lpcbData, position + INSTANCENAMELENGTH, &namelength))
			return outside;
		error = matchname(lpData, lpcbData, position + nameoffset, namelength, &matches);
		if (error)
			return error;
		if (matches) {
			*instance = position;
			return NULL;
		}
		block = position + bytelength;
		if (!readdword(lpData, lpcbData, block + BLOCKBYTELENGTH, &blocklength))
			return outside;
		/* Every later step would land on this same instance again. */
		if (block + blocklength == position)
			break;
		position = block + blocklength;
	}
	return nototal;
}

const char *
findprocessor(const BYTE *lpData, DWORD lpcbData, const BYTE **perfdatablock,
    const BYTE **total, const BYTE **counterstart)
{
	unsigned long long object, definition, instance;
	const char *error;

	*perfdatablock = lpData;
	error = findobject(lpData, lpcbData, &object);
	if (!error)
		error = finddefinition(lpData, lpcbData, object, &definition);
	if (!error)
		error = findinstance(lpData, lpcbData, object, &instance);
	if (error)
		return error;
	*total = lpData + instance;
	*counterstart = lpData + definition;
	return NULL;
}

const char *
takeprocessorsample(const BYTE *perfdatablock, DWORD lpcbData, const BYTE *total,
    const BYTE *counterstart, DWORD time[2], DWORD counter[2])
{
	DWORD bytelength, counteroffset;
	unsigned long long value;

	if (!readdword(perfdatablock, lpcbData, BLOCKTIME100NSEC, &time[0]) ||
	    !readdword(perfdatablock, lpcbData, BLOCKTIME100NSEC + 4, &time[1]) ||
	    !readdword(perfdatablock, lpcbData,
	    (unsigned long long)(total - perfdatablock) + INSTANCEBYTELENGTH, &bytelength) ||
	    !readdword(perfdatablock, lpcbData,
	    (unsigned long long)(counterstart - perfdatablock) + COUNTEROFFSET, &counteroffset))
		return outside;
	/* The instance's counter block follows it; the value is 8 bytes. */
	value = (unsigned long long)(total - perfdatablock) + bytelength + counteroffset;
	if (!readdword(perfdatablock, lpcbData, value, &counter[0]) ||
	    !readdword(perfdatablock, lpcbData, value + 4, &counter[1]))
		return outside;
	return NULL;
}
