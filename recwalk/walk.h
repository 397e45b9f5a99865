/*
 * The walk's reads: a record into a buffer that grows to fit it, the
 * record next below a number the log has no record of, and the report of
 * the numbers passed over.  Each operation is given the state it works
 * on; main owns all of it.
 */
#ifndef RECWALK_WALK_H
#define RECWALK_WALK_H

#include "win32.h"

/*
 * Reads one record with ReadEventLogA(elog, flags, number, ...) into
 * *buf, of *bufsize bytes; where it does not fit, *buf is replaced by
 * one of the size the log asks for (and instrings put back to unset, so
 * that no slot points into the old buffer) and the read is made again.
 * Returns 1 with the record's size in *bytesread; 0 when the read fails,
 * its error left for GetLastError; -1 when no room could be had (*buf is
 * then null).
 */
int readrecord(HANDLE elog, DWORD flags, DWORD number, char **buf, DWORD *bufsize,
               DWORD *bytesread, const char *instrings[256], const char *unset[256]);

/*
 * After a seek to number failed: reads backwards, one record after
 * another, from the last record read, to the first whose number lies
 * below number and not below lowest, which is left in *buf.  Records at
 * or above number are passed over (a platform that continues from
 * elsewhere serves them again); each read moves one record on, so this
 * ends within the records of the file.  Returns as readrecord does; 0
 * also when the read returns a record below lowest.
 */
int readbelow(HANDLE elog, DWORD number, DWORD lowest, char **buf, DWORD *bufsize,
              DWORD *bytesread, const char *instrings[256], const char *unset[256]);

/*
 * Reports the numbers from low to high (low <= high) as unreadable, in
 * one line on standard error.
 */
void reportrun(const char *logname, DWORD low, DWORD high);

/*
 * Whether the log says it is damaged, once the walk has read its oldest
 * record: a read past it fails with ERROR_EVENTLOG_FILE_CORRUPT rather
 * than ERROR_HANDLE_EOF.
 */
int logdamaged(HANDLE elog, char *buf, DWORD bufsize);

#endif
