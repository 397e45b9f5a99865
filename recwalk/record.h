/*
 * The record text: the head of each record's line and its insertion
 * strings, read from the record's bytes alone.  Each operation is given
 * the state it works on; main owns all of it.
 */
#ifndef RECWALK_RECORD_H
#define RECWALK_RECORD_H

#include <stddef.h>
#include <time.h>

#include "win32.h"

/*
 * The length of the record at the start of buf, as far as the read
 * returned it, or 0 when what came back is too short to be a record.
 * Its last three bytes (past the fixed part; in a whole record, the
 * trailing length's) are set to NUL, so every text that begins before
 * the last byte ends inside the record, read 8 or 16 bits at a time.
 */
DWORD recordlength(char *buf, DWORD bytesread);

/*
 * The texts for the slots of instrings that a record does not set: the
 * insert's own placeholder, "%1" to "%256", and the table of them.
 */
void makeplaceholders(char placeholders[256][5], const char *unset[256]);

/*
 * Points the slots of instrings at the record's insertion strings, in
 * order; the slots past them (all of them when there are none) at
 * their placeholders.  rec holds reclen bytes, as recordlength left it;
 * instrings holds what the last call left, or a copy of unset.
 */
void splitstrings(const char *rec, DWORD reclen, const char *instrings[256],
                  const char *unset[256]);

/*
 * What standard output is, for the writers' tty: not a terminal (0), a
 * terminal whose texts are UTF-8, or one whose texts are in another
 * ANSI code page.
 */
#define TTY_UTF8 1
#define TTY_ANSI 2

/*
 * Writes len bytes of text from the log or a module.  Where tty says
 * that standard output is a terminal, every C0 control but tab, line
 * feed and a carriage return right before a line feed (so a lone CR),
 * and DEL, is written as \x and two hex digits, so that the text cannot
 * drive the terminal; for TTY_UTF8 so are the C1 range of UTF-8 and
 * every byte that is no part of valid UTF-8, and the characters that
 * show as nothing while they reorder or join the text around them, so
 * that it cannot pass for another (zero-width U+200B to U+200F and
 * U+FEFF, the separators U+2028 and U+2029, the bidirectional controls
 * U+202A to U+202E and U+2066 to U+2069), each as \u and its four hex
 * digits.  Elsewhere every byte goes out as it is.
 */
void writetext(const char *s, size_t len, int tty);

/*
 * Writes the time text, the source name and the type label; the name
 * through writetext.
 */
void printhead(const char *rec, char timestr[100], int tty);

/* The time text of t: the first 20 characters of ctime's, in timestr. */
void timetext(time_t t, char timestr[100]);

/*
 * Writes every insertion string (through writetext) followed by a
 * blank, then a newline.
 */
void printstrings(const char *rec, DWORD reclen, int tty);

#endif
