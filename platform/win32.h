/*
 * The Win32 subset that recwalk, cpu and evtcat call.
 *
 * On Windows this is the real API.  Elsewhere the same names are
 * provided by our own layer in platform/posix/, which answers them from
 * an NT installation on disk (the folder named by the environment
 * variable SystemRoot) and from the running kernel's /proc.  Each
 * function's contract is written once, here; the implementations follow
 * it and nothing more.
 *
 * The installation is hostile input.  A Windows path is resolved inside
 * its drive (the folder above SystemRoot) only: symbolic links on it are
 * followed as if the drive were the host's root, at most 40 for a path,
 * and only a regular file is a file; what lies elsewhere, or is a device,
 * a FIFO or a folder, is not there.  A file is read no further than its
 * size when opened.
 *
 * Only the ANSI forms exist.  Text handed back by the layer is UTF-8,
 * which is the "ANSI code page" of a POSIX host.  The layer serves one
 * thread: the programs have no other, and it takes no locks.
 */
#ifndef PLATFORM_WIN32_H
#define PLATFORM_WIN32_H

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winperf.h>

#else /* !_WIN32 */

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int BOOL;
typedef unsigned char BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t UINT;
typedef uintptr_t DWORD_PTR;
typedef size_t SIZE_T;
typedef char *LPSTR;
typedef const char *LPCSTR;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef BYTE *LPBYTE;
typedef DWORD *LPDWORD;
typedef void *HANDLE;
typedef void *HLOCAL;
typedef struct platform_key *HKEY;
typedef HKEY *PHKEY;
typedef struct platform_module *HMODULE;
typedef struct platform_resource *HRSRC;
typedef void *HGLOBAL;
typedef DWORD REGSAM;

#define WINAPI
#define TRUE 1
#define FALSE 0

#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_HANDLE_EOF 38L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_BAD_EXE_FORMAT 193L
#define ERROR_MORE_DATA 234L
#define ERROR_MR_MID_NOT_FOUND 317L
#define ERROR_FILE_CORRUPT 1392L
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#define ERROR_EVENTLOG_FILE_CORRUPT 1500L
#define ERROR_RESOURCE_LANG_NOT_FOUND 1815L

/* Local heap. */
#define LMEM_FIXED 0x0000

/* Registry. */
#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)
#define HKEY_PERFORMANCE_DATA ((HKEY)(uintptr_t)0x80000004u)
#define KEY_READ 0x20019
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7

/* Event log. */
#define EVENTLOG_SEQUENTIAL_READ 0x0001
#define EVENTLOG_SEEK_READ 0x0002
#define EVENTLOG_FORWARDS_READ 0x0004
#define EVENTLOG_BACKWARDS_READ 0x0008

#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS 0x0008
#define EVENTLOG_AUDIT_FAILURE 0x0010

/* Console. */
#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define CP_UTF8 65001

/* Modules and messages. */
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define MAKEINTRESOURCEA(i) ((LPSTR)(uintptr_t)(WORD)(i))
#define IS_INTRESOURCE(p) ((((uintptr_t)(p)) >> 16) == 0)

/*
 * An event record as ReadEventLogA hands it back: this fixed part, then
 * from offset 56 the source name and the computer name (NUL-ended), the
 * user SID, the insertion strings (each NUL-ended) at StringOffset, the
 * data at DataOffset, padding to 4 bytes and Length once more.
 */
typedef struct _EVENTLOGRECORD {
	DWORD Length;
	DWORD Reserved;
	DWORD RecordNumber;
	DWORD TimeGenerated;
	DWORD TimeWritten;
	DWORD EventID;
	WORD EventType;
	WORD NumStrings;
	WORD EventCategory;
	WORD ReservedFlags;
	DWORD ClosingRecordNumber;
	DWORD StringOffset;
	DWORD UserSidLength;
	DWORD UserSidOffset;
	DWORD DataLength;
	DWORD DataOffset;
} EVENTLOGRECORD;

/*
 * Local heap.
 *
 * LocalAlloc: uFlags must be LMEM_FIXED (else null with
 * ERROR_INVALID_PARAMETER).  Returns a pointer to uBytes writable bytes,
 * aligned for any type, or null with ERROR_NOT_ENOUGH_MEMORY.
 * LocalFree: releases a block from LocalAlloc (null is allowed); returns null.
 */
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
HLOCAL WINAPI LocalFree(HLOCAL hMem);

/* The last error code, as set by the failed call. */
DWORD WINAPI GetLastError(void);
void WINAPI SetLastError(DWORD dwErrCode);

/*
 * Sleep: returns after at least dwMilliseconds milliseconds, the wait
 * taken up again when a signal cuts it short.
 */
void WINAPI Sleep(DWORD dwMilliseconds);

/*
 * The C library's localtime_s, in the Windows form: *tmDest gets the
 * local time of *sourceTime.  Returns 0, or EINVAL when the time has no
 * local form.
 */
int localtime_s(struct tm *tmDest, const time_t *sourceTime);

/*
 * Event log.
 *
 * OpenEventLogA: lpUNCServerName null or "" (the local machine; any other
 * name fails with ERROR_INVALID_PARAMETER).  lpSourceName names the log;
 * its file is the one that the registry's File value names for that log;
 * where the log has no File value (or there is no SYSTEM hive), the first
 * that exists of System32\config\SysEvent.Evt and
 * System32\winevt\Logs\System.evtx (SecEvent.Evt and Security.evtx,
 * AppEvent.Evt and Application.evtx likewise).  Its format is the one its
 * signature gives, whatever its name: an .Evt log (NT 3.1 to Server 2003)
 * or an .evtx log (Vista on).  An .evtx record is handed back in the
 * legacy view the platform gives of it, by the rules recwalk(1) lists
 * under "Logs of Vista and later": RecordNumber the low 32 bits of the
 * record header's number, the insertion strings its EventData or UserData values as text,
 * and so on; everything below holds for both formats alike.  The
 * file is read once, at open; later writes to it are not seen.  Returns a
 * handle, or null with the last error: ERROR_INVALID_PARAMETER (a server
 * named, or no log name), ERROR_FILE_NOT_FOUND (no installation, no such
 * file, or one over 4 GiB, more than the format's 32-bit offsets reach),
 * ERROR_FILE_CORRUPT (the file begins as neither format),
 * ERROR_NOT_ENOUGH_MEMORY.
 *
 * GetNumberOfEventLogRecords, GetOldestEventLogRecord: what the records
 * found in the file say, whatever its header claims: the oldest is the
 * lowest number found and the count runs from it to the highest, numbers
 * missing in between included (0 and 0 when there is no record).  FALSE
 * with ERROR_INVALID_HANDLE for a bad handle, ERROR_INVALID_PARAMETER for
 * a null pointer.
 *
 * ReadEventLogA: one record per call, in its ANSI form, copied to the
 * start of lpBuffer, with *pnBytesRead set to its Length.  dwReadFlags is
 * either EVENTLOG_SEEK_READ with one direction flag, which reads record
 * dwRecordOffset, or EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ,
 * which reads the record with the next lower number, among those found,
 * below the last record read on this handle (the newest when none has
 * been read yet) and ignores dwRecordOffset.  A read that fails leaves
 * the last record read as it was.  When the record does not fit in
 * nNumberOfBytesToRead, returns FALSE with ERROR_INSUFFICIENT_BUFFER and
 * its size in *pnMinNumberOfBytesNeeded.  A sequential read below the
 * oldest record fails with ERROR_HANDLE_EOF on a sound log and with
 * ERROR_EVENTLOG_FILE_CORRUPT on a damaged one: a file shorter than its
 * header says; a clean header (dirty flag not set) or an end-of-file
 * record sitting where it says it does whose numbers do not match the
 * records found; two records with one number (the later in the file's
 * ring is the one read); numbers missing between the lowest and the
 * highest; in an .evtx log, records whose values cannot be read, found
 * as the file is indexed or when the record is read (a sequential read
 * passes over such a record to the next one below, a seek read to it
 * fails as for a number the log lacks; from then on the log counts as
 * damaged).  Other failures: ERROR_INVALID_HANDLE; ERROR_INVALID_PARAMETER
 * (a seek to a number the log has no record of, other flags, or a null
 * lpBuffer with a size); ERROR_NOT_ENOUGH_MEMORY.
 *
 * CloseEventLog: releases the handle; FALSE with ERROR_INVALID_HANDLE for
 * a bad one.
 */
HANDLE WINAPI OpenEventLogA(LPCSTR lpUNCServerName, LPCSTR lpSourceName);
BOOL WINAPI GetNumberOfEventLogRecords(HANDLE hEventLog, LPDWORD NumberOfRecords);
BOOL WINAPI GetOldestEventLogRecord(HANDLE hEventLog, LPDWORD OldestRecord);
BOOL WINAPI ReadEventLogA(HANDLE hEventLog, DWORD dwReadFlags, DWORD dwRecordOffset,
                          LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                          DWORD *pnBytesRead, DWORD *pnMinNumberOfBytesNeeded);
BOOL WINAPI CloseEventLog(HANDLE hEventLog);

/*
 * Registry.
 *
 * RegOpenKeyExA: hKey HKEY_LOCAL_MACHINE (or a key opened below it),
 * lpSubKey a path of names separated by backslashes, compared without
 * regard to case; below HKEY_LOCAL_MACHINE only SYSTEM exists, read from
 * System32\config\SYSTEM, and SYSTEM\CurrentControlSet is the control set
 * that Select\Current names.  Returns 0 and the key in *phkResult, or
 * ERROR_FILE_NOT_FOUND (no such key, or no hive: a hive file over 2 GiB,
 * more than the format's 31-bit cell offsets reach, is none),
 * ERROR_INVALID_HANDLE (hKey is neither HKEY_LOCAL_MACHINE nor an open
 * key),
 * ERROR_INVALID_PARAMETER (phkResult null), ERROR_NOT_ENOUGH_MEMORY.
 *
 * RegQueryValueExA: value lpValueName of hKey.  Strings come back in the
 * ANSI form, NUL included.  *lpType gets the type when lpType is not null.
 * With lpData null, *lpcbData gets the size and 0 is returned; when the
 * data does not fit in *lpcbData bytes, ERROR_MORE_DATA and the size in
 * *lpcbData; no such value (HKEY_LOCAL_MACHINE itself has none),
 * ERROR_FILE_NOT_FOUND.  Also ERROR_INVALID_HANDLE (not an open key),
 * ERROR_INVALID_PARAMETER (lpReserved not null, or lpData without
 * lpcbData), ERROR_NOT_ENOUGH_MEMORY.  hKey HKEY_PERFORMANCE_DATA with
 * value "2" gives the System performance object of this machine, taken
 * from /proc, as REG_BINARY, and value "238" the Processor object (one
 * instance per online processor, "0", "1", ..., then "_Total"); there a null lpData or too small a buffer
 * gives ERROR_MORE_DATA, as the platform's does, any other value
 * ERROR_FILE_NOT_FOUND, a null lpcbData ERROR_INVALID_PARAMETER, /proc
 * unreadable ERROR_FILE_NOT_FOUND and unparsable ERROR_FILE_CORRUPT.
 *
 * RegCloseKey: releases a key; closing a predefined key succeeds, any
 * other that is not open gives ERROR_INVALID_HANDLE.
 */
LONG WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                          PHKEY phkResult);
LONG WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                             LPBYTE lpData, LPDWORD lpcbData);
LONG WINAPI RegCloseKey(HKEY hKey);

/*
 * Modules and messages.
 *
 * ExpandEnvironmentStringsA: copies lpSrc to lpDst with each %NAME%
 * replaced by the environment variable's value (names compared without
 * regard to case); an unknown %NAME% stays as written.  Where SystemRoot
 * is set and the environment lacks them, windir is SystemRoot, SystemDrive
 * is C:, ProgramFiles and CommonProgramFiles are the values
 * ProgramFilesDir and CommonFilesDir of the installation's SOFTWARE hive
 * (System32\config\SOFTWARE) key Microsoft\Windows\CurrentVersion, and
 * ProgramData the value ProgramData of Microsoft\Windows
 * NT\CurrentVersion\ProfileList with its own references expanded once
 * (one to ProgramData stays); without the hive or the value, C:\Program
 * Files, C:\Program Files\Common Files and C:\ProgramData.  Returns the number
 * of characters the result needs, its NUL included; when that exceeds
 * nSize, lpDst does not hold the result.  0 on failure, with
 * ERROR_INVALID_PARAMETER (lpSrc null, or a result of 4 GiB or more) or
 * ERROR_NOT_ENOUGH_MEMORY.
 *
 * LoadLibraryExA: only LOAD_LIBRARY_AS_DATAFILE is supported; hFile must
 * be null.  lpLibFileName is a Windows path, resolved in the installation
 * (a bare name is looked for in System32).  The file is read as data and
 * no code of it runs.  Loading a module already loaded returns the same
 * handle with one more reference.  A module is read and parsed once for
 * the process, and a failure is final for the process too: the same name,
 * or another that leads to a file once refused, fails the same way
 * without a second look.  A module that has no message table resource
 * (type 11, readable or not; whether it carries a "MUI" resource does not
 * matter) is served the message table of its language file, the first of
 * these that exists beside it: <dir>\<language>\<name>.mui for the
 * subkey of SYSTEM's CurrentControlSet\Control\MUI\UILanguages whose
 * LCID (a REG_DWORD) equals Control\Nls\Language's InstallLanguage (an
 * LCID in hex, "0409"), for the other UILanguages subkeys in name order,
 * for en-US, and for every other folder beside the module, in name order
 * (names compared with ASCII letters folded; a name that is no single
 * folder's, such as "..", passed over); then <dir>\<name>.mui.  The
 * choice is made once, at the module's first load.  A language file found
 * that is no PE file, or holds no table either, leaves the module without
 * texts; the language file's own tables serve, never those of a
 * language file of its own.
 * Null with the last error on failure:
 * ERROR_MOD_NOT_FOUND (no such file, or one over 256 MiB: real message
 * modules are a few megabytes), ERROR_BAD_EXE_FORMAT (not a PE file),
 * ERROR_INVALID_PARAMETER (other flags, hFile, or no name),
 * ERROR_NOT_ENOUGH_MEMORY.
 *
 * FreeLibrary: drops one reference; the handle goes with the last one.
 * FALSE with ERROR_INVALID_HANDLE for a handle not held.
 *
 * FormatMessageA: only FORMAT_MESSAGE_FROM_HMODULE with
 * FORMAT_MESSAGE_ARGUMENT_ARRAY (and optionally
 * FORMAT_MESSAGE_IGNORE_INSERTS) is supported.  Formats message
 * dwMessageId of lpSource's message table (its language file's, as
 * LoadLibraryExA says) in dwLanguageId (0: neutral, then en-US, then any)
 * into lpBuffer, at most nSize characters with the NUL; nSize is at
 * most 32767, as the platform takes it: a larger one is refused, before
 * anything else is looked at, with ERROR_INVALID_PARAMETER.  Arguments
 * points at an array of DWORD_PTR; %n inserts element n - 1 as a string
 * unless a printf format follows.  Every string insert is the narrow
 * string passed, "!S!", "!ls!" and "!ws!" too: the platform reads those
 * as UTF-16 strings, which a narrow one is not (the Security log's
 * messages since Vista write "%6!S!" where recwalk passes a record's
 * narrow string), and so reads on past its end.  With
 * FORMAT_MESSAGE_IGNORE_INSERTS the inserts and every escape but %n, %r,
 * %t and %0 are copied as they stand ("%%" stays "%%"), as the platform
 * copies them.  Line ends are written
 * as "\n".  Returns the characters stored, NUL excluded; 0 on failure with
 * ERROR_MR_MID_NOT_FOUND, ERROR_RESOURCE_TYPE_NOT_FOUND,
 * ERROR_RESOURCE_LANG_NOT_FOUND (a given language is absent),
 * ERROR_INSUFFICIENT_BUFFER (the text and its NUL need more than nSize
 * characters), ERROR_INVALID_HANDLE (lpSource is no module
 * held) or ERROR_NOT_ENOUGH_MEMORY; other flags, a null lpBuffer, a null
 * Arguments with inserts to make, and an insert's printf format that is
 * never closed give ERROR_INVALID_PARAMETER.
 * lpBuffer is left untouched on failure.
 */
DWORD WINAPI ExpandEnvironmentStringsA(LPCSTR lpSrc, LPSTR lpDst, DWORD nSize);
HMODULE WINAPI LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
BOOL WINAPI FreeLibrary(HMODULE hLibModule);
DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId,
                            DWORD dwLanguageId, LPSTR lpBuffer, DWORD nSize, va_list *Arguments);

/*
 * Resources of a module loaded as a data file.
 *
 * FindResourceA: the resource of hModule (a module held) named lpName,
 * of type lpType: each MAKEINTRESOURCEA(n), "#n" (n decimal), or a name,
 * compared with ASCII letters taken without regard to case.  Only the
 * manifests of event providers, type "WEVT_TEMPLATE", are kept with a
 * module and found: any other type gives ERROR_RESOURCE_TYPE_NOT_FOUND,
 * as for a module that has none.  The module's own resources are looked
 * in, never its language file's.  Of several languages the neutral one
 * is taken, else en-US, else the first in the directory's order; one
 * whose data lies outside the file is passed over.  Returns the
 * resource's handle, good while the module is held, or null with
 * ERROR_RESOURCE_TYPE_NOT_FOUND, ERROR_RESOURCE_NAME_NOT_FOUND (the type
 * is there, the name not), ERROR_INVALID_HANDLE (hModule not held) or
 * ERROR_INVALID_PARAMETER (a null lpName or lpType).
 *
 * SizeofResource: the resource's bytes, 0 with ERROR_INVALID_HANDLE when
 * hResInfo is no resource of hModule.  LoadResource: a handle to its
 * data, null with ERROR_INVALID_HANDLE likewise.  LockResource: the
 * address of the data (SizeofResource bytes, read only), good while the
 * module is held; null for a null handle.
 */
HRSRC WINAPI FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType);
DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo);
HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo);
LPVOID WINAPI LockResource(HGLOBAL hResData);

/*
 * Console.
 *
 * GetStdHandle: nStdHandle STD_INPUT_HANDLE, STD_OUTPUT_HANDLE or
 * STD_ERROR_HANDLE gives a handle that stands for standard input, output
 * or error (descriptor 0, 1 or 2), open or not; any other value gives
 * INVALID_HANDLE_VALUE with ERROR_INVALID_PARAMETER.  Such a handle is
 * only for GetConsoleMode.
 *
 * GetConsoleMode: TRUE when hConsoleHandle is such a handle and its stream
 * is a terminal; *lpMode then gets 0, for the layer keeps no console modes.
 * Anything else (a file, a pipe, a closed stream, another handle, a null
 * lpMode) gives FALSE with ERROR_INVALID_HANDLE, as a handle that is no
 * console does.
 *
 * GetACP: the ANSI code page, in which the A functions take and give
 * text, and so the text the programs write.  Our layer answers CP_UTF8
 * (65001), for every text it gives is UTF-8.
 */
HANDLE WINAPI GetStdHandle(DWORD nStdHandle);
BOOL WINAPI GetConsoleMode(HANDLE hConsoleHandle, LPDWORD lpMode);
UINT WINAPI GetACP(void);

#ifdef __cplusplus
}
#endif

#endif /* _WIN32 */

#endif /* PLATFORM_WIN32_H */
