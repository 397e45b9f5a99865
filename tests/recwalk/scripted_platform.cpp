// What recwalk's main calls, answered from a script, so that its walk can
// be shown to rest on the event log calls' documented behaviour alone: a
// seek read gives the record of that number, and a sequential read goes
// on from the last record read, one record at a time, through the file.
//
// $RECWALK_SCRIPT/log holds, one a line:
//   count N         what GetNumberOfEventLogRecords gives
//   oldest N        what GetOldestEventLogRecord gives
//   end E           the error of a sequential read past the first record
//                   (ERROR_HANDLE_EOF when not given)
//   record N TEXT   a record numbered N, its one string TEXT, in the
//                   file's order, oldest first
// A seek to a number held twice finds the later one in the file.  Every
// read, with what it found, is appended to $RECWALK_SCRIPT/calls.  No
// source has a message module, so each record prints its strings.
#include "run.h"
#include "win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Record {
	DWORD number;
	std::string text;
};

struct Script {
	DWORD count = 0, oldest = 0, end = ERROR_HANDLE_EOF;
	std::vector<Record> records;
	size_t last = 0; // the place after the last record read
};

Script script;
DWORD last_error;
int the_log; // what the handle points at

std::string script_path(const std::string &name)
{
	const char *dir = std::getenv("RECWALK_SCRIPT");
	return std::string(dir ? dir : ".") + "/" + name;
}

void log_call(const std::string &line)
{
	if (FILE *f = std::fopen(script_path("calls").c_str(), "a")) {
		std::fputs(line.c_str(), f);
		std::fclose(f);
	}
}

void put_u32(std::vector<unsigned char> &b, size_t at, DWORD x)
{
	for (int i = 0; i < 4; i++) b[at + i] = static_cast<unsigned char>(x >> (8 * i));
}

// The record in its ANSI form: the fixed part, "Demo" and "HOST", no SID,
// the one string, no data, Length again.
std::vector<unsigned char> ansi(const Record &r)
{
	std::vector<unsigned char> b(sizeof(EVENTLOGRECORD));
	for (const char *s : {"Demo", "HOST"}) b.insert(b.end(), s, s + std::strlen(s) + 1);
	DWORD strings = static_cast<DWORD>(b.size());
	b.insert(b.end(), r.text.begin(), r.text.end());
	b.push_back(0);
	while (b.size() % 4) b.push_back(0);
	b.resize(b.size() + 4);
	DWORD length = static_cast<DWORD>(b.size());
	put_u32(b, 0, length);
	put_u32(b, 4, 0x654c664c);
	put_u32(b, 8, r.number);
	put_u32(b, 12, 947492100);
	put_u32(b, 16, 947492100);
	put_u32(b, 20, 1000);
	b[24] = EVENTLOG_INFORMATION_TYPE;
	b[26] = 1; // one string
	put_u32(b, 36, strings);
	put_u32(b, 44, strings);
	put_u32(b, 52, length - 4);
	put_u32(b, length - 4, length);
	return b;
}

} // namespace

extern "C" {

DWORD WINAPI GetLastError(void) { return last_error; }
void WINAPI SetLastError(DWORD dwErrCode) { last_error = dwErrCode; }

HLOCAL WINAPI LocalAlloc(UINT, SIZE_T uBytes) { return std::malloc(uBytes); }
HLOCAL WINAPI LocalFree(HLOCAL hMem)
{
	std::free(hMem);
	return nullptr;
}

int localtime_s(struct tm *tmDest, const time_t *sourceTime)
{
	return gmtime_r(sourceTime, tmDest) ? 0 : 22;
}

HANDLE WINAPI GetStdHandle(DWORD) { return INVALID_HANDLE_VALUE; }
BOOL WINAPI GetConsoleMode(HANDLE, LPDWORD) { return FALSE; }
UINT WINAPI GetACP(void) { return CP_UTF8; }

LONG WINAPI RegOpenKeyExA(HKEY, LPCSTR, DWORD, REGSAM, PHKEY) { return ERROR_FILE_NOT_FOUND; }
LONG WINAPI RegQueryValueExA(HKEY, LPCSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD)
{
	return ERROR_FILE_NOT_FOUND;
}
LONG WINAPI RegCloseKey(HKEY) { return ERROR_INVALID_HANDLE; }
DWORD WINAPI ExpandEnvironmentStringsA(LPCSTR, LPSTR, DWORD) { return 0; }
HMODULE WINAPI LoadLibraryExA(LPCSTR, HANDLE, DWORD) { return nullptr; }
BOOL WINAPI FreeLibrary(HMODULE) { return FALSE; }
DWORD WINAPI FormatMessageA(DWORD, LPCVOID, DWORD, DWORD, LPSTR, DWORD, va_list *) { return 0; }

HANDLE WINAPI OpenEventLogA(LPCSTR, LPCSTR)
{
	std::vector<unsigned char> text = read_bytes(script_path("log"));
	std::istringstream in(std::string(text.begin(), text.end()));
	for (std::string line; std::getline(in, line);) {
		std::istringstream words(line);
		std::string what;
		unsigned long n = 0;
		words >> what >> n;
		if (what == "count") script.count = n;
		if (what == "oldest") script.oldest = n;
		if (what == "end") script.end = n;
		if (what == "record") {
			std::string rest;
			std::getline(words >> std::ws, rest);
			script.records.push_back({static_cast<DWORD>(n), rest});
		}
	}
	script.last = script.records.size();
	return &the_log;
}

BOOL WINAPI GetNumberOfEventLogRecords(HANDLE, LPDWORD NumberOfRecords)
{
	*NumberOfRecords = script.count;
	return TRUE;
}

BOOL WINAPI GetOldestEventLogRecord(HANDLE, LPDWORD OldestRecord)
{
	*OldestRecord = script.oldest;
	return TRUE;
}

BOOL WINAPI ReadEventLogA(HANDLE, DWORD dwReadFlags, DWORD dwRecordOffset, LPVOID lpBuffer,
                          DWORD nNumberOfBytesToRead, DWORD *pnBytesRead,
                          DWORD *pnMinNumberOfBytesNeeded)
{
	size_t place = script.records.size();
	std::string call;
	if (dwReadFlags & EVENTLOG_SEEK_READ) {
		call = "seek " + std::to_string(dwRecordOffset);
		for (size_t i = 0; i < script.records.size(); i++)
			if (script.records[i].number == dwRecordOffset) place = i;
		if (place == script.records.size()) {
			log_call(call + ": none\n");
			SetLastError(ERROR_INVALID_PARAMETER);
			return FALSE;
		}
	} else {
		call = "sequential";
		if (script.last == 0) {
			log_call(call + ": end\n");
			SetLastError(script.end);
			return FALSE;
		}
		place = script.last - 1;
	}
	std::vector<unsigned char> r = ansi(script.records[place]);
	if (r.size() > nNumberOfBytesToRead) {
		log_call(call + ": too long\n");
		*pnMinNumberOfBytesNeeded = static_cast<DWORD>(r.size());
		SetLastError(ERROR_INSUFFICIENT_BUFFER);
		return FALSE;
	}
	log_call(call + ": " + std::to_string(script.records[place].number) + "\n");
	std::memcpy(lpBuffer, r.data(), r.size());
	*pnBytesRead = static_cast<DWORD>(r.size());
	script.last = place;
	return TRUE;
}

BOOL WINAPI CloseEventLog(HANDLE) { return TRUE; }

} // extern "C"
