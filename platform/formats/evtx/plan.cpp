// Translating binary XML into plans, and the store of the plans made.
#include "formats/evtx/plan.h"

#include <string_view>

namespace platform {
namespace evtx {

namespace {

constexpr int max_elements = 64; // open elements in one fragment

Where child_of(Where parent, const uint8_t *p, size_t n)
{
	switch (parent) {
	case w_root: return name_is(p, n, "Event") ? w_event : w_other;
	case w_event:
		if (name_is(p, n, "System")) return w_system;
		if (name_is(p, n, "EventData")) return w_event_data;
		if (name_is(p, n, "UserData")) return w_user_data;
		return w_other;
	case w_system:
		if (name_is(p, n, "Provider")) return w_provider;
		if (name_is(p, n, "EventID")) return w_event_id;
		if (name_is(p, n, "Level")) return w_level;
		if (name_is(p, n, "Task")) return w_task;
		if (name_is(p, n, "Keywords")) return w_keywords;
		if (name_is(p, n, "TimeCreated")) return w_time_created;
		if (name_is(p, n, "Computer")) return w_computer;
		if (name_is(p, n, "Security")) return w_security;
		return w_other;
	case w_event_data:
		if (name_is(p, n, "Data")) return w_data;
		if (name_is(p, n, "Binary")) return w_binary;
		return w_other;
	case w_user_data: return w_user_event;
	case w_user_event:
	case w_user: return w_user;
	default: return w_other;
	}
}

Target text_target(Where w)
{
	switch (w) {
	case w_event_id: return t_event_id;
	case w_level: return t_level;
	case w_task: return t_task;
	case w_keywords: return t_keywords;
	case w_computer: return t_computer;
	case w_data: return t_data;
	case w_binary: return t_binary;
	case w_user: return t_leaf;
	default: return t_none;
	}
}

Target attribute_target(Where w, const uint8_t *p, size_t n)
{
	switch (w) {
	case w_provider:
		if (name_is(p, n, "Name")) return t_provider;
		if (name_is(p, n, "EventSourceName")) return t_source;
		return t_none;
	case w_event_id: return name_is(p, n, "Qualifiers") ? t_qualifiers : t_none;
	case w_time_created: return name_is(p, n, "SystemTime") ? t_time : t_none;
	case w_security: return name_is(p, n, "UserID") ? t_user : t_none;
	default: return t_none;
	}
}

} // namespace

// Joins each element whose content is one substitution (begin, subst,
// end: most fields of most records) into one op, and drops the ops that
// do nothing.  Returns how many ops there were: running the plan costs
// that many, whatever form they run in.
static size_t fuse(std::vector<Op> &ops)
{
	size_t n = ops.size(), k = 0;
	for (size_t i = 0; i < n; i++) {
		const Op &op = ops[i];
		if (op.kind == op_nop) continue;
		if (op.kind == op_begin && i + 2 < n && ops[i + 1].kind == op_subst &&
		    ops[i + 2].kind == op_end && ops[i + 2].target == op.target) {
			Op f = op;
			f.kind = op_field;
			f.a = ops[i + 1].a;
			f.ctx = ops[i + 1].ctx;
			ops[k++] = f;
			i += 2;
			continue;
		}
		ops[k++] = op;
	}
	ops.resize(k);
	return n;
}

Plans::Plans(size_t file_size)
    // Each byte of a definition is translated at most this many times
    // over, whatever the records point at.
    : budget_(16 * static_cast<uint64_t>(file_size) + (1 << 20))
{
}

void Plans::renew(size_t file_size)
{
	forget();
	budget_ = 16 * static_cast<uint64_t>(file_size) + (1 << 20);
}

size_t Plans::instance(const Chunk &chunk, size_t pos, size_t end, uint8_t ctx, int depth, Op &op,
                       Room<Value> *values)
{
	const Bytes c = chunk.bytes;
	InstanceHeader h;
	if (!instance_header(c, pos, end, h)) return 0;
	int64_t plan = plan_for(chunk, h.def, ctx, depth);
	if (plan < 0) return 0;
	op.kind = op_instance;
	op.a = static_cast<uint32_t>(plan);
	op.b = static_cast<uint32_t>(h.values);
	return value_table(c, h.values, end, values);
}

bool Plans::translate(const Chunk &chunk, size_t pos, size_t end, uint8_t ctx, int depth, Plan &plan,
                      Room<Value> &values)
{
	plan.ops.clear();
	if (!compile(chunk, pos, end, ctx, depth, false, plan.ops, &values)) return false;
	plan.cost = fuse(plan.ops);
	return true;
}

int64_t Plans::plan_for(const Chunk &chunk, uint32_t def, uint8_t ctx, int depth)
{
	uint64_t key = (static_cast<uint64_t>(chunk.at) + def) * w_count + ctx;
	auto it = ids_.find(key);
	if (it != ids_.end()) return plans_[it->second]->ok ? static_cast<int64_t>(it->second) : -1;
	uint32_t id = static_cast<uint32_t>(plans_.size());
	plans_.push_back(std::make_unique<Stored>());
	ids_.emplace(key, id);
	uint32_t size = 0;
	if (depth >= max_depth || !chunk.bytes.u32(def + 20, size) || !chunk.bytes.has(def + 24, size) ||
	    size > budget_)
		return -1;
	budget_ -= size;
	// The values of instances within the definition are the record's,
	// found when the plan runs.
	std::vector<Op> ops;
	if (!compile(chunk, def + 24, def + 24 + size, ctx, depth + 1, true, ops, nullptr)) return -1;
	Stored &made = *plans_[id];
	made.plan.cost = fuse(ops);
	made.plan.ops = std::move(ops);
	made.ok = true;
	return id;
}

// Translates the binary XML in [pos, end) into ops, the elements being
// children of ctx: a template definition's when definition says so, else
// plain elements (whose element headers differ).  The values of
// instances in it go onto values.
bool Plans::compile(const Chunk &in, size_t pos, size_t end, uint8_t ctx, int depth, bool definition,
                    std::vector<Op> &ops, Room<Value> *values)
{
	struct Frame {
		uint8_t where, target;
		bool named;
		int64_t begin_op; // the op that opened its text, -1 when none
	};
	const Bytes chunk = in.bytes;
	Frame stack[max_elements];
	int top = -1;
	bool in_start = false;
	uint8_t attr = t_none;
	uint32_t tag_targets = 0; // the targets of the attributes of the tag being read
	auto where = [&] { return top < 0 ? ctx : stack[top].where; };
	auto emit = [&](uint8_t kind, uint8_t t, uint32_t a = 0, uint32_t b = 0) {
		Op op;
		op.kind = kind;
		op.target = t;
		op.a = a;
		op.b = b;
		ops.push_back(op);
	};
	auto end_attr = [&] {
		if (attr != t_none) emit(op_end, attr);
		attr = t_none;
	};
	// The element's text is not a leaf's once it has children.
	auto not_leaf = [&] {
		if (top >= 0 && stack[top].where == w_user && stack[top].begin_op >= 0) {
			ops[stack[top].begin_op].kind = op_nop;
			stack[top].begin_op = -1;
		}
	};
	auto open_text = [&] {
		Frame &f = stack[top];
		if (f.target == t_none) return;
		f.begin_op = static_cast<int64_t>(ops.size());
		emit(op_begin, f.target);
		ops.back().flags = f.named;
	};

	while (pos < end) {
		uint8_t tok = chunk.data()[pos];
		switch (token_of(tok)) {
		case tok_end_of_fragment: return top < 0;
		case tok_open_start: {
			uint32_t name = 0;
			const size_t head = element_header(definition);
			if (in_start || end - pos < head || !chunk.u32(pos + head - 4, name)) return false;
			pos += head;
			const uint8_t *p;
			size_t n;
			if (!name_at(chunk, name, pos, end, p, n)) return false;
			if (tok & token_has_attributes) {
				if (end - pos < 4) return false;
				pos += 4;
			}
			if (top + 1 >= max_elements) return false;
			not_leaf();
			Where w = child_of(static_cast<Where>(where()), p, n);
			stack[++top] = {w, text_target(w), false, -1};
			in_start = true;
			tag_targets = 0;
			break;
		}
		case tok_close_start:
		case tok_close_empty:
			if (!in_start) return false;
			end_attr();
			in_start = false;
			pos++;
			open_text();
			if (token_of(tok) == tok_close_empty) {
				if (stack[top].begin_op >= 0) emit(op_end, stack[top].target);
				top--;
			}
			break;
		case tok_end_element:
			if (in_start || top < 0) return false;
			if (stack[top].begin_op >= 0) emit(op_end, stack[top].target);
			top--;
			pos++;
			break;
		case tok_value:
		case tok_cdata: {
			// A value (its type, then a counted string) or CDATA.
			size_t at = token_of(tok) == tok_value ? pos + 2 : pos + 1;
			uint16_t count = 0;
			if (!chunk.u16(at, count) || at + 2 + 2 * static_cast<size_t>(count) > end) return false;
			emit(op_text, t_none, static_cast<uint32_t>(at + 2), count);
			pos = at + 2 + 2 * static_cast<size_t>(count);
			break;
		}
		case tok_attribute: {
			const uint8_t *p;
			size_t n;
			if (!in_start || !token_name(chunk, pos, end, p, n)) return false;
			end_attr();
			if (stack[top].where == w_data && name_is(p, n, "Name")) stack[top].named = true;
			attr = attribute_target(static_cast<Where>(stack[top].where), p, n);
			// A tag that names an attribute twice has the first one, as
			// the document's other forms have it.
			if (attr != t_none && (tag_targets >> attr & 1)) attr = t_none;
			tag_targets |= uint32_t(1) << attr;
			if (attr != t_none) emit(op_begin, attr);
			break;
		}
		case tok_char_ref: {
			uint16_t c = 0;
			if (end - pos < 3 || !chunk.u16(pos + 1, c)) return false;
			emit(op_char, t_none, c);
			pos += 3;
			break;
		}
		case tok_entity_ref: {
			const uint8_t *p;
			size_t n;
			if (!token_name(chunk, pos, end, p, n)) return false;
			static const struct {
				std::string_view name;
				char c;
			} entities[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
			for (auto &e : entities)
				if (name_is(p, n, e.name)) emit(op_char, t_none, static_cast<uint8_t>(e.c));
			break;
		}
		case tok_pi_target: {
			const uint8_t *p;
			size_t n;
			if (!token_name(chunk, pos, end, p, n)) return false;
			break;
		}
		case tok_pi_data: {
			uint16_t count = 0;
			if (!chunk.u16(pos + 1, count) || pos + 3 + 2 * static_cast<size_t>(count) > end)
				return false;
			pos += 3 + 2 * static_cast<size_t>(count);
			break;
		}
		case tok_template_instance: {
			Op op;
			not_leaf();
			size_t after = instance(in, pos, end, in_start ? static_cast<uint8_t>(w_other) : where(), depth, op, values);
			if (!after) return false;
			ops.push_back(op);
			pos = after;
			break;
		}
		case tok_normal_subst:
		case tok_optional_subst: {
			uint16_t index = 0;
			if (end - pos < 4 || !chunk.u16(pos + 1, index)) return false;
			if (chunk.data()[pos + 3] == v_binxml && !in_start) not_leaf();
			emit(op_subst, t_none, index);
			ops.back().ctx = in_start ? static_cast<uint8_t>(w_other) : where();
			pos += 4;
			break;
		}
		case tok_fragment_header:
			if (end - pos < 4) return false;
			pos += 4;
			break;
		default: return false;
		}
	}
	return top < 0 && !in_start;
}

} // namespace evtx
} // namespace platform
