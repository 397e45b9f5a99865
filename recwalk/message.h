/*
 * The message lookup: the modules that a record's source declares in the
 * registry, and the message formatted from the first that has it.  Each
 * operation is given the state it works on; main owns all of it.
 */
#ifndef RECWALK_MESSAGE_H
#define RECWALK_MESSAGE_H

#include "win32.h"

/*
 * The message modules that the record's source declares under the log's
 * key: the value, its environment references expanded, in dllpath.
 * Returns dllpath, or null when the source declares none to be had.
 */
char *findmessagemodule(const char *logname, const char *rec, char srcloc[256],
                        BYTE lpData[256], char dllpath[256]);

/*
 * Formats the record's message with instrings as its inserts and writes
 * it, ended by a newline.  dllpath is as findmessagemodule left it: one
 * module, or modules separated by ';' (the blanks around each and empty
 * ones dropped), tried in order, each loaded as a data file and released
 * before the next: the first whose message table has the record's id
 * gives the text, written through writetext.  Returns the formatter's
 * count, 0 when there is no message to write.  The list is cut into
 * names in place.
 */
DWORD printmessage(const char *rec, const char *instrings[256], char dllpath[256],
                   char msg[1000], int tty);

#endif
