// The log file reader on arbitrary files: open, count, oldest, and every
// record read with a small buffer, then with one of the size it asked for,
// each checked for the shape recwalk relies on and then put through
// recwalk's record text.
//
// Input: the log file's bytes, written as the System log of a scratch
// installation.  The file is read at open, so one name serves every run.
#include <cstdlib>
#include <cstring>
#include <string>

#include "harness.h"
#include "record.h"

namespace {

std::string log_path;

// Reads of records that are not there cost little, but a log may claim
// four thousand million of them: past twice this many, the newest and
// the oldest this many.
constexpr DWORD read_limit = 128;
constexpr DWORD small_buffer = 64;

uint32_t word(const char *rec, size_t off)
{
	uint32_t x;
	std::memcpy(&x, rec + off, 4);
	return x;
}

// Where the NUL-ended text at from ends, or past limit when it does not
// end before it.
size_t text_end(const char *rec, size_t from, size_t limit)
{
	const void *nul = from < limit ? std::memchr(rec + from, 0, limit - from) : nullptr;
	return nul ? static_cast<const char *>(nul) - rec + 1 : limit + 1;
}

// The ANSI record as the contract describes it, every part inside it.
void check_record(const char *rec, DWORD read, DWORD number)
{
	const EVENTLOGRECORD *r = reinterpret_cast<const EVENTLOGRECORD *>(rec);
	FUZZ_CHECK(read >= sizeof(EVENTLOGRECORD) + 8 && read % 4 == 0);
	FUZZ_CHECK(r->Length == read && word(rec, read - 4) == read);
	FUZZ_CHECK(r->RecordNumber == number);
	const size_t limit = read - 4;
	size_t at = text_end(rec, sizeof(EVENTLOGRECORD), limit); // source
	at = text_end(rec, at, limit);                            // computer
	FUZZ_CHECK(at <= limit);
	FUZZ_CHECK(r->UserSidOffset <= limit && r->UserSidLength <= limit - r->UserSidOffset);
	FUZZ_CHECK(r->DataOffset <= limit && r->DataLength <= limit - r->DataOffset);
	FUZZ_CHECK(r->StringOffset <= r->DataOffset);
	at = r->StringOffset;
	for (int i = 0; i < r->NumStrings; i++) at = text_end(rec, at, r->DataOffset);
	FUZZ_CHECK(at <= r->DataOffset);
}

// recwalk's slots, kept from one record to the next as recwalk keeps them.
struct Text {
	const char *instrings[256];
	char placeholders[256][5];
	const char *unset[256];
	char timestr[100];
};

void print_record(Text &t, char *rec, DWORD read)
{
	DWORD reclen = recordlength(rec, read);
	FUZZ_CHECK(reclen == read);
	splitstrings(rec, reclen, t.instrings, t.unset);
	printhead(rec, t.timestr);
	printstrings(rec, reclen);
}

void read_record(HANDLE h, DWORD number, Text &t)
{
	DWORD read = 0, need = 0;
	char *small = static_cast<char *>(std::malloc(small_buffer));
	char *rec = small;
	if (!ReadEventLogA(h, EVENTLOG_SEEK_READ | EVENTLOG_BACKWARDS_READ, number, small,
	                   small_buffer, &read, &need)) {
		std::free(small);
		if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
			FUZZ_CHECK(GetLastError() == ERROR_INVALID_PARAMETER);
			return;
		}
		FUZZ_CHECK(need > small_buffer);
		rec = static_cast<char *>(std::malloc(need));
		FUZZ_CHECK(ReadEventLogA(h, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, number, rec,
		                         need, &read, &need));
	}
	check_record(rec, read, number);
	print_record(t, rec, read);
	std::free(rec);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_stdout();
	log_path = fuzz::make_installation() + "/System32/config/SysEvent.Evt";
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::write_bytes(log_path, data, size);
	HANDLE h = OpenEventLogA(nullptr, "System");
	if (!h) return 0;
	DWORD count = 0, oldest = 0;
	FUZZ_CHECK(GetNumberOfEventLogRecords(h, &count));
	FUZZ_CHECK(GetOldestEventLogRecord(h, &oldest));
	FUZZ_CHECK(count || oldest == 0);
	// Newest first, as recwalk goes; the numbers may wrap past 0.
	const DWORD newest = oldest + count - 1;
	Text t;
	makeplaceholders(t.placeholders, t.unset);
	std::memcpy(t.instrings, t.unset, sizeof t.instrings);
	const bool all = count <= 2 * read_limit;
	for (DWORD i = 0; i < (all ? count : read_limit); i++) read_record(h, newest - i, t);
	for (DWORD i = 0; !all && i < read_limit; i++) read_record(h, oldest + i, t);
	FUZZ_CHECK(CloseEventLog(h));
	FUZZ_CHECK(!CloseEventLog(h));
	return 0;
}
