// The registry lookup on arbitrary hive files, and the two readers of
// what it hands back: the event log service's File value and recwalk's
// EventMessageFile.
//
// Input: the length (u16) of a text of lines, the text, then the hive's
// bytes.  The first line names a record's source for recwalk's module
// lookup in the System log; each further line is "key path|value name",
// opened from HKEY_LOCAL_MACHINE and queried.
//
// The registry keeps every hive it opened, with its file open and mapped,
// for the life of the process, which a fuzzer's millions of hives would
// exhaust.  So the layer forgets everything after each input, as the next
// process would.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"
#include "internal.h"
#include "message.h"

namespace {

std::string hive_path;
constexpr size_t query_limit = 16;

bool is_string(DWORD type)
{
	return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// The value by the contract's three ways of asking: its size, exactly
// that many bytes, and one byte too few.  Returns its bytes.
std::string query(HKEY key, const std::string &name, DWORD &type)
{
	DWORD size = 0;
	type = REG_NONE;
	LONG rc = RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size);
	if (rc != ERROR_SUCCESS) {
		FUZZ_CHECK(rc == ERROR_FILE_NOT_FOUND);
		return {};
	}
	char *data = static_cast<char *>(std::malloc(size ? size : 1));
	DWORD got = size, got_type = REG_NONE;
	FUZZ_CHECK(RegQueryValueExA(key, name.c_str(), nullptr, &got_type,
	                            reinterpret_cast<LPBYTE>(data), &got) == ERROR_SUCCESS);
	FUZZ_CHECK(got == size && got_type == type);
	FUZZ_CHECK(!is_string(type) || (size && data[size - 1] == '\0'));
	std::string value(data, size);
	if (size) {
		got = size - 1;
		FUZZ_CHECK(RegQueryValueExA(key, name.c_str(), nullptr, nullptr,
		                            reinterpret_cast<LPBYTE>(data), &got) == ERROR_MORE_DATA);
		FUZZ_CHECK(got == size);
	}
	std::free(data);
	return value;
}

// The key by its whole path, and again through its parent: both must
// hold the same value.
void lookup(const std::string &path, const std::string &name)
{
	HKEY key;
	if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
	DWORD type;
	std::string value = query(key, name, type);
	FUZZ_CHECK(RegCloseKey(key) == ERROR_SUCCESS);

	size_t cut = path.rfind('\\');
	if (cut == std::string::npos || cut == 0) return;
	HKEY parent, child;
	FUZZ_CHECK(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.substr(0, cut).c_str(), 0, KEY_READ,
	                         &parent) == ERROR_SUCCESS);
	if (RegOpenKeyExA(parent, path.c_str() + cut + 1, 0, KEY_READ, &child) == ERROR_SUCCESS) {
		DWORD again_type;
		FUZZ_CHECK(query(child, name, again_type) == value && again_type == type);
		FUZZ_CHECK(RegCloseKey(child) == ERROR_SUCCESS);
	}
	FUZZ_CHECK(RegCloseKey(parent) == ERROR_SUCCESS);
}

void find_module(const std::string &source)
{
	std::vector<char> rec(sizeof(EVENTLOGRECORD), 0);
	rec.insert(rec.end(), source.begin(), source.end());
	rec.push_back('\0');
	char srcloc[256], dllpath[256];
	BYTE lpData[256];
	if (char *list = findmessagemodule("System", rec.data(), srcloc, lpData, dllpath))
		FUZZ_CHECK(list == dllpath && strnlen(dllpath, 256) < 256);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	hive_path = fuzz::make_installation() + "/System32/config/SYSTEM";
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	std::vector<uint8_t> text = in.take(in.u16());
	fuzz::write_bytes(hive_path, in.rest(), in.left());

	std::string_view lines(reinterpret_cast<const char *>(text.data()), text.size());
	std::vector<std::string> line;
	while (!lines.empty() && line.size() <= query_limit) {
		size_t end = std::min(lines.find('\n'), lines.size());
		line.emplace_back(lines.substr(0, end));
		lines.remove_prefix(std::min(end + 1, lines.size()));
	}
	for (size_t i = 1; i < line.size(); i++) {
		size_t bar = line[i].find('|');
		if (bar != std::string::npos) lookup(line[i].substr(0, bar), line[i].substr(bar + 1));
	}
	if (!line.empty() && line[0].find('\0') == std::string::npos) find_module(line[0]);
	// The log's File value, read by the event log service at open.
	if (HANDLE h = OpenEventLogA(nullptr, "System")) FUZZ_CHECK(CloseEventLog(h));
	platform::forget_everything();
	return 0;
}
