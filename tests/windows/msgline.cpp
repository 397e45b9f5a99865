// recwalk's message step on one record given on the command line, so
// that it can be seen on the platform's own formatter, where the event
// log has no records to show (Wine's is empty):
//
//   msgline MODULE ID [STRING...]
//
// The record's id is ID (hex), its strings the STRINGs; MODULE stands
// for what the source's registry value names.  Prints what recwalk prints
// after the record's head: the message, or the strings where it has none.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "message.h"
#include "record.h"

int main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: %s MODULE ID [STRING...]\n", argv[0]);
		return 2;
	}
	std::vector<char> rec(sizeof(EVENTLOGRECORD));
	for (const char *s : {"Source", "HOST"}) rec.insert(rec.end(), s, s + strlen(s) + 1);
	DWORD stroff = (DWORD)rec.size();
	for (int i = 3; i < argc; i++) rec.insert(rec.end(), argv[i], argv[i] + strlen(argv[i]) + 1);
	rec.resize(rec.size() + 4); // the trailing length, left 0
	EVENTLOGRECORD h = {};
	h.Length = (DWORD)rec.size();
	h.EventID = (DWORD)strtoul(argv[2], NULL, 16);
	h.EventType = EVENTLOG_INFORMATION_TYPE;
	h.NumStrings = (WORD)(argc - 3);
	h.StringOffset = stroff;
	memcpy(rec.data(), &h, sizeof h);

	const char *instrings[256], *unset[256];
	char placeholders[256][5], dllpath[256];
	makeplaceholders(placeholders, unset);
	memcpy(instrings, unset, sizeof instrings);
	DWORD reclen = recordlength(rec.data(), (DWORD)rec.size());
	splitstrings(rec.data(), reclen, instrings, unset);
	snprintf(dllpath, sizeof dllpath, "%s", argv[1]);

	// As recwalk's main holds it: 1000 characters to begin with.
	DWORD msgsize = 1000;
	char *msg = (char *)LocalAlloc(LMEM_FIXED, msgsize);
	int got = msg ? formatmessage(rec.data(), instrings, dllpath, &msg, &msgsize) : -1;
	if (got < 0) {
		fprintf(stderr, "%s error:  malloc() failed.\n", argv[0]);
		return 1;
	}
	if (got)
		printmessage(msg, 0);
	else
		printstrings(rec.data(), reclen, 0);
	LocalFree(msg);
	return 0;
}
