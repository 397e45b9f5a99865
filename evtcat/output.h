// evtcat's output: the forms of a record, written into one buffer that
// goes out in large blocks.
#ifndef EVTCAT_OUTPUT_H
#define EVTCAT_OUTPUT_H

#include <cstdio>
#include <string>
#include <string_view>

#include "fields.h"
#include "options.h"

namespace evtcat {

class Output {
public:
	Output(std::FILE *f, int tty) : f_(f), tty_(tty) { buf_.reserve(block + 65536); }
	~Output() { flush(); }
	std::string &buffer() { return buf_; }
	// Hands what is buffered to the system once it fills a block.
	void maybe_flush()
	{
		if (buf_.size() >= block) flush();
	}
	// False once a write has failed.
	bool flush();
	// n bytes after what is buffered: a large run handed to the system
	// as it lies, without a copy.
	void write(const char *p, size_t n)
	{
		if (n < block / 32) {
			buf_.append(p, n);
			maybe_flush();
			return;
		}
		flush();
		if (!failed_ && std::fwrite(p, 1, n, f_) != n) failed_ = true;
	}
	int tty() const { return tty_; }

	static constexpr size_t block = 1 << 20;

private:
	std::FILE *f_;
	int tty_;
	std::string buf_;
	bool failed_ = false;
};

// s for a terminal (tty as terminal() gives it): C0 controls but tab and
// line feed, a CR not before a LF, DEL, and for UTF-8 terminals the C1
// range and bytes of no valid UTF-8, written as \xHH, as recwalk writes
// them.  Elsewhere s as it stands.
void append_terminal(std::string &out, std::string_view s, int tty);

// The message's lines: line ends as "\n", the last one dropped, each
// line after the first indented by a tab.
std::string continued(std::string_view text);

// A CSV field as RFC 4180 writes one: quoted when it holds a comma, a
// quote or a line end, its quotes doubled.
void append_csv(std::string &out, std::string_view s);

// The text form's line and the CSV row of a record, and the CSV header
// (with --recover, the one with the Recovered column).
void text_line(std::string &out, const std::string &log, const Fields &f, bool whole_seconds,
               const std::string &message, int tty);
void csv_row(std::string &out, const std::string &log, const Fields &f, bool whole_seconds,
             const std::string &message, int tty);
extern const char csv_header[], csv_header_recovered[];

} // namespace evtcat

#endif
