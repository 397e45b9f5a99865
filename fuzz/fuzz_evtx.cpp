// The .evtx reader on arbitrary files: indexing, and the rendering of the
// records at both ends of the range and of every one found in between,
// up to a bound.  The file is exactly as long as the input, so a
// sanitizer sees any step past it.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "evtx_testing.h"

#define FUZZ_CHECK(c) \
	do { \
		if (!(c)) { \
			__builtin_trap(); \
		} \
	} while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	uint8_t *copy = static_cast<uint8_t *>(std::malloc(size ? size : 1));
	if (size) std::memcpy(copy, data, size);
	{
		platform::Bytes file(copy, size);
		platform::evtx::is_evtx(file);
		fixture::EvtxLog log(file);
		platform::evtx::Event ev;
		const uint64_t oldest = log.oldest(), count = log.count();
		// A record lost at either end widens the range beyond the
		// records found, and makes the log damaged.
		FUZZ_CHECK(count != 0 || log.stats().records == 0);
		FUZZ_CHECK(count == 0 || log.newest() - oldest + 1 == count);
		FUZZ_CHECK(log.damaged() || count == log.stats().records);
		// The legacy numbers end within 32 bits, in the records' order.
		FUZZ_CHECK(!log.legacy_count() || uint64_t(log.legacy_oldest()) + log.legacy_count() - 1 <= UINT32_MAX);
		// The copies recovered lie outside the span, and in number order
		// they stand at either end of the records served.
		const size_t all = log.records() + log.recovered();
		for (size_t i = 0; i < all && i < 4096; i++) {
			size_t place = log.in_order(i);
			FUZZ_CHECK(place < all);
			if (i) FUZZ_CHECK(log.number_at(log.in_order(i - 1)) < log.number_at(place));
			if (place >= log.records() && count) FUZZ_CHECK(log.number_at(place) < oldest || log.number_at(place) > log.newest());
		}
		// What is lost lies in the span, in runs apart, carried by no
		// record served; a sound log loses nothing.
		std::vector<platform::LostRun> lost;
		FUZZ_CHECK(log.lost(lost));
		FUZZ_CHECK(lost.empty() || log.damaged());
		for (size_t i = 0; i < lost.size() && i < 4096; i++) {
			FUZZ_CHECK(lost[i].low <= lost[i].high && lost[i].low >= oldest && lost[i].high <= log.newest());
			FUZZ_CHECK(!i || lost[i - 1].high + 1 < lost[i].low);
			FUZZ_CHECK(!log.place_of(lost[i].low) && !log.place_of(lost[i].high));
		}
		// The bound keeps a file that claims a vast range of numbers from
		// costing more than its records.
		const uint64_t walk = count < 4096 ? count : 4096;
		for (uint64_t i = 0; i < walk; i++) {
			for (uint64_t n : {oldest + i, log.newest() - i}) {
				if (!log.read(n, ev)) continue;
				// Its legacy number leads back to it, and lies in the
				// legacy range.
				FUZZ_CHECK(log.legacy_place(ev.record_number) == log.place_of(n));
				FUZZ_CHECK(uint32_t(ev.record_number - log.legacy_oldest()) < log.legacy_count());
				size_t end = 0;
				for (size_t k = 0; k < ev.num_strings(); k++) {
					FUZZ_CHECK(ev.string_offsets[k] == end);
					end += ev.string(k).size() + 1;
					FUZZ_CHECK(end <= ev.strings.size() && ev.strings[end - 1] == '\0');
				}
				FUZZ_CHECK(end == ev.strings.size());
			}
		}
	}
	std::free(copy);
	return 0;
}
