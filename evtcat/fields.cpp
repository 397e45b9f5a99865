// The fields handed between threads, and their labels.
#include "fields.h"


#include "formats/common/calendar.h"
#include "formats/evtx/evtx.h"
#include "formats/evtx/value_text.h"

namespace evtcat {

namespace {

void put_number(std::vector<uint8_t> &out, uint64_t x)
{
	for (int i = 0; i < 8; i++) out.push_back(uint8_t(x >> (8 * i)));
}

void put_text(std::vector<uint8_t> &out, const std::string &s)
{
	put_number(out, s.size());
	out.insert(out.end(), s.begin(), s.end());
}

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
		if (!number(k) || k > n) return false;
		s.assign(reinterpret_cast<const char *>(p), size_t(k));
		p += k;
		n -= size_t(k);
		return true;
	}
};

} // namespace

void put_fields(const Fields &f, std::vector<uint8_t> &out)
{
	for (uint64_t x : {f.time, f.record, uint64_t(f.event_id), uint64_t(f.qualifiers), uint64_t(f.has_qualifiers),
	                   uint64_t(int64_t(f.level)), f.keywords, uint64_t(int64_t(f.recovered)),
	                   uint64_t(f.strings.size())})
		put_number(out, x);
	for (const std::string *s : {&f.provider, &f.source, &f.guid, &f.channel, &f.computer, &f.sid}) put_text(out, *s);
	for (const std::string &s : f.strings) put_text(out, s);
}

bool get_fields(const uint8_t *p, size_t n, Fields &f)
{
	Taker t{p, n};
	uint64_t x[9];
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
	for (std::string *s : {&f.provider, &f.source, &f.guid, &f.channel, &f.computer, &f.sid})
		if (!t.text(*s)) return false;
	if (x[8] > t.n / 8) return false;
	f.strings.resize(size_t(x[8]));
	for (std::string &s : f.strings)
		if (!t.text(s)) return false;
	return t.n == 0;
}

std::string level_label(const Fields &f)
{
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
	default: return "Level" + std::to_string(f.level);
	}
}

} // namespace evtcat
