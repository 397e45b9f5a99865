/*
 * The record text: the head of each record's line and its insertion
 * strings, read from the record's bytes alone.
 */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "recwalk.h"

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
	/* The source name at least needs its NUL. */
	if (reclen <= sizeof(EVENTLOGRECORD))
		return 0;
	buf[reclen - 1] = '\0';
	return reclen;
}

void
makeplaceholders(char placeholders[256][5])
{
	int i;

	for (i = 0; i < 256; i++)
		snprintf(placeholders[i], 5, "%%%d", i + 1);
}

void
splitstrings(const char *rec, DWORD reclen, const char *instrings[256],
    char placeholders[256][5])
{
	const EVENTLOGRECORD *r = (const EVENTLOGRECORD *)rec;
	DWORD strpointer;
	int count;

	for (count = 0; count < 256; count++)
		instrings[count] = placeholders[count];
	strpointer = r->StringOffset;
	if (r->NumStrings == 0 || strpointer >= reclen)
		return;
	instrings[0] = rec + strpointer;
	/*
	 * The byte at reclen - 1 is a NUL, so a string that begins before it
	 * ends inside the record.
	 */
	for (count = 1; count < r->NumStrings && strpointer < reclen - 1; strpointer++) {
		if (rec[strpointer] == '\0') {
			if (count < 256)
				instrings[count] = rec + strpointer + 1;
			count++;
		}
	}
}

void
printhead(const char *rec, char timestr[100])
{
	const EVENTLOGRECORD *r = (const EVENTLOGRECORD *)rec;
	time_t t = (time_t)r->TimeGenerated;	/* unsigned: good past 2038 */
	const char *label;
	const char *s;
	size_t len;

	s = ctime(&t);
	if (s == NULL)
		s = "";
	strncpy(timestr, s, 99);
	timestr[99] = '\0';
	/* Drop the year and the newline; the blank before the year stays. */
	len = strlen(timestr);
	if (len >= 5)
		timestr[len - 5] = '\0';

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
	printf("%s", timestr);
	printf("%s ", rec + sizeof(EVENTLOGRECORD));
	printf("%s", label);
}

void
printstrings(const char *rec, DWORD reclen)
{
	const EVENTLOGRECORD *r = (const EVENTLOGRECORD *)rec;
	DWORD strpointer = r->StringOffset;
	int count;

	/* Walks the record, not instrings, which holds only 256 of them. */
	for (count = 0; count < r->NumStrings && strpointer < reclen; count++) {
		printf("%s ", rec + strpointer);
		strpointer += strlen(rec + strpointer) + 1;
	}
	printf("\n");
}
