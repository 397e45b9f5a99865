// The .evtx reader's face: a log indexed once, its records rendered on
// demand, and no exception out.  Indexing walks every chunk slot once
// (evtx_index); a record is rendered by running the plan of its template
// (evtx_render): a template definition is translated once (per place it
// is used from) into a short list of operations that say which
// substitution feeds which field (evtx_plan), so a record costs only the
// reading of its values.
#include "formats/evtx/evtx.h"
#include "formats/evtx/index.h"
#include "formats/evtx/numbers.h"
#include "formats/evtx/plan.h"
#include "formats/evtx/render.h"

#include <new>

namespace platform {
namespace evtx {

namespace {

// What renders records: the chunk last read, in a buffer of its own, and
// the plans and scratch of the renderer.
struct Rendering {
	Rendering(Plans &p, uint64_t file_size)
	    : plans(p), renderer(p), chunk(chunk_size), forget(file_size > forget_above)
	{
	}

	// The bytes of the chunk the record at place lies in, empty when it
	// reads shorter than when it was indexed.
	Bytes load(const Source &source, const Index &index, size_t place)
	{
		uint32_t want = index.chunk_at(place);
		if (want != at) {
			// Plans are kept by where their definitions lie, so those of
			// other chunks stay good; a large log lets them go.
			if (forget) plans.forget();
			at = want;
			size_t length = index.chunk_length(at);
			Bytes all = source.view();
			if (all.size()) bytes = all.sub(at, length);
			else bytes = Bytes(chunk.data(), source.read(at, chunk.data(), length));
			if (bytes.size() != length) bytes = Bytes();
		}
		return bytes;
	}

	// Where the record at place lies in its chunk, loaded as above.
	Log::RecordBytes bytes_of(const Source &source, const Index &index, size_t place)
	{
		Log::RecordBytes r;
		Bytes c = load(source, index, place);
		if (!c.size()) return r;
		Record rec = index.record(place, c);
		r.chunk = rec.chunk.bytes;
		r.offset = rec.off;
		r.size = rec.size;
		return r;
	}

	bool read(const Source &source, const Index &index, const Numbering &numbering, size_t place,
	          Event &ev, uint64_t &allowance)
	{
		Bytes c = load(source, index, place);
		if (!c.size()) return false;
		bool ok = renderer.render(index.record(place, c), ev, allowance);
		if (place < index.records()) ev.record_number = numbering.number(index.id_at(place));
		return ok;
	}

	Plans &plans;
	Renderer renderer;
	std::vector<uint8_t> chunk;
	uint32_t at = 0; // the chunk's offset, 0 for none (chunks follow the file header)
	Bytes bytes;     // its bytes, in chunk or in the source's view; empty when cut short
	const bool forget;
};

} // namespace

namespace {

size_t places(const Index &index) { return index.records() + index.recovered(); }

} // namespace

struct Log::Impl {
	Impl(const Source &s, std::unique_ptr<BytesSource> own, unsigned threads)
	    : owned(std::move(own)), source(s), plans(s.size()), index(s, plans, threads), numbering(index),
	      rendering(plans, s.size()), allowance(32 * s.size() + (16 << 20))
	{
	}

	std::unique_ptr<BytesSource> owned; // the source of a log made of bytes
	const Source &source;
	Plans plans;
	Index index;
	Numbering numbering;
	Rendering rendering;
	size_t hint = 0; // the place last read
	// What all the reads together may cost, whatever the records claim
	// (in the renderer's units): rendering a log costs a small part of it.
	uint64_t allowance;
};

// Out of memory, the log holds nothing and says it is damaged: no
// exception leaves the reader.
Log::Log(Bytes file) noexcept
{
	try {
		auto own = std::make_unique<BytesSource>(file);
		const Source &s = *own;
		impl_ = std::make_unique<Impl>(s, std::move(own), 1);
	} catch (const std::bad_alloc &) {
		impl_.reset();
	}
}

Log::Log(const Source &source, unsigned threads) noexcept
{
	try {
		impl_ = std::make_unique<Impl>(source, nullptr, threads);
	} catch (const std::bad_alloc &) {
		impl_.reset();
	}
}

Log::~Log() = default;

uint64_t Log::oldest() const { return impl_ ? impl_->index.oldest() : 0; }

uint64_t Log::newest() const { return impl_ ? impl_->index.newest() : 0; }

uint64_t Log::count() const { return impl_ ? impl_->index.count() : 0; }

bool Log::damaged() const { return !impl_ || impl_->index.damaged() || impl_->numbering.closed(); }

size_t Log::records() const { return impl_ ? impl_->index.records() : 0; }

std::optional<size_t> Log::place_of(uint64_t number) const
{
	if (!impl_) return std::nullopt;
	return impl_->index.place_of(number, impl_->hint);
}

size_t Log::recovered() const { return impl_ ? impl_->index.recovered() : 0; }

size_t Log::recovered_below() const { return impl_ ? impl_->index.recovered_below() : 0; }

size_t Log::in_order(size_t i) const
{
	if (!impl_) return i;
	const size_t served = impl_->index.records(), below = impl_->index.recovered_below();
	if (i < below) return served + i;
	if (i < below + served) return i - below;
	return i;
}

bool Log::lost(std::vector<LostRun> &runs) const noexcept
{
	if (!impl_) return true;
	const Index &index = impl_->index;
	const Numbering &numbering = impl_->numbering;
	// Found on the legacy numbers, which hold no closed gap, and named
	// by the records' own: a run lies between two numbers of one segment.
	try {
		size_t first = runs.size();
		missing_runs(numbering.oldest(), numbering.count(), index.records(),
		             [&](size_t i) { return numbering.number(index.id_at(i)); }, runs);
		for (size_t i = first; i < runs.size(); i++) {
			runs[i].low = numbering.id_of(static_cast<uint32_t>(runs[i].low)).value_or(0);
			runs[i].high = numbering.id_of(static_cast<uint32_t>(runs[i].high)).value_or(0);
		}
		return true;
	} catch (const std::bad_alloc &) {
		return false;
	}
}

uint32_t Log::legacy_oldest() const { return impl_ ? impl_->numbering.oldest() : 0; }

uint32_t Log::legacy_count() const { return impl_ ? impl_->numbering.count() : 0; }

std::optional<size_t> Log::legacy_place(uint32_t number) const
{
	if (!impl_) return std::nullopt;
	auto id = impl_->numbering.id_of(number);
	if (!id) return std::nullopt;
	return place_of(*id);
}

bool Log::read_at(size_t place, Event &ev) noexcept
{
	if (!impl_ || place >= places(impl_->index)) return false;
	try {
		impl_->hint = place;
		return impl_->rendering.read(impl_->source, impl_->index, impl_->numbering, place, ev,
		                             impl_->allowance);
	} catch (const std::bad_alloc &) {
		return false;
	}
}

uint64_t Log::chunk_of(size_t place) const
{
	return impl_ && place < places(impl_->index) ? impl_->index.chunk_at(place) : 0;
}

bool Log::charge(size_t place, uint64_t cost) noexcept
{
	if (!impl_ || place >= places(impl_->index)) return false;
	Record r = impl_->index.record(place, Bytes());
	if (impl_->allowance < Renderer::ample(r.size)) return false;
	impl_->hint = place;
	impl_->allowance -= std::min(impl_->allowance, cost);
	return true;
}

struct Reader::Impl {
	explicit Impl(uint64_t file_size) : plans(file_size), rendering(plans, file_size) {}
	Plans plans;
	Rendering rendering;
};

Reader::Reader(const Log &log) : log_(log)
{
	if (log.impl_) impl_ = std::make_unique<Impl>(log.impl_->source.size());
}

Reader::~Reader() = default;

Log::RecordBytes Reader::record_bytes(size_t place) noexcept
{
	const Log::Impl *log = log_.impl_.get();
	if (!impl_ || !log || place >= places(log->index)) return Log::RecordBytes();
	return impl_->rendering.bytes_of(log->source, log->index, place);
}

bool Reader::read_at(size_t place, Event &ev, uint64_t &cost) noexcept
{
	cost = 0;
	const Log::Impl *log = log_.impl_.get();
	if (!impl_ || !log || place >= places(log->index)) return false;
	try {
		uint64_t allowance = UINT64_MAX;
		bool ok = impl_->rendering.read(log->source, log->index, log->numbering, place, ev, allowance);
		cost = UINT64_MAX - allowance;
		return ok;
	} catch (const std::bad_alloc &) {
		return false;
	}
}

uint64_t Log::number_at(size_t place) const { return impl_->index.id_at(place); }

Log::RecordBytes Log::record_bytes(size_t place) const
{
	if (!impl_ || place >= places(impl_->index)) return RecordBytes();
	return impl_->rendering.bytes_of(impl_->source, impl_->index, place);
}

} // namespace evtx
} // namespace platform
