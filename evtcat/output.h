// evtcat's output: the forms of a record, written into one buffer that
// goes out in large blocks.
#ifndef EVTCAT_OUTPUT_H
#define EVTCAT_OUTPUT_H

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "fields.h"
#include "options.h"
#include "times.h"

namespace evtcat {

class Progress;

class Output {
public:
	Output(std::FILE *f, unsigned tty) : f_(f), tty_(tty) { buf_.reserve(block + 65536); }
	// Where the output is a terminal, the progress line on it is erased
	// before each write (a line of it would otherwise be written after
	// the progress line).
	void set_progress(Progress *p) { progress_ = tty_ ? p : nullptr; }
	~Output() { flush(); }
	std::string &buffer() { return buf_; }
	// Marks the end of a whole record (or line) in the buffer, and hands
	// what is buffered to the system once it fills a block.
	void maybe_flush()
	{
		whole_ = buf_.size();
		if (buf_.size() >= block) flush();
	}
	// Drops what the buffer holds past the last whole record: a record
	// that a failure left half written.
	void drop_partial() { buf_.resize(whole_); }
	// False once a write has failed.
	bool flush();
	// n bytes after what is buffered: a large run handed to the system
	// as it lies, without a copy.
	void write(const char *p, size_t n)
	{
		if (n < direct) {
			buf_.append(p, n);
			maybe_flush();
			return;
		}
		flush();
		erase_progress();
		if (!failed_ && std::fwrite(p, 1, n, f_) != n) {
			failed_ = true;
			error_ = errno;
		}
	}
	bool failed() const { return failed_; }
	// The errno of the first write that failed.
	int error() const { return error_; }
	// Where the output goes, as terminal() says.
	unsigned tty() const { return tty_; }

	// A block of 256 KiB: few enough calls to the system, and room that
	// stays in the processor's cache and that a small log's output does not
	// make the system find pages for, one after another, as a block of
	// the whole output would.  A run as long as direct goes out as it lies.
	static constexpr size_t block = 1 << 18, direct = 1 << 15;

private:
	void erase_progress();
	std::FILE *f_;
	unsigned tty_;
	Progress *progress_ = nullptr;
	std::string buf_;
	size_t whole_ = 0;
	bool failed_ = false;
	int error_ = 0;
};

// A line on standard error: on one line whatever the names in it hold,
// and where standard error is a terminal (tty as terminal(2) gives it,
// told once by main) escaped as recwalk escapes a text; the progress
// line (told by main, null when there is none) erased before it.
void set_error_terminal(unsigned tty);
void set_error_progress(Progress *p);
void say(const std::string &line);

// s as platform::append_shown writes it under mode: for a terminal (tty
// as terminal() gives it) escaped as recwalk escapes a text, and with
// platform::single_line, wherever it goes, with its line breaks escaped.
void append_terminal(std::string &out, std::string_view s, unsigned mode);

// The message's lines: line ends as "\n", the last one dropped, each
// line after the first indented by a tab.
std::string continued(std::string_view text);

// A CSV field as RFC 4180 writes one: quoted when it holds a comma, a
// quote or a line end, its quotes doubled.
void append_csv(std::string &out, std::string_view s);

// Whether a CSV cell of this text gets a ' before it: it begins with =,
// +, -, @, a tab or a carriage return, which a spreadsheet would take for
// a formula (CWE-1236), or with a ' of its own, so that dropping the first
// ' of every cell that begins with one gives each text back.
bool needs_text_mark(std::string_view s);

// The text form's line and the CSV row of a record, and the CSV header
// (with --recover, the one with the Recovered column).  The text line's
// log is the record's channel (else its log's name); the CSV row has the
// log as given, then after the message the channel, the file, the
// record's values as one JSON object and its task.  Times in time's zone.
// level_name and task are the names the record's publisher gives its
// level and task ("" none): the level's label (level_label) stands for a
// standard level (0 to 5) and for an audit, the provider's name for a
// level of its own; the task is a column of its own, in the text form
// after the level, "-" where it has no name and its blanks written '_',
// so that the line's columns stay one word each.
// The names in the text line are written on it whatever they hold (their
// line breaks escaped); a CSV cell that a spreadsheet would evaluate gets
// a ' before it unless raw (see needs_text_mark).
void text_line(std::string &out, std::string_view channel, const Fields &f, bool whole_seconds,
               const std::string &message, unsigned tty, TimeWriter &time, std::string_view level_name = {},
               std::string_view task = {});
struct CsvNames {
	std::string_view log, channel, file, data;
};
void csv_row(std::string &out, const CsvNames &names, const Fields &f, bool whole_seconds,
             const std::string &message, unsigned tty, bool raw, TimeWriter &time, std::string_view level_name = {},
             std::string_view task = {});
extern const char csv_header[], csv_header_recovered[];

} // namespace evtcat

#endif
