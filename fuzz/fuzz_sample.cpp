// cpu's snapshot search and sampling on arbitrary snapshots.
//
// Input: the length of the first snapshot (u32, taken modulo what is
// there), its bytes, then the second snapshot's bytes.  As in cpu, both
// fill one buffer in turn and each query's size is the length of its
// snapshot; the buffer is as long as the longer one, and the bytes past
// the current snapshot are poisoned, so a sanitizer sees any read past
// the size the query returned.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "sample.h"
#include "harness.h"

namespace {

// The buffer holds snapshot s, of n bytes, and nothing else is readable.
void fill(BYTE *buf, size_t capacity, const uint8_t *s, size_t n)
{
	ASAN_UNPOISON_MEMORY_REGION(buf, capacity);
	if (n) std::memcpy(buf, s, n);
	ASAN_POISON_MEMORY_REGION(buf + n, capacity - n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	uint32_t first_length = in.u32();
	const size_t n1 = in.left() ? first_length % (in.left() + 1) : 0;
	const uint8_t *s1 = in.rest();
	const uint8_t *s2 = s1 + n1;
	const size_t n2 = in.left() - n1;
	const size_t capacity = std::max<size_t>(std::max(n1, n2), 1);
	BYTE *buf = static_cast<BYTE *>(std::malloc(capacity));

	fill(buf, capacity, s1, n1);
	const BYTE *block = nullptr, *system = nullptr, *counter = nullptr;
	DWORD time1[2], counter1[2], time2[2], counter2[2];
	const char *error = findcounter(buf, static_cast<DWORD>(n1), &block, &system, &counter);
	if (!error) {
		FUZZ_CHECK(block == buf && system >= buf && counter >= system && counter < buf + n1);
		error = takesample(block, static_cast<DWORD>(n1), system, counter, time1, counter1);
	}
	if (!error) {
		fill(buf, capacity, s2, n2);
		error = takesample(block, static_cast<DWORD>(n2), system, counter, time2, counter2);
	}
	if (!error) {
		double busy = -1;
		error = busyfraction(joinhalves(time1), joinhalves(counter1), joinhalves(time2),
		                     joinhalves(counter2), &busy);
		FUZZ_CHECK(error || (busy >= 0 && busy <= 1));
	}
	// An error is a line of its own.
	FUZZ_CHECK(!error ||
	           (std::strncmp(error, "Error", 5) == 0 && error[std::strlen(error) - 1] == '\n'));
	ASAN_UNPOISON_MEMORY_REGION(buf, capacity);
	std::free(buf);
	return 0;
}
