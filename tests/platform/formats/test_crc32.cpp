// The CRC both ways against the fixture writer's bit-at-a-time one, over
// every length that meets a different mix of the 64- and 16-byte steps
// and the bytes left over, at every alignment, and carried on across
// pieces.
#include "evtx_writer.h"
#include "formats/crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

TEST(Crc32, KnownValues)
{
	const auto *digits = reinterpret_cast<const uint8_t *>("123456789");
	EXPECT_EQ(platform::crc32(0, digits, 9), 0xCBF43926U);
	EXPECT_EQ(platform::crc32_by_tables(0, digits, 9), 0xCBF43926U);
	EXPECT_EQ(platform::crc32(0, nullptr, 0), 0U);
	std::vector<uint8_t> zeros(4096), ones(4096, 0xFF);
	EXPECT_EQ(platform::crc32(0, zeros.data(), zeros.size()), fixture::evtx_crc32(zeros.data(), zeros.size()));
	EXPECT_EQ(platform::crc32(0, ones.data(), ones.size()), fixture::evtx_crc32(ones.data(), ones.size()));
}

TEST(Crc32, EveryLengthAndAlignmentAgrees)
{
	std::mt19937 random(12345);
	std::vector<uint8_t> bytes(700 + 16);
	for (auto &b : bytes) b = static_cast<uint8_t>(random());
	for (size_t at = 0; at < 16; at++) {
		for (size_t n = 0; n <= 700; n++) {
			const uint8_t *p = bytes.data() + at;
			uint32_t want = fixture::evtx_crc32(p, n);
			ASSERT_EQ(platform::crc32(0, p, n), want) << "at " << at << ", " << n << " bytes";
			ASSERT_EQ(platform::crc32_by_tables(0, p, n), want) << "at " << at << ", " << n << " bytes";
		}
	}
}

TEST(Crc32, GoesOnAcrossPieces)
{
	std::mt19937 random(99);
	std::vector<uint8_t> bytes(65536);
	for (auto &b : bytes) b = static_cast<uint8_t>(random());
	uint32_t whole = fixture::evtx_crc32(bytes.data(), bytes.size());
	EXPECT_EQ(platform::crc32(0, bytes.data(), bytes.size()), whole);
	for (size_t cut : {1u, 63u, 64u, 65u, 512u, 4097u, 65535u}) {
		uint32_t first = platform::crc32(0, bytes.data(), cut);
		EXPECT_EQ(platform::crc32(first, bytes.data() + cut, bytes.size() - cut), whole) << "cut at " << cut;
	}
}

} // namespace
