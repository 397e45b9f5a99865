// The PE reader and the message formatter on arbitrary modules, message
// ids and insert texts.
//
// Input: the message id (u32), the language (u16), the size of the
// caller's buffer (u16), how the inserts are made (u8 modulo 3: 0 narrow,
// 1 ignored, 2 every insert a string), the length of
// the insert texts (u16), the texts (NUL-separated, as a record holds
// them), then the module's bytes.  The inserts are the slots recwalk
// makes of a record holding the texts.
//
// The reader and the formatter are called directly: the service around
// them is a cache and a copy.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "formats/messages/message.h"
#include "formats/messages/pe.h"
#include "harness.h"
#include "record.h"

namespace {

// An ANSI record whose insertion strings are the NUL-separated texts.
std::vector<char> as_record(const std::vector<uint8_t> &texts)
{
	std::vector<char> r(sizeof(EVENTLOGRECORD), 0);
	const char source[] = "Src";
	r.insert(r.end(), source, source + sizeof source);
	EVENTLOGRECORD h = {};
	h.StringOffset = static_cast<DWORD>(r.size());
	r.insert(r.end(), texts.begin(), texts.end());
	if (texts.empty() || texts.back() != 0) r.push_back('\0');
	size_t strings = std::count(r.begin() + h.StringOffset, r.end(), '\0');
	h.NumStrings = static_cast<WORD>(std::min<size_t>(strings, 0xFFFF));
	r.resize((r.size() + 3) / 4 * 4 + 4);
	h.Length = static_cast<DWORD>(r.size());
	h.DataOffset = h.Length - 4;
	std::memcpy(r.data(), &h, sizeof h);
	std::memcpy(r.data() + r.size() - 4, &h.Length, 4);
	return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	const DWORD id = in.u32(), language = in.u16(), bufsize = in.u16();
	const uint8_t how = in.u8() % 3;
	const platform::Inserts made =
	    how == 1 ? platform::Inserts::ignored : how == 2 ? platform::Inserts::strings : platform::Inserts::narrow;
	std::vector<uint8_t> texts = in.take(in.u16());

	// The slots as recwalk fills them, from a record that holds the texts.
	std::vector<char> record = as_record(texts);
	char *rec = static_cast<char *>(std::malloc(record.size()));
	std::memcpy(rec, record.data(), record.size());
	const DWORD reclen = recordlength(rec, static_cast<DWORD>(record.size()));
	const char *inserts[256], *unset[256];
	char placeholders[256][5];
	makeplaceholders(placeholders, unset);
	std::memcpy(inserts, unset, sizeof inserts);
	splitstrings(rec, reclen, inserts, unset);
	auto args = reinterpret_cast<const DWORD_PTR *>(inserts);

	// Exactly as long as the file, so that a read past it is seen.
	uint8_t *module = static_cast<uint8_t *>(std::malloc(in.left() ? in.left() : 1));
	std::memcpy(module, in.rest(), in.left());
	auto tables = platform::read_message_tables(platform::Bytes(module, in.left()));
	const bool resource = platform::has_message_table_resource(platform::Bytes(module, in.left()));
	FUZZ_CHECK(resource || !tables || tables->empty());
	const platform::MessageTable *table = tables ? platform::pick_table(*tables, language) : nullptr;
	auto text = table ? table->find(id) : std::nullopt;
	if (text) {
		std::string out;
		DWORD e = platform::expand_message(*text, args, made, bufsize, out);
		if (e) {
			// ERROR_INVALID_PARAMETER: a format never closed.
			FUZZ_CHECK(e == ERROR_INSUFFICIENT_BUFFER || e == ERROR_INVALID_PARAMETER);
		} else {
			// The text and its NUL fit exactly; one byte less does not.
			FUZZ_CHECK(out.size() < bufsize);
			std::string again;
			FUZZ_CHECK(platform::expand_message(*text, args, made, out.size() + 1, again) == 0);
			FUZZ_CHECK(again == out);
			FUZZ_CHECK(platform::expand_message(*text, args, made, out.size(), again) ==
			           ERROR_INSUFFICIENT_BUFFER);
		}
	}
	std::free(module);
	std::free(rec);
	return 0;
}
