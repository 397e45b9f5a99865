// The VHDX parent locator and the qcow2 cluster entries, on small tables
// built here: what a well-formed one says, and nothing past the bytes
// given whatever a damaged one claims.
#include "formats/disk/qcow2.h"
#include "formats/disk/vhdx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using platform::Bytes;

void le(std::vector<uint8_t> &b, size_t at, uint64_t v, int n)
{
	for (int i = 0; i < n; i++) b.at(at + size_t(i)) = uint8_t(v >> 8 * i);
}

void be(std::vector<uint8_t> &b, size_t at, uint64_t v, int n)
{
	for (int i = 0; i < n; i++) b[at + size_t(i)] = uint8_t(v >> 8 * (n - 1 - i));
}

std::vector<uint8_t> utf16(const std::string &s)
{
	std::vector<uint8_t> out;
	for (char c : s) out.insert(out.end(), {uint8_t(c), 0});
	return out;
}

// A locator of these keys and values, each key then its value.
std::vector<uint8_t> locator(const std::vector<std::pair<std::string, std::string>> &kv)
{
	std::vector<uint8_t> b(20 + 12 * kv.size(), 0);
	le(b, 18, kv.size(), 2);
	for (size_t i = 0; i < kv.size(); i++) {
		auto k = utf16(kv[i].first), v = utf16(kv[i].second);
		le(b, 20 + 12 * i, b.size(), 4);
		le(b, 20 + 12 * i + 8, k.size(), 2);
		b.insert(b.end(), k.begin(), k.end());
		le(b, 20 + 12 * i + 4, b.size(), 4);
		le(b, 20 + 12 * i + 10, v.size(), 2);
		b.insert(b.end(), v.begin(), v.end());
	}
	return b;
}

TEST(Vhdx, LocatorValuesByKey)
{
	auto good = locator({{"parent_linkage", "{0}"}, {"relative_path", ".\\parent.vhdx"},
	                     {"absolute_win32_path", "D:\\VMs\\parent.vhdx"}});
	auto count_past = good;
	le(count_past, 18, 4000, 2); // more entries than the item holds
	auto value_past = good;
	le(value_past, 20 + 12 + 4, good.size() - 4, 4); // the relative path runs off the end
	struct Case {
		const char *what;
		std::vector<uint8_t> bytes;
		const char *key;
		std::optional<std::string> value;
	} cases[] = {
	    {"relative", good, "relative_path", std::string(".\\parent.vhdx")},
	    {"absolute", good, "absolute_win32_path", std::string("D:\\VMs\\parent.vhdx")},
	    {"no such key", good, "volume_path", std::nullopt},
	    {"a prefix is no key", good, "relative", std::nullopt},
	    {"count past the item", count_past, "volume_path", std::nullopt},
	    {"found before the count runs out", count_past, "relative_path", std::string(".\\parent.vhdx")},
	    {"value past the item", value_past, "relative_path", std::nullopt},
	    {"cut inside the header", std::vector<uint8_t>(good.begin(), good.begin() + 19), "relative_path",
	     std::nullopt},
	};
	for (auto &c : cases)
		EXPECT_EQ(platform::vhdx_locator_value(Bytes(c.bytes), c.key), c.value) << c.what;
}

TEST(Vhdx, RegionAndItemMustLieWhereTheySay)
{
	// The region table: the BAT, then the metadata at 2 MiB, 1 MiB long.
	std::vector<uint8_t> regions(platform::vhdx_table_size, 0);
	std::memcpy(regions.data(), "regi", 4);
	le(regions, 8, 2, 4);
	const uint8_t metadata[16] = {0x06, 0xA2, 0x7C, 0x8B, 0x90, 0x47, 0x9A, 0x4B,
	                              0xB8, 0xFE, 0x57, 0x5F, 0x05, 0x0F, 0x88, 0x6E};
	std::memcpy(&regions[48], metadata, 16);
	le(regions, 64, 2 << 20, 8);
	le(regions, 72, 1 << 20, 4);
	auto region = platform::vhdx_region(Bytes(regions), platform::VhdxRegion::metadata);
	ASSERT_TRUE(region);
	EXPECT_EQ(region->offset, uint64_t(2) << 20);
	EXPECT_EQ(region->length, uint64_t(1) << 20);
	auto unsigned_table = regions;
	unsigned_table[0] = 'x';
	EXPECT_FALSE(platform::vhdx_region(Bytes(unsigned_table), platform::VhdxRegion::metadata));
	EXPECT_FALSE(platform::vhdx_region(Bytes(regions), platform::VhdxRegion::bat)); // its entry is blank
	auto one_entry = regions;
	le(one_entry, 8, 1, 4); // the metadata's entry not counted
	EXPECT_FALSE(platform::vhdx_region(Bytes(one_entry), platform::VhdxRegion::metadata));

	// The metadata table: the locator item at 64 KiB of a region.
	std::vector<uint8_t> table(platform::vhdx_table_size, 0);
	std::memcpy(table.data(), "metadata", 8);
	le(table, 10, 1, 2);
	const uint8_t item[16] = {0x2D, 0x5F, 0xD3, 0xA8, 0x0B, 0xB3, 0x4D, 0x45,
	                          0xAB, 0xF7, 0xD3, 0xD8, 0x48, 0x34, 0xAB, 0x0C};
	std::memcpy(&table[32], item, 16);
	le(table, 48, 64 << 10, 4);
	le(table, 52, 300, 4);
	auto at = platform::vhdx_item(Bytes(table), 1 << 20, platform::VhdxItem::parent_locator);
	ASSERT_TRUE(at);
	// The file parameters are another item: not in this table.
	EXPECT_FALSE(platform::vhdx_item(Bytes(table), 1 << 20, platform::VhdxItem::file_parameters));
	EXPECT_EQ(at->offset, 64u << 10);
	EXPECT_EQ(at->length, 300u);
	// An item that ends past its region is none.
	EXPECT_FALSE(platform::vhdx_item(Bytes(table), (64 << 10) + 299, platform::VhdxItem::parent_locator));
	le(table, 48, 0xFFFFFF00, 4);
	EXPECT_FALSE(platform::vhdx_item(Bytes(table), 1 << 20, platform::VhdxItem::parent_locator));
}

TEST(Vhdx, BlocksAndTheirBitmaps)
{
	struct Case {
		uint32_t block;
		std::optional<uint32_t> taken;
	} sizes[] = {{1 << 20, 1 << 20}, {32 << 20, 32 << 20}, {256u << 20, 256u << 20},
	             {512 << 10, std::nullopt}, {512u << 20, std::nullopt}, {3 << 20, std::nullopt}};
	for (auto &c : sizes) {
		std::vector<uint8_t> parameters(8, 0);
		le(parameters, 0, c.block, 4);
		EXPECT_EQ(platform::vhdx_block_size(Bytes(parameters)), c.taken) << c.block;
	}
	EXPECT_FALSE(platform::vhdx_block_size(Bytes()));
	// 2 MiB blocks of 512-byte sectors: 2048 to a chunk, and the chunk's
	// bitmap entry after them.
	EXPECT_EQ(platform::vhdx_chunk_ratio(512, 2 << 20), 2048u);
	EXPECT_EQ(platform::vhdx_chunk_ratio(4096, 32 << 20), 1024u);
	EXPECT_FALSE(platform::vhdx_chunk_ratio(512, 0));
	EXPECT_FALSE(platform::vhdx_chunk_ratio(512, 3 << 20));
	EXPECT_EQ(platform::vhdx_block_entry(2047, 2048), 2047u);
	EXPECT_EQ(platform::vhdx_block_entry(2048, 2048), 2049u);
	EXPECT_EQ(platform::vhdx_bitmap_entry(0, 2048), 2048u);
	EXPECT_EQ(platform::vhdx_bitmap_entry(2048, 2048), 4097u);
}

TEST(Qcow2, LayoutOfTheHeadersItReads)
{
	std::vector<uint8_t> v3(platform::qcow2_header_size, 0);
	std::memcpy(v3.data(), "QFI\xfb", 4);
	be(v3, 4, 3, 4);
	be(v3, 20, 16, 4);
	be(v3, 36, 2, 4);
	be(v3, 40, 0x30000, 8);
	auto l = platform::qcow2_layout(Bytes(v3));
	ASSERT_TRUE(l);
	EXPECT_EQ(l->cluster_bits, 16u);
	EXPECT_EQ(l->l1_entries, 2u);
	EXPECT_EQ(l->l1_offset, 0x30000u);
	auto v2 = v3;
	be(v2, 4, 2, 4);
	EXPECT_TRUE(platform::qcow2_layout(Bytes(v2.data(), 72)));
	struct Case {
		const char *what;
		size_t at;
		uint64_t value;
		int n;
	} refused[] = {{"version 4", 4, 4, 4},          {"clusters of 256 bytes", 20, 8, 4},
	               {"clusters of 4 MiB", 20, 22, 4}, {"an external data file", 72, 4, 8},
	               {"subclusters", 72, 16, 8}};
	for (auto &c : refused) {
		auto h = v3;
		be(h, c.at, c.value, c.n);
		EXPECT_FALSE(platform::qcow2_layout(Bytes(h))) << c.what;
	}
	EXPECT_FALSE(platform::qcow2_layout(Bytes(v3.data(), 76))) << "version 3 cut before its features";
}

TEST(Qcow2, WhereAClustersBytesEnd)
{
	const uint64_t copied = uint64_t(1) << 63, compressed = uint64_t(1) << 62;
	struct Case {
		const char *what;
		uint64_t entry;
		std::optional<uint64_t> end;
		bool zeros; // in version 3; version 2 has no such clusters
	} cases[] = {
	    {"not allocated", 0, std::nullopt, false},
	    {"allocated", copied | 0x50000, 0x60000, false},
	    {"zeros", 1, std::nullopt, true},
	    {"zeros, preallocated", copied | 0x50000 | 1, 0x60000, true},
	    // 64 KiB clusters: the offset in the low 54 bits, then the further
	    // sectors: 2 more from 0x50100, three sectors from 0x50000.  Its
	    // bit 0 is the offset's.
	    {"compressed", compressed | uint64_t(2) << 54 | 0x50100, 0x50000 + 3 * 512, false},
	    {"compressed, odd offset", compressed | 0x50101, 0x50000 + 512, false},
	};
	for (auto &c : cases) {
		EXPECT_EQ(platform::qcow2_cluster_end(c.entry, 16), c.end) << c.what;
		EXPECT_EQ(platform::qcow2_reads_zeros(c.entry, 3), c.zeros) << c.what;
		EXPECT_FALSE(platform::qcow2_reads_zeros(c.entry, 2)) << c.what;
	}
	EXPECT_EQ(platform::qcow2_l2_offset(copied | 0x70000), 0x70000u);
}

} // namespace
