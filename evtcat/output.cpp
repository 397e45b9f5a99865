// The text and CSV forms, and the buffer they go out through.
#include "output.h"

#include <cstring>

#include "logs.h"

namespace evtcat {

const char csv_header[] = "Time,Log,RecordID,EventID,Level,Provider,Computer,UserID,Message\r\n";
const char csv_header_recovered[] = "Time,Log,RecordID,Recovered,EventID,Level,Provider,Computer,UserID,Message\r\n";

bool Output::flush()
{
	if (!buf_.empty() && !failed_) {
		if (std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size() || std::fflush(f_) != 0)
			failed_ = true;
	}
	buf_.clear();
	return !failed_;
}

namespace {

// The length of the character at p that goes to a terminal as it is; 0
// when its first byte is to be escaped.
size_t plain_length(const unsigned char *p, size_t left, bool utf8)
{
	if (p[0] == '\t' || p[0] == '\n') return 1;
	if (p[0] == '\r') return left > 1 && p[1] == '\n';
	if (p[0] < 0x20 || p[0] == 0x7f) return 0;
	if (p[0] < 0x80 || !utf8) return 1;
	size_t n;
	unsigned long cp;
	if (p[0] >= 0xc2 && p[0] <= 0xdf) {
		n = 2;
		cp = p[0] & 0x1f;
	} else if (p[0] >= 0xe0 && p[0] <= 0xef) {
		n = 3;
		cp = p[0] & 0x0f;
	} else if (p[0] >= 0xf0 && p[0] <= 0xf4) {
		n = 4;
		cp = p[0] & 0x07;
	} else {
		return 0;
	}
	if (left < n) return 0;
	for (size_t i = 1; i < n; i++) {
		if ((p[i] & 0xc0) != 0x80) return 0;
		cp = cp << 6 | (p[i] & 0x3f);
	}
	if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || (cp >= 0xd800 && cp <= 0xdfff) ||
	    cp > 0x10ffff || cp < 0xa0)
		return 0;
	return n;
}

} // namespace

void append_terminal(std::string &out, std::string_view s, int tty)
{
	if (!tty) {
		out.append(s);
		return;
	}
	static const char hex[] = "0123456789abcdef";
	const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data());
	size_t plain = 0;
	for (size_t i = 0, n; i < s.size(); i += n) {
		n = plain_length(p + i, s.size() - i, tty == 1);
		if (n) continue;
		out.append(s.data() + plain, i - plain);
		out += "\\x";
		out += hex[p[i] >> 4];
		out += hex[p[i] & 15];
		n = 1;
		plain = i + 1;
	}
	out.append(s.data() + plain, s.size() - plain);
}

std::string continued(std::string_view text)
{
	while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
		text.remove_suffix(1);
	std::string out;
	out.reserve(text.size() + 8);
	// Line by line: a CR before a LF is dropped, and each LF is followed
	// by the tab that marks a continuation.
	for (;;) {
		size_t nl = text.find('\n');
		std::string_view line = text.substr(0, nl);
		if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
		out.append(line.data(), line.size());
		if (nl == std::string_view::npos) break;
		out += "\n\t";
		text.remove_prefix(nl + 1);
	}
	return out;
}

void append_csv(std::string &out, std::string_view s)
{
	// The C library's search, many bytes at a time, for each of the four.
	bool quoted = false;
	for (char c : {',', '"', '\r', '\n'}) quoted = quoted || std::memchr(s.data(), c, s.size());
	if (!quoted) {
		out.append(s);
		return;
	}
	out += '"';
	// Runs up to each quote go in one piece, the quote doubled.
	for (size_t at = 0;;) {
		size_t q = s.find('"', at);
		out.append(s.data() + at, (q == std::string_view::npos ? s.size() : q) - at);
		if (q == std::string_view::npos) break;
		out += "\"\"";
		at = q + 1;
	}
	out += '"';
}

void text_line(std::string &out, const std::string &log, const Fields &f, bool whole_seconds,
               const std::string &message, int tty)
{
	append_iso_time(out, f.time, whole_seconds);
	out += ' ';
	append_terminal(out, log, tty);
	out += ' ';
	out += std::to_string(f.record);
	if (f.recovered >= 0) out += f.recovered ? " recovered" : " -";
	out += ' ';
	out += std::to_string(f.event_id);
	out += ' ';
	out += level_label(f);
	out += ' ';
	append_terminal(out, f.source, tty);
	out += ' ';
	append_terminal(out, f.computer, tty);
	if (!f.sid.empty()) {
		out += ' ';
		append_terminal(out, f.sid, tty);
	}
	out += ':';
	if (!message.empty()) {
		out += ' ';
		append_terminal(out, continued(message), tty);
	}
	out += '\n';
}

void csv_row(std::string &out, const std::string &log, const Fields &f, bool whole_seconds,
             const std::string &message, int tty)
{
	std::string field;
	auto put = [&](std::string_view s, bool last) {
		if (tty) {
			field.clear();
			append_terminal(field, s, tty);
			s = field;
		}
		append_csv(out, s);
		out += last ? "\r\n" : ",";
	};
	put(iso_time(f.time, whole_seconds), false);
	put(log, false);
	put(std::to_string(f.record), false);
	if (f.recovered >= 0) put(f.recovered ? "true" : "false", false);
	put(std::to_string(f.event_id), false);
	put(level_label(f), false);
	put(f.source, false);
	put(f.computer, false);
	put(f.sid, false);
	put(message, true);
}

} // namespace evtcat
