// Message modules read as data, the message formatter, and the expansion
// of environment references in module paths.
//
// recwalk loads a module, formats one message and frees it for every
// record, hundreds of thousands of times a run.  So a module is parsed
// once: released modules wait, parsed, in a small idle cache, and the
// Windows path a caller named maps straight to its module, so the second
// load is a hash lookup with no path resolution, file read or parse.
// Nothing is ever re-checked against the disk: the programs are one-shot.
#include "internal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

extern char **environ;

namespace platform {
namespace {

// One language of a module's message table, decoded at load: every text
// is UTF-8 with its line ends (LF, CRLF or a lone CR) made "\n".
struct MessageTable {
	struct Entry {
		uint32_t id;
		size_t offset, length; // in texts
	};
	uint32_t language = 0;
	std::vector<Entry> entries; // sorted by id, one per id
	std::string texts;
};

} // namespace
} // namespace platform

struct platform_module {
	std::string host_path;
	std::vector<std::string> names; // the loader's by_name keys that lead here
	std::vector<platform::MessageTable> tables; // in the resource directory's order
	size_t bytes = 0;
	size_t refs = 0;
	bool idle = false;
	std::list<platform_module *>::iterator idle_at;
};

namespace platform {
namespace {

constexpr uint32_t subdirectory_bit = 0x80000000u;
constexpr uint32_t message_table_type = 11;
constexpr uint32_t en_us = 0x409;
constexpr size_t idle_module_limit = 256;
constexpr size_t idle_byte_limit = 64u << 20;
constexpr size_t failure_limit = 4096;

struct Section {
	uint32_t rva, raw_size, raw_offset;
};

// The file bytes behind rva .. rva + len, cut short where the section's
// data in the file ends; empty when no section holds rva in the file.
Bytes at_rva(const Bytes &file, const std::vector<Section> &sections, uint32_t rva, uint32_t len)
{
	for (const Section &s : sections) {
		if (rva < s.rva || rva - s.rva >= s.raw_size) continue;
		size_t off = size_t(s.raw_offset) + (rva - s.rva);
		if (off >= file.size()) return Bytes();
		size_t avail = std::min<size_t>(s.raw_size - (rva - s.rva), file.size() - off);
		return Bytes(file.data() + off, std::min<size_t>(len, avail));
	}
	return Bytes();
}

// False when the bytes are no PE image.  A module without resources has
// rsrc_rva 0.
bool read_headers(const Bytes &f, std::vector<Section> &sections, uint32_t &rsrc_rva)
{
	uint16_t mz, sections_count, optional_size, magic;
	uint32_t pe, signature, directories;
	if (!f.u16(0, mz) || mz != 0x5A4D || !f.u32(0x3C, pe)) return false;
	if (!f.u32(pe, signature) || signature != 0x00004550) return false;
	size_t coff = size_t(pe) + 4, optional = coff + 20;
	if (!f.u16(coff + 2, sections_count) || !f.u16(coff + 16, optional_size) ||
	    !f.u16(optional, magic))
		return false;
	size_t directory_at;
	if (magic == 0x10B)
		directory_at = 96;
	else if (magic == 0x20B)
		directory_at = 112;
	else
		return false;
	if (!f.u32(optional + directory_at - 4, directories)) return false;
	rsrc_rva = 0;
	// Directory 2 counts only when the header says it is there.
	if (directories > 2 && directory_at + 3 * 8 <= optional_size)
		f.u32(optional + directory_at + 16, rsrc_rva);
	size_t table = optional + optional_size;
	for (size_t i = 0; i < sections_count; i++) {
		Section s;
		size_t at = table + 40 * i;
		if (!f.u32(at + 12, s.rva) || !f.u32(at + 16, s.raw_size) || !f.u32(at + 20, s.raw_offset))
			return false;
		sections.push_back(s);
	}
	return true;
}

// The target of the id entry `id` in the resource directory at dir.
std::optional<uint32_t> entry_for(const Bytes &rsrc, uint32_t dir, uint32_t id)
{
	uint16_t named, ids;
	if (!rsrc.u16(size_t(dir) + 12, named) || !rsrc.u16(size_t(dir) + 14, ids)) return std::nullopt;
	size_t first = size_t(dir) + 16 + size_t(named) * 8;
	for (size_t i = 0; i < ids; i++) {
		uint32_t name, target;
		if (!rsrc.u32(first + 8 * i, name) || !rsrc.u32(first + 8 * i + 4, target)) break;
		if (name == id) return target;
	}
	return std::nullopt;
}

void append_text(std::string &pool, std::string_view text)
{
	for (size_t i = 0; i < text.size(); i++) {
		if (text[i] == '\r') {
			pool += '\n';
			if (i + 1 < text.size() && text[i + 1] == '\n') i++;
		} else {
			pool += text[i];
		}
	}
}

MessageTable decode_table(const Bytes &t, uint32_t language)
{
	MessageTable out;
	out.language = language;
	// Every entry takes at least 4 bytes and no text grows by half in
	// UTF-8: blocks that claim more share or invent entries, and the
	// decoding stops there rather than grow without bound.
	const size_t max_entries = t.size() / 4, max_text = 2 * t.size();
	uint32_t blocks = 0;
	t.u32(0, blocks);
	auto decode_block = [&](uint32_t low, uint32_t high, size_t off) {
		for (uint64_t id = low; id <= high; id++) {
			if (out.entries.size() >= max_entries || out.texts.size() > max_text) return false;
			uint16_t length, flags;
			if (!t.u16(off, length) || !t.u16(off + 2, flags) || length < 4 || !t.has(off, length))
				break;
			Bytes body = t.sub(off + 4, length - 4u);
			size_t start = out.texts.size();
			if (flags & 1) {
				append_text(out.texts, utf16_to_utf8(body.data(), body.size() / 2));
			} else {
				const void *nul = std::memchr(body.data(), 0, body.size());
				size_t n = nul ? static_cast<const uint8_t *>(nul) - body.data() : body.size();
				append_text(out.texts,
				            std::string_view(reinterpret_cast<const char *>(body.data()), n));
			}
			out.entries.push_back({static_cast<uint32_t>(id), start, out.texts.size() - start});
			off += length;
		}
		return true;
	};
	for (uint32_t b = 0; b < blocks; b++) {
		uint32_t low, high, at;
		size_t head = 4 + 12 * size_t(b);
		if (!t.u32(head, low) || !t.u32(head + 4, high) || !t.u32(head + 8, at)) break;
		if (!decode_block(low, high, at)) break;
	}
	// Where blocks overlap, the first one that holds an id answers for it.
	auto by_id = [](const MessageTable::Entry &a, const MessageTable::Entry &b) { return a.id < b.id; };
	std::stable_sort(out.entries.begin(), out.entries.end(), by_id);
	auto same = [](const MessageTable::Entry &a, const MessageTable::Entry &b) { return a.id == b.id; };
	out.entries.erase(std::unique(out.entries.begin(), out.entries.end(), same), out.entries.end());
	return out;
}

// The message tables (type 11, name 1) in each language, or nothing when
// the bytes are no PE image.
std::optional<std::vector<MessageTable>> read_message_tables(const Bytes &file)
{
	std::vector<Section> sections;
	uint32_t rsrc_rva;
	if (!read_headers(file, sections, rsrc_rva)) return std::nullopt;
	std::vector<MessageTable> tables;
	if (rsrc_rva == 0) return tables;
	// Offsets in the tree count from its root; the data may lie anywhere
	// after it in the section, whatever size the directory entry gives.
	Bytes rsrc = at_rva(file, sections, rsrc_rva, UINT32_MAX);
	auto type = entry_for(rsrc, 0, message_table_type);
	if (!type || !(*type & subdirectory_bit)) return tables;
	auto name = entry_for(rsrc, *type & ~subdirectory_bit, 1);
	if (!name || !(*name & subdirectory_bit)) return tables;
	size_t dir = *name & ~subdirectory_bit;
	uint16_t named, ids;
	if (!rsrc.u16(dir + 12, named) || !rsrc.u16(dir + 14, ids)) return tables;
	size_t first = dir + 16 + size_t(named) * 8;
	// Honest tables do not overlap, so together they are no bigger than
	// the file; entries that repeat one table are not decoded again.
	size_t decoded = 0;
	for (size_t i = 0; i < ids; i++) {
		uint32_t language, leaf, rva, size;
		if (!rsrc.u32(first + 8 * i, language) || !rsrc.u32(first + 8 * i + 4, leaf)) break;
		if (leaf & subdirectory_bit) continue;
		if (!rsrc.u32(leaf, rva) || !rsrc.u32(size_t(leaf) + 4, size)) continue;
		auto seen = [&](const MessageTable &t) { return t.language == language; };
		if (std::any_of(tables.begin(), tables.end(), seen)) continue;
		Bytes data = at_rva(file, sections, rva, size);
		if (data.size() < 4 || decoded + data.size() > file.size()) continue;
		decoded += data.size();
		tables.push_back(decode_table(data, language));
	}
	return tables;
}

const MessageTable *pick_table(const std::vector<MessageTable> &tables, DWORD language)
{
	auto find = [&](uint32_t l) -> const MessageTable * {
		for (const MessageTable &t : tables)
			if (t.language == l) return &t;
		return nullptr;
	};
	if (language) return find(language);
	if (const MessageTable *t = find(0)) return t;
	if (const MessageTable *t = find(en_us)) return t;
	return tables.empty() ? nullptr : &tables.front();
}

class Loader {
public:
	HMODULE load(const char *windows_path);
	void release(platform_module *m);
	// A module the caller holds, or null.
	const platform_module *held(const void *handle) const;
	std::mutex lock;

private:
	platform_module *open(const char *windows_path);
	HMODULE take(platform_module *m);
	void trim();

	// SystemRoot as set, a NUL, and the Windows path as the caller gave it.
	std::unordered_map<std::string, platform_module *> by_name;
	std::unordered_map<std::string, DWORD> failures;
	std::unordered_map<std::string, std::unique_ptr<platform_module>> by_path;
	std::unordered_set<const void *> known;
	std::list<platform_module *> idle; // latest release first
	size_t idle_bytes = 0;
};

Loader &loader()
{
	static Loader l;
	return l;
}

HMODULE Loader::load(const char *windows_path)
{
	const char *root = std::getenv("SystemRoot");
	// Asked for once per record: the key is built where the last one was.
	thread_local std::string key;
	key.assign(root ? root : "");
	key += '\0';
	key += windows_path;
	auto named = by_name.find(key);
	if (named != by_name.end()) return take(named->second);
	auto failed = failures.find(key);
	if (failed != failures.end()) {
		SetLastError(failed->second);
		return nullptr;
	}
	platform_module *m = open(windows_path);
	if (!m) {
		if (failures.size() >= failure_limit) failures.clear();
		failures.emplace(key, GetLastError());
		return nullptr;
	}
	m->names.push_back(key);
	by_name.emplace(std::move(key), m);
	return take(m);
}

platform_module *Loader::open(const char *windows_path)
{
	auto host = resolve_path(windows_path);
	if (!host) {
		SetLastError(ERROR_MOD_NOT_FOUND);
		return nullptr;
	}
	auto found = by_path.find(*host);
	if (found != by_path.end()) return found->second.get();
	auto bytes = read_file(*host);
	if (!bytes) {
		SetLastError(ERROR_MOD_NOT_FOUND);
		return nullptr;
	}
	auto tables = read_message_tables(Bytes(*bytes));
	if (!tables) {
		SetLastError(ERROR_BAD_EXE_FORMAT);
		return nullptr;
	}
	auto m = std::make_unique<platform_module>();
	m->host_path = *host;
	m->tables = std::move(*tables);
	m->bytes = sizeof *m;
	for (const MessageTable &t : m->tables)
		m->bytes += t.texts.capacity() + t.entries.capacity() * sizeof t.entries[0];
	platform_module *raw = m.get();
	known.insert(raw);
	try {
		by_path.emplace(*host, std::move(m));
	} catch (...) {
		known.erase(raw);
		throw;
	}
	return raw;
}

HMODULE Loader::take(platform_module *m)
{
	if (m->idle) {
		idle.erase(m->idle_at);
		idle_bytes -= m->bytes;
		m->idle = false;
	}
	m->refs++;
	return m;
}

void Loader::release(platform_module *m)
{
	if (--m->refs > 0) return;
	idle.push_front(m);
	m->idle_at = idle.begin();
	m->idle = true;
	idle_bytes += m->bytes;
	trim();
}

const platform_module *Loader::held(const void *handle) const
{
	if (!known.count(handle)) return nullptr;
	auto m = static_cast<const platform_module *>(handle);
	return m->refs ? m : nullptr;
}

void Loader::trim()
{
	while (idle.size() > idle_module_limit || idle_bytes > idle_byte_limit) {
		platform_module *old = idle.back();
		idle.pop_back();
		idle_bytes -= old->bytes;
		for (const std::string &n : old->names) by_name.erase(n);
		known.erase(old);
		by_path.erase(old->host_path);
	}
}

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
// insert reads
// "(null)".  With IGNORE_INSERTS the inserts are copied as they stand and
// every other escape still works.
class MessageWriter {
public:
	MessageWriter(std::string &out, const DWORD_PTR *args, bool ignore_inserts)
	    : out_(out), args_(args), ignore_(ignore_inserts) {}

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
				if (e >= '1' && e <= '9') {
					DWORD err = insert(text, i);
					if (err) return err;
				} else {
					out_ += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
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
		if (ignore_) {
			out_.append(text, start, j - start);
			return 0;
		}
		if (!args_) return ERROR_INVALID_PARAMETER;
		Conversion c;
		if (has_format && !parse_conversion(format, c)) {
			out_.append(text, start, j - start);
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
			if (c.type == 'S' ? c.size != Conversion::half : c.size == Conversion::wide)
				return padded(wide_string(v, c.precision), c);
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

	static std::string wide_string(DWORD_PTR v, long precision)
	{
		const uint8_t *s = reinterpret_cast<const uint8_t *>(v);
		if (!s) return "(null)";
		size_t n = 0;
		while ((precision < 0 || n < size_t(precision)) && (s[2 * n] | s[2 * n + 1])) n++;
		return utf16_to_utf8(s, n);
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
	bool ignore_;
};

DWORD fail(DWORD error)
{
	SetLastError(error);
	return 0;
}

DWORD format_message(DWORD flags, const void *source, DWORD id, DWORD language, char *buffer,
                     DWORD size, const DWORD_PTR *args)
{
	const DWORD with_array = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY;
	bool ignore = flags & FORMAT_MESSAGE_IGNORE_INSERTS;
	DWORD rest = flags & ~DWORD(FORMAT_MESSAGE_IGNORE_INSERTS);
	if (!(rest == with_array || (ignore && rest == FORMAT_MESSAGE_FROM_HMODULE)) || !buffer)
		return fail(ERROR_INVALID_PARAMETER);
	Loader &l = loader();
	std::lock_guard<std::mutex> hold(l.lock);
	const platform_module *m = l.held(source);
	if (!m) return fail(ERROR_INVALID_HANDLE);
	if (m->tables.empty()) return fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
	const MessageTable *t = pick_table(m->tables, language);
	if (!t) return fail(ERROR_RESOURCE_LANG_NOT_FOUND);
	auto below = [](const MessageTable::Entry &e, uint32_t want) { return e.id < want; };
	auto e = std::lower_bound(t->entries.begin(), t->entries.end(), id, below);
	if (e == t->entries.end() || e->id != id) return fail(ERROR_MR_MID_NOT_FOUND);
	// The caller's buffer is left alone unless the whole text fits.
	thread_local std::string out;
	MessageWriter w(out, args, ignore);
	if (DWORD err = w.expand(std::string_view(t->texts).substr(e->offset, e->length), size))
		return fail(err);
	std::memcpy(buffer, out.data(), out.size());
	buffer[out.size()] = '\0';
	return static_cast<DWORD>(out.size());
}

// The value of the variable, its name compared without regard to case
// (an exact match first), or null.
const char *find_variable(std::string_view name)
{
	if (name.empty()) return nullptr;
	// Nearly every name is spelled as the environment spells it.
	if (const char *exact = std::getenv(std::string(name).c_str())) return exact;
	const char *folded = nullptr;
	for (char **e = environ; e && *e; e++) {
		const char *eq = std::strchr(*e, '=');
		if (!eq || eq == *e) continue;
		std::string_view n(*e, eq - *e);
		if (n == name) return eq + 1;
		if (!folded && iequals(n, name)) folded = eq + 1;
	}
	return folded;
}

DWORD expand_environment(const char *src, char *dst, DWORD size)
{
	if (!src) return fail(ERROR_INVALID_PARAMETER);
	thread_local std::string out; // one per record: its room is kept
	out.clear();
	for (const char *p = src; *p;) {
		const char *close = *p == '%' ? std::strchr(p + 1, '%') : nullptr;
		if (!close) {
			const char *next = std::strchr(p + 1, '%');
			size_t n = next ? next - p : std::strlen(p);
			out.append(p, n);
			p += n;
			continue;
		}
		if (const char *value = find_variable(std::string_view(p + 1, close - p - 1)))
			out += value;
		else
			out.append(p, close + 1);
		p = close + 1;
	}
	if (out.size() >= UINT32_MAX) return fail(ERROR_INVALID_PARAMETER);
	DWORD need = static_cast<DWORD>(out.size() + 1);
	if (dst && need <= size) std::memcpy(dst, out.c_str(), need);
	return need;
}

} // namespace
} // namespace platform

extern "C" {

DWORD WINAPI ExpandEnvironmentStringsA(LPCSTR lpSrc, LPSTR lpDst, DWORD nSize)
{
	try {
		return platform::expand_environment(lpSrc, lpDst, nSize);
	} catch (...) {
		return platform::fail(ERROR_NOT_ENOUGH_MEMORY);
	}
}

HMODULE WINAPI LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags)
{
	try {
		if (!lpLibFileName || hFile || dwFlags != LOAD_LIBRARY_AS_DATAFILE) {
			SetLastError(ERROR_INVALID_PARAMETER);
			return nullptr;
		}
		platform::Loader &l = platform::loader();
		std::lock_guard<std::mutex> hold(l.lock);
		return l.load(lpLibFileName);
	} catch (...) {
		SetLastError(ERROR_NOT_ENOUGH_MEMORY);
		return nullptr;
	}
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule)
{
	try {
		platform::Loader &l = platform::loader();
		std::lock_guard<std::mutex> hold(l.lock);
		if (!l.held(hLibModule)) {
			SetLastError(ERROR_INVALID_HANDLE);
			return FALSE;
		}
		l.release(hLibModule);
		return TRUE;
	} catch (...) {
		SetLastError(ERROR_NOT_ENOUGH_MEMORY);
		return FALSE;
	}
}

DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId,
                            DWORD dwLanguageId, LPSTR lpBuffer, DWORD nSize, va_list *Arguments)
{
	try {
		return platform::format_message(dwFlags, lpSource, dwMessageId, dwLanguageId, lpBuffer,
		                                nSize, reinterpret_cast<const DWORD_PTR *>(Arguments));
	} catch (...) {
		return platform::fail(ERROR_NOT_ENOUGH_MEMORY);
	}
}

} // extern "C"
