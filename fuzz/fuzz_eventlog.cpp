// The log file reader on arbitrary files: count, oldest, and every
// record in its ANSI form, each checked for the shape recwalk relies on
// and then put through recwalk's record text.
//
// Input: the log file's bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "formats/evt/evt.h"
#include "harness.h"
#include "record.h"

namespace {

// Reads of records that are not there cost little, but a log may claim
// four thousand million of them: past twice this many, the newest and
// the oldest this many.
constexpr DWORD read_limit = 128;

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
	printhead(rec, t.timestr, 0);
	printstrings(rec, reclen, 0);
}

void read_record(const platform::EvtLog &log, DWORD number, Text &t,
                 std::vector<uint8_t> &ansi)
{
	auto place = log.place_of(number);
	if (!place) return;
	log.ansi_record_at(*place, ansi);
	// A copy of its own size, so that a read past it is seen.
	const DWORD read = static_cast<DWORD>(ansi.size());
	char *rec = static_cast<char *>(std::malloc(read));
	std::memcpy(rec, ansi.data(), read);
	check_record(rec, read, number);
	print_record(t, rec, read);
	std::free(rec);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_stdout();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Whatever the header says: the reader must hold on any bytes.
	platform::is_evt_log(platform::Bytes(data, size));
	const platform::EvtLog log(platform::Bytes(data, size));
	const DWORD count = log.count(), oldest = log.oldest();
	FUZZ_CHECK(count || oldest == 0);
	// Newest first, as recwalk goes; the numbers may wrap past 0.
	const DWORD newest = oldest + count - 1;
	Text t;
	makeplaceholders(t.placeholders, t.unset);
	std::memcpy(t.instrings, t.unset, sizeof t.instrings);
	std::vector<uint8_t> ansi;
	const bool all = count <= 2 * read_limit;
	for (DWORD i = 0; i < (all ? count : read_limit); i++) read_record(log, newest - i, t, ansi);
	for (DWORD i = 0; !all && i < read_limit; i++) read_record(log, oldest + i, t, ansi);
	return 0;
}
