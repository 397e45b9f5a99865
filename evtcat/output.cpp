// The text and CSV forms, and the buffer they go out through.
#include "output.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "formats/common/terminal.h"

#include "logs.h"
#include "progress.h"

namespace evtcat {

// The columns added since the first, after the message: the columns a
// reader takes by place keep their places.
const char csv_header[] = "Time,Log,RecordID,EventID,Level,Provider,Computer,UserID,Message,Channel,File,Data,Task\r\n";
const char csv_header_recovered[] =
    "Time,Log,RecordID,Recovered,EventID,Level,Provider,Computer,UserID,Message,Channel,File,Data,Task\r\n";

void Output::erase_progress()
{
	if (progress_) progress_->clear();
}

bool Output::flush()
{
	if (!buf_.empty() && !failed_) {
		erase_progress();
		if (std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size() || std::fflush(f_) != 0) {
			failed_ = true;
			error_ = errno;
		}
	}
	buf_.clear();
	whole_ = 0;
	return !failed_;
}

namespace {

unsigned error_mode = platform::single_line;
Progress *error_progress = nullptr;

} // namespace

void set_error_terminal(unsigned tty)
{
	error_mode = platform::single_line | tty;
}

void set_error_progress(Progress *p)
{
	error_progress = p;
}

void say(const std::string &line)
{
	if (error_progress) error_progress->clear();
	std::string out;
	platform::append_shown(out, line, error_mode);
	out += '\n';
	std::fwrite(out.data(), 1, out.size(), stderr);
}

void append_terminal(std::string &out, std::string_view s, unsigned mode)
{
	platform::append_shown(out, s, mode);
}

namespace {

void append_continued(std::string &out, std::string_view text)
{
	while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
		text.remove_suffix(1);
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
}

} // namespace

std::string continued(std::string_view text)
{
	std::string out;
	out.reserve(text.size() + 8);
	append_continued(out, text);
	return out;
}

namespace {

// Whether a CSV cell of this text is quoted: it holds a comma, a quote or
// a line end.  One pass for the four, sixteen bytes at a time (the last
// few through a copy padded with blanks): most cells are a few bytes,
// which four searches cost four calls each.
bool csv_quoted(std::string_view s)
{
	const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data());
	const size_t n = s.size();
	size_t i = 0;
#ifdef __SSE2__
	const __m128i comma = _mm_set1_epi8(','), quote = _mm_set1_epi8('"'), cr = _mm_set1_epi8('\r'),
	              lf = _mm_set1_epi8('\n');
	auto hit = [&](const unsigned char *at) {
		const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
		const __m128i h = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, quote)),
		                               _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
		return _mm_movemask_epi8(h) != 0;
	};
	for (; n - i >= 16; i += 16)
		if (hit(p + i)) return true;
	if (i == n) return false;
	unsigned char last[16];
	std::memset(last, ' ', sizeof last);
	std::memcpy(last, p + i, n - i);
	return hit(last);
#else
	for (; i < n; i++)
		if (p[i] == ',' || p[i] == '"' || p[i] == '\r' || p[i] == '\n') return true;
	return false;
#endif
}

// The most a cell of n bytes comes to (its quotes doubled, two around
// it), and the bytes past it that put_csv may write before it is done.
constexpr size_t csv_room(size_t n)
{
	return 2 * n + 2;
}
constexpr size_t csv_slack = 16;

// The cell at w, which has room for csv_room(s.size()) + csv_slack
// bytes; where it ends.
char *put_csv(char *w, std::string_view s)
{
	const size_t n = s.size();
	if (!csv_quoted(s)) {
		// (An empty cell may be a view of nothing at all.)
		if (n) std::memcpy(w, s.data(), n);
		return w + n;
	}
	*w++ = '"';
	const char *p = s.data();
	size_t i = 0;
#ifdef __SSE2__
	// Sixteen bytes copied at a time up to the next quote, which is
	// written twice.
	const __m128i quote = _mm_set1_epi8('"');
	while (n - i >= 16) {
		const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
		_mm_storeu_si128(reinterpret_cast<__m128i *>(w), v);
		const unsigned m = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
		if (!m) {
			w += 16;
			i += 16;
			continue;
		}
		const unsigned k = unsigned(__builtin_ctz(m));
		w += k + 1;
		*w++ = '"';
		i += k + 1;
	}
#endif
	for (; i < n; i++) {
		*w++ = p[i];
		if (p[i] == '"') *w++ = '"';
	}
	*w++ = '"';
	return w;
}

} // namespace

void append_csv(std::string &out, std::string_view s)
{
	const size_t at = out.size();
	out.resize(at + csv_room(s.size()) + csv_slack);
	char *w = put_csv(&out[at], s);
	out.resize(size_t(w - out.data()));
}

namespace {

std::string_view shown_level(const Fields &f, std::string_view level_name, std::string &room)
{
	// The labels of the standard levels and of audits, which --level
	// takes, whatever the provider calls them; a level of the provider's
	// own by its name.
	const bool standard = f.level >= -1 && f.level <= 5;
	if (standard || level_name.empty() || (f.keywords & 0x0030000000000000ULL)) {
		// A standard label as it is, not copied.
		const std::string_view label = standard_level_label(f);
		return label.empty() ? std::string_view(room = level_label(f)) : label;
	}
	return level_name;
}

// Whether s holds a blank or a tab (a plain loop: most names are a few
// bytes, which find_first_of searches once a byte).
bool has_blank(std::string_view s)
{
	for (char c : s)
		if (c == ' ' || c == '\t') return true;
	return false;
}

// Whether s holds no byte at or below a blank (no blank, tab, line end or
// other control): a word that, off a terminal, is written as it is.
// Eight bytes at a time (a byte below n shows in the word less n in each
// byte).
bool plain_word(std::string_view s)
{
	const char *p = s.data();
	size_t n = s.size(), i = 0;
	for (; n - i >= 8; i += 8) {
		uint64_t w;
		std::memcpy(&w, p + i, 8);
		if ((w - 0x2121212121212121ULL) & ~w & 0x8080808080808080ULL) return false;
	}
	for (; i < n; i++)
		if (static_cast<unsigned char>(p[i]) <= ' ') return false;
	return true;
}

void append_column(std::string &out, std::string_view name, unsigned tty)
{
	if (name.empty()) {
		out += '-';
		return;
	}
	if (!tty && plain_word(name)) {
		out.append(name);
		return;
	}
	if (!has_blank(name)) {
		append_terminal(out, name, tty | platform::single_line);
		return;
	}
	std::string one;
	one.reserve(name.size());
	for (char c : name) one += c == ' ' || c == '\t' ? '_' : c;
	append_terminal(out, one, tty | platform::single_line);
}

// A number's decimal digits, without a string made for them.
void append_number(std::string &out, uint64_t n)
{
	char digits[24];
	out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

// s as one word of a line, as append_terminal writes it under mode, its
// blanks and tabs too escaped (\x20, \x09).
void append_word(std::string &out, std::string_view s, unsigned mode)
{
	if (mode == platform::single_line && plain_word(s)) {
		out.append(s);
		return;
	}
	if (!has_blank(s)) {
		append_terminal(out, s, mode);
		return;
	}
	std::string word;
	append_terminal(word, s, mode | platform::single_field);
	for (char c : word) {
		if (c == ' ') out += "\\x20";
		else out += c;
	}
}

} // namespace

void text_line(std::string &out, std::string_view channel, const Fields &f, bool whole_seconds,
               const std::string &message, unsigned tty, TimeWriter &time, std::string_view level_name,
               std::string_view task)
{
	// A name that holds a line break must not begin a line of its own,
	// which would pass for a record: the names stay on the record's line.
	const unsigned name = tty | platform::single_line;
	time.append(out, f.time, whole_seconds);
	out += ' ';
	// The log is one word, whatever a file's name or a forged channel
	// holds (Windows PowerShell too): the fields up to the level stay in
	// their places for awk and cut.
	append_word(out, channel, name);
	out += ' ';
	append_number(out, f.record);
	if (f.recovered >= 0 && !f.origin.empty()) {
		// So is where a record recovered came from: its words joined by
		// ':' (deleted-file:/Windows/..., carved:volume:2:offset:0x1F40000).
		std::string origin = f.origin;
		const size_t words = origin.compare(0, 13, "deleted-file ") == 0 ? 13 : origin.size();
		for (size_t i = 0; i < words; i++)
			if (origin[i] == ' ') origin[i] = ':';
		out += ' ';
		append_word(out, origin, name);
	} else if (f.recovered >= 0) {
		out += f.recovered ? " recovered" : " -";
	}
	out += ' ';
	append_number(out, f.event_id);
	out += ' ';
	std::string level;
	append_column(out, shown_level(f, level_name, level), tty);
	out += ' ';
	append_column(out, task, tty);
	out += ' ';
	append_terminal(out, f.source, name);
	out += ' ';
	append_terminal(out, f.computer, name);
	if (!f.sid.empty()) {
		out += ' ';
		append_terminal(out, f.sid, name);
	}
	out += ':';
	if (!message.empty()) {
		out += ' ';
		// Where nothing is escaped, the lines go straight in.
		if (tty)
			append_terminal(out, continued(message), tty);
		else
			append_continued(out, message);
	}
	out += '\n';
}

bool needs_text_mark(std::string_view s)
{
	if (s.empty()) return false;
	switch (s[0]) {
	case '=': case '+': case '-': case '@': case '\t': case '\r': case '\'': return true;
	default: return false;
	}
}

void csv_row(std::string &out, const CsvNames &names, const Fields &f, bool whole_seconds,
             const std::string &message, unsigned tty, bool raw, TimeWriter &time, std::string_view level_name,
             std::string_view task)
{
	// The cells first, then the row written in place in one piece.
	constexpr size_t most = 14;
	std::string_view cell[most];
	std::string made[most]; // a cell's text with its mark or its escapes
	size_t n = 0;
	auto put = [&](std::string_view s) {
		// The quote that makes a spreadsheet take the cell as text is
		// part of the cell, inside its quotes.
		const bool quote = !raw && needs_text_mark(s);
		if (tty || quote) {
			std::string &m = made[n];
			if (quote) m += '\'';
			append_terminal(m, s, tty);
			s = m;
		}
		cell[n++] = s;
	};
	// The time and the numbers are digits and ASCII signs, which no cell
	// quotes, marks or escapes: written as they are.
	time.append(out, f.time, whole_seconds);
	out += ',';
	put(names.log);
	char record[24], event_id[24];
	cell[n++] = std::string_view(record, size_t(std::to_chars(record, record + sizeof record, f.record).ptr - record));
	// (A view of the origin: a string made of the words would be gone
	// before the row is written.)
	if (f.recovered >= 0) put(!f.origin.empty() ? std::string_view(f.origin) : f.recovered ? "true" : "false");
	cell[n++] =
	    std::string_view(event_id, size_t(std::to_chars(event_id, event_id + sizeof event_id, f.event_id).ptr - event_id));
	std::string level;
	put(shown_level(f, level_name, level));
	put(f.source);
	put(f.computer);
	put(f.sid);
	put(message);
	put(names.channel);
	put(names.file);
	put(names.data);
	put(task);
	size_t room = csv_slack + 1;
	for (size_t i = 0; i < n; i++) room += csv_room(cell[i].size()) + 1;
	const size_t at = out.size();
	out.resize(at + room);
	char *w = &out[at];
	for (size_t i = 0; i < n; i++) {
		w = put_csv(w, cell[i]);
		*w++ = ',';
	}
	w[-1] = '\r';
	*w++ = '\n';
	out.resize(size_t(w - out.data()));
}

} // namespace evtcat
