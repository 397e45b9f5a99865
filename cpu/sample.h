/*
 * The snapshot sampler: the steps of cpu that work on the bytes of a
 * performance data snapshot alone, so they can be driven on snapshots
 * built in memory.
 *
 * A snapshot is what RegQueryValueExA(HKEY_PERFORMANCE_DATA, "2") left in
 * the buffer: lpcbData bytes from its start, and nothing past them is
 * read, whatever the offsets inside claim.  Each step returns null when it
 * succeeds, else the error line to print (it begins with "Error" and ends
 * with a newline).
 */
#ifndef CPU_SAMPLE_H
#define CPU_SAMPLE_H

#include "win32.h"

/* The title index of the System object's total processor time counter:
 * an inverse 100 ns timer, it grows with the processors' idle time. */
#define IDLECOUNTER 240

/*
 * Finds, in the first object of the snapshot, the counter definition whose
 * title index is IDLECOUNTER.  Sets perfdatablock to the start of the
 * snapshot, system to the first object and counterstart to the definition.
 */
const char *findcounter(const BYTE *lpData, DWORD lpcbData, const BYTE **perfdatablock,
                        const BYTE **system, const BYTE **counterstart);

/*
 * The time stamp (PerfTime100nSec) and the counter's 8-byte value of the
 * snapshot that now fills the buffer at perfdatablock, read at the object
 * and definition positions that findcounter found in the first snapshot.
 * Each is two halves, low then high.
 */
const char *takesample(const BYTE *perfdatablock, DWORD lpcbData, const BYTE *system,
                       const BYTE *counterstart, DWORD time[2], DWORD counter[2]);

/* The 64-bit number that two halves, low then high, stand for. */
unsigned long long joinhalves(const DWORD halves[2]);

/*
 * The processors' busy fraction between two samples, 1 - dc / dt, both
 * in 100 ns units, clamped to [0, 1].  Fails when the time did not
 * advance or the time or the counter went backwards.
 */
const char *busyfraction(unsigned long long ltime1, unsigned long long lcounter1,
                         unsigned long long ltime2, unsigned long long lcounter2, double *busy);

#endif
