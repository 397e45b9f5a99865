/*
 * The message text: the modules that the record's source declares in
 * the registry, and the message formatted from the first that has it.
 */
#include <stdio.h>
#include <string.h>

#include "message.h"
#include "record.h"

char *
findmessagemodule(const char *logname, const char *rec, char srcloc[256], BYTE lpData[256],
    char dllpath[256])
{
	const char *sourcename = rec + sizeof(EVENTLOGRECORD);
	HKEY source;
	DWORD lpType, lpcbData, n;
	int evmessagefile;

	lpcbData = 256;
	evmessagefile = 1;
	memset(srcloc, 0, 256);
	strcpy(srcloc, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\");
	if (strlen(srcloc) + strlen(logname) + 1 + strlen(sourcename) >= 256)
		return NULL;
	strcat(srcloc, logname);
	strcat(srcloc, "\\");
	strcat(srcloc, sourcename);

	if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, srcloc, 0, KEY_READ, &source) != ERROR_SUCCESS)
		evmessagefile = 0;
	else {
		if (RegQueryValueExA(source, "EventMessageFile", NULL, &lpType, lpData,
		    &lpcbData) != ERROR_SUCCESS)
			evmessagefile = 0;
		RegCloseKey(source);
	}
	if (!evmessagefile)
		return NULL;

	/* The data is used as text; it need not carry its own NUL. */
	if (lpcbData < 256)
		lpData[lpcbData] = '\0';
	else if (lpData[255] != '\0')
		return NULL;
	n = ExpandEnvironmentStringsA((const char *)lpData, dllpath, 256);
	if (n == 0 || n > 256)
		return NULL;
	return dllpath;
}

/*
 * The next module name of the list at *list, the blanks around it
 * dropped and its end made NUL, and *list moved past its ';'; null when
 * the list holds no more.  Empty names are passed over.
 */
static char *
nextmodule(char **list)
{
	char *name, *end;

	for (;;) {
		name = *list;
		while (*name == ' ' || *name == '\t')
			name++;
		if (*name == '\0')
			return NULL;
		end = strchr(name, ';');
		if (end == NULL)
			end = name + strlen(name);
		*list = *end == ';' ? end + 1 : end;
		while (end > name && (end[-1] == ' ' || end[-1] == '\t'))
			end--;
		if (end > name) {
			*end = '\0';
			return name;
		}
	}
}

/*
 * Formats the record's message into *msg from the module named, loaded
 * for this alone, into a larger buffer where it does not fit.  Returns
 * as formatmessage does; on 0, *next says whether the module lacks the
 * message (or does not load), so that the next module of a list may
 * have it.
 */
static int
formatfrom(const char *rec, const char *instrings[256], const char *name, char **msg,
    DWORD *msgsize, int *next)
{
	const EVENTLOGRECORD *r = (const EVENTLOGRECORD *)rec;
	HMODULE dllhandle;
	DWORD n, error;

	*next = 1;
	dllhandle = LoadLibraryExA(name, NULL, LOAD_LIBRARY_AS_DATAFILE);
	if (dllhandle == NULL)
		return 0;
	for (;;) {
		n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY,
		    dllhandle, r->EventID, 0, *msg, *msgsize, (va_list *)instrings);
		error = GetLastError();
		if (n != 0 || error != ERROR_INSUFFICIENT_BUFFER || *msgsize >= MSGLIMIT)
			break;
		/*
		 * A long message: the formatter does not say how long, so make
		 * room for the most it writes, and format it again.
		 */
		LocalFree(*msg);
		*msg = (char *)LocalAlloc(LMEM_FIXED, MSGLIMIT);
		if (*msg == NULL) {
			FreeLibrary(dllhandle);
			return -1;
		}
		*msgsize = MSGLIMIT;
	}
	FreeLibrary(dllhandle);
	if (n == 0)
		*next = error == ERROR_MR_MID_NOT_FOUND || error == ERROR_RESOURCE_TYPE_NOT_FOUND ||
		    error == ERROR_RESOURCE_LANG_NOT_FOUND;
	return n != 0;
}

int
formatmessage(const char *rec, const char *instrings[256], char dllpath[256], char **msg,
    DWORD *msgsize)
{
	char *list, *name;
	int got, next;

	/* A value that lists no modules is one module, as it is written. */
	if (strchr(dllpath, ';') == NULL)
		return formatfrom(rec, instrings, dllpath, msg, msgsize, &next);
	got = 0;
	next = 1;
	list = dllpath;
	while (got == 0 && next && (name = nextmodule(&list)) != NULL)
		got = formatfrom(rec, instrings, name, msg, msgsize, &next);
	return got;
}

void
printmessage(const char *msg, int tty)
{
	size_t len = strlen(msg);

	writetext(msg, len, tty);
	/* Keep each record on lines of its own. */
	if (len == 0 || msg[len - 1] != '\n')
		putchar('\n');
}
