// cpu's snapshot search and sampling on arbitrary snapshots, along both
// of its paths: the System object's counter 240, and the Processor
// object's "_Total" instance.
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

#include "harness.h"
#include "sample.h"

namespace {

// The buffer holds snapshot s, of n bytes, and nothing else is readable.
void fill(BYTE *buf, size_t capacity, const uint8_t *s, size_t n)
{
	ASAN_UNPOISON_MEMORY_REGION(buf, capacity);
	if (n) std::memcpy(buf, s, n);
	ASAN_POISON_MEMORY_REGION(buf + n, capacity - n);
}

struct Snapshots {
	BYTE *buf;
	size_t capacity;
	const uint8_t *s1, *s2;
	size_t n1, n2;
};

const char *fraction(const DWORD time1[2], const DWORD counter1[2], const DWORD time2[2],
                     const DWORD counter2[2])
{
	double busy = -1;
	const char *error = busyfraction(joinhalves(time1), joinhalves(counter1), joinhalves(time2),
	                                 joinhalves(counter2), &busy);
	FUZZ_CHECK(error || (busy >= 0 && busy <= 1));
	return error;
}

// The second snapshot read at the positions found in the first.
const char *system_path(const Snapshots &in)
{
	fill(in.buf, in.capacity, in.s1, in.n1);
	const BYTE *block = nullptr, *system = nullptr, *counter = nullptr;
	DWORD time1[2], counter1[2], time2[2], counter2[2];
	const char *error = findcounter(in.buf, static_cast<DWORD>(in.n1), &block, &system, &counter);
	inprocessorobject(in.buf, static_cast<DWORD>(in.n1), error);
	if (!error) {
		FUZZ_CHECK(block == in.buf && system >= in.buf && counter >= system &&
		           counter < in.buf + in.n1);
		error = takesample(block, static_cast<DWORD>(in.n1), system, counter, time1, counter1);
	}
	if (!error) {
		fill(in.buf, in.capacity, in.s2, in.n2);
		error = takesample(block, static_cast<DWORD>(in.n2), system, counter, time2, counter2);
	}
	return error ? error : fraction(time1, counter1, time2, counter2);
}

// Each snapshot searched on its own.
const char *processor_path(const Snapshots &in)
{
	const uint8_t *s[2] = {in.s1, in.s2};
	size_t n[2] = {in.n1, in.n2};
	DWORD time[2][2], counter[2][2];
	for (int i = 0; i < 2; i++) {
		fill(in.buf, in.capacity, s[i], n[i]);
		const BYTE *block = nullptr, *total = nullptr, *definition = nullptr;
		const DWORD cb = static_cast<DWORD>(n[i]);
		if (const char *error = findprocessor(in.buf, cb, &block, &total, &definition))
			return error;
		FUZZ_CHECK(block == in.buf && total > in.buf && total < in.buf + n[i] &&
		           definition > in.buf && definition < in.buf + n[i]);
		if (const char *error =
		        takeprocessorsample(block, cb, total, definition, time[i], counter[i]))
			return error;
	}
	return fraction(time[0], counter[0], time[1], counter[1]);
}

// An error is a line of its own.
void check_line(const char *error)
{
	FUZZ_CHECK(!error ||
	           (std::strncmp(error, "Error", 5) == 0 && error[std::strlen(error) - 1] == '\n'));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	uint32_t first_length = in.u32();
	Snapshots snapshots;
	snapshots.n1 = in.left() ? first_length % (in.left() + 1) : 0;
	snapshots.s1 = in.rest();
	snapshots.s2 = snapshots.s1 + snapshots.n1;
	snapshots.n2 = in.left() - snapshots.n1;
	snapshots.capacity = std::max<size_t>(std::max(snapshots.n1, snapshots.n2), 1);
	snapshots.buf = static_cast<BYTE *>(std::malloc(snapshots.capacity));

	check_line(system_path(snapshots));
	check_line(processor_path(snapshots));
	ASAN_UNPOISON_MEMORY_REGION(snapshots.buf, snapshots.capacity);
	std::free(snapshots.buf);
	return 0;
}
