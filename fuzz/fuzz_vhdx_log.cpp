// A VHDX's log replayed from arbitrary bytes: the input is the start of a
// 1 MiB log region (the rest zeros), its GUID taken from where the first
// entry would hold it, so that entries made of the input are the log's.
// What a replay gives, laid over reads of the file anywhere it reaches,
// stays inside the buffers given, and two reads of halves lay what one
// read of the whole does.
#include "formats/disk/vhdx_log.h"

#include <algorithm>
#include <cstring>
#include <vector>

#define FUZZ_CHECK(c) \
	do { \
		if (!(c)) { \
			__builtin_trap(); \
		} \
	} while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	constexpr size_t mib = size_t(1) << 20;
	std::vector<uint8_t> log(mib, 0);
	std::memcpy(log.data(), data, std::min(size, mib));
	platform::VhdxHeader h;
	std::memcpy(h.log_guid, log.data() + 32, 16);
	h.log_length = uint32_t(mib);
	h.log_offset = mib;
	auto replay = platform::vhdx_replay(h, platform::Bytes(log));
	if (!replay) return 0;
	FUZZ_CHECK(replay->end() <= uint64_t(1) << 48);
	const uint64_t end = replay->end();
	std::vector<uint8_t> whole(3 * 4096 + 7), halves;
	for (uint64_t at : {uint64_t(0), uint64_t(4093), end > 5000 ? end - 5000 : 0, end ? end - 1 : 0}) {
		std::fill(whole.begin(), whole.end(), 0xAA);
		halves = whole;
		replay->apply(at, whole.data(), whole.size());
		size_t half = whole.size() / 2;
		replay->apply(at, halves.data(), half);
		replay->apply(at + half, halves.data() + half, halves.size() - half);
		FUZZ_CHECK(whole == halves);
	}
	return 0;
}
