/*
 * recwalk: dump the System, Security or Application event log of this
 * machine, newest record first, each record with its time, source, type
 * and message text.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "message.h"
#include "record.h"
#include "walk.h"

int
main(int argc, char **argv)
{
	char *buf, *msg;
	DWORD bufsize = 1000, msgsize = 1000;
	HANDLE elog;
	DWORD numrecs, oldest, left;
	DWORD bytesread, reclen, found;
	const char *instrings[256];
	char placeholders[256][5];
	const char *unset[256];
	char srcloc[256];
	BYTE lpData[256];
	char dllpath[256];
	char timestr[100];
	DWORD mode;
	int got, tty, status = 0;
	/* stdout's buffer, in use until the streams are closed at exit */
	static char outbuf[1 << 16];

	buf = (char *)LocalAlloc(LMEM_FIXED, bufsize);
	msg = (char *)LocalAlloc(LMEM_FIXED, msgsize);
	if (buf == NULL || msg == NULL) {
		fprintf(stderr, "%s error:  malloc() failed.\n", argv[0]);
		return -1;
	}
	if (argc != 2 || (strcmp(argv[1], "System") != 0 && strcmp(argv[1], "Security") != 0 &&
	    strcmp(argv[1], "Application") != 0)) {
		fprintf(stderr, "Usage: %s [System|Security|Application]\n", argv[0]);
		return -1;
	}
	elog = OpenEventLogA("", argv[1]);
	if (elog == NULL) {
		fprintf(stderr, "Error:  cannot open %s Event Log.\n", argv[1]);
		return -1;
	}
	if (!GetNumberOfEventLogRecords(elog, &numrecs) || !GetOldestEventLogRecord(elog, &oldest)) {
		fprintf(stderr, "Error:  cannot read %s Event Log.\n", argv[1]);
		return -1;
	}
	makeplaceholders(placeholders, unset);
	memcpy(instrings, unset, sizeof(instrings));

	/*
	 * The image's texts must not drive the terminal they are shown on;
	 * only texts in UTF-8 have C1 controls, invalid bytes and invisible
	 * characters to escape.
	 */
	tty = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) ?
	    (GetACP() == CP_UTF8 ? TTY_UTF8 : TTY_ANSI) : 0;

	/*
	 * A dump runs to megabytes: hand it to the system in large pieces.
	 * The buffer is given, as glibc keeps its own 4 KiB one otherwise.
	 * A terminal keeps its line buffering, so that a reader sees each
	 * record as it comes and the error lines in their place among them.
	 */
	if (!tty)
		setvbuf(stdout, outbuf, _IOFBF, sizeof(outbuf));

	/*
	 * Newest first: the numbers run from oldest + count - 1 down to oldest,
	 * each read by a seek.  Where there is no record of a number, the next
	 * record below is found by reading on backwards from the last one read,
	 * and every number between is passed over in one run, so that the work
	 * follows the records there are, not the numbers the log claims.
	 */
	left = numrecs;
	numrecs = oldest + numrecs - 1;
	while (left > 0) {
		got = readrecord(elog, EVENTLOG_SEEK_READ | EVENTLOG_BACKWARDS_READ, numrecs, &buf,
		    &bufsize, &bytesread, instrings, unset);
		/* A record the log cannot size is unreadable, as a short one is. */
		if (got == 0 && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
			got = 1;
			bytesread = 0;
		}
		if (got == 0) {
			got = readbelow(elog, numrecs, numrecs - left + 1, &buf, &bufsize, &bytesread,
			    instrings, unset);
			status = -1;
			if (got == 0) {
				reportrun(argv[1], numrecs - left + 1, numrecs);
				break;
			}
			if (got == 1) {
				found = ((const EVENTLOGRECORD *)buf)->RecordNumber;
				reportrun(argv[1], found + 1, numrecs);
				left -= numrecs - found;
				numrecs = found;
			}
		}
		if (got < 0) {
			fprintf(stderr, "%s error:  malloc() failed.\n", argv[0]);
			return -1;
		}
		reclen = recordlength(buf, bytesread);
		if (reclen == 0) {
			fprintf(stderr, "Error:  cannot read record %lu of %s Event Log.\n",
			    (unsigned long)numrecs, argv[1]);
			status = -1;
			numrecs--;
			left--;
			continue;
		}
		numrecs--;
		left--;

		splitstrings(buf, reclen, instrings, unset);
		got = 0;
		if (findmessagemodule(argv[1], buf, srcloc, lpData, dllpath) != NULL)
			got = formatmessage(buf, instrings, dllpath, &msg, &msgsize);
		if (got < 0) {
			fprintf(stderr, "%s error:  malloc() failed.\n", argv[0]);
			return -1;
		}
		printhead(buf, timestr, tty);
		if (got)
			printmessage(msg, tty);
		else
			printstrings(buf, reclen, tty);
		/* On a full disk or a closed output the rest would be lost: stop. */
		if (ferror(stdout))
			break;
	}

	/* Past the oldest record a damaged log says so. */
	if (!ferror(stdout) && (logdamaged(elog, buf, bufsize) || status != 0)) {
		fprintf(stderr, "Error:  %s Event Log is damaged; records may be missing.\n",
		    argv[1]);
		status = -1;
	}
	LocalFree(buf);
	LocalFree(msg);

	if (fflush(stdout) != 0 || ferror(stdout)) {
		fprintf(stderr, "%s error:  cannot write output: %s.\n", argv[0], strerror(errno));
		return -1;
	}
	return status;
}
