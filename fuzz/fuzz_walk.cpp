// recwalk's whole walk on arbitrary log files: its main opens the log,
// takes the count and the oldest number, reads every record it can by
// seek and by backward sequential reads and prints their text.  However
// many records the numbers claim, the reads it makes stay in proportion
// to the records the file can hold.
//
// Input: the log file's bytes, of either format.  The target is linked with the event log
// and heap calls wrapped, so that the reads are counted and the buffers
// that main leaves on an early return are released.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "harness.h"
#include "internal.h"
#include "win32.h"

int recwalk_main(int argc, char **argv);

namespace {

std::string log_path;
size_t reads;
std::set<HLOCAL> live; // the buffers main holds: the record's and the message's

} // namespace

extern "C" {

BOOL WINAPI __real_ReadEventLogA(HANDLE, DWORD, DWORD, LPVOID, DWORD, DWORD *, DWORD *);
HLOCAL WINAPI __real_LocalAlloc(UINT, SIZE_T);
HLOCAL WINAPI __real_LocalFree(HLOCAL);

BOOL WINAPI __wrap_ReadEventLogA(HANDLE h, DWORD flags, DWORD number, LPVOID buffer, DWORD size,
                                 DWORD *read, DWORD *needed)
{
	reads++;
	return __real_ReadEventLogA(h, flags, number, buffer, size, read, needed);
}

HLOCAL WINAPI __wrap_LocalAlloc(UINT flags, SIZE_T bytes)
{
	HLOCAL p = __real_LocalAlloc(flags, bytes);
	if (p) live.insert(p);
	return p;
}

HLOCAL WINAPI __wrap_LocalFree(HLOCAL p)
{
	live.erase(p);
	return __real_LocalFree(p);
}

int LLVMFuzzerInitialize(int *, char ***)
{
	log_path = fuzz::make_installation() + "/System32/config/SysEvent.Evt";
	fuzz::quiet_stdout();
	return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::write_bytes(log_path, data, size);
	char name[] = "recwalk", log[] = "System";
	char *argv[] = {name, log, nullptr};
	reads = 0;
	// Its error lines are the walk's business, not the fuzzer's log's.
	static FILE *null_err = std::fopen("/dev/null", "w");
	FILE *err = stderr;
	stderr = null_err;
	recwalk_main(2, argv);
	stderr = err;
	std::fflush(stdout);
	for (HLOCAL p : live) __real_LocalFree(p);
	live.clear();
	platform::forget_everything();
	// A record takes at least 60 bytes in an .Evt file, 28 in an .evtx
	// one.  Each is read at most by a seek that finds it, a seek that
	// misses just above it and the sequential read that finds it instead,
	// each of these twice when the buffer must grow; then the read past
	// the oldest.
	bool evtx = size >= 8 && std::memcmp(data, "ElfFile", 8) == 0;
	FUZZ_CHECK(reads <= 6 * (size / (evtx ? 28 : 60)) + 8);
	return 0;
}

} // extern "C"
