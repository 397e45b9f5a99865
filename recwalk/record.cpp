/*
 * The record text: the head of each record's line and its insertion
 * strings, read from the record's bytes alone.
 */
#include <stdio.h>
#include <string.h>
#include <time.h>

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

/*
 * Whether cp, a character of UTF-8 text, is one that a terminal shows as
 * nothing while it reorders or joins what is around it, so that a text
 * can look like another: the zero-width characters and marks (U+200B to
 * U+200F, U+FEFF), the line and paragraph separators (U+2028, U+2029)
 * and the bidirectional embeddings, overrides and isolates (U+202A to
 * U+202E, U+2066 to U+2069).
 */
static int
invisible(unsigned long cp)
{
	return (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) ||
	    (cp >= 0x2066 && cp <= 0x2069) || cp == 0xfeff;
}

/*
 * The length of the character at p, of the left bytes there, that goes to
 * a terminal as it is; 0 when it is to be escaped: as the code point in
 * *hidden for an invisible character, or else (*hidden 0) its first
 * byte.  Bytes above 0x7F are UTF-8 to check where utf8 says so; in any
 * other code page each is a character of its own.
 */
static size_t
plainlength(const unsigned char *p, size_t left, int utf8, unsigned long *hidden)
{
	unsigned long cp;
	size_t n, i;

	*hidden = 0;
	if (p[0] == '\t' || p[0] == '\n')
		return 1;
	if (p[0] == '\r')
		return left > 1 && p[1] == '\n';
	if (p[0] < 0x20 || p[0] == 0x7f)
		return 0;
	if (p[0] < 0x80 || !utf8)
		return 1;
	if (p[0] >= 0xc2 && p[0] <= 0xdf) {
		n = 2;
		cp = p[0] & 0x1f;
	} else if (p[0] >= 0xe0 && p[0] <= 0xef) {
		n = 3;
		cp = p[0] & 0x0f;
	} else if (p[0] >= 0xf0 && p[0] <= 0xf4) {
		n = 4;
		cp = p[0] & 0x07;
	} else
		return 0;
	if (left < n)
		return 0;
	for (i = 1; i < n; i++) {
		if ((p[i] & 0xc0) != 0x80)
			return 0;
		cp = cp << 6 | (p[i] & 0x3f);
	}
	/* Overlong forms, UTF-16 surrogates, past U+10FFFF, the C1 controls. */
	if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
	    (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff || cp < 0xa0)
		return 0;
	if (invisible(cp)) {
		*hidden = cp;
		return 0;
	}
	return n;
}

void
writetext(const char *s, size_t len, int tty)
{
	static const char hex[] = "0123456789abcdef";
	const unsigned char *p = (const unsigned char *)s;
	char escaped[6];
	unsigned long hidden;
	size_t i, n, plain;

	if (!tty) {
		fwrite(s, 1, len, stdout);
		return;
	}
	escaped[0] = '\\';
	plain = 0;
	for (i = 0; i < len; i += n) {
		n = plainlength(p + i, len - i, tty == TTY_UTF8, &hidden);
		if (n > 0)
			continue;
		fwrite(s + plain, 1, i - plain, stdout);
		if (hidden != 0) {
			/* Every invisible character lies below U+10000, in 3 bytes. */
			escaped[1] = 'u';
			escaped[2] = hex[(hidden >> 12) & 0xf];
			escaped[3] = hex[(hidden >> 8) & 0xf];
			escaped[4] = hex[(hidden >> 4) & 0xf];
			escaped[5] = hex[hidden & 0xf];
			fwrite(escaped, 1, 6, stdout);
			n = 3;
		} else {
			escaped[1] = 'x';
			escaped[2] = hex[p[i] >> 4];
			escaped[3] = hex[p[i] & 0xf];
			fwrite(escaped, 1, 4, stdout);
			n = 1;
		}
		plain = i + n;
	}
	fwrite(s + plain, 1, len - plain, stdout);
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
