// HKEY_LOCAL_MACHINE\SYSTEM from the installation's hive file, read
// through hivex, and the few texts of its SOFTWARE hive that the
// environment service asks for (SOFTWARE is no key that RegOpenKeyExA
// opens: no program reads it, and the platform's answers stay as they
// were).  recwalk opens, queries and closes one key per record,
// hundreds of thousands of times, so every answer is kept: a hive is
// opened once per process and never changes under us, which lets a path
// and a value, once looked up, be answered again from a hash map.
#include "internal.h"

#include <hivex.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

namespace platform {

namespace {

// Lookups that named nothing are kept too, and a log may name any number
// of sources: past this many remembered paths a map starts afresh.
constexpr size_t memo_limit = 1 << 16;

struct Hive;

struct Value {
	bool found = false;
	DWORD type = REG_NONE;
	std::string data; // as the ANSI query hands it back
};

struct Node {
	Hive *hive;
	hive_node_h handle;
	// Keyed by the spelling asked for: callers keep to one, and a new
	// spelling is matched without regard to case.
	std::unordered_map<std::string, Node *> below; // subkey path -> key, or null
	std::unordered_map<std::string, Value> values;
	// The subkeys by their folded names, once listed.
	bool listed = false;
	std::unordered_map<std::string, hive_node_h> children;
};

// UTF-16LE string data as UTF-8 with its NUL; a list gets the empty
// string that ends it.  An odd last byte is half a unit and is dropped.
std::string ansi_text(const uint8_t *p, size_t len, bool list)
{
	const size_t n = len / 2;
	auto unit = [p](size_t i) { return p[2 * i] | p[2 * i + 1]; };
	std::string out;
	for (size_t i = 0; i < n;) {
		size_t j = i;
		while (j < n && unit(j)) j++;
		if (j == i) break;
		out += utf16_to_utf8(p + 2 * i, j - i);
		out += '\0';
		if (!list) break;
		i = j + 1;
	}
	if (list || out.empty()) out += '\0';
	return out;
}

// A value's data and its type as the hive holds it, which may be any
// number: hive_type names only the known ones, so it is not looked at as
// one.
struct RawValue {
	std::unique_ptr<char, decltype(&std::free)> data{nullptr, &std::free};
	size_t len = 0;
	DWORD type = REG_NONE;
};

RawValue raw_value(hive_h *h, hive_value_h v)
{
	RawValue r;
	hive_type t = hive_t_REG_NONE;
	r.data.reset(hivex_value_value(h, v, &t, &r.len));
	static_assert(sizeof t == sizeof r.type, "hive_type is a 32-bit number");
	std::memcpy(&r.type, &t, sizeof t);
	return r;
}

struct HiveDeleter {
	void operator()(hive_h *h) const { hivex_close(h); }
};

struct Hive {
	std::unique_ptr<hive_h, HiveDeleter> h;
	Node *root = nullptr;
	Node *current_control_set = nullptr;
	std::unordered_map<hive_node_h, std::unique_ptr<Node>> nodes;
	std::unordered_map<std::string, Node *> from_machine; // "SYSTEM\..." -> key

	Node *node(hive_node_h handle)
	{
		auto &n = nodes[handle];
		if (!n) n.reset(new Node{this, handle, {}, {}, false, {}});
		return n.get();
	}

	// CurrentControlSet is no key of the file: Select\Current numbers it.
	void find_current_control_set()
	{
		hive_node_h select = hivex_node_get_child(h.get(), root->handle, "Select");
		hive_value_h current = select ? hivex_node_get_value(h.get(), select, "Current") : 0;
		if (!current) return;
		RawValue raw = raw_value(h.get(), current);
		if (!raw.data || raw.type != REG_DWORD || raw.len != 4) return;
		uint32_t n;
		Bytes(reinterpret_cast<uint8_t *>(raw.data.get()), raw.len).u32(0, n);
		if (n < 1 || n > 999) return;
		char name[sizeof "ControlSet000"];
		std::snprintf(name, sizeof name, "ControlSet%03u", static_cast<unsigned>(n));
		if (hive_node_h set = hivex_node_get_child(h.get(), root->handle, name))
			current_control_set = node(set);
	}

	// A subkey by name.  hivex would look through every subkey, decoding
	// each name, at each call; a key of thousands (a log's sources) is
	// listed once instead and its names looked up by their folded form,
	// compared as hivex compares them (ASCII letters without regard to
	// case, the first of equal names kept).
	hive_node_h child(Node *at, std::string_view name, std::string &scratch)
	{
		if (!at->listed) {
			std::unique_ptr<hive_node_h, decltype(&std::free)> below(
			    hivex_node_children(h.get(), at->handle), &std::free);
			for (hive_node_h *k = below.get(); k && *k; k++) {
				std::unique_ptr<char, decltype(&std::free)> n(hivex_node_name(h.get(), *k),
				                                              &std::free);
				if (n) at->children.emplace(folded(n.get()), *k);
			}
			at->listed = true;
		}
		scratch = folded(name);
		auto it = at->children.find(scratch);
		return it == at->children.end() ? 0 : it->second;
	}

	// The folded names of a key's subkeys, in order.
	std::vector<std::string> subkeys(Node *at, std::string &scratch)
	{
		child(at, "", scratch); // lists them
		std::vector<std::string> names;
		names.reserve(at->children.size());
		for (const auto &c : at->children) names.push_back(c.first);
		std::sort(names.begin(), names.end());
		return names;
	}

	// The names of a key's subkeys as the hive spells them, in the
	// order of their folded forms.
	std::vector<std::string> spelled_subkeys(Node *at, std::string &scratch)
	{
		child(at, "", scratch); // lists them
		std::vector<std::pair<std::string, hive_node_h>> keys(at->children.begin(), at->children.end());
		std::sort(keys.begin(), keys.end(),
		          [](const auto &a, const auto &b) { return a.first < b.first; });
		std::vector<std::string> names;
		for (const auto &k : keys) {
			std::unique_ptr<char, decltype(&std::free)> n(hivex_node_name(h.get(), k.second), &std::free);
			if (n) names.emplace_back(n.get());
		}
		return names;
	}

	// from null: HKEY_LOCAL_MACHINE, where only SYSTEM exists.
	Node *walk(Node *from, std::string_view path)
	{
		Node *at = from;
		std::string name;
		while (!path.empty()) {
			size_t cut = path.find('\\');
			std::string_view part = path.substr(0, cut);
			path = cut == std::string_view::npos ? std::string_view() : path.substr(cut + 1);
			if (part.empty()) continue;
			if (!at) {
				if (!iequals(part, "SYSTEM")) return nullptr;
				at = root;
			} else if (at == root && current_control_set && iequals(part, "CurrentControlSet")) {
				at = current_control_set;
			} else {
				hive_node_h found = child(at, part, name);
				if (!found) return nullptr;
				at = node(found);
			}
		}
		return at;
	}

	Node *open(Node *from, std::string_view path, std::string &scratch)
	{
		auto &memo = from ? from->below : from_machine;
		scratch.assign(path.data(), path.size());
		auto it = memo.find(scratch);
		if (it != memo.end()) return it->second;
		Node *found = walk(from, path);
		if (memo.size() >= memo_limit) memo.clear();
		memo.emplace(scratch, found);
		return found;
	}

	const Value &value(Node *at, const char *name, std::string &scratch)
	{
		scratch.assign(name);
		auto it = at->values.find(scratch);
		if (it != at->values.end()) return it->second;
		return at->values.emplace(scratch, read_value(at, name)).first->second;
	}

	Value read_value(Node *at, const char *name)
	{
		Value v;
		hive_value_h handle = hivex_node_get_value(h.get(), at->handle, name);
		if (!handle) return v;
		RawValue raw = raw_value(h.get(), handle);
		if (!raw.data) return v;
		v.type = raw.type;
		if (v.type == REG_SZ || v.type == REG_EXPAND_SZ || v.type == REG_MULTI_SZ)
			v.data = ansi_text(reinterpret_cast<const uint8_t *>(raw.data.get()), raw.len,
			                   v.type == REG_MULTI_SZ);
		else
			v.data.assign(raw.data.get(), raw.len);
		v.found = v.data.size() <= UINT32_MAX; // a size the caller can be told
		return v;
	}
};

std::unique_ptr<Hive> open_hive(const InstalledFile &file)
{
	if (file.size() > largest_hive) return nullptr;
	auto hive = std::make_unique<Hive>();
	// hivex opens by name: the name of the file already open inside the
	// drive, so no path is resolved a second time.  Flags 0: hivex stays
	// quiet about the damage it finds.
	hive->h.reset(hivex_open(file.library_path().c_str(), 0));
	if (!hive->h) return nullptr;
	hive_node_h root = hivex_root(hive->h.get());
	if (!root) return nullptr;
	hive->root = hive->node(root);
	hive->find_current_control_set();
	return hive;
}

bool is_predefined(HKEY k)
{
	uintptr_t v = reinterpret_cast<uintptr_t>(k);
	return v >= 0x80000000u && v <= 0x80000006u;
}

// One hive file of the installation, as found at the first look for the
// SystemRoot last seen.
struct HiveSlot {
	const char *windows_path; // relative: in System32
	std::string env;
	bool known = false;
	Hive *hive = nullptr;
};

class Registry {
public:
	Hive *machine_hive() { return installed_hive(system_); }
	Hive *software_hive() { return installed_hive(software_); }

	// An installation is taken as it was at the first look, like the hive
	// itself: one without a hive stays without, and costs no more lookups
	// on disk.
	Hive *installed_hive(HiveSlot &slot)
	{
		const char *env = std::getenv("SystemRoot");
		if (!env) return nullptr;
		if (slot.known && slot.env == env) return slot.hive;
		slot.known = false; // until all of it is known, should memory run out
		Hive *found = nullptr;
		if (auto file = find_file(slot.windows_path)) {
			auto it = hives_.find(file->key());
			if (it == hives_.end()) it = hives_.emplace(file->key(), open_hive(*file)).first;
			found = it->second.get();
		}
		slot.env = env;
		slot.hive = found;
		slot.known = true;
		return slot.hive;
	}

	// Handles are slot numbers, so a stray one is caught without being
	// followed, and a closed slot is reused without allocating.
	HKEY add_key(Node *n)
	{
		size_t i;
		if (free_.empty()) {
			keys_.push_back(n);
			i = keys_.size() - 1;
		} else {
			i = free_.back();
			free_.pop_back();
			keys_[i] = n;
		}
		return reinterpret_cast<HKEY>(static_cast<uintptr_t>(i + 1) << 4);
	}
	Node *key(HKEY k) const
	{
		uintptr_t v = reinterpret_cast<uintptr_t>(k);
		if (v & 0xF || is_predefined(k)) return nullptr;
		size_t i = (v >> 4) - 1;
		return i < keys_.size() ? keys_[i] : nullptr;
	}
	bool close_key(HKEY k)
	{
		if (!key(k)) return false;
		size_t i = (reinterpret_cast<uintptr_t>(k) >> 4) - 1;
		keys_[i] = nullptr;
		free_.push_back(i);
		return true;
	}

	std::string scratch;

private:
	// By InstalledFile::key; null: unreadable.
	std::unordered_map<std::string, std::unique_ptr<Hive>> hives_;
	HiveSlot system_{"config\\SYSTEM", {}, false, nullptr};
	HiveSlot software_{"config\\SOFTWARE", {}, false, nullptr};
	std::vector<Node *> keys_;
	std::vector<size_t> free_;
};

Registry the_registry;

Registry &registry() { return the_registry; }

bool names_nothing(std::string_view path)
{
	return path.find_first_not_of('\\') == path.npos;
}

} // namespace

void forget_registry() { the_registry = Registry(); }

namespace {

// The value of a key below a hive's root, found as the registry finds one;
// null when the hive, the key or the value is missing.
const Value *hive_value(Hive *hive, std::string_view key_path, const char *value)
{
	if (!hive) return nullptr;
	auto &r = registry();
	Node *at = hive->open(hive->root, key_path, r.scratch);
	if (!at) return nullptr;
	const Value &v = hive->value(at, value, r.scratch);
	return v.found ? &v : nullptr;
}

// A string value as text: the ANSI form ends in its NUL; a value of no
// text has none.
std::string text_of(const Value &v)
{
	std::string text = v.data;
	if (!text.empty() && text.back() == '\0') text.pop_back();
	return text;
}

} // namespace

std::optional<std::string> software_text(std::string_view key_path, const char *value)
{
	const Value *v = hive_value(registry().software_hive(), key_path, value);
	if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) return std::nullopt;
	return text_of(*v);
}

std::vector<std::string> software_subkeys(std::string_view key_path)
{
	auto &r = registry();
	Hive *hive = r.software_hive();
	if (!hive) return {};
	Node *at = hive->open(hive->root, key_path, r.scratch);
	if (!at) return {};
	return hive->spelled_subkeys(at, r.scratch);
}

std::vector<std::string> system_subkeys(std::string_view key_path)
{
	auto &r = registry();
	Hive *hive = r.machine_hive();
	if (!hive) return {};
	Node *at = hive->open(hive->root, key_path, r.scratch);
	if (!at) return {};
	return hive->subkeys(at, r.scratch);
}

std::vector<std::string> system_spelled_subkeys(std::string_view key_path)
{
	auto &r = registry();
	Hive *hive = r.machine_hive();
	if (!hive) return {};
	Node *at = hive->open(hive->root, key_path, r.scratch);
	if (!at) return {};
	return hive->spelled_subkeys(at, r.scratch);
}

std::optional<std::string> system_text(std::string_view key_path, const char *value)
{
	const Value *v = hive_value(registry().machine_hive(), key_path, value);
	if (!v || v->type != REG_SZ) return std::nullopt;
	return text_of(*v);
}

std::optional<uint32_t> system_dword(std::string_view key_path, const char *value)
{
	const Value *v = hive_value(registry().machine_hive(), key_path, value);
	if (!v || v->type != REG_DWORD || v->data.size() != 4) return std::nullopt;
	uint32_t n;
	Bytes(reinterpret_cast<const uint8_t *>(v->data.data()), 4).u32(0, n);
	return n;
}

} // namespace platform

using platform::registry;

extern "C" {

LONG WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult)
{
	try {
		if (!phkResult) return ERROR_INVALID_PARAMETER;
		*phkResult = nullptr;
		std::string_view path = lpSubKey ? lpSubKey : "";
		if (hKey == HKEY_LOCAL_MACHINE && platform::names_nothing(path)) {
			*phkResult = HKEY_LOCAL_MACHINE;
			return ERROR_SUCCESS;
		}
		auto &r = registry();
		platform::Node *found;
		if (hKey == HKEY_LOCAL_MACHINE) {
			platform::Hive *hive = r.machine_hive();
			if (!hive) return ERROR_FILE_NOT_FOUND;
			found = hive->open(nullptr, path, r.scratch);
		} else {
			platform::Node *from = r.key(hKey);
			if (!from) return ERROR_INVALID_HANDLE;
			found = from->hive->open(from, path, r.scratch);
		}
		if (!found) return ERROR_FILE_NOT_FOUND;
		*phkResult = r.add_key(found);
		return ERROR_SUCCESS;
	} catch (...) {
		return ERROR_NOT_ENOUGH_MEMORY;
	}
}

LONG WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                             LPBYTE lpData, LPDWORD lpcbData)
{
	try {
		if (hKey == HKEY_PERFORMANCE_DATA)
			return platform::query_performance_data(lpValueName, lpType, lpData, lpcbData);
		if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
		if (hKey == HKEY_LOCAL_MACHINE) return ERROR_FILE_NOT_FOUND;
		auto &r = registry();
		platform::Node *at = r.key(hKey);
		if (!at) return ERROR_INVALID_HANDLE;
		const platform::Value &v = at->hive->value(at, lpValueName ? lpValueName : "", r.scratch);
		if (!v.found) return ERROR_FILE_NOT_FOUND;
		if (lpType) *lpType = v.type;
		const DWORD size = static_cast<DWORD>(v.data.size());
		if (lpData) {
			if (*lpcbData < size) {
				*lpcbData = size;
				return ERROR_MORE_DATA;
			}
			std::memcpy(lpData, v.data.data(), size);
		}
		if (lpcbData) *lpcbData = size;
		return ERROR_SUCCESS;
	} catch (...) {
		return ERROR_NOT_ENOUGH_MEMORY;
	}
}

LONG WINAPI RegCloseKey(HKEY hKey)
{
	try {
		if (platform::is_predefined(hKey)) return ERROR_SUCCESS;
		auto &r = registry();
		return r.close_key(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
	} catch (...) {
		return ERROR_NOT_ENOUGH_MEMORY;
	}
}

} // extern "C"
