// msgtable INPUT OUT: writes a message table per language (OUT_<lang>.bin)
// and a resource script that names them (OUT.rc), from a readable text:
//
//   # a comment
//   language 0x409
//   message 0xC0000005 utf16      (or ansi)
//   Text lines, up to a line that holds only a period.
//   .
//
// Unlike windmc it ends every text line with CRLF, as other message
// compilers do, lets 8-bit and 16-bit entries share a table, and takes
// any language id, the neutral 0 included.  The input is UTF-8.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One entry of a table; `text` stays UTF-8 with CRLF after each line until `table` encodes it, as
// UTF-16 when `wide` is set.
struct Message {
	uint32_t id;
	bool wide;
	std::string text;
};

struct Language {
	uint32_t id;
	std::vector<Message> messages;
};

[[noreturn]] void die(const std::string &why)
{
	std::cerr << "msgtable: " << why << "\n";
	std::exit(1);
}

// Base 0 lets the prefix pick the radix: 0x409 is hex, 1033 decimal, 010 octal. `line` only serves
// the error text.
uint32_t number(const std::string &s, int line)
{
	char *end = nullptr;
	unsigned long v = std::strtoul(s.c_str(), &end, 0);
	if (s.empty() || *end || v > UINT32_MAX) die("line " + std::to_string(line) + ": bad number " + s);
	return static_cast<uint32_t>(v);
}

// A message belongs to the latest `language` line above it, so one that comes before any language
// ends the run.
std::vector<Language> parse(std::istream &in)
{
	std::vector<Language> langs;
	std::string line;
	int n = 0;
	while (std::getline(in, line)) {
		n++;
		// The input is opened in binary, so a CRLF file leaves a CR here; kept, it would stop "."
		// from matching and double the CR in the text.
		if (!line.empty() && line.back() == '\r') line.pop_back();
		std::istringstream words(line);
		std::string word, a, b;
		words >> word >> a >> b;
		if (word.empty() || word[0] == '#') continue;
		if (word == "language") {
			langs.push_back({number(a, n), {}});
		} else if (word == "message") {
			if (langs.empty()) die("line " + std::to_string(n) + ": message before language");
			if (b != "ansi" && b != "utf16") die("line " + std::to_string(n) + ": ansi or utf16?");
			Message m{number(a, n), b == "utf16", ""};
			bool closed = false;
			// Lines are taken raw here: blank ones and those starting with # are message text, not
			// skipped as they are outside.
			while (std::getline(in, line)) {
				n++;
				if (!line.empty() && line.back() == '\r') line.pop_back();
				if (line == ".") {
					closed = true;
					break;
				}
				m.text += line + "\r\n";
			}
			if (!closed) die("message " + a + " has no closing period");
			langs.back().messages.push_back(m);
		} else {
			die("line " + std::to_string(n) + ": unknown word " + word);
		}
	}
	return langs;
}

std::u16string utf16(const std::string &s)
{
	std::u16string out;
	for (size_t i = 0; i < s.size();) {
		unsigned char b = s[i];
		size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
		if (i + len > s.size()) die("bad UTF-8");
		// The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. C3 A9
		// gives 3, then 3 << 6 | 0x29 = 0xE9.
		uint32_t c = len == 1 ? b : b & (0x7F >> len);
		for (size_t k = 1; k < len; k++) c = c << 6 | (s[i + k] & 0x3F);
		i += len;
		// Past 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, which splits into D83D
		// and DE00.
		if (c >= 0x10000) {
			out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
			out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
		} else {
			out += static_cast<char16_t>(c);
		}
	}
	return out;
}

// Little-endian, over bytes that must already exist in `out`.
void put32(std::string &out, size_t at, uint32_t v)
{
	for (int i = 0; i < 4; i++) out[at + i] = static_cast<char>(v >> (8 * i));
}

// Blocks of consecutive ids, each block's entries one after another.
std::string table(std::vector<Message> messages)
{
	// Sorting puts equal ids side by side for the duplicate check and lets one pass find the runs:
	// ids 1, 2, 3, 7 give blocks {0,3} and {3,4}.
	std::sort(messages.begin(), messages.end(),
	          [](const Message &a, const Message &b) { return a.id < b.id; });
	std::vector<std::pair<size_t, size_t>> blocks; // first, past-last index
	for (size_t i = 0; i < messages.size(); i++) {
		if (i && messages[i].id == messages[i - 1].id)
			die("message " + std::to_string(messages[i].id) + " twice");
		if (i && messages[i].id == messages[i - 1].id + 1)
			blocks.back().second = i + 1;
		else
			blocks.push_back({i, i + 1});
	}
	// The block count and 12 bytes per block are reserved first, so that entry offsets are final;
	// two blocks put the first entry at 28.
	std::string out(4 + 12 * blocks.size(), '\0');
	put32(out, 0, static_cast<uint32_t>(blocks.size()));
	for (size_t b = 0; b < blocks.size(); b++) {
		put32(out, 4 + 12 * b, messages[blocks[b].first].id);
		put32(out, 8 + 12 * b, messages[blocks[b].second - 1].id);
		// Must be read before the block's entries are appended: the current size is where its
		// first one lands.
		put32(out, 12 + 12 * b, static_cast<uint32_t>(out.size()));
		for (size_t i = blocks[b].first; i < blocks[b].second; i++) {
			std::string text;
			if (messages[i].wide) {
				for (char16_t u : utf16(messages[i].text)) {
					text += static_cast<char>(u & 0xFF);
					text += static_cast<char>(u >> 8);
				}
				text.append(2, '\0');
			} else {
				// The input's bytes go out unconverted.
				text = messages[i].text + '\0';
			}
			// Four header bytes plus text, rounded up to a multiple of 4: "Hi" with CRLF and its
			// terminator takes 12 bytes as ansi, 16 as utf16. The length has only a 16-bit field.
			size_t length = (4 + text.size() + 3) & ~size_t(3);
			if (length > 0xFFFF) die("message " + std::to_string(messages[i].id) + " too long");
			std::string entry(4, '\0');
			entry[0] = static_cast<char>(length & 0xFF);
			entry[1] = static_cast<char>(length >> 8);
			entry[2] = messages[i].wide ? 1 : 0;
			entry += text;
			entry.resize(length, '\0');
			out += entry;
		}
	}
	return out;
}

void write(const std::string &path, const std::string &bytes)
{
	std::ofstream f(path, std::ios::binary);
	f << bytes;
	// Flushing brings out buffered write errors; a failed open shows here too.
	if (!f.flush()) die("cannot write " + path);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3) die("usage: msgtable INPUT OUT");
	std::ifstream in(argv[1], std::ios::binary);
	if (!in) die(std::string("cannot read ") + argv[1]);
	std::string out = argv[2], rc;
	for (const Language &l : parse(in)) {
		char tag[16];
		std::snprintf(tag, sizeof tag, "_%04X.bin", l.id);
		write(out + tag, table(l.messages));
		// The low 10 bits are the primary language, the rest the sublanguage: 0x409 becomes 9, 1.
		rc += "LANGUAGE " + std::to_string(l.id & 0x3FF) + ", " + std::to_string(l.id >> 10) + "\n";
		rc += "1 11 \"" + out + tag + "\"\n";
	}
	// Written last, so a table that fails ends the run before the script is touched.
	write(out + ".rc", rc);
	return 0;
}
