// Which module of the installation holds a provider's manifest, for the
// providers its registry names no publisher for: a loose log read with
// another installation's modules, or a publisher whose registration is
// gone.
//
// The installation's System32, SysWOW64 and SystemResources are scanned
// once, at the first question, and the answers kept for as long as
// SystemRoot stays as it was.  A module is looked into a part at a time
// where its file can be read so (pe.h's find_resources: its headers and
// the entries of its resource tree on the way to the manifest, and the
// manifest itself); only a module that holds a manifest costs more than
// a few small reads.  A System32 of 4,000 modules, 550 of them with
// manifests, is scanned in well under a second (bench/manifest-scan).
//
// The installation is hostile: what a module claims costs at most the
// reads find_resources allows, a manifest is read no further than the
// largest a module may be, and what is kept is a few names for each
// provider found.
#include "internal.h"

#include "formats/messages/pe.h"
#include "formats/messages/wevt.h"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace platform {

namespace {

// The kinds of file that hold manifests (modules, executables, drivers,
// and Windows 11's resource modules).
bool may_hold_manifest(const std::string &name)
{
	const size_t dot = name.find_last_of('.');
	if (dot == std::string::npos) return false;
	const std::string ext = folded(name.substr(dot + 1));
	return ext == "dll" || ext == "exe" || ext == "sys" || ext == "mun" || ext == "cpl" || ext == "ocx" ||
	       ext == "drv";
}

// A file of the installation read a part at a time.
class FileParts final : public ModuleParts {
public:
	explicit FileParts(const InstalledFile &f) : f_(f) {}
	uint64_t size() const override { return f_.size(); }
	size_t read(uint64_t at, uint8_t *out, size_t n) const override { return read_part(f_, at, out, n); }

private:
	const InstalledFile &f_;
};

struct Scan {
	std::string root; // SystemRoot as it was scanned
	bool done = false;
	std::unordered_map<std::string, ScannedManifest> by_guid; // GUID text, capitals in braces
	std::unordered_map<std::string, ScannedManifest> by_name; // folded
	size_t modules = 0, manifests = 0;
};

Scan scan;

// The manifest of a file, read as the file allows, or nothing.
std::optional<std::vector<uint8_t>> manifest_bytes(const InstalledFile &file)
{
	const ResourceKey type = ResourceKey::named("WEVT_TEMPLATE"), name = ResourceKey::number(1);
	if (reads_parts(file)) {
		FileParts parts(file);
		auto places = find_resources(parts, type, name);
		if (!places || places->empty()) return std::nullopt;
		// The language FindResourceA would take: neutral, en-US, any.
		const ResourcePlace *pick = nullptr;
		for (uint32_t language : {0u, 0x409u})
			for (const ResourcePlace &p : *places)
				if (!pick && p.size && p.language == language) pick = &p;
		for (const ResourcePlace &p : *places)
			if (!pick && p.size) pick = &p;
		if (!pick || pick->size > largest_module) return std::nullopt;
		const ResourcePlace &p = *pick;
		std::vector<uint8_t> out(p.size);
		out.resize(read_part(file, p.offset, out.data(), out.size()));
		return out;
	}
	auto whole = read_file(file, largest_module);
	if (!whole) return std::nullopt;
	auto found = read_resources(whole->bytes(), type, name);
	const Resource *pick = found ? pick_resource(*found, 0) : nullptr;
	if (!pick) return std::nullopt;
	return std::vector<uint8_t>(pick->data.data(), pick->data.data() + pick->data.size());
}

void run_scan(const std::string &root)
{
	scan = Scan();
	scan.root = root;
	scan.done = true;
	// The folders in the order their answers are preferred.
	for (const char *folder : {"System32", "SysWOW64", "SystemResources"}) {
		const std::string dir = root + "/" + folder;
		auto names = folder_files(dir);
		if (!names) continue;
		for (const std::string &name : *names) {
			if (!may_hold_manifest(name)) continue;
			const std::string path = dir + "\\" + name;
			auto file = find_file(path);
			if (!file) continue;
			scan.modules++;
			auto bytes = manifest_bytes(*file);
			if (!bytes) continue;
			wevt::Manifest m{Bytes(*bytes)};
			if (!m.valid()) continue;
			scan.manifests++;
			// A resource module's texts are those of the module it stands
			// for, in System32, where that is there.
			ScannedManifest found{path, path};
			const std::string lower = folded(name);
			if (std::string(folder) == "SystemResources" && lower.size() > 4 &&
			    lower.compare(lower.size() - 4, 4, ".mun") == 0) {
				const std::string base = root + "/System32\\" + name.substr(0, name.size() - 4);
				if (find_file(base)) found.messages = base;
			}
			for (size_t i = 0; i < m.providers(); i++) {
				scan.by_guid.emplace(wevt::guid_text(m.guid(i)), found);
				std::string provider = m.provider_name(i);
				if (!provider.empty()) scan.by_name.emplace(folded(provider), found);
			}
		}
	}
}

} // namespace

std::optional<ScannedManifest> scanned_manifest(std::string_view guid, std::string_view name)
{
	auto root = system_root();
	if (!root) return std::nullopt;
	if (!scan.done || scan.root != *root) run_scan(*root);
	if (!guid.empty()) {
		auto g = wevt::parse_guid(guid);
		if (g) {
			auto it = scan.by_guid.find(wevt::guid_text(*g));
			if (it != scan.by_guid.end()) return it->second;
		}
	}
	if (!name.empty()) {
		auto it = scan.by_name.find(folded(name));
		if (it != scan.by_name.end()) return it->second;
	}
	return std::nullopt;
}

std::pair<size_t, size_t> manifest_scan_counts() { return {scan.modules, scan.manifests}; }

void forget_manifest_scan() { scan = Scan(); }

} // namespace platform
