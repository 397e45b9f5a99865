// Which language file gives a module without a message table of its own
// its texts: the folders looked in, and their order.
#include "internal.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

namespace platform {

namespace {

// Whether a key's or folder's name can name a language's folder: one
// component, neither this folder nor the one above.
bool one_folder(const std::string &name)
{
	return !name.empty() && name != "." && name != ".." &&
	       name.find_first_of("\\/") == std::string::npos;
}

// The installation's UI languages as the registry spells them, in
// order, once each: its install language first, then the others.
std::vector<std::string> ui_languages()
{
	const std::string ui = "CurrentControlSet\\Control\\MUI\\UILanguages";
	std::vector<std::string> names = system_spelled_subkeys(ui); // in folded order
	names.erase(std::remove_if(names.begin(), names.end(),
	                           [](const std::string &n) { return !one_folder(n); }),
	            names.end());
	std::vector<std::string> order;
	order.reserve(names.size() + 1);
	// An LCID in hex, as "0409".
	auto install = system_text("CurrentControlSet\\Control\\Nls\\Language", "InstallLanguage");
	if (install && !install->empty() && install->size() <= 8 &&
	    install->find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
		const uint32_t lcid = uint32_t(std::strtoul(install->c_str(), nullptr, 16));
		for (const std::string &name : names) {
			if (system_dword(ui + "\\" + name, "LCID") == lcid) {
				order.push_back(name);
				break;
			}
		}
	}
	for (const std::string &name : names)
		if (order.empty() || folded(name) != folded(order.front())) order.push_back(name);
	return order;
}

// The languages whose folders are looked in for a language file, in
// order, once each and ASCII-lowercased: the UI language that is the
// installation's own, the other UI languages, en-US.
std::vector<std::string> installed_languages()
{
	std::vector<std::string> order = ui_languages();
	bool english = false;
	for (std::string &name : order) {
		name = folded(name);
		english = english || name == "en-us";
	}
	if (!english) order.push_back("en-us");
	return order;
}

} // namespace

std::optional<InstalledFile> find_language_file(const char *windows_path)
{
	std::string_view path = windows_path;
	size_t cut = path.find_last_of("\\/");
	std::string folder, name;
	if (cut == std::string_view::npos) {
		// A bare name is in System32, which the host path names.
		auto root = system_root();
		if (!root) return std::nullopt;
		folder = *root + "/System32";
		name = path;
	} else {
		folder = path.substr(0, cut);
		name = path.substr(cut + 1);
	}
	const std::string mui = name + ".mui";
	const std::vector<std::string> languages = installed_languages();
	for (const std::string &language : languages)
		if (auto file = find_file(folder + '\\' + language + '\\' + mui)) return file;
	const std::unordered_set<std::string> tried(languages.begin(), languages.end());
	if (auto file = find_in_subfolders(folder, mui, tried)) return file;
	return find_file(folder + '\\' + mui);
}

std::string installed_culture()
{
	std::vector<std::string> order = ui_languages();
	return order.empty() ? "en-US" : order.front();
}

} // namespace platform
