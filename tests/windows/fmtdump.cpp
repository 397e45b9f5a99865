// Formats every message of some message modules with the inserts that
// recwalk passes, one line per (module, language, id), so that the
// platform's own FormatMessageA and ours can be compared.
//
//   fmtdump MODULE...            (Windows) lists and formats every message
//   fmtdump --keys FILE          (either) formats the messages FILE names,
//                                 a listing of the first form
//
// Each line: module, language and id (hex) and the buffer size,
// tab-separated, then the text in UTF-8 with \n, \r, \t and \\ escaped,
// or "FAILED <error>".  Every message is formatted into three sizes, and
// once more with its inserts ignored (the size written "i32767"), as a
// reader fetches a text to expand later.  The inserts lie at
// one fixed address in both processes, so a message that prints an
// insert as a number prints the same number on both sides.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include "win32.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace {

const uintptr_t inserts_at = 0x10000000;

// The strings of a record with three of them; the other slots hold
// their placeholders, as recwalk fills them.  Written afresh before each
// message: a formatter that writes through an insert (printf's %n) must
// not change what the next message sees.
void fill_inserts(const char **slots)
{
	char *text = (char *)(slots + 256);
	const char *given[] = {"alpha", "beta", "gamma"};
	for (int i = 0; i < 256; i++) {
		slots[i] = text;
		if (i < 3)
			strcpy(text, given[i]);
		else
			sprintf(text, "%%%d", i + 1);
		text += strlen(text) + 1;
	}
}

const char **make_inserts()
{
	size_t size = 65536;
#ifdef _WIN32
	char *area = (char *)VirtualAlloc((void *)inserts_at, size, MEM_RESERVE | MEM_COMMIT,
	                                  PAGE_READWRITE);
#else
	char *area = (char *)mmap((void *)inserts_at, size, PROT_READ | PROT_WRITE,
	                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
	if (area == MAP_FAILED) area = nullptr;
#endif
	if (area != (char *)inserts_at) {
		fprintf(stderr, "fmtdump: cannot place the inserts at %#lx\n", (unsigned long)inserts_at);
		exit(2);
	}
	return (const char **)area;
}

std::string escaped(const char *s)
{
	std::string out;
	for (; *s; s++) {
		switch (*s) {
		case '\n': out += "\\n"; break;
		case '\r': out += "\\r"; break;
		case '\t': out += "\\t"; break;
		case '\\': out += "\\\\"; break;
		default: out += *s;
		}
	}
	return out;
}

#ifdef _WIN32
BOOL CALLBACK add_lang(HMODULE, LPCSTR, LPCSTR, WORD lang, LONG_PTR langs)
{
	((std::vector<WORD> *)langs)->push_back(lang);
	return TRUE;
}

// The languages of a module's message table.
std::vector<WORD> langs_of(HMODULE h)
{
	std::vector<WORD> langs;
	EnumResourceLanguagesA(h, (LPCSTR)RT_MESSAGETABLE, MAKEINTRESOURCEA(1), add_lang,
	                       (LONG_PTR)&langs);
	return langs;
}

// A little-endian field of a resource, 0 past its end.
unsigned field(const unsigned char *p, size_t size, size_t off, int width)
{
	unsigned v = 0;
	if (off + width > size) return 0;
	for (int i = width - 1; i >= 0; i--) v = v << 8 | p[off + i];
	return v;
}

// The language of the message table that the platform takes for lang:
// lang itself, or for 0 the one its own search finds.
WORD table_language(HMODULE h, WORD lang, const unsigned char **table, DWORD *size)
{
	HRSRC r = FindResourceExA(h, (LPCSTR)RT_MESSAGETABLE, MAKEINTRESOURCEA(1), lang);
	HGLOBAL g = r ? LoadResource(h, r) : NULL;
	*table = g ? (const unsigned char *)LockResource(g) : NULL;
	*size = r ? SizeofResource(h, r) : 0;
	if (lang != 0 || *table == NULL) return lang;
	for (WORD l : langs_of(h)) {
		HRSRC o = FindResourceExA(h, (LPCSTR)RT_MESSAGETABLE, MAKEINTRESOURCEA(1), l);
		HGLOBAL og = o ? LoadResource(h, o) : NULL;
		if (og && LockResource(og) == *table) return l;
	}
	return lang;
}

// The code page of the text the platform's FormatMessageA gives for id:
// a 16-bit entry comes out in the ANSI code page of the process, an
// 8-bit one as its table holds it, in the ANSI code page of the table's
// language.
UINT text_code_page(HMODULE h, WORD lang, unsigned id)
{
	const unsigned char *p;
	DWORD size;
	WORD table_lang = table_language(h, lang, &p, &size);
	unsigned blocks = field(p, size, 0, 4);
	for (unsigned b = 0; p && b < blocks && 4 + 12 * (size_t)b + 12 <= size; b++) {
		unsigned lo = field(p, size, 4 + 12 * b, 4), hi = field(p, size, 8 + 12 * b, 4);
		if (id < lo || id > hi) continue;
		size_t off = field(p, size, 12 + 12 * b, 4);
		for (unsigned i = lo; i < id; i++) {
			unsigned length = field(p, size, off, 2);
			if (length == 0) return CP_ACP;
			off += length;
		}
		if (field(p, size, off + 2, 2) & 1) return CP_ACP;
		char cp[8];
		if (GetLocaleInfoA(MAKELCID(table_lang, SORT_DEFAULT), LOCALE_IDEFAULTANSICODEPAGE, cp,
		                   sizeof cp) == 0)
			return CP_ACP;
		return (UINT)atoi(cp);
	}
	return CP_ACP;
}

// The text as a UTF-8 code page would give it.
std::string as_utf8(const char *s, UINT code_page)
{
	int n = MultiByteToWideChar(code_page, 0, s, -1, NULL, 0);
	std::vector<wchar_t> w(n > 0 ? n : 1);
	MultiByteToWideChar(code_page, 0, s, -1, w.data(), n);
	int m = WideCharToMultiByte(CP_UTF8, 0, w.data(), -1, NULL, 0, NULL, NULL);
	std::string out(m > 0 ? m : 1, '\0');
	WideCharToMultiByte(CP_UTF8, 0, w.data(), -1, &out[0], m, NULL, NULL);
	out.resize(strlen(out.c_str()));
	return out;
}
#else
// Our layer gives every text in UTF-8 already.
std::string as_utf8(const char *s, unsigned) { return s; }
unsigned text_code_page(HMODULE, unsigned, unsigned) { return 0; }
#endif

void format_one(const char *module, unsigned lang, unsigned id, unsigned long size,
                const char **inserts, bool ignore = false)
{
	HMODULE h = LoadLibraryExA(module, NULL, LOAD_LIBRARY_AS_DATAFILE);
	std::vector<char> msg(size + 1);
	fill_inserts(inserts);
	printf("%s\t%x\t%x\t%s%lu\t", module, lang, id, ignore ? "i" : "", size);
	if (h == NULL) {
		printf("FAILED load %lu\n", (unsigned long)GetLastError());
		return;
	}
	DWORD n = FormatMessageA(ignore ? FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS
	                                : FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY,
	                         h, id, lang, msg.data(), size, ignore ? NULL : (va_list *)inserts);
	if (n == 0)
		printf("FAILED %lu\n", (unsigned long)GetLastError());
	else
		printf("%s\n", escaped(as_utf8(msg.data(), text_code_page(h, lang, id)).c_str()).c_str());
	FreeLibrary(h);
}

#ifdef _WIN32
// The ids of a message table resource, every block's range.
std::vector<unsigned> ids_of(const unsigned char *p, size_t size)
{
	std::vector<unsigned> ids;
	unsigned blocks = field(p, size, 0, 4);
	for (unsigned b = 0; b < blocks && 4 + 12 * (size_t)b + 12 <= size; b++) {
		unsigned lo = field(p, size, 4 + 12 * b, 4), hi = field(p, size, 8 + 12 * b, 4);
		for (unsigned id = lo; id <= hi && id - lo < 4096; id++) {
			ids.push_back(id);
			if (id == 0xFFFFFFFFu) break;
		}
	}
	return ids;
}

// recwalk's first message buffer, the largest the platform takes, and
// one larger still.
const unsigned long sizes[] = {1000, 32767, 32768};

void list_module(const char *module, const char **inserts)
{
	HMODULE h = LoadLibraryExA(module, NULL, LOAD_LIBRARY_AS_DATAFILE);
	if (h == NULL) {
		printf("%s\t0\t0\tFAILED load %lu\n", module, (unsigned long)GetLastError());
		return;
	}
	std::vector<unsigned> all;
	for (WORD lang : langs_of(h)) {
		HRSRC r = FindResourceExA(h, (LPCSTR)RT_MESSAGETABLE, MAKEINTRESOURCEA(1), lang);
		HGLOBAL g = r ? LoadResource(h, r) : NULL;
		const unsigned char *p = g ? (const unsigned char *)LockResource(g) : NULL;
		if (!p) continue;
		for (unsigned id : ids_of(p, SizeofResource(h, r))) {
			for (unsigned long size : sizes) format_one(module, lang, id, size, inserts);
			format_one(module, lang, id, 32767, inserts, true);
			all.push_back(id);
		}
	}
	// Language 0, as recwalk asks, for every id of any language, and one
	// id that no table has.
	all.push_back(0x7FFF1234);
	for (unsigned id : all)
		for (unsigned long size : sizes) format_one(module, 0, id, size, inserts);
	FreeLibrary(h);
}
#endif

} // namespace

int main(int argc, char **argv)
{
	const char **inserts = make_inserts();
#ifdef _WIN32
	_setmode(_fileno(stdout), _O_BINARY);
#endif
	if (argc == 3 && strcmp(argv[1], "--keys") == 0) {
		std::ifstream f(argv[2]);
		if (!f) {
			perror(argv[2]);
			return 2;
		}
		// A line holds a whole text: some run to thousands of characters.
		char module[1024];
		unsigned lang, id;
		unsigned long size;
		for (std::string line; std::getline(f, line);) {
			if (sscanf(line.c_str(), "%1023[^\t]\t%x\t%x\t%lu\t", module, &lang, &id, &size) == 4)
				format_one(module, lang, id, size, inserts);
			else if (sscanf(line.c_str(), "%1023[^\t]\t%x\t%x\ti%lu\t", module, &lang, &id, &size) == 4)
				format_one(module, lang, id, size, inserts, true);
		}
		return 0;
	}
#ifdef _WIN32
	for (int i = 1; i < argc; i++) list_module(argv[i], inserts);
	return 0;
#else
	fprintf(stderr, "usage: %s --keys FILE\n", argv[0]);
	return 2;
#endif
}
