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
 * The largest buffer, in characters with the NUL, that a message is
 * formatted into: the most the formatter takes (under Wine a larger one
 * is refused outright, so that no message would be formatted at all).
 */
#define MSGLIMIT 32767

/*
 * Formats the record's message with instrings as its inserts into *msg,
 * of *msgsize characters; where it does not fit, *msg is replaced by one
 * of MSGLIMIT characters and the message formatted again.  dllpath is as
 * findmessagemodule left it: one module, or modules separated by ';'
 * (the blanks around each and empty ones dropped), tried in order, each
 * loaded as a data file and released before the next: the first whose
 * message table has the record's id gives the text.  Returns 1 when
 * *msg holds the message, 0 when there is none (none of the modules has
 * it, or it does not fit even in MSGLIMIT), -1 when no room could be had
 * (*msg is then null).  The list is cut into names in place.
 */
int formatmessage(const char *rec, const char *instrings[256], char dllpath[256], char **msg,
                  DWORD *msgsize);

/*
 * Writes the formatted message through writetext, ended by a newline
 * where it has none of its own.
 */
void printmessage(const char *msg, int tty);

#endif
