/*
 * The message text: the module that the record's source declares in
 * the registry, and the message formatted from it.
 */
#include <stdio.h>
#include <string.h>

#include "message.h"

HMODULE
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
	return LoadLibraryExA(dllpath, NULL, LOAD_LIBRARY_AS_DATAFILE);
}

DWORD
printmessage(const char *rec, const char *instrings[256], HMODULE dllhandle, char msg[1000])
{
	const EVENTLOGRECORD *r = (const EVENTLOGRECORD *)rec;
	DWORD n;
	size_t len;

	n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, dllhandle,
	    r->EventID, 0, msg, 1000, (va_list *)instrings);
	if (n == 0)
		return 0;
	len = strlen(msg);
	fputs(msg, stdout);
	/* Keep each record on lines of its own. */
	if (len == 0 || msg[len - 1] != '\n')
		putchar('\n');
	return n;
}
