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

/*
 * The title indexes of the Processor object, which holds the processors'
 * time since Windows 2000, and of its counter % Processor Time: an
 * inverse 100 ns timer like IDLECOUNTER, in one instance per processor
 * and one, TOTALINSTANCE, for their average.
 */
#define PROCESSOROBJECT 238
#define PROCESSORCOUNTER 6
#define TOTALINSTANCE "_Total"

/*
 * Whether findcounter's error on the first snapshot (of value "2") is
 * the answer of a system that keeps the processors' time elsewhere: a
 * System object without counter 240, as since Windows 2000, or no object
 * at all, as Wine gives.  There the Processor object holds it.
 */
int inprocessorobject(const BYTE *lpData, DWORD lpcbData, const char *error);

/*
 * Finds, in a snapshot of value "238", the object whose title index is
 * PROCESSOROBJECT, wherever it lies among the objects; its counter
 * definition whose title index is PROCESSORCOUNTER; and its instance
 * named TOTALINSTANCE.  Sets perfdatablock to the start of the snapshot,
 * total to that instance and counterstart to the definition.
 */
const char *findprocessor(const BYTE *lpData, DWORD lpcbData, const BYTE **perfdatablock,
                          const BYTE **total, const BYTE **counterstart);

/*
 * The time stamp (PerfTime100nSec) and the counter's 8-byte value in the
 * instance total, both read in the snapshot where findprocessor found
 * total and counterstart.  Each is two halves, low then high.
 */
const char *takeprocessorsample(const BYTE *perfdatablock, DWORD lpcbData, const BYTE *total,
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
