/*
 * The message lookup: the module that a record's source declares in the
 * registry, and the message formatted from it.  Each operation is given
 * the state it works on; main owns all of it.
 */
#ifndef RECWALK_MESSAGE_H
#define RECWALK_MESSAGE_H

#include "win32.h"

/*
 * Loads the message module that the record's source declares under the
 * log's key, as a data file; null when there is none to be had.
 */
HMODULE findmessagemodule(const char *logname, const char *rec, char srcloc[256],
                          BYTE lpData[256], char dllpath[256]);

/*
 * Formats the record's message from dllhandle with instrings as its
 * inserts and writes it, ended by a newline.  Returns the formatter's
 * count, 0 when there is no message to write.
 */
DWORD printmessage(const char *rec, const char *instrings[256], HMODULE dllhandle,
                   char msg[1000]);

#endif
