// Rendering one record of an .evtx chunk into the legacy view: its plan
// is run over its values, and each field of the view gathers the text or
// the value that its operations feed it.  Portable: bytes in, values out,
// no I/O.
#ifndef PLATFORM_FORMATS_EVTX_RENDER_H
#define PLATFORM_FORMATS_EVTX_RENDER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "formats/evtx/binxml.h"
#include "formats/evtx/event.h"
#include "formats/evtx/index.h"
#include "formats/evtx/plan.h"
#include "formats/common/room.h"
#include "formats/evtx/value_text.h"

namespace platform {
namespace evtx {

// Not for two threads at once: its rooms are kept from record to record,
// so a steady walk allocates nothing.
class Renderer {
public:
	explicit Renderer(Plans &plans) : plans_(plans) {}
	Renderer(const Renderer &) = delete;
	Renderer &operator=(const Renderer &) = delete;

	// The record into ev.  False when it cannot be rendered; ev then
	// holds what was rendered before it failed.  A record may cost
	// operations in proportion to its size, and no more than allowance,
	// which is charged what it cost (its operations, the bytes it
	// translated, the values it read and the text it gave); each of its
	// texts (the strings together, each name, the data) stops at
	// max_record_text, the record then unreadable.
	bool render(const Record &record, Event &ev, uint64_t &allowance);

	// Far above any real record: real events carry at most 64 KiB of
	// data.
	static constexpr size_t max_record_text = 1 << 20;

	// The operations a record of this size may cost, and the allowance
	// from which on a render does not depend on the allowance (only on
	// what it is charged).
	static uint64_t record_budget(uint32_t size) { return record_work(size); }
	static uint64_t ample(uint32_t size) { return std::max<uint64_t>(max_record_text, record_budget(size)); }

private:
	// The insertion strings as they are rendered: each opened, written
	// and closed with its NUL.  A record whose one Data element is
	// nameless and holds nothing was written with no strings at all.
	class Strings {
	public:
		void clear(Event &ev);
		void open();
		void close();
		bool is_open() const { return open_; }
		// A Data element begins (named: it has a Name attribute), and
		// a piece of a Data element's value of the given type and size
		// comes.
		void data(uint8_t named);
		void data_piece(uint8_t type, size_t n);
		Out &out() { return text_; }
		size_t size() const { return text_.size(); }
		// The last one closed, and the nameless empty Data dropped.
		void finish();

	private:
		Event *ev_ = nullptr;
		Out text_;
		bool open_ = false;
		int data_items_ = 0;
		bool first_named_ = false, first_valued_ = false;
		size_t first_index_ = 0;
	};

	bool charge(uint64_t n)
	{
		if (n > budget_) return false;
		budget_ -= n;
		return true;
	}
	size_t text_size() const
	{
		return strings_.size() + text_.size() + provider_.size() + source_name_.size() +
		       computer_.size() + ev_->data.size();
	}
	bool fragment(size_t pos, size_t end, uint8_t ctx, int depth);
	bool run(const Plan &plan, size_t vbase, size_t vcount, int depth);
	bool substitute(Value v, uint8_t ctx, int depth);
	void begin(uint8_t t, uint8_t flags);
	void piece(uint8_t t, uint8_t type, const uint8_t *p, size_t n);
	void end(uint8_t t);
	void field(uint8_t t, uint8_t flags, uint8_t type, const uint8_t *p, size_t n);
	void string_piece(bool data, uint8_t type, const uint8_t *p, size_t n);
	void text_begin();
	void number_piece(uint8_t type, const uint8_t *p, size_t n);
	void number_end(uint8_t t);
	void put_text(Out &out, uint8_t type, const uint8_t *p, size_t n);
	void put_items(Out &out, uint8_t type, const uint8_t *p, size_t n);
	void finish();

	Plans &plans_;
	Chunk chunk_;
	Room<Value> values_;
	Plan scratch_[max_depth + 2];
	uint64_t budget_ = 0;
	size_t text_limit_ = 0;
	Event *ev_ = nullptr;
	uint8_t target_ = t_none; // the field being rendered
	Strings strings_;
	// The other fields' texts as they are rendered; the event takes
	// them when the record is done.
	Out text_, provider_, source_name_, computer_;
	uint64_t nums_[t_keywords + 1] = {};
	// A number field's one piece so far, when it is an unsigned number:
	// taken as it stands instead of written out and read back.
	bool num_raw_ = false;
	uint8_t num_type_ = 0;
	const uint8_t *num_p_ = nullptr;
	size_t num_size_ = 0;
	// The fields that took their one value as it stands.
	uint64_t time_created_ = 0;
	bool time_raw_ = false, sid_raw_ = false, data_raw_ = false;
};

} // namespace evtx
} // namespace platform

#endif
