// The language-file lookup: a module loaded as data on installations
// whose SYSTEM hive, language folders and language files are arbitrary.
//
// Input: the length (u16) of a text of lines, the text, the length (u32)
// of a SYSTEM hive, the hive (none when empty), the length (u32) of the
// module, the module (System32\x.dll), then the bytes every language file
// gets.  Each line is the path below System32 of a language file, its
// components separated by "/" (at most 8 lines; "." and ".." left out).
//
// Each input is an installation of its own, so the layer forgets
// everything after each one and the files are removed.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "internal.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t file_limit = 8;

std::string root;

// The line as a path below System32, or empty when nothing of it is left.
fs::path below_system32(const std::string &line)
{
	fs::path out;
	size_t at = 0;
	while (at <= line.size()) {
		size_t cut = line.find('/', at);
		if (cut == std::string::npos) cut = line.size();
		std::string part = line.substr(at, cut - at);
		if (!part.empty() && part != "." && part != ".." && part.find('\0') == std::string::npos)
			out /= part;
		at = cut + 1;
	}
	return out;
}

void check_format(HMODULE m, DWORD id, DWORD language)
{
	// A text may take an insert as a UTF-16 string (%1!S!): each ends in
	// NULs enough to end either form.
	static const char inserts[][8] = {"one\0\0\0", "two\0\0\0", "three\0"};
	static const char none[4] = {};
	std::vector<DWORD_PTR> args(256, reinterpret_cast<DWORD_PTR>(none));
	for (size_t i = 0; i < 3; i++) args[i] = reinterpret_cast<DWORD_PTR>(inserts[i]);
	char buffer[512];
	std::memset(buffer, 0x7F, sizeof buffer);
	SetLastError(0);
	DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, m, id,
	                         language, buffer, sizeof buffer - 1,
	                         reinterpret_cast<va_list *>(args.data()));
	// An empty text is a success of no characters.
	DWORD e = n ? 0 : GetLastError();
	if (!e) {
		FUZZ_CHECK(n < sizeof buffer - 1 && buffer[n] == '\0');
		return;
	}
	FUZZ_CHECK(e == ERROR_RESOURCE_TYPE_NOT_FOUND || e == ERROR_RESOURCE_LANG_NOT_FOUND ||
	           e == ERROR_MR_MID_NOT_FOUND || e == ERROR_INSUFFICIENT_BUFFER ||
	           e == ERROR_INVALID_PARAMETER);
	FUZZ_CHECK(static_cast<unsigned char>(buffer[0]) == 0x7F);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (root.empty()) root = fuzz::make_installation();
	fuzz::Input in(data, size);
	std::vector<uint8_t> text = in.take(in.u16());
	std::vector<uint8_t> hive = in.take(in.u32());
	std::vector<uint8_t> module = in.take(in.u32());
	const fs::path system32 = fs::path(root) / "System32";
	std::error_code ignored;

	if (!hive.empty())
		fuzz::write_bytes((system32 / "config" / "SYSTEM").string(), hive.data(), hive.size());
	fuzz::write_bytes((system32 / "x.dll").string(), module.data(), module.size());
	std::string lines(text.begin(), text.end());
	size_t files = 0;
	for (size_t at = 0; at < lines.size() && files < file_limit; files++) {
		size_t cut = lines.find('\n', at);
		if (cut == std::string::npos) cut = lines.size();
		fs::path p = below_system32(lines.substr(at, cut - at));
		at = cut + 1;
		// A path that runs through a file, or names one already there,
		// is as good as any other: what the layer then finds is its
		// business.  But not another spelling of the module's own name:
		// on a host whose names have case, X.DLL beside x.dll is a file
		// of its own, which the exact spelling finds first, so the two
		// paths below would rightly load two modules.
		std::string folded = p.string();
		for (char &c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
		if (p.empty() || folded == "config" || folded == "x.dll") continue;
		fs::create_directories((system32 / p).parent_path(), ignored);
		if (FILE *f = std::fopen((system32 / p).c_str(), "wb")) {
			std::fwrite(in.rest(), 1, in.left(), f);
			std::fclose(f);
		}
	}

	HMODULE m = LoadLibraryExA("x.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
	if (m) {
		FUZZ_CHECK(LoadLibraryExA("C:\\WINDOWS\\SYSTEM32\\X.DLL", nullptr,
		                          LOAD_LIBRARY_AS_DATAFILE) == m);
		for (DWORD id = 0; id < 4; id++) check_format(m, id, 0);
		check_format(m, 1, 0x409);
		FUZZ_CHECK(FreeLibrary(m) && FreeLibrary(m));
	} else {
		DWORD e = GetLastError();
		FUZZ_CHECK(e == ERROR_BAD_EXE_FORMAT || e == ERROR_MOD_NOT_FOUND);
	}

	platform::forget_everything();
	for (const auto &entry : fs::directory_iterator(system32, ignored))
		if (entry.path().filename() != "config") fs::remove_all(entry.path(), ignored);
	fs::remove(system32 / "config" / "SYSTEM", ignored);
	return 0;
}
