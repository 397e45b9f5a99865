// The manifests of modules as the layer serves them: FindResourceA and
// its companions on modules loaded as data files, and the scan of an
// installation's folders for the module of a provider.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "formats/messages/wevt.h"
#include "installation.h"
#include "internal.h"
#include "manifest_writer.h"
#include "modules/installed_modules.h"
#include "pe_writer.h"

namespace {

std::vector<unsigned char> bytes_of(const std::vector<uint8_t> &v) { return {v.begin(), v.end()}; }

Installation fresh(const std::string &tag)
{
	Installation inst = Installation::temp(tag);
	setenv("SystemRoot", inst.root().c_str(), 1);
	platform::forget_everything();
	return inst;
}

std::string manifest_source(const std::string &guid, const std::string &name, int event)
{
	return "manifest 5\nprovider " + guid + " name " + name + "\nevent " + std::to_string(event) + " 0\n";
}

const char *const guid_a = "{11111111-2222-3333-4444-555555555555}";
const char *const guid_b = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";

TEST(FindResource, TheManifestByEveryFormOfItsNameAndType)
{
	Installation inst = fresh("findresource");
	// One with its own message table (its file kept), one without (its
	// manifest copied out).
	for (const char *name : {"with_table.dll", "without.dll"}) {
		std::string source = manifest_source(guid_a, "A", 1);
		if (std::string(name) == "with_table.dll") source += "messages 0x409\n0xB0000001 One.\n";
		inst.put(std::string("System32/") + name, bytes_of(fixture::write_module(source).module));
	}
	const std::vector<uint8_t> expected = fixture::write_manifest(manifest_source(guid_a, "A", 1));
	for (const char *name : {"with_table.dll", "without.dll"}) {
		SCOPED_TRACE(name);
		Module m(name);
		ASSERT_NE(m.handle, nullptr) << m.error;
		for (LPCSTR type : {"WEVT_TEMPLATE", "wevt_template"})
			for (LPCSTR id : {LPCSTR(MAKEINTRESOURCEA(1)), "#1"}) {
				HRSRC r = FindResourceA(m.handle, id, type);
				ASSERT_NE(r, nullptr) << GetLastError();
				DWORD size = SizeofResource(m.handle, r);
				HGLOBAL g = LoadResource(m.handle, r);
				ASSERT_NE(g, nullptr);
				const uint8_t *p = static_cast<const uint8_t *>(LockResource(g));
				ASSERT_EQ(size, expected.size());
				EXPECT_EQ(std::memcmp(p, expected.data(), size), 0);
			}
		const struct {
			LPCSTR id, type;
			DWORD error;
		} misses[] = {
		    {MAKEINTRESOURCEA(2), "WEVT_TEMPLATE", ERROR_RESOURCE_NAME_NOT_FOUND},
		    {"#2", "WEVT_TEMPLATE", ERROR_RESOURCE_NAME_NOT_FOUND},
		    {"ONE", "WEVT_TEMPLATE", ERROR_RESOURCE_NAME_NOT_FOUND},
		    {MAKEINTRESOURCEA(1), "WEVT", ERROR_RESOURCE_TYPE_NOT_FOUND},
		    // Message tables are formatted from, never handed out.
		    {MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(11), ERROR_RESOURCE_TYPE_NOT_FOUND},
		    {nullptr, "WEVT_TEMPLATE", ERROR_INVALID_PARAMETER},
		    {MAKEINTRESOURCEA(1), nullptr, ERROR_INVALID_PARAMETER},
		};
		for (auto &c : misses) {
			SetLastError(0);
			EXPECT_EQ(FindResourceA(m.handle, c.id, c.type), nullptr);
			EXPECT_EQ(GetLastError(), c.error);
		}
	}
	// A module of no manifest, a handle not held, a resource of another
	// module.
	Module plain("with_table.dll"), other("without.dll");
	HRSRC r = FindResourceA(other.handle, MAKEINTRESOURCEA(1), "WEVT_TEMPLATE");
	ASSERT_NE(r, nullptr);
	SetLastError(0);
	EXPECT_EQ(SizeofResource(plain.handle, r), 0u);
	EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
	EXPECT_EQ(LoadResource(plain.handle, r), nullptr);
	EXPECT_EQ(LockResource(nullptr), nullptr);
	int not_a_module;
	SetLastError(0);
	EXPECT_EQ(FindResourceA(reinterpret_cast<HMODULE>(&not_a_module), MAKEINTRESOURCEA(1), "WEVT_TEMPLATE"),
	          nullptr);
	EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
	inst.put("System32/none.dll", bytes_of(fixture::write_module("messages 0x409\n1 x\n").module));
	Module none("none.dll");
	ASSERT_NE(none.handle, nullptr);
	SetLastError(0);
	EXPECT_EQ(FindResourceA(none.handle, MAKEINTRESOURCEA(1), "WEVT_TEMPLATE"), nullptr);
	EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_TYPE_NOT_FOUND));
}

// Of several languages: neutral, else en-US, else the first.
TEST(FindResource, TheLanguageFormatMessageWouldTake)
{
	Installation inst = fresh("languages");
	const struct {
		std::vector<uint32_t> languages;
		uint32_t expected;
	} cases[] = {{{0x407, 0x409, 0}, 0}, {{0x407, 0x409}, 0x409}, {{0x407, 0x40C}, 0x407}};
	int n = 0;
	for (auto &c : cases) {
		std::vector<fixture::ResourceData> rs;
		for (uint32_t l : c.languages) {
			fixture::ResourceData d;
			d.type_name = "WEVT_TEMPLATE";
			d.language = l;
			d.bytes.assign(8, uint8_t(l));
			rs.push_back(d);
		}
		const std::string name = "lang" + std::to_string(n++) + ".dll";
		inst.put("System32/" + name, bytes_of(fixture::resource_module(rs)));
		Module m(name);
		ASSERT_NE(m.handle, nullptr);
		HRSRC r = FindResourceA(m.handle, MAKEINTRESOURCEA(1), "WEVT_TEMPLATE");
		ASSERT_NE(r, nullptr);
		EXPECT_EQ(*static_cast<const uint8_t *>(LockResource(LoadResource(m.handle, r))), uint8_t(c.expected));
	}
}

// A module's manifest counts in what the cache may keep: past the room,
// modules no caller holds are let go with their manifests.
TEST(FindResource, ManifestsCountInTheModulesRoom)
{
	Installation inst = fresh("room");
	std::string big = "manifest 5\nprovider " + std::string(guid_a) + "\ntemplate T eventdata";
	for (int i = 0; i < 4000; i++) big += " Item" + std::to_string(i) + ":string";
	big += "\nevent 1 0 template T\n";
	const std::vector<uint8_t> module = fixture::write_module(big).module;
	ASSERT_GT(module.size(), 100000u);
	platform::set_module_room(3 * module.size());
	for (int i = 0; i < 10; i++) inst.put("System32/m" + std::to_string(i) + ".dll", bytes_of(module));
	{
		Module held("m0.dll");
		for (int i = 1; i < 10; i++) Module passing("m" + std::to_string(i) + ".dll");
		// The one held stays, its manifest with it.
		HRSRC r = FindResourceA(held.handle, MAKEINTRESOURCEA(1), "WEVT_TEMPLATE");
		ASSERT_NE(r, nullptr);
		EXPECT_EQ(SizeofResource(held.handle, r), fixture::write_manifest(big).size());
	}
	platform::set_module_room(size_t(256) << 20);
}

// The scan: every provider of every manifest in the three folders, by
// GUID and by name, the first folder's answer before the others'.
TEST(ManifestScan, FindsProvidersByGuidAndByName)
{
	Installation inst = fresh("scan");
	auto put_module = [&](const std::string &path, const std::string &source) {
		inst.put(path, bytes_of(fixture::write_module(source).module));
	};
	put_module("System32/two.dll", "manifest 5\nprovider " + std::string(guid_a) + " name Provider-A\nevent 1 0\n"
	                               "provider {00000000-0000-0000-0000-0000000000C1} name Provider-C\nevent 2 0\n");
	put_module("SysWOW64/two.dll", "manifest 5\nprovider " + std::string(guid_a) + " name Provider-A\n");
	put_module("SysWOW64/wow.dll", "manifest 3\nprovider " + std::string(guid_b) + "\nevent 3 0\n");
	put_module("SystemResources/res.dll.mun",
	           "manifest 5\nprovider {00000000-0000-0000-0000-0000000000D1} name Provider-D\n");
	put_module("SystemResources/lone.dll.mun",
	           "manifest 5\nprovider {00000000-0000-0000-0000-0000000000E1} name Provider-E\n");
	put_module("System32/res.dll", "mui\n");
	// What holds no manifest, or is no module at all, or claims much.
	put_module("System32/plain.dll", "messages 0x409\n1 x\n");
	inst.put("System32/notes.txt", bytes_of(fixture::write_module(manifest_source(guid_b, "Hidden", 1)).module));
	inst.put("System32/garbage.dll", std::vector<unsigned char>(5000, 'M'));
	std::vector<uint8_t> lying = fixture::write_module(manifest_source(guid_b, "Lying", 1)).module;
	// Its type's name far outside the tree.
	for (int k = 0; k < 4; k++) lying[0x200 + 16 + k] = uint8_t(0x80FFFF00u >> (8 * k));
	inst.put("System32/lying.dll", bytes_of(lying));

	const std::string root = inst.root();
	const struct {
		const char *guid, *name;
		std::string module, messages; // "" none
	} cases[] = {
	    {guid_a, "", root + "/System32\\two.dll", root + "/System32\\two.dll"},
	    {"11111111-2222-3333-4444-555555555555", "", root + "/System32\\two.dll", root + "/System32\\two.dll"},
	    {"{00000000-0000-0000-0000-0000000000c1}", "", root + "/System32\\two.dll", root + "/System32\\two.dll"},
	    {"", "provider-c", root + "/System32\\two.dll", root + "/System32\\two.dll"},
	    {guid_b, "", root + "/SysWOW64\\wow.dll", root + "/SysWOW64\\wow.dll"},
	    {"{00000000-0000-0000-0000-0000000000D1}", "", root + "/SystemResources\\res.dll.mun",
	     root + "/System32\\res.dll"},
	    {"", "Provider-E", root + "/SystemResources\\lone.dll.mun", root + "/SystemResources\\lone.dll.mun"},
	    {"{00000000-0000-0000-0000-000000000000}", "Provider-A", root + "/System32\\two.dll", root + "/System32\\two.dll"},
	    {"", "Hidden", "", ""},
	    {"", "Lying", "", ""},
	    {"{00000000-0000-0000-0000-000000000000}", "", "", ""},
	    {"not a guid", "", "", ""},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(std::string(c.guid) + " " + c.name);
		auto found = platform::scanned_manifest(c.guid, c.name);
		ASSERT_EQ(found.has_value(), !c.module.empty());
		if (!found) continue;
		EXPECT_EQ(found->module, c.module);
		EXPECT_EQ(found->messages, c.messages);
	}
	// The modules looked into (the .txt not among them) and the
	// manifests read, once.
	EXPECT_EQ(platform::manifest_scan_counts(), std::make_pair(size_t(9), size_t(5)));
	// Another installation is scanned afresh.
	Installation other = fresh("scan-other");
	other.put("System32/two.dll", bytes_of(fixture::write_module(manifest_source(guid_b, "B", 1)).module));
	EXPECT_FALSE(platform::scanned_manifest(guid_a, ""));
	EXPECT_TRUE(platform::scanned_manifest(guid_b, ""));
}

} // namespace
