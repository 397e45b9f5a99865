// The FormatMessageA engine: escapes, inserts and the printf subset an
// insert may carry.
#include "formats/messages/message.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "formats/common/text.h"

namespace platform {

namespace {

// A printf conversion from between an insert's exclamation marks.
struct Conversion {
	enum Size { plain, half, wide, quad };
	bool left = false, plus = false, space = false, alternate = false, zero = false;
	size_t width = 0;
	long precision = -1;
	bool width_insert = false, precision_insert = false; // "*": taken from the next inserts
	Size size = plain;
	char type = 's';
};

// Widths and precisions beyond any buffer the text could go into.
const size_t max_field = 1000000;

// Only this subset is taken; it is formatted here or handed to snprintf
// rebuilt from the parsed fields, never as written.  A width or precision
// of "*" is the value of the next insert (of the next two, for both), as
// the platform takes it; larger ones than max_field are taken as it.
bool parse_conversion(std::string_view s, Conversion &c)
{
	size_t i = 0;
	for (; i < s.size() && std::string_view("-+ #0").find(s[i]) != std::string_view::npos; i++) {
		switch (s[i]) {
		case '-': c.left = true; break;
		case '+': c.plus = true; break;
		case ' ': c.space = true; break;
		case '#': c.alternate = true; break;
		default: c.zero = true; break;
		}
	}
	auto number = [&](size_t &out, bool &from_insert) {
		out = 0;
		if (i < s.size() && s[i] == '*') {
			from_insert = true;
			i++;
			return;
		}
		while (i < s.size() && s[i] >= '0' && s[i] <= '9')
			out = std::min(out * 10 + (s[i++] - '0'), max_field);
	};
	number(c.width, c.width_insert);
	if (i < s.size() && s[i] == '.') {
		i++;
		size_t p;
		number(p, c.precision_insert);
		c.precision = static_cast<long>(p);
	}
	auto eat = [&](std::string_view p) {
		if (s.substr(i, p.size()) != p) return false;
		i += p.size();
		return true;
	};
	if (eat("I64") || eat("ll"))
		c.size = Conversion::quad;
	else if (eat("I32"))
		c.size = Conversion::plain;
	else if (eat("h"))
		c.size = Conversion::half;
	else if (eat("l") || eat("w"))
		c.size = Conversion::wide;
	if (i + 1 != s.size() || std::string_view("sSdiuxXoc").find(s[i]) == std::string_view::npos)
		return false;
	c.type = s[i];
	return true;
}

// Expands one message text.  Where the platform's behaviour is not known
// for sure, this chooses: an insert whose conversion is not in the subset
// above is written as it stands ("%1!q!"); an insert with an opening "!"
// and no closing one fails the message with ERROR_INVALID_PARAMETER, as
// the platform's does; a "%" that ends the text stays; a null string
// insert reads "(null)".  Ignored inserts are copied as Inserts::ignored
// says, measured on Wine.
class MessageWriter {
public:
	MessageWriter(std::string &out, const DWORD_PTR *args, Inserts inserts)
	    : out_(out), args_(args), how_(inserts) {}

	// 0, or the error that ends the formatting.
	DWORD expand(std::string_view text, size_t limit)
	{
		out_.clear();
		for (size_t i = 0; i < text.size();) {
			if (text[i] != '%') {
				size_t next = std::min(text.find('%', i), text.size());
				out_.append(text, i, next - i);
				i = next;
			} else if (i + 1 == text.size()) {
				out_ += '%';
				i++;
			} else {
				char e = text[i + 1];
				if (e == '0') break;
				if (e == 'n' || e == 't' || e == 'r') {
					out_ += e == 'n' ? '\n' : e == 't' ? '\t' : '\r';
					i += 2;
				} else if (how_ == Inserts::ignored) {
					// Left for a later expansion, by pairs: "%%1" stays.
					out_.append(text, i, 2);
					i += 2;
				} else if (e >= '1' && e <= '9') {
					DWORD err = insert(text, i);
					if (err) return err;
				} else {
					out_ += e;
					i += 2;
				}
			}
			if (out_.size() >= limit) return ERROR_INSUFFICIENT_BUFFER;
		}
		return out_.size() < limit ? 0 : ERROR_INSUFFICIENT_BUFFER;
	}

private:
	// The insert at text[i] ("%" and a digit); moves i past it.
	DWORD insert(std::string_view text, size_t &i)
	{
		size_t start = i, j = i + 1;
		size_t n = text[j++] - '0';
		if (j < text.size() && text[j] >= '0' && text[j] <= '9') n = n * 10 + (text[j++] - '0');
		std::string_view format;
		bool has_format = false;
		if (j < text.size() && text[j] == '!') {
			// The platform refuses a format that is never closed.
			size_t close = text.find('!', j + 1);
			if (close == std::string_view::npos) return ERROR_INVALID_PARAMETER;
			format = text.substr(j + 1, close - j - 1);
			has_format = true;
			j = close + 1;
		}
		i = j;
		if (!args_) return ERROR_INVALID_PARAMETER;
		Conversion c;
		if (has_format && !parse_conversion(format, c)) {
			if (how_ != Inserts::strings) {
				out_.append(text, start, j - start);
				return 0;
			}
			c = Conversion();
		}
		if (how_ == Inserts::strings) {
			// The string it is: no number or character made of it, and
			// no width or precision from the next insert, a string too.
			if (c.type != 's' && c.type != 'S') c.precision = -1;
			if (c.width_insert) c.width = 0;
			if (c.precision_insert) c.precision = -1;
			c.type = 's';
			c.size = Conversion::plain;
			put(args_[n - 1], c);
			return 0;
		}
		size_t next = n;
		if (c.width_insert) {
			int w = static_cast<int>(args_[next++]);
			c.left = c.left || w < 0;
			c.width = std::min<size_t>(w < 0 ? -static_cast<int64_t>(w) : w, max_field);
		}
		if (c.precision_insert) {
			int p = static_cast<int>(args_[next++]);
			c.precision = p < 0 ? -1 : static_cast<long>(std::min<size_t>(p, max_field));
		}
		put(args_[n - 1], c);
		return 0;
	}

	void put(DWORD_PTR v, const Conversion &c)
	{
		switch (c.type) {
		case 's':
		case 'S':
			// Whatever its size, the caller's string: see Inserts::narrow.
			if (c.width == 0 && c.precision < 0 && v) {
				// The plain insert, nearly every one: no copy on the way.
				out_ += reinterpret_cast<const char *>(v);
				return;
			}
			return padded(narrow_string(v, c.precision), c);
		case 'c':
			if (c.size == Conversion::wide) {
				uint8_t unit[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
				return padded(utf16_to_utf8(unit, 1), c);
			}
			return padded(std::string(1, static_cast<char>(v)), c);
		default:
			return number(v, c);
		}
	}

	static std::string narrow_string(DWORD_PTR v, long precision)
	{
		const char *s = reinterpret_cast<const char *>(v);
		if (!s) s = "(null)";
		return std::string(s, precision < 0 ? std::strlen(s) : strnlen(s, precision));
	}

	// The conversion's way of padding: MSVC pads strings with zeros, too,
	// when asked to.
	void padded(const std::string &s, const Conversion &c)
	{
		size_t pad = c.width > s.size() ? c.width - s.size() : 0;
		if (c.left) {
			out_ += s;
			out_.append(pad, ' ');
		} else {
			out_.append(pad, c.zero ? '0' : ' ');
			out_ += s;
		}
	}

	// An insert is one pointer-sized element; the length picks how much of
	// it counts, as the platform's printf would read it.
	void number(DWORD_PTR v, const Conversion &c)
	{
		bool is_signed = c.type == 'd' || c.type == 'i';
		std::string f = "%";
		if (c.left) f += '-';
		if (c.zero) f += '0';
		if (is_signed && c.plus) f += '+';
		if (is_signed && c.space) f += ' ';
		if (c.alternate && (c.type == 'o' || c.type == 'x' || c.type == 'X')) f += '#';
		if (c.width) f += std::to_string(c.width);
		if (c.precision >= 0) f += "." + std::to_string(c.precision);
		f += "ll";
		f += c.type == 'i' ? 'd' : c.type;
		unsigned long long u = c.size == Conversion::quad   ? uint64_t(v)
		                       : c.size == Conversion::half ? uint16_t(v)
		                                                    : uint32_t(v);
		long long s = c.size == Conversion::quad   ? int64_t(v)
		              : c.size == Conversion::half ? int16_t(v)
		                                           : int32_t(v);
		int n = is_signed ? std::snprintf(nullptr, 0, f.c_str(), s)
		                  : std::snprintf(nullptr, 0, f.c_str(), u);
		if (n <= 0) return;
		size_t at = out_.size();
		out_.resize(at + n + 1);
		if (is_signed)
			std::snprintf(&out_[at], n + 1, f.c_str(), s);
		else
			std::snprintf(&out_[at], n + 1, f.c_str(), u);
		out_.resize(at + n);
	}

	std::string &out_;
	const DWORD_PTR *args_;
	Inserts how_;
};

} // namespace

DWORD expand_message(std::string_view text, const DWORD_PTR *args, Inserts inserts, size_t limit,
                     std::string &out)
{
	return MessageWriter(out, args, inserts).expand(text, limit);
}

bool MessagePieces::make(std::string_view text)
{
	bytes_.clear();
	pieces_.clear();
	if (text.size() > UINT32_MAX / 2) return false;
	auto bytes = [&](std::string_view b) {
		if (b.empty()) return;
		if (!pieces_.empty() && pieces_.back().insert < 0) {
			pieces_.back().size += uint32_t(b.size());
		} else {
			Piece p;
			p.at = uint32_t(bytes_.size());
			p.size = uint32_t(b.size());
			pieces_.push_back(p);
		}
		bytes_ += b;
	};
	// As MessageWriter::expand reads it, with Inserts::strings.
	for (size_t i = 0; i < text.size();) {
		if (text[i] != '%') {
			size_t next = std::min(text.find('%', i), text.size());
			bytes(text.substr(i, next - i));
			i = next;
			continue;
		}
		if (i + 1 == text.size()) {
			bytes("%");
			break;
		}
		const char e = text[i + 1];
		if (e == '0') break;
		if (e == 'n' || e == 't' || e == 'r') {
			bytes(e == 'n' ? "\n" : e == 't' ? "\t" : "\r");
			i += 2;
			continue;
		}
		if (e < '1' || e > '9') {
			bytes(text.substr(i + 1, 1));
			i += 2;
			continue;
		}
		size_t j = i + 1;
		size_t n = size_t(text[j++] - '0');
		if (j < text.size() && text[j] >= '0' && text[j] <= '9') n = n * 10 + size_t(text[j++] - '0');
		if (j < text.size() && text[j] == '!') {
			const size_t close = text.find('!', j + 1);
			if (close == std::string_view::npos) return false;
			Conversion c;
			if (parse_conversion(text.substr(j + 1, close - j - 1), c)) {
				// What strings makes of it: plain, or padded (not made here).
				if (c.type != 's' && c.type != 'S') c.precision = -1;
				if (c.width_insert) c.width = 0;
				if (c.precision_insert) c.precision = -1;
				if (c.width != 0 || c.precision >= 0) return false;
			}
			j = close + 1;
		}
		Piece p;
		p.insert = int(n - 1);
		pieces_.push_back(p);
		i = j;
	}
	// Checked once against the formatter, with inserts that show where
	// each one went.
	std::vector<std::string> marks(99);
	std::vector<DWORD_PTR> args(99);
	for (size_t k = 0; k < marks.size(); k++) {
		marks[k] = "\x01" + std::to_string(k) + "\x02";
		args[k] = reinterpret_cast<DWORD_PTR>(marks[k].c_str());
	}
	std::string a, b;
	const size_t limit = SIZE_MAX;
	if (expand_message(text, args.data(), Inserts::strings, limit, a) != 0 || expand(args.data(), limit, b) != 0 ||
	    a != b) {
		bytes_.clear();
		pieces_.clear();
		return false;
	}
	return true;
}

DWORD MessagePieces::expand(const DWORD_PTR *args, size_t limit, std::string &out) const
{
	out.clear();
	for (const Piece &p : pieces_) {
		if (p.insert < 0) {
			out.append(bytes_, p.at, p.size);
		} else {
			if (!args) return ERROR_INVALID_PARAMETER;
			const char *s = reinterpret_cast<const char *>(args[p.insert]);
			out += s ? s : "(null)";
		}
		if (out.size() >= limit) return ERROR_INSUFFICIENT_BUFFER;
	}
	return 0;
}

} // namespace platform
