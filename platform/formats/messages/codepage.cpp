// Message modules store 8-bit texts in the ANSI code page of their
// table's language; glibc's iconv turns them into UTF-8.
#include "formats/messages/codepage.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

namespace platform {
namespace {

struct Language {
	uint16_t primary;
	unsigned code_page;
};

// Languages whose every sub-language shares one code page.
constexpr Language by_primary[] = {
	{0x1E, 874},                                        // Thai
	{0x11, 932},                                        // Japanese
	{0x12, 949},                                        // Korean
	{0x05, 1250}, {0x0E, 1250}, {0x15, 1250},           // Czech, Hungarian, Polish
	{0x18, 1250}, {0x1B, 1250}, {0x24, 1250},           // Romanian, Slovak, Slovenian
	{0x1C, 1250},                                       // Albanian
	{0x19, 1251}, {0x22, 1251}, {0x23, 1251},           // Russian, Ukrainian, Belarusian
	{0x02, 1251}, {0x2F, 1251}, {0x3F, 1251},           // Bulgarian, Macedonian, Kazakh
	{0x08, 1253},                                       // Greek
	{0x1F, 1254},                                       // Turkish
	{0x0D, 1255},                                       // Hebrew
	{0x01, 1256}, {0x29, 1256}, {0x20, 1256},           // Arabic, Farsi, Urdu
	{0x25, 1257}, {0x26, 1257}, {0x27, 1257},           // Estonian, Latvian, Lithuanian
	{0x2A, 1258},                                       // Vietnamese
};

constexpr uint16_t chinese = 0x04, serbo_croatian = 0x1A, azeri = 0x2C;

// Chinese, Croatian with Serbian and Bosnian, and Azeri each share one
// primary language; the sub-language tells their code pages apart.
unsigned by_sub_language(uint16_t primary, uint16_t sub)
{
	switch (primary) {
	case chinese:
		switch (sub) {
		case 0x02: case 0x04: return 936; // PRC, Singapore
		case 0x01: case 0x03: case 0x05: return 950; // Taiwan, Hong Kong, Macao
		}
		break;
	case serbo_croatian:
		switch (sub) {
		case 0x00: case 0x01: case 0x04: return 1250; // Croatian
		case 0x02: case 0x06: case 0x09: case 0x0B: case 0x1C: return 1250; // Serbian (Latin)
		case 0x03: case 0x07: case 0x0A: case 0x0C: case 0x1B: return 1251; // Serbian (Cyrillic)
		}
		break;
	case azeri:
		if (sub == 0x01 || sub == 0x1E) return 1254; // Latin
		break;
	}
	return 1252;
}

bool is_lead(unsigned code_page, unsigned char b)
{
	switch (code_page) {
	case 932: return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
	case 936: case 949: case 950: return b >= 0x81 && b <= 0xFE;
	}
	return false;
}

bool is_trail(unsigned code_page, unsigned char b)
{
	switch (code_page) {
	case 932: return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC);
	case 936: return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFE);
	case 949: return (b >= 0x41 && b <= 0x5A) || (b >= 0x61 && b <= 0x7A) || (b >= 0x81 && b <= 0xFE);
	case 950: return (b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE);
	}
	return false;
}

constexpr char replacement[] = "\xEF\xBF\xBD";

// The owner of one conversion descriptor.
class Converter {
public:
	explicit Converter(unsigned code_page)
	    : cd_(iconv_open("UTF-8", ("CP" + std::to_string(code_page)).c_str())) {}
	~Converter() { if (ok()) iconv_close(cd_); }
	Converter(const Converter &) = delete;
	Converter &operator=(const Converter &) = delete;

	bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
	iconv_t get() const { return cd_; }

private:
	iconv_t cd_;
};

std::string replace_high_bytes(std::string_view text)
{
	std::string out;
	for (char c : text) {
		if (static_cast<unsigned char>(c) < 0x80)
			out += c;
		else
			out += replacement;
	}
	return out;
}

} // namespace

unsigned ansi_code_page(uint32_t language)
{
	if (language > 0xFFFF) return 1252;
	uint16_t primary = language & 0x3FF, sub = language >> 10;
	for (const Language &l : by_primary)
		if (l.primary == primary) return l.code_page;
	return by_sub_language(primary, sub);
}

std::string ansi_to_utf8(std::string_view text, unsigned code_page)
{
	auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
	if (std::all_of(text.begin(), text.end(), ascii)) return std::string(text);
	Converter conv(code_page);
	if (!conv.ok()) return replace_high_bytes(text);

	// Every code page here gives at most one character of the Basic
	// Multilingual Plane for each byte it reads, so the buffer holds any
	// result; the converter still stops at its end, whatever it does.
	std::string out(3 * text.size(), '\0');
	char *in = const_cast<char *>(text.data()), *to = &out[0];
	size_t in_left = text.size(), to_left = out.size();
	while (in_left > 0) {
		if (iconv(conv.get(), &in, &in_left, &to, &to_left) != static_cast<size_t>(-1)) break;
		if (errno != EILSEQ && errno != EINVAL) break;
		// Vietnamese and Hebrew hold back a letter that a mark may still
		// join; it comes out before what replaces the bad byte.
		if (iconv(conv.get(), nullptr, nullptr, &to, &to_left) == static_cast<size_t>(-1)) break;
		if (to_left < 3) break;
		to = std::copy(replacement, replacement + 3, to);
		to_left -= 3;
		unsigned char b = *in;
		size_t skip = in_left >= 2 && is_lead(code_page, b) && is_trail(code_page, in[1]) ? 2 : 1;
		in += skip;
		in_left -= skip;
	}
	iconv(conv.get(), nullptr, nullptr, &to, &to_left);
	out.resize(out.size() - to_left);
	return out;
}

} // namespace platform
