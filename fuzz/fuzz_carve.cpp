// The carver on arbitrary bytes: every record it hands out lies in the
// bytes it gives with it and reads as far as the readers take it, none
// twice, and the same records come out in the same order whatever the
// threads.  The input is exactly as long as it is, so a sanitizer sees
// any step past it.
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "formats/carve/carve.h"
#include "formats/evt/evt.h"
#include "formats/evtx/decode.h"
#include "formats/evtx/render.h"
#include "formats/evtx/tree.h"

#define FUZZ_CHECK(c) \
	do { \
		if (!(c)) { \
			__builtin_trap(); \
		} \
	} while (0)

namespace {

using namespace platform;

class Check final : public carve::Sink {
public:
	explicit Check(size_t size) : size_(size), plans_(2 * evtx::chunk_size), renderer_(plans_) {}
	void found(const carve::Found &f) override
	{
		FUZZ_CHECK(f.at < size_);
		FUZZ_CHECK(f.offset <= f.chunk.size() && f.size <= f.chunk.size() - f.offset);
		order.push_back({f.at, f.number});
		Bytes rec = f.chunk.sub(f.offset, f.size);
		if (!f.borrowed) FUZZ_CHECK(once_.insert({f.number, carve::siphash(1, 2, rec.data(), rec.size())}).second);
		if (f.format == carve::Format::evt) {
			evt_ansi_record(f.chunk.sub(f.offset, f.size), ansi_);
			return;
		}
		evtx::read_tree(f.chunk, f.offset, f.size, tree_, ts_);
		plans_.renew(f.chunk.size());
		evtx::Record r;
		r.chunk = evtx::Chunk{f.chunk, 0};
		r.off = f.offset;
		r.size = f.size;
		r.id = f.number;
		uint64_t allowance = evtx::Renderer::ample(f.size);
		renderer_.render(r, ev_, allowance);
	}
	void unreadable(const carve::Unreadable &u) override
	{
		FUZZ_CHECK(u.at < size_);
		lost.push_back({u.at, u.number});
	}
	std::vector<std::pair<uint64_t, uint64_t>> order, lost;

private:
	size_t size_;
	std::set<std::pair<uint64_t, uint64_t>> once_;
	std::vector<uint8_t> ansi_;
	evtx::Tree tree_;
	evtx::TreeScratch ts_;
	evtx::Plans plans_;
	evtx::Renderer renderer_;
	evtx::Event ev_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	uint8_t *copy = static_cast<uint8_t *>(std::malloc(size ? size : 1));
	if (size) std::memcpy(copy, data, size);
	{
		evtx::BytesSource src{Bytes(copy, size)};
		std::vector<std::pair<uint64_t, uint64_t>> first, first_lost;
		for (unsigned threads : {1u, 3u}) {
			carve::Seen seen;
			Check c(size);
			carve::Options o;
			o.threads = threads;
			// Small windows, for many of their edges.  (Of .Evt frames
			// forged to overlap, which are taken depends on where the
			// windows begin, not on the threads.)
			o.window = 1536;
			// A range that begins past the start and one that ends short.
			std::vector<carve::Range> ranges{{size / 7, size / 2}, {size / 2, size}, {0, size / 7}};
			carve::Totals t = carve::scan(src, ranges, seen, c, o);
			FUZZ_CHECK(!t.out_of_memory && !t.short_read);
			FUZZ_CHECK(t.bytes == size);
			FUZZ_CHECK(t.records == c.order.size());
			FUZZ_CHECK(seen.size() == t.records);
			if (threads == 1) {
				first = c.order;
				first_lost = c.lost;
			} else {
				FUZZ_CHECK(first == c.order);
				FUZZ_CHECK(first_lost == c.lost);
			}
		}
	}
	std::free(copy);
	return 0;
}
