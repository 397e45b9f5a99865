// The .evtx reader's face: a log indexed once, its records rendered on
// demand, and no exception out.  Indexing walks every chunk slot once
// (evtx_index); a record is rendered by running the plan of its template
// (evtx_render): a template definition is translated once (per place it
// is used from) into a short list of operations that say which
// substitution feeds which field (evtx_plan), so a record costs only the
// reading of its values.
#include "formats/evtx.h"
#include "formats/evtx_index.h"
#include "formats/evtx_numbers.h"
#include "formats/evtx_plan.h"
#include "formats/evtx_render.h"

#include <new>

namespace platform {
namespace evtx {

struct Log::Impl {
	explicit Impl(Bytes file)
	    : plans(file.size()), index(file, plans), numbering(index), renderer(plans),
	      allowance(32 * static_cast<uint64_t>(file.size()) + (16 << 20))
	{
	}

	Plans plans;
	Index index;
	Numbering numbering;
	Renderer renderer;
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
		impl_ = std::make_unique<Impl>(file);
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
	if (!impl_ || place >= impl_->index.records()) return false;
	try {
		impl_->hint = place;
		bool ok = impl_->renderer.render(impl_->index.record(place), ev, impl_->allowance);
		ev.record_number = impl_->numbering.number(impl_->index.id_at(place));
		return ok;
	} catch (const std::bad_alloc &) {
		return false;
	}
}

uint64_t Log::number_at(size_t place) const { return impl_->index.record(place).id; }

Log::RecordBytes Log::record_bytes(size_t place) const
{
	RecordBytes r;
	if (!impl_ || place >= impl_->index.records()) return r;
	Record rec = impl_->index.record(place);
	r.chunk = rec.chunk.bytes;
	r.offset = rec.off;
	r.size = rec.size;
	return r;
}

} // namespace evtx
} // namespace platform
