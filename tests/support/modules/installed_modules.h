// The test modules copied into a Windows folder of their own, which
// SystemRoot names, and small helpers to load them and format messages.
#ifndef TESTS_INSTALLED_MODULES_H
#define TESTS_INSTALLED_MODULES_H

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "run.h"
#include "win32.h"

// The host path of the Windows folder; made once per process.
inline const std::string &modules_root()
{
	static const std::string root = [] {
		std::string win = make_temp_dir("modules") + "/WINDOWS";
		mkdir(win.c_str(), 0755);
		mkdir((win + "/System32").c_str(), 0755);
		for (const char *name : {"messages.dll", "messages_ansi.dll", "russian.dll", "messages32.dll",
		                         "crlf.dll", "foreign.dll", "nomsg.dll", "audit.dll"})
			write_file(win + "/System32/" + name,
			           read_bytes(std::string(TEST_MODULES_DIR) + "/" + name));
		setenv("SystemRoot", win.c_str(), 1);
		return win;
	}();
	return root;
}

// A module loaded as a data file for the scope's length.
struct Module {
	explicit Module(const std::string &windows_path)
	    : handle(LoadLibraryExA(windows_path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)),
	      error(handle ? 0 : GetLastError()) {}
	~Module() {
		if (handle) FreeLibrary(handle);
	}
	Module(const Module &) = delete;
	Module &operator=(const Module &) = delete;
	HMODULE handle;
	DWORD error;
};

struct Formatted {
	DWORD count;
	DWORD error; // 0 when it succeeded
	std::string text;
};

// The 256-slot insert table that recwalk hands over: the given values
// first, empty strings after them.
inline std::vector<DWORD_PTR> insert_table(std::vector<DWORD_PTR> values)
{
	values.resize(256, reinterpret_cast<DWORD_PTR>(""));
	return values;
}

inline Formatted format_message(HMODULE h, DWORD id, DWORD language,
                                const std::vector<DWORD_PTR> &values = {}, DWORD size = 1000,
                                DWORD flags = FORMAT_MESSAGE_FROM_HMODULE |
                                              FORMAT_MESSAGE_ARGUMENT_ARRAY)
{
	std::vector<DWORD_PTR> args = insert_table(values);
	std::vector<char> buf(size + 1, '\x7F');
	SetLastError(0);
	DWORD n = FormatMessageA(flags, h, id, language, buf.data(), size,
	                         reinterpret_cast<va_list *>(args.data()));
	Formatted f{n, n ? 0 : GetLastError(), ""};
	if (n) f.text.assign(buf.data(), n);
	return f;
}

#endif
