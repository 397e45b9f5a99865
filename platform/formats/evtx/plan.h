// Template definitions translated into plans: short lists of operations
// that say which text and which substitution feeds which field of the
// legacy view, made once for each place a definition is used from and
// kept for the log's life.  Portable: bytes in, values out, no I/O.
#ifndef PLATFORM_FORMATS_EVTX_PLAN_H
#define PLATFORM_FORMATS_EVTX_PLAN_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "formats/evtx/binxml.h"
#include "formats/common/room.h"

namespace platform {
namespace evtx {

// Templates and binary XML values within each other.
constexpr int max_depth = 8;

// Where in the event document an element stands, as far as the legacy
// view cares.
enum Where : uint8_t {
	w_root,
	w_event,
	w_system,
	w_provider,
	w_event_id,
	w_level,
	w_task,
	w_keywords,
	w_time_created,
	w_computer,
	w_security,
	w_event_data,
	w_data,
	w_binary,
	w_user_data,  // the UserData element
	w_user_event, // its child, which names the event
	w_user,       // an element below that: its leaves are the strings
	w_other,
	w_count
};

// The fields the legacy view is made of.
enum Target : uint8_t {
	t_none,
	t_provider,
	t_source,
	t_event_id,
	t_qualifiers,
	t_level,
	t_task,
	t_keywords,
	t_time,
	t_computer,
	t_user,
	t_data,
	t_binary,
	t_leaf,
};

enum OpKind : uint8_t {
	op_nop,
	op_begin,    // target; flags: a Data element with a Name
	op_end,      // target
	op_text,     // a: chunk offset of UTF-16 units, b: their count
	op_char,     // a: code point
	op_subst,    // a: value index; ctx: where a binary XML value stands
	op_instance, // a: plan, b: chunk offset of the value table
	op_field,    // begin, subst and end in one: target, flags, a, ctx as theirs
};

struct Op {
	uint8_t kind = op_nop, target = t_none, ctx = w_other, flags = 0;
	uint32_t a = 0, b = 0;
};

struct Plan {
	std::vector<Op> ops;
	size_t cost = 0; // the ops it was translated into, before fusion
};

// A log larger than this keeps the plans of one chunk at a time: a
// chunk's templates are its own, and those of a whole large log would cost
// memory in proportion to it.  A smaller log keeps them all, so that
// indexing and reading translate each only once.
constexpr uint64_t forget_above = uint64_t(8) << 20;

// The plans of one log, by the definition's place in the file and the
// place it is used from.  Each byte of a definition is translated at
// most a bounded number of times over, whatever the records point at.
class Plans {
public:
	explicit Plans(size_t file_size);
	Plans(const Plans &) = delete;
	Plans &operator=(const Plans &) = delete;

	// The template instance at pos in the chunk, used from ctx at depth:
	// its plan and the chunk offset of its value table into op (an
	// op_instance).  Returns where the instance ends, 0 when it cannot
	// be read or its definition does not translate.  Its values are
	// pushed onto values, unless that is null.
	size_t instance(const Chunk &chunk, size_t pos, size_t end, uint8_t ctx, int depth, Op &op,
	                Room<Value> *values);

	// Binary XML that is not a template definition (a record's or a
	// value's plain elements) in [pos, end) into plan, for one use.  The
	// values of the instances in it are pushed onto values.
	bool translate(const Chunk &chunk, size_t pos, size_t end, uint8_t ctx, int depth, Plan &plan,
	               Room<Value> &values);

	// A plan that instance() gave.
	const Plan &operator[](uint32_t id) const { return plans_[id]->plan; }

	// The plans made so far let go (what they cost stays charged): they
	// are made again when next used.  Not while a plan runs.
	void forget()
	{
		ids_.clear();
		plans_.clear();
	}
	// Forgotten, and charged nothing so far: as if made anew for a file
	// of this size.
	void renew(size_t file_size);
	size_t size() const { return plans_.size(); }

private:
	struct Stored {
		bool ok = false; // translated; a definition that does not is kept as such
		Plan plan;
	};
	int64_t plan_for(const Chunk &chunk, uint32_t def, uint8_t ctx, int depth);
	bool compile(const Chunk &chunk, size_t pos, size_t end, uint8_t ctx, int depth, bool definition,
	             std::vector<Op> &ops, Room<Value> *values);

	std::unordered_map<uint64_t, uint32_t> ids_;
	std::vector<std::unique_ptr<Stored>> plans_; // each where it was made: plans run while others are made
	uint64_t budget_;
};

} // namespace evtx
} // namespace platform

#endif
