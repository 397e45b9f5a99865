// The module reader and FormatMessageA on arbitrary modules, message ids
// and insert texts.
//
// Input: the message id (u32), the language (u16), the size of the
// caller's buffer (u16), flags (u8: 1 ignores the inserts), the length of
// the insert texts (u16), the texts (NUL-separated, as a record holds
// them), then the module's bytes.  The inserts are the slots recwalk
// makes of a record holding the texts.
//
// The loader never reads a path twice (a released module waits, parsed,
// in its cache, and a failure is remembered), and the layer remembers
// every path it resolved.  So each input is written under a name of its
// own from a pool, removed once released, and when the pool wraps round
// the loader starts afresh, as the next process would: between those
// times its cache fills and trims as in a long recwalk run.  This target
// compiles the loader into itself to do that.
#include "../platform/posix/modules.cpp"

#include <new>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "harness.h"
#include "record.h"

namespace {

std::string system32;
unsigned long serial;
constexpr unsigned long pool = 4096;

constexpr unsigned char untouched = 0xA5;

// An empty text also returns 0: the last error tells the two apart.
DWORD format(HMODULE m, DWORD flags, DWORD id, DWORD language, char *buf, DWORD size,
             const char **inserts)
{
	SetLastError(ERROR_SUCCESS);
	auto args = reinterpret_cast<va_list *>(const_cast<char **>(inserts));
	return FormatMessageA(flags, m, id, language, buf, size, args);
}

// An ANSI record whose insertion strings are the NUL-separated texts.
std::vector<char> as_record(const std::vector<uint8_t> &texts)
{
	std::vector<char> r(sizeof(EVENTLOGRECORD), 0);
	const char source[] = "Src";
	r.insert(r.end(), source, source + sizeof source);
	EVENTLOGRECORD h = {};
	h.StringOffset = static_cast<DWORD>(r.size());
	r.insert(r.end(), texts.begin(), texts.end());
	if (texts.empty() || texts.back() != 0) r.push_back('\0');
	size_t strings = std::count(r.begin() + h.StringOffset, r.end(), '\0');
	h.NumStrings = static_cast<WORD>(std::min<size_t>(strings, 0xFFFF));
	r.resize((r.size() + 3) / 4 * 4 + 4);
	h.Length = static_cast<DWORD>(r.size());
	h.DataOffset = h.Length - 4;
	std::memcpy(r.data(), &h, sizeof h);
	std::memcpy(r.data() + r.size() - 4, &h.Length, 4);
	return r;
}

void start_afresh()
{
	platform::Loader &l = platform::loader();
	l.~Loader();
	new (&l) platform::Loader();
}

bool is_untouched(const char *buf, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (static_cast<unsigned char>(buf[i]) != untouched) return false;
	return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	system32 = fuzz::make_installation() + "/System32";
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	const DWORD id = in.u32(), language = in.u16(), bufsize = in.u16();
	const DWORD flags = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY |
	                    (in.u8() & 1 ? FORMAT_MESSAGE_IGNORE_INSERTS : 0);
	std::vector<uint8_t> texts = in.take(in.u16());

	// The slots as recwalk fills them, from a record that holds the texts.
	std::vector<char> record = as_record(texts);
	char *rec = static_cast<char *>(std::malloc(record.size()));
	std::memcpy(rec, record.data(), record.size());
	const DWORD reclen = recordlength(rec, static_cast<DWORD>(record.size()));
	const char *inserts[256], *unset[256];
	char placeholders[256][5];
	makeplaceholders(placeholders, unset);
	std::memcpy(inserts, unset, sizeof inserts);
	splitstrings(rec, reclen, inserts, unset);

	if (serial == pool) {
		start_afresh();
		serial = 0;
	}
	const std::string name = "m" + std::to_string(serial++) + ".dll";
	const std::string path = system32 + "/" + name;
	fuzz::write_bytes(path, in.rest(), in.left());
	HMODULE m = LoadLibraryExA(name.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
	if (!m) {
		FUZZ_CHECK(GetLastError() == ERROR_BAD_EXE_FORMAT);
	} else {
		FUZZ_CHECK(LoadLibraryExA(name.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE) == m);
		// Exactly as long as the caller said, so a write past it is seen.
		char *buf = static_cast<char *>(std::malloc(bufsize ? bufsize : 1));
		std::memset(buf, untouched, bufsize);
		DWORD n = format(m, flags, id, language, buf, bufsize, inserts);
		if (n == 0 && GetLastError() != ERROR_SUCCESS) {
			DWORD e = GetLastError();
			// ERROR_INVALID_PARAMETER: a format never closed.
			FUZZ_CHECK(e == ERROR_MR_MID_NOT_FOUND || e == ERROR_RESOURCE_TYPE_NOT_FOUND ||
			           e == ERROR_RESOURCE_LANG_NOT_FOUND || e == ERROR_INSUFFICIENT_BUFFER ||
			           e == ERROR_INVALID_PARAMETER);
			FUZZ_CHECK(is_untouched(buf, bufsize));
		} else {
			FUZZ_CHECK(n < bufsize && buf[n] == '\0');
			// The text and its NUL fit exactly; one byte less does not.
			std::string text(buf, n);
			std::memset(buf, untouched, bufsize);
			FUZZ_CHECK(format(m, flags, id, language, buf, n + 1, inserts) == n);
			FUZZ_CHECK(std::memcmp(buf, text.data(), n) == 0);
			std::memset(buf, untouched, bufsize);
			FUZZ_CHECK(format(m, flags, id, language, buf, n, inserts) == 0);
			FUZZ_CHECK(GetLastError() == ERROR_INSUFFICIENT_BUFFER && is_untouched(buf, n));
		}
		std::free(buf);
		FUZZ_CHECK(FreeLibrary(m) && FreeLibrary(m));
		FUZZ_CHECK(!FreeLibrary(m));
	}
	std::remove(path.c_str());
	std::free(rec);
	return 0;
}
