// The fields handed between threads, and their labels.
#include "fields.h"

#include <cstring>

namespace evtcat {

namespace {

// The bytes are written into room made once for them all.
struct Putter {
	// The next byte to write. There is no bound here, so put_fields must first make room for
	// exactly what it puts.
	uint8_t *p;
	void number(uint64_t x)
	{
		// Least significant byte first, whatever the host's own order: 0x0102 is written as 02 01
		// and six zero bytes. Taker::number reads the same order.
		for (int i = 0; i < 8; i++) p[i] = uint8_t(x >> (8 * i));
		p += 8;
	}
	void text(const std::string &s)
	{
		// The length goes first, so a text may hold NUL bytes; an empty text is just eight zero
		// bytes.
		number(s.size());
		if (!s.empty()) std::memcpy(p, s.data(), s.size());
		p += s.size();
	}
	void list(const std::vector<std::string> &l)
	{
		number(l.size());
		for (const std::string &s : l) text(s);
	}
};

// The bytes Putter::list writes for l: 8 for the count, then 8 and the length for each text.
// {"ab", ""} takes 8 + 10 + 8 = 26. The two must change together, since Putter checks no bound.
size_t list_size(const std::vector<std::string> &l)
{
	size_t n = 8;
	for (const std::string &s : l) n += 8 + s.size();
	return n;
}

// Reads back what Putter wrote. p and n (the bytes left) move together, and each read checks n
// before it touches p.
struct Taker {
	const uint8_t *p;
	size_t n;
	bool number(uint64_t &x)
	{
		if (n < 8) return false;
		x = 0;
		for (int i = 7; i >= 0; i--) x = x << 8 | p[i];
		p += 8;
		n -= 8;
		return true;
	}
	bool text(std::string &s)
	{
		uint64_t k;
		// Compared as 64-bit numbers before k is narrowed to size_t.
		if (!number(k) || k > n) return false;
		s.assign(reinterpret_cast<const char *>(p), size_t(k));
		p += k;
		n -= size_t(k);
		return true;
	}
};

bool get_list(Taker &t, std::vector<std::string> &list)
{
	uint64_t k;
	// Each text takes at least the 8 bytes of its length, so with 40 bytes left a count above 5
	// cannot be true. Refusing it here keeps resize from making room for a damaged count.
	if (!t.number(k) || k > t.n / 8) return false;
	list.resize(size_t(k));
	for (std::string &s : list)
		if (!t.text(s)) return false;
	return true;
}

} // namespace

void put_fields(const Fields &f, std::vector<uint8_t> &out)
{
	const Fields::Rendered &r = f.rendered;
	const std::string *texts[] = {&f.provider, &f.source, &f.guid, &f.channel, &f.computer, &f.sid, &f.origin};
	const std::string *own[] = {&r.culture, &r.message, &r.level, &r.task, &r.opcode, &r.channel, &r.provider};
	// The 13 is the count of numbers put below, and of x in get_fields; a new number changes all
	// three.
	size_t n = 13 * 8 + list_size(f.strings) + list_size(f.split_values) + list_size(f.names);
	for (const std::string *s : texts) n += 8 + s->size();
	if (r.present) {
		for (const std::string *s : own) n += 8 + s->size();
		n += list_size(r.keywords);
	}
	const size_t at = out.size();
	out.resize(at + n);
	// Taken after the resize, which may move the buffer.
	Putter put{out.data() + at};
	// This order is the format: get_fields takes the numbers by position. Signed fields widen
	// through int64_t, so a level of -1 comes back as -1.
	for (uint64_t x : {f.time, f.record, uint64_t(f.event_id), uint64_t(f.qualifiers), uint64_t(f.has_qualifiers),
	                   uint64_t(int64_t(f.level)), f.keywords, uint64_t(int64_t(f.recovered)), uint64_t(f.version),
	                   uint64_t(f.opcode), uint64_t(f.task), uint64_t(f.split), uint64_t(r.present)})
		put.number(x);
	for (const std::string *s : texts) put.text(*s);
	put.list(f.strings);
	put.list(f.split_values);
	put.list(f.names);
	if (r.present) {
		for (const std::string *s : own) put.text(*s);
		put.list(r.keywords);
	}
}

bool get_fields(const uint8_t *p, size_t n, Fields &f)
{
	Taker t{p, n};
	uint64_t x[13];
	for (uint64_t &v : x)
		if (!t.number(v)) return false;
	f.time = x[0];
	f.record = x[1];
	f.event_id = uint32_t(x[2]);
	f.qualifiers = uint32_t(x[3]);
	f.has_qualifiers = x[4] != 0;
	f.level = int(int64_t(x[5]));
	f.keywords = x[6];
	f.recovered = int(int64_t(x[7]));
	f.version = uint8_t(x[8]);
	f.opcode = uint8_t(x[9]);
	f.task = uint16_t(x[10]);
	f.split = x[11] != 0;
	Fields::Rendered &r = f.rendered;
	r.present = x[12] != 0;
	for (std::string *s : {&f.provider, &f.source, &f.guid, &f.channel, &f.computer, &f.sid, &f.origin})
		if (!t.text(*s)) return false;
	if (!get_list(t, f.strings) || !get_list(t, f.split_values) || !get_list(t, f.names)) return false;
	if (r.present) {
		for (std::string *s : {&r.culture, &r.message, &r.level, &r.task, &r.opcode, &r.channel, &r.provider})
			if (!t.text(*s)) return false;
		if (!get_list(t, r.keywords)) return false;
	} else {
		// f may still hold an earlier record's rendered texts.
		for (std::string *s : {&r.culture, &r.message, &r.level, &r.task, &r.opcode, &r.channel, &r.provider})
			s->clear();
		r.keywords.clear();
	}
	// Bytes left over are refused too. After false, f may be partly overwritten.
	return t.n == 0;
}

std::string_view standard_level_label(const Fields &f)
{
	// The audit keywords win over the level, and success is tested first if both bits are set.
	if (f.keywords & 0x0020000000000000ULL) return "AuditSuccess";
	if (f.keywords & 0x0010000000000000ULL) return "AuditFailure";
	switch (f.level) {
	case 0:
	case 4: return "Information";
	case 1: return "Critical";
	case 2: return "Error";
	case 3: return "Warning";
	case 5: return "Verbose";
	case -1: return "Information";
	default: return {};
	}
}

std::string level_label(const Fields &f)
{
	const std::string_view label = standard_level_label(f);
	// A level of 9 gives "Level9".
	return label.empty() ? "Level" + std::to_string(f.level) : std::string(label);
}

} // namespace evtcat
