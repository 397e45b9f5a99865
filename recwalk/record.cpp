/*
 * The record text: the head of each record's line and its insertion
 * strings, read from the record's bytes alone.
 */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "formats/common/terminal.h"
#include "record.h"

DWORD
recordlength(char *buf, DWORD bytesread)
{
	const EVENTLOGRECORD *r = (const EVENTLOGRECORD *)buf;
	DWORD reclen;

	if (bytesread < sizeof(EVENTLOGRECORD))
		return 0;
	/* A read may return more records than the one asked for. */
	reclen = bytesread;
	if (r->Length < reclen)
		reclen = r->Length;
	/* Room past the fixed part for the NULs below. */
	if (reclen < sizeof(EVENTLOGRECORD) + 3)
		return 0;
	/*
	 * A message may ask for an insert as a 16-bit string: with three NULs
	 * at the end, every text that begins before the last byte ends inside
	 * the record, read 8 or 16 bits at a time.
	 */
	memset(buf + reclen - 3, 0, 3);
	return reclen;
}

void
makeplaceholders(char placeholders[256][5], const char *unset[256])
{
	int i;

	/*
	 * Longest texts first, the rest of each row NUL: read as a 16-bit
	 * string, as a message may ask, each text still ends inside the table.
	 */
	memset(placeholders, 0, 256 * sizeof(placeholders[0]));
	for (i = 0; i < 256; i++) {
		snprintf(placeholders[255 - i], 5, "%%%d", i + 1);
		unset[i] = placeholders[255 - i];
	}
}

void
splitstrings(const char *rec, DWORD reclen, const char *instrings[256],
    const char *unset[256])
{
	const EVENTLOGRECORD *r = (const EVENTLOGRECORD *)rec;
	const char *nul;
	DWORD strpointer;
	int count;

	/*
	 * The last record set slots 0 to some count and left the rest at
	 * their placeholders: put back only those.
	 */
	for (count = 0; count < 256 && instrings[count] != unset[count]; count++)
		instrings[count] = unset[count];
	strpointer = r->StringOffset;
	/* No text begins at the last byte: see recordlength. */
	if (r->NumStrings == 0 || strpointer >= reclen - 1)
		return;
	instrings[0] = rec + strpointer;
	for (count = 1; count < r->NumStrings && strpointer < reclen - 2; count++) {
		nul = (const char *)memchr(rec + strpointer, '\0', reclen - 2 - strpointer);
		if (nul == NULL)
			break;
		strpointer = (DWORD)(nul - rec) + 1;
		if (count < 256)
			instrings[count] = rec + strpointer;
	}
}

void
writetext(const char *s, size_t len, int tty)
{
	char escaped[6];
	size_t i, n, used;

	if (!tty) {
		fwrite(s, 1, len, stdout);
		return;
	}
	/* The escaping is every program's: TTY_UTF8 and TTY_ANSI are its modes. */
	static_assert(TTY_UTF8 == platform::shown_utf8 && TTY_ANSI == platform::shown_ansi,
	    "recwalk's tty is the shared escaping's mode");
	for (i = 0; i < len; i += used) {
		n = platform::plain_run(s + i, len - i, (unsigned)tty);
		fwrite(s + i, 1, n, stdout);
		i += n;
		if (i == len)
			break;
		fwrite(escaped, 1, platform::escape_one(s + i, len - i, (unsigned)tty, escaped, &used),
		    stdout);
	}
}

void
printhead(const char *rec, char timestr[100], int tty)
{
	const EVENTLOGRECORD *r = (const EVENTLOGRECORD *)rec;
	time_t t = (time_t)r->TimeGenerated;	/* unsigned: good past 2038 */
	const char *label;

	timetext(t, timestr);

	switch (r->EventType) {
	case EVENTLOG_ERROR_TYPE:
		label = "Error:  ";
		break;
	case EVENTLOG_WARNING_TYPE:
		label = "Warning:  ";
		break;
	case EVENTLOG_INFORMATION_TYPE:
		label = "Info:  ";
		break;
	case EVENTLOG_AUDIT_SUCCESS:
		label = "Audit Success:  ";
		break;
	case EVENTLOG_AUDIT_FAILURE:
		label = "Audit Failure:  ";
		break;
	default:
		label = "??????? ";
		break;
	}
	fputs(timestr, stdout);
	writetext(rec + sizeof(EVENTLOGRECORD), strlen(rec + sizeof(EVENTLOGRECORD)), tty);
	putchar(' ');
	fputs(label, stdout);
}

/*
 * The first 20 characters of ctime's text: "Wed Jun 30 21:49:08 ", the
 * year and the newline dropped.  Written here from localtime, as ctime
 * writes it, because ctime's own formatting costs more than the rest of
 * the record's text.
 */
void
timetext(time_t t, char timestr[100])
{
	static const char days[] = "SunMonTueWedThuFriSat";
	static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
	struct tm tmbuf;
	const struct tm *tm;

	tm = localtime_s(&tmbuf, &t) == 0 ? &tmbuf : NULL;
	if (tm == NULL || tm->tm_wday < 0 || tm->tm_wday > 6 || tm->tm_mon < 0 ||
	    tm->tm_mon > 11) {
		timestr[0] = '\0';
		return;
	}
	memcpy(timestr, days + 3 * tm->tm_wday, 3);
	timestr[3] = ' ';
	memcpy(timestr + 4, months + 3 * tm->tm_mon, 3);
	timestr[7] = ' ';
	timestr[8] = tm->tm_mday < 10 ? ' ' : (char)('0' + tm->tm_mday / 10);
	timestr[9] = (char)('0' + tm->tm_mday % 10);
	timestr[10] = ' ';
	timestr[11] = (char)('0' + tm->tm_hour / 10);
	timestr[12] = (char)('0' + tm->tm_hour % 10);
	timestr[13] = ':';
	timestr[14] = (char)('0' + tm->tm_min / 10);
	timestr[15] = (char)('0' + tm->tm_min % 10);
	timestr[16] = ':';
	timestr[17] = (char)('0' + tm->tm_sec / 10);
	timestr[18] = (char)('0' + tm->tm_sec % 10);
	timestr[19] = ' ';
	timestr[20] = '\0';
}

void
printstrings(const char *rec, DWORD reclen, int tty)
{
	const EVENTLOGRECORD *r = (const EVENTLOGRECORD *)rec;
	DWORD strpointer = r->StringOffset;
	size_t len;
	int count;

	/* Walks the record, not instrings, which holds only 256 of them. */
	for (count = 0; count < r->NumStrings && strpointer < reclen; count++) {
		len = strlen(rec + strpointer);
		writetext(rec + strpointer, len, tty);
		putchar(' ');
		strpointer += len + 1;
	}
	putchar('\n');
}
