// Rendering a record: its plan run over its values into the fields of
// the legacy view.
#include "formats/evtx/render.h"
#include "formats/common/calendar.h"
#include "formats/common/text.h"

#include <algorithm>
#include <iterator>

namespace platform {
namespace evtx {

namespace {

constexpr uint16_t event_error = 0x0001, event_warning = 0x0002, event_information = 0x0004,
                   event_audit_success = 0x0008, event_audit_failure = 0x0010;
constexpr uint64_t keyword_audit_success = 0x0020000000000000ULL;
constexpr uint64_t keyword_audit_failure = 0x0010000000000000ULL;

} // namespace

void Renderer::Strings::clear(Event &ev)
{
	ev_ = &ev;
	text_.clear();
	open_ = false;
	data_items_ = 0;
}

[[gnu::always_inline]] inline void Renderer::Strings::open()
{
	close();
	ev_->string_offsets.push_back(static_cast<uint32_t>(text_.size()));
	open_ = true;
}

[[gnu::always_inline]] inline void Renderer::Strings::close()
{
	if (!open_) return;
	text_.add('\0');
	open_ = false;
}

[[gnu::always_inline]] inline void Renderer::Strings::data(uint8_t named)
{
	if (++data_items_ == 1) {
		first_named_ = named;
		first_valued_ = false;
		first_index_ = ev_->string_offsets.size();
	}
	open();
}

[[gnu::always_inline]] inline void Renderer::Strings::data_piece(uint8_t type, size_t n)
{
	// An empty array is a record written with no strings; an empty
	// string is one string.
	if (data_items_ == 1 && ev_->string_offsets.size() == first_index_ + 1 && type != v_null &&
	    (n || !(type & v_array)))
		first_valued_ = true;
}

void Renderer::Strings::finish()
{
	close();
	std::vector<uint32_t> &offsets = ev_->string_offsets;
	if (data_items_ == 1 && !first_named_ && !first_valued_ && first_index_ + 1 == offsets.size()) {
		text_.cut(offsets[first_index_]);
		offsets.pop_back();
	}
}

bool Renderer::render(const Record &r, Event &ev, uint64_t &allowance)
{
	chunk_ = r.chunk;
	ev_ = &ev;
	ev.strings.clear();
	ev.string_offsets.clear();
	ev.sid.clear();
	ev.data.clear();
	ev.source.clear();
	ev.computer.clear();
	strings_.clear(ev);
	provider_.clear();
	source_name_.clear();
	computer_.clear();
	std::fill(std::begin(nums_), std::end(nums_), 0);
	time_created_ = 0;
	target_ = t_none;
	values_.clear();
	budget_ = std::min(record_budget(r.size), allowance);
	const size_t limit = static_cast<size_t>(std::min<uint64_t>(max_record_text, allowance));
	if (limit != text_limit_) {
		text_limit_ = limit;
		for (Out *out : {&strings_.out(), &text_, &provider_, &source_name_, &computer_}) out->limit(limit);
	}
	const uint64_t start = budget_;
	ev.record_number = static_cast<uint32_t>(r.id);
	ev.record_id = r.id;
	bool ok;
	try {
		ok = fragment(r.xml_begin(), r.xml_end(), w_root, 0);
		finish();
	} catch (const RoomFull &) {
		ok = false;
	}
	ev.time_written = filetime_seconds(r.written);
	allowance -= std::min(allowance, start - budget_ + text_size());
	return ok;
}

// A value's text into out: a string at once, the other types through
// their writers.
[[gnu::always_inline]] inline void Renderer::put_text(Out &out, uint8_t type, const uint8_t *p, size_t n)
{
	if (type == v_string) {
		const size_t units = without_final_nuls(p, n / 2);
		out.done(put_utf16_counted(out.room(3 * units), p, units));
	} else if (type & v_array) {
		put_items(out, type, p, n);
	} else {
		put_value(out, type, p, n);
	}}

// Each field's begin, pieces and end are written once, in the helpers
// below; begin(), piece() and end() dispatch to them for the ops of a
// field's content one by one, field() for a fused op at once.

[[gnu::always_inline]] inline void Renderer::string_piece(bool data, uint8_t type, const uint8_t *p, size_t n)
{
	if (!strings_.is_open()) return;
	if (data) strings_.data_piece(type, n);
	put_text(strings_.out(), type, p, n);
}

[[gnu::always_inline]] inline void Renderer::text_begin()
{
	text_.clear();
	num_raw_ = false;
}

// A number field's piece: its one unsigned value is taken as it stands;
// with a second piece, or another type, the number is read back from
// the text.
[[gnu::always_inline]] inline void Renderer::number_piece(uint8_t type, const uint8_t *p, size_t n)
{
	if (!num_raw_ && text_.empty() && unsigned_number(type) && n >= item_size(type, n)) {
		num_raw_ = true;
		num_type_ = type;
		num_p_ = p;
		num_size_ = item_size(type, n);
		return;
	}
	if (num_raw_) {
		num_raw_ = false;
		put_value(text_, num_type_, num_p_, num_size_);
	}
	put_text(text_, type, p, n);
}

[[gnu::always_inline]] inline void Renderer::number_end(uint8_t t)
{
	nums_[t] = num_raw_ ? le(num_p_, num_size_) : parse_number(text_.view());
}

[[gnu::always_inline]] inline void Renderer::begin(uint8_t t, uint8_t flags)
{
	target_ = t;
	switch (t) {
	case t_provider: provider_.clear(); break;
	case t_source: source_name_.clear(); break;
	case t_computer: computer_.clear(); break;
	case t_time: time_raw_ = false; break;
	case t_user: sid_raw_ = false; break;
	case t_binary: data_raw_ = false; break;
	case t_data: strings_.data(flags); return;
	case t_leaf: strings_.open(); return;
	default: break;
	}
	text_begin();
}

// A piece of the field's content: a value of the given type.  A field
// whose one piece is a value of its usual type takes it as it stands;
// the others gather text, read back when the field ends.
[[gnu::always_inline]] inline void Renderer::piece(uint8_t t, uint8_t type, const uint8_t *p, size_t n)
{
	switch (t) {
	case t_data:
	case t_leaf: string_piece(t == t_data, type, p, n); return;
	case t_event_id:
	case t_qualifiers:
	case t_level:
	case t_task:
	case t_keywords: number_piece(type, p, n); return;
	case t_time:
		if (type == v_filetime && n >= 8) {
			time_created_ = le64(p);
			time_raw_ = true;
			return;
		}
		break;
	case t_user:
		if (type == v_sid) {
			ev_->sid.assign(p, p + sid_size(p, n));
			sid_raw_ = true;
			return;
		}
		break;
	case t_binary:
		if (type == v_binary) {
			if (n > text_limit_ - std::min(text_limit_, ev_->data.size())) throw RoomFull();
			ev_->data.insert(ev_->data.end(), p, p + n);
			data_raw_ = true;
			return;
		}
		break;
	case t_provider: put_text(provider_, type, p, n); return;
	case t_source: put_text(source_name_, type, p, n); return;
	case t_computer: put_text(computer_, type, p, n); return;
	default: break;
	}
	put_text(text_, type, p, n);
}

[[gnu::always_inline]] inline void Renderer::end(uint8_t t)
{
	target_ = t_none;
	switch (t) {
	case t_data:
	case t_leaf: strings_.close(); return;
	case t_event_id:
	case t_qualifiers:
	case t_level:
	case t_task:
	case t_keywords: number_end(t); return;
	case t_time:
		if (!time_raw_) time_created_ = parse_time(text_.view());
		return;
	case t_user:
		if (!sid_raw_ && !parse_sid(text_.view(), ev_->sid)) ev_->sid.clear();
		return;
	case t_binary:
		if (!data_raw_) parse_binary(text_.view(), ev_->data);
		return;
	default: return;
	}
}

// begin(t), piece() and end(t) for a field whose content is one value
// (p is null when the field has no value): the bulk of most records is
// Data elements and number fields that hold one value each.
[[gnu::always_inline]] inline void Renderer::field(uint8_t t, uint8_t flags, uint8_t type, const uint8_t *p, size_t n)
{
	switch (t) {
	case t_data:
		strings_.data(flags);
		if (p) string_piece(true, type, p, n);
		strings_.close();
		break;
	case t_event_id:
	case t_qualifiers:
	case t_level:
	case t_task:
	case t_keywords:
		text_begin();
		if (p) number_piece(type, p, n);
		number_end(t);
		break;
	default:
		begin(t, flags);
		if (p) piece(t, type, p, n);
		end(t);
		return;
	}
	target_ = t_none;
}

// A value substituted into the field being rendered: a binary XML value
// is rendered in its place, any other is a piece of the field.
[[gnu::always_inline]] inline bool Renderer::substitute(Value v, uint8_t ctx, int depth)
{
	if (v.type == v_binxml) {
		uint8_t saved = target_;
		if (!fragment(v.off, v.off + v.size, ctx, depth + 1)) return false;
		target_ = saved;
		return true;
	}
	if (target_ != t_none) piece(target_, v.type, chunk_.bytes.data() + v.off, v.size);
	return true;
}

bool Renderer::fragment(size_t pos, size_t end, uint8_t ctx, int depth)
{
	if (depth > max_depth) return false;
	const uint8_t *c = chunk_.bytes.data();
	if (pos < end && c[pos] == tok_fragment_header) pos += 4;
	if (pos >= end) return true;
	size_t vbase = values_.size();
	bool ok;
	if (c[pos] == tok_template_instance) {
		Op op;
		ok = plans_.instance(chunk_, pos, end, ctx, depth, op, &values_) != 0 &&
		     charge(values_.size() - vbase) && run(plans_[op.a], vbase, values_.size() - vbase, depth);
	} else {
		// Translating plain elements costs their bytes, whether or not
		// they turn into operations.
		Plan &plan = scratch_[depth];
		ok = charge(end - pos) && plans_.translate(chunk_, pos, end, ctx, depth, plan, values_) &&
		     run(plan, vbase, values_.size() - vbase, depth);
	}
	values_.cut(vbase);
	return ok;
}

bool Renderer::run(const Plan &plan, size_t vbase, size_t vcount, int depth)
{
	// Plans reuse plans made earlier, so their chains are bounded here.
	if (depth > max_depth || !charge(plan.cost)) return false;
	const uint8_t *c = chunk_.bytes.data();
	const Op *ops = plan.ops.data();
	for (size_t i = 0, n = plan.ops.size(); i < n; i++) {
		const Op &op = ops[i];
		switch (op.kind) {
		case op_nop: break;
		case op_begin: begin(op.target, op.flags); break;
		case op_end: end(op.target); break;
		case op_text:
			if (target_ != t_none) piece(target_, v_string, c + op.a, op.b * 2);
			break;
		case op_char:
			if (target_ != t_none) {
				uint8_t unit[2] = {static_cast<uint8_t>(op.a), static_cast<uint8_t>(op.a >> 8)};
				piece(target_, v_string, unit, 2);
			}
			break;
		case op_subst:
			if (op.a < vcount && !substitute(values_[vbase + op.a], op.ctx, depth)) return false;
			break;
		case op_field: {
			// Begin, subst and end in one, for a field whose content is
			// one scalar value.
			Value v = op.a < vcount ? values_[vbase + op.a] : Value{v_null, 0, 0};
			if (v.type != v_binxml) {
				field(op.target, op.flags, v.type, op.a < vcount ? c + v.off : nullptr, v.size);
				break;
			}
			begin(op.target, op.flags);
			if (!substitute(v, op.ctx, depth)) return false;
			end(op.target);
			break;
		}
		case op_instance: {
			size_t base = values_.size();
			if (!value_table(chunk_.bytes, op.b, chunk_.bytes.size(), &values_)) return false;
			bool ok = charge(values_.size() - base) && run(plans_[op.a], base, values_.size() - base, depth + 1);
			values_.cut(base);
			if (!ok) return false;
			break;
		}
		}
	}
	return true;
}


// A value, or an array's items, into out.  In an insertion string each
// item is a string of its own; elsewhere the items run together.
void Renderer::put_items(Out &out, uint8_t type, const uint8_t *p, size_t n)
{
	if (!(type & v_array)) {
		put_value(out, type, p, n);
		return;
	}
	uint8_t base = type & 0x7f;
	bool split = &out == &strings_.out();
	bool first = true;
	auto next_item = [&] {
		if (!first && split) strings_.open();
		first = false;
	};
	if (base == v_string || base == v_ansi) {
		size_t unit = base == v_string ? 2 : 1;
		size_t i = 0, count = n / unit;
		while (i < count) {
			size_t j = i;
			while (j < count && (unit == 2 ? (p[2 * j] | p[2 * j + 1]) : p[j])) j++;
			next_item();
			put_value(out, base, p + unit * i, unit * (j - i));
			i = j + 1;
		}
		return;
	}
	for (size_t i = 0; i < n;) {
		size_t len = base == v_sid ? sid_size(p + i, n - i) : item_size(base, n);
		if (!len) len = n - i; // one item of a type without a fixed size
		if (len > n - i) break;
		next_item();
		put_value(out, base, p + i, len);
		i += len;
	}
}

void Renderer::finish()
{
	strings_.finish();
	Event &e = *ev_;
	std::string_view source = source_name_.empty() ? provider_.view() : source_name_.view();
	// Into the room the fields kept (they were cleared when the record
	// began): an append is the plainest copy a std::string has.
	e.source.append(source.data(), source.size());
	e.computer.append(computer_.data(), computer_.size());
	e.strings.append(strings_.out().data(), strings_.out().size());
	e.event_id = static_cast<uint32_t>((nums_[t_qualifiers] & 0xFFFF) << 16 | (nums_[t_event_id] & 0xFFFF));
	e.category = static_cast<uint16_t>(nums_[t_task]);
	uint64_t kw = nums_[t_keywords], level = nums_[t_level];
	if (kw & keyword_audit_success)
		e.event_type = event_audit_success;
	else if (kw & keyword_audit_failure)
		e.event_type = event_audit_failure;
	else if (level == 1 || level == 2)
		e.event_type = event_error;
	else if (level == 3)
		e.event_type = event_warning;
	else if (level == 0 || level == 4 || level == 5)
		e.event_type = event_information;
	else
		e.event_type = 0;
	e.time_generated = filetime_seconds(time_created_);
	e.created = time_created_;
	e.level = static_cast<uint8_t>(level);
	e.keywords = kw;
}

} // namespace evtx
} // namespace platform
