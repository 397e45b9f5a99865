// The manifest reader and the PE reader's named resources, on modules our
// writer makes from readable sources, on plaso's test module, and on
// hostile copies of both.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "formats/messages/pe.h"
#include "formats/messages/wevt.h"
#include "manifest_writer.h"
#include "pe_writer.h"

namespace {

using platform::Bytes;
using platform::ResourceKey;
namespace wevt = platform::wevt;

// Two providers, the first with every table, as a Windows 10 module
// holds them; the second with none of its own.
const char *two_providers = R"(
manifest 5
provider {54849625-5478-4994-A5BA-3E3B0328C30D} name Microsoft-Windows-Security-Auditing message 0x90000001
channel 10 Security message 0x90000002
level 4 win:Informational message 0x50000004
task 12544 Logon message 0x70003100
task 12545 Logoff message 0x70003101
opcode 0 win:Info message 0x30000000
opcode 1/12545 SpecialStart message 0x30010000
keyword 0x0020000000000000 win:AuditSuccess message 0x10000036
keyword 0x0000000000000003 Both
template T0 eventdata SubjectUserSid:sid SubjectUserName:string LogonType:uint32
template T1 eventdata SubjectUserSid:sid SubjectUserName:string LogonType:uint32 ImpersonationLevel:string
event 4624 0 channel 10 level 4 keywords 0x8020000000000000 template T0
event 4624 1 channel 10 level 4 keywords 0x8020000000000000 template T1
event 4624 2 message 0x1210 channel 10 level 4 template T1
event 4634 0 message 0xB0001222 channel 10 template T0
provider {FC65DDD8-D6EF-4962-83D5-6E5CFE9CE148} name Microsoft-Windows-Eventlog
template Cleared userdata/LogFileCleared SubjectUserSid:sid SubjectUserName:string
event 1102 0 message 0x44E channel 10 task 104 template Cleared
)";

// Low byte first: 0x12345678 is stored as 78 56 34 12. Nothing checks the range, so the caller
// must leave at + 4 within v.
void put32(std::vector<uint8_t> &v, size_t at, uint32_t x)
{
	for (int k = 0; k < 4; k++) v[at + k] = uint8_t(x >> (8 * k));
}

// Copies the first WEVT_TEMPLATE resource with id 1 out of the module, so the block stands on its
// own afterwards. A failed read and a module without the resource both give an empty vector, which
// the tests check before parsing.
std::vector<uint8_t> manifest_of(const std::vector<uint8_t> &module)
{
	auto r = platform::read_resources(Bytes(module), ResourceKey::named("WEVT_TEMPLATE"), ResourceKey::number(1));
	if (!r || r->empty()) return {};
	return std::vector<uint8_t>(r->front().data.data(), r->front().data.data() + r->front().data.size());
}

TEST(Manifest, ProvidersEventsNamesAndTemplates)
{
	// The same source is written and read as both major versions; apart from the version number
	// itself, only the provider names are expected to differ.
	for (int major : {5, 3}) {
		SCOPED_TRACE(major);
		std::string source = two_providers;
		// The 10 is the length of "manifest 5"; the two have to change together, or the
		// replacement eats into the source's next line or leaves a digit behind.
		source.replace(source.find("manifest 5"), 10, "manifest " + std::to_string(major));
		fixture::ModuleFiles files = fixture::write_module(source);
		std::vector<uint8_t> block = manifest_of(files.module);
		ASSERT_FALSE(block.empty());
		wevt::Manifest m{Bytes(block)};
		ASSERT_TRUE(m.valid()) << m.problem();
		EXPECT_EQ(m.problem(), "");
		EXPECT_EQ(m.major(), major);
		ASSERT_EQ(m.providers(), 2u);
		EXPECT_EQ(wevt::guid_text(m.guid(0)), "{54849625-5478-4994-A5BA-3E3B0328C30D}");
		// Lower case on purpose: the parsed bytes must find the provider that the source names in
		// upper case.
		auto security = wevt::parse_guid("{54849625-5478-4994-a5ba-3e3b0328c30d}");
		ASSERT_TRUE(security);
		const wevt::Provider *p = m.provider(*security);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(p->problem(), "");
		EXPECT_EQ(p->message_id(), 0x90000001u);
		// Only major 5 modules carry the provider's name.
		EXPECT_EQ(p->name(), major == 5 ? "Microsoft-Windows-Security-Auditing" : "");
		EXPECT_EQ(m.provider_name(1), major == 5 ? "Microsoft-Windows-Eventlog" : "");

		// Each version its own message; the compiler's default where none
		// is given.
		const struct {
			uint16_t id;
			uint8_t version;
			uint32_t message; // 0: no such event
			size_t items;
		} events[] = {{4624, 0, 0xB0001210, 3}, {4624, 1, 0xB0011210, 4}, {4624, 2, 0x1210, 4},
		              {4624, 3, 0, 0},          {4634, 0, 0xB0001222, 3}, {1102, 0, 0, 0}};
		// Message 0 marks lookups that must find nothing: 4624 has no version 3, and 1102 belongs
		// to the second provider only.
		for (auto &e : events) {
			auto ev = p->event(e.id, e.version);
			ASSERT_EQ(ev.has_value(), e.message != 0) << e.id << " v" << int(e.version);
			if (!ev) continue;
			// The default id is 0xB0000000 with the version from bit 16 up and the event id below
			// it: 4624 is 0x1210, so version 1 gives 0xB0011210. Version 2 names its own message,
			// 0x1210, and keeps it as given.
			EXPECT_EQ(ev->message_id, e.message);
			EXPECT_EQ(ev->channel, 10);
			const wevt::Template *t = p->event_template(*ev);
			ASSERT_NE(t, nullptr);
			// Kind 1 is what an eventdata template reads as; the userdata template of the second
			// provider gives 2 below.
			EXPECT_EQ(t->kind, 1u);
			ASSERT_EQ(t->items.size(), e.items);
			EXPECT_EQ(t->items[0].name, "SubjectUserSid");
			EXPECT_EQ(t->items[0].in_type, 19);
			EXPECT_EQ(t->items[2].name, "LogonType");
			EXPECT_EQ(t->items[2].in_type, 8);
		}
		// One template read once, whichever event names it.
		EXPECT_EQ(p->event_template(*p->event(4624, 1)), p->event_template(*p->event(4624, 2)));
		// The whole mask comes back as the event gave it, though no keyword is declared for its
		// top bit.
		EXPECT_EQ(p->event(4624, 1)->keywords, 0x8020000000000000ull);

		auto level = p->level(4);
		ASSERT_TRUE(level);
		EXPECT_EQ(level->message_id, 0x50000004u);
		EXPECT_EQ(level->symbol, "win:Informational");
		EXPECT_FALSE(p->level(0));
		EXPECT_EQ(p->task(12545)->symbol, "Logoff");
		EXPECT_FALSE(p->task(1));
		// An opcode of a task of its own, else of any task.
		EXPECT_EQ(p->opcode(1, 12545)->symbol, "SpecialStart");
		// Opcode 1 is declared only under task 12545, so another task must not borrow it; opcode 0
		// is declared without a task and so answers for 12544 too.
		EXPECT_FALSE(p->opcode(1, 12544));
		EXPECT_EQ(p->opcode(0, 12544)->symbol, "win:Info");
		EXPECT_EQ(p->channel(10)->symbol, "Security");
		EXPECT_EQ(p->channel(10)->message_id, 0x90000002u);
		// Channel names are matched without regard to case: the source says Security.
		EXPECT_EQ(p->channel_named("SECURITY")->message_id, 0x90000002u);
		EXPECT_FALSE(p->channel_named("System"));
		// A keyword counts only when all bits of its mask are set. Here 0x3 and 0x0020000000000000
		// match and the top bit, which has no name, is dropped; 0x1 alone covers half of Both and
		// matches nothing. Both comes first although the source declares it last, so callers can't
		// rely on source order.
		auto kw = p->keywords(0x8020000000000003ull);
		ASSERT_EQ(kw.size(), 2u);
		EXPECT_EQ(kw[0].first, 3u);
		EXPECT_EQ(kw[0].second.symbol, "Both");
		EXPECT_EQ(kw[0].second.message_id, wevt::no_message);
		EXPECT_EQ(kw[1].second.symbol, "win:AuditSuccess");
		EXPECT_TRUE(p->keywords(0x1).empty());

		// The second provider is reached by its index. It has no message and no levels, and must
		// not answer with those of the first, which is why level 4 is asked again below.
		const wevt::Provider *log = m.provider_at(1);
		ASSERT_NE(log, nullptr);
		EXPECT_EQ(log->message_id(), wevt::no_message);
		auto cleared = log->event(1102, 0);
		ASSERT_TRUE(cleared);
		EXPECT_EQ(cleared->message_id, 0x44Eu);
		EXPECT_EQ(cleared->task, 104);
		const wevt::Template *t = log->event_template(*cleared);
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(t->kind, 2u);
		ASSERT_EQ(t->items.size(), 2u);
		EXPECT_EQ(t->items[1].name, "SubjectUserName");
		EXPECT_FALSE(log->level(4));
		// A GUID the manifest doesn't list gives a null pointer, so callers must test it before
		// use.
		EXPECT_EQ(m.provider(*wevt::parse_guid("{00000000-0000-0000-0000-000000000001}")), nullptr);
	}
}

TEST(Manifest, GuidTexts)
{
	// Braces are optional and either case is read, but guid_text gives back one form only: upper
	// case in braces.
	const char *good[] = {"{0063715B-EEDA-4007-9429-AD526F62696E}", "0063715b-eeda-4007-9429-ad526f62696e"};
	for (const char *g : good) {
		auto x = wevt::parse_guid(g);
		ASSERT_TRUE(x) << g;
		EXPECT_EQ(wevt::guid_text(*x), "{0063715B-EEDA-4007-9429-AD526F62696E}");
		// 0063715B is kept as 5B 71 63 00, while the fourth field, 9429, keeps its written order,
		// so byte 8 is 0x94.
		EXPECT_EQ((*x)[0], 0x5B); // the first field little-endian
		EXPECT_EQ((*x)[8], 0x94);
	}
	// Besides the empty forms: one digit short, one too many, a dash replaced by a digit so that
	// the length still fits, a letter that is no hex digit, and the wrong brackets.
	const char *bad[] = {"", "{}", "{0063715B-EEDA-4007-9429-AD526F62696}", "{0063715B-EEDA-4007-9429-AD526F62696EX}",
	                     "{0063715BEEEDA-4007-9429-AD526F62696E}", "{0063715B-EEDA-4007-9429-AD526F62696G}",
	                     "(0063715B-EEDA-4007-9429-AD526F62696E)"};
	for (const char *g : bad) EXPECT_FALSE(wevt::parse_guid(g)) << g;
}

// A named type found whatever the case asked, beside numbered types,
// among several named ones; its absence is no failure.
TEST(Manifest, NamedResourceTypes)
{
	// Entries 1 and 3 share a type but differ in name and language, so a lookup that ignored the
	// name would return two resources instead of one.
	std::vector<fixture::ResourceData> rs(4);
	rs[0].type_name = "MUI";
	rs[0].bytes = {1, 2, 3, 4};
	rs[1].type_name = "WEVT_TEMPLATE";
	rs[1].bytes = {5, 6, 7, 8, 9};
	rs[2].type = 11;
	rs[2].bytes = {10, 11, 12, 13};
	rs[3].type_name = "WEVT_TEMPLATE";
	rs[3].name_name = "OTHER";
	rs[3].language = 0x407;
	rs[3].bytes = {14};
	// Both header layouts are tried, since the resource directory sits at a different offset in
	// each.
	for (bool pe32 : {false, true}) {
		std::vector<uint8_t> module = fixture::resource_module(rs, pe32);
		Bytes file(module);
		for (const char *type : {"WEVT_TEMPLATE", "wevt_template", "Wevt_Template"}) {
			auto r = platform::read_resources(file, ResourceKey::named(type), ResourceKey::number(1));
			ASSERT_TRUE(r);
			ASSERT_EQ(r->size(), 1u) << type;
			EXPECT_EQ((*r)[0].language, 0x409u);
			EXPECT_EQ(std::vector<uint8_t>((*r)[0].data.data(), (*r)[0].data.data() + (*r)[0].data.size()),
			          rs[1].bytes);
		}
		auto other = platform::read_resources(file, ResourceKey::named("WEVT_TEMPLATE"), ResourceKey::named("other"));
		ASSERT_TRUE(other && other->size() == 1);
		EXPECT_EQ((*other)[0].language, 0x407u);
		EXPECT_TRUE(platform::has_resource_type(file, ResourceKey::named("mui")));
		EXPECT_TRUE(platform::has_message_table_resource(file));
		// A type name must match whole: neither a prefix of a stored name nor a longer name that
		// starts with it counts.
		EXPECT_FALSE(platform::has_resource_type(file, ResourceKey::named("WEVT")));
		EXPECT_FALSE(platform::has_resource_type(file, ResourceKey::named("WEVT_TEMPLATES")));
		// An absent type gives a value holding an empty list; a file cut to 100 bytes, below,
		// gives no value at all. Callers can thus tell "not there" from "could not be read".
		auto none = platform::read_resources(file, ResourceKey::named("XML"), ResourceKey::number(1));
		ASSERT_TRUE(none);
		EXPECT_TRUE(none->empty());
		EXPECT_FALSE(platform::read_resources(Bytes(module.data(), 100), ResourceKey::named("MUI"),
		                                      ResourceKey::number(1)));
	}
}

// A module read a part at a time: the same places as the whole file
// gives, within the reads allowed, and no answer past them.
struct InMemory final : platform::ModuleParts {
	// Only a reference is held, so the vector must outlive this object.
	const std::vector<uint8_t> &f;
	// Mutable because read() is const; it counts each call, including those that return nothing.
	mutable size_t reads = 0;
	explicit InMemory(const std::vector<uint8_t> &file) : f(file) {}
	uint64_t size() const override { return f.size(); }
	// Reads are short at the end: with 10 bytes, asking for 4 at 8 gives 2, and asking at 10 gives
	// 0. Testing at first keeps the subtraction from wrapping around.
	size_t read(uint64_t at, uint8_t *out, size_t n) const override
	{
		reads++;
		if (at >= f.size()) return 0;
		n = std::min<size_t>(n, f.size() - at);
		std::copy(f.begin() + at, f.begin() + at + n, out);
		return n;
	}
};

TEST(Manifest, ResourcesFoundAPartAtATime)
{
	std::vector<fixture::ResourceData> rs;
	// 40 types of 5000 bytes make some 200,000 bytes of data, so a search that stays within a few
	// reads can't have gone through all of it in small parts.
	for (int i = 0; i < 40; i++) {
		fixture::ResourceData d;
		d.type_name = "TYPE" + std::to_string(i);
		d.bytes.assign(5000, uint8_t(i));
		rs.push_back(d);
	}
	rs[17].type_name = "WEVT_TEMPLATE";
	std::vector<uint8_t> module = fixture::resource_module(rs);
	InMemory parts(module);
	auto places = platform::find_resources(parts, ResourceKey::named("WEVT_TEMPLATE"), ResourceKey::number(1));
	ASSERT_TRUE(places);
	ASSERT_EQ(places->size(), 1u);
	auto whole = platform::read_resources(Bytes(module), ResourceKey::named("WEVT_TEMPLATE"), ResourceKey::number(1));
	ASSERT_TRUE(whole && whole->size() == 1);
	// Comparing addresses, not contents, shows that the offset counts from the start of the file
	// and that read_resources hands out a view into the module, which must therefore stay alive.
	EXPECT_EQ(module.data() + (*places)[0].offset, (*whole)[0].data.data());
	EXPECT_EQ((*places)[0].size, 5000u);
	// Has to come before the next search, because the counter is not reset and would go on adding
	// up.
	EXPECT_LE(parts.reads, 4u);
	auto none = platform::find_resources(parts, ResourceKey::named("ABSENT"), ResourceKey::number(1));
	ASSERT_TRUE(none);
	EXPECT_TRUE(none->empty());

	// A type directory that claims 65535 names, each far from the last:
	// the walk gives up after the reads allowed.
	std::vector<uint8_t> lying = module;
	size_t root = 0x200; // the section's data: the tree's root first
	// DOS header, then signature and COFF header (24), then the optional header (240), then 16
	// into the section header: 344, the field with the section's size in the file.
	const size_t raw_size = 0x40 + 24 + 240 + 16; // the one section header's
	// 63 MiB of section lets the false name offsets, all below 60 MiB, fall inside it, and it
	// still ends within the 64 MiB the file is grown to.
	put32(lying, raw_size, 63 << 20);
	// Offset 12 of a directory is its count of named entries; both bytes 0xFF make it 65535.
	lying[root + 12] = 0xFF;
	lying[root + 13] = 0xFF;
	lying.resize(64 << 20, 0);
	for (size_t e = 0; e < 65535; e++) {
		size_t at = root + 16 + 8 * e;
		// Entries are written only while they fit in the first 32768 bytes, which makes 4030 of
		// them; the directory's count claims far more.
		if (at + 8 > 4096 * 8) break;
		// The high bit says the entry has a name stored at an offset from the root. The offsets
		// are 12288 apart (entry 1 gives 0x80003000), so one 4096-byte read can't serve two
		// neighbours.
		uint32_t name = 0x80000000u | uint32_t((e * 4096 * 3) % (60 << 20));
		for (int k = 0; k < 4; k++) lying[at + k] = uint8_t(name >> (8 * k));
	}
	InMemory hostile(lying);
	// Running out of reads must give no value, not an empty list, which would claim that the type
	// is absent.
	EXPECT_FALSE(platform::find_resources(hostile, ResourceKey::named("WEVT_TEMPLATE"), ResourceKey::number(1)));
	EXPECT_LE(hostile.reads, platform::max_parts_read);
}

std::vector<uint8_t> read_sample(const std::string &name)
{
	// A file that can't be opened gives an empty vector, which the caller turns into a skipped
	// test.
	std::ifstream in(std::string(SAMPLES_DIR) + "/" + name, std::ios::binary);
	return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// plaso's test module, a CRIM 3 manifest from a real message compiler.
TEST(Manifest, PlasosTestModule)
{
	std::vector<uint8_t> module = read_sample("wrc-test-wevt_template.dll");
	if (module.empty()) GTEST_SKIP() << "no " << SAMPLES_DIR << "/wrc-test-wevt_template.dll";
	std::vector<uint8_t> block = manifest_of(module);
	ASSERT_FALSE(block.empty());
	wevt::Manifest m{Bytes(block)};
	ASSERT_TRUE(m.valid()) << m.problem();
	EXPECT_EQ(m.major(), 3);
	ASSERT_EQ(m.providers(), 1u);
	EXPECT_EQ(wevt::guid_text(m.guid(0)), "{67883BBC-D592-4D02-8E29-66907FCB07D6}");
	const wevt::Provider *p = m.provider_at(0);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p->problem(), "");
	auto e = p->event(1, 1);
	ASSERT_TRUE(e);
	EXPECT_EQ(e->message_id, 0xB0010001u);
	// Version 1 is the only one expected for this event, so version 0 must not fall back to it.
	EXPECT_FALSE(p->event(1, 0));
	const wevt::Template *t = p->event_template(*e);
	ASSERT_NE(t, nullptr);
	ASSERT_EQ(t->items.size(), 2u);
	EXPECT_EQ(t->items[0].name, "name");
	EXPECT_EQ(t->items[1].name, "value");
	EXPECT_EQ(t->items[1].in_type, 7);
	auto tables = platform::read_message_tables(Bytes(module));
	ASSERT_TRUE(tables);
	const platform::MessageTable *table = platform::pick_table(*tables, 0);
	ASSERT_NE(table, nullptr);
	// The whole path from event to text: the manifest gives the message id, and the message table
	// of the same module gives the words.
	auto text = table->find(e->message_id);
	ASSERT_TRUE(text);
	EXPECT_EQ(*text, "A test value\n");
}

// Reads everything a lookup can reach, as a caller would.
size_t exercise(const std::vector<uint8_t> &block)
{
	// Asserts nothing: the block may be broken anywhere, and the point is that each lookup
	// returns. An unreadable manifest may offer no providers, and a provider may be null, so both
	// cases are passed over.
	wevt::Manifest m{Bytes(block)};
	size_t seen = 0;
	for (size_t i = 0; i < m.providers(); i++) {
		seen += m.provider_name(i).size();
		const wevt::Provider *p = m.provider_at(i);
		if (!p) continue;
		// Ids and versions that the source declares, mixed with the ends of their ranges.
		for (uint16_t id : {4624, 4634, 1102, 0, 0xFFFF})
			for (uint8_t v : {0, 1, 2, 255})
				if (auto e = p->event(id, v))
					if (const wevt::Template *t = p->event_template(*e)) seen += t->items.size();
		for (int x : {0, 1, 4, 255}) seen += p->level(uint8_t(x)).has_value();
		for (int x : {0, 104, 12544, 12545}) seen += p->task(uint16_t(x)).has_value();
		seen += p->opcode(1, 12545).has_value() + p->channel(10).has_value() +
		        p->channel_named("Security").has_value() + p->keywords(~0ull).size();
	}
	return seen;
}

TEST(HostileManifests, CutAtEveryLengthOrAnyByteFlippedOrAnyDwordHuge)
{
	std::vector<uint8_t> block = fixture::write_manifest(two_providers);
	// Each cut is a vector of its own, not a shorter view of the block, so a read past n leaves it
	// instead of quietly landing on the bytes that follow.
	for (size_t n = 0; n < block.size(); n++) exercise(std::vector<uint8_t>(block.begin(), block.begin() + n));
	for (size_t at = 0; at < block.size(); at++) {
		std::vector<uint8_t> v = block;
		v[at] ^= 0xFF;
		exercise(v);
		// Dwords are overwritten at even offsets only, and only where four bytes remain. Multiples
		// of 4 get 0xFFFFFFFF, the others 0x7FFFFFFF, which stays positive if taken as signed.
		if (at % 2 == 0 && at + 4 <= block.size()) {
			v = block;
			uint32_t huge = at % 4 ? 0x7FFFFFFF : 0xFFFFFFFF;
			for (int k = 0; k < 4; k++) v[at + k] = uint8_t(huge >> (8 * k));
			exercise(v);
		}
	}
}

uint32_t get32(const std::vector<uint8_t> &v, size_t at)
{
	// The reverse of put32. Each byte is widened to unsigned before the shift, since a byte of
	// 0x80 or more moved up 24 bits would overflow an int.
	return uint32_t(v[at]) | uint32_t(v[at + 1]) << 8 | uint32_t(v[at + 2]) << 16 | uint32_t(v[at + 3]) << 24;
}

// Lies about sizes and counts are cut to the block and named.
TEST(HostileManifests, LyingCountsAreCutAndNamed)
{
	std::vector<uint8_t> block = fixture::write_manifest(two_providers);
	// The provider list starts at 16, and each entry is a 16-byte GUID followed by the offset of
	// its WEVT, so the first offset lies at 32.
	const size_t wevt_at = get32(block, 16 + 16);
	// The EVNT element: the last of the first provider's eight.
	const size_t evnt_at = get32(block, wevt_at + 20 + 8 * 7);
	// Checks that the sums above hit the element; if the writer laid things out differently, the
	// cases below would overwrite some other field.
	ASSERT_EQ(std::string(block.begin() + evnt_at, block.begin() + evnt_at + 4), "EVNT");
	const struct {
		const char *what;
		size_t at;
		uint32_t value;
		std::string problem; // of the manifest, or with provider: of the first provider
		bool provider;
	} cases[] = {
	    {"providers", 12, 0xFFFFFFFF, "CRIM claims 4294967295 providers, room for", false},
	    {"CRIM size small", 4, 8, "CRIM size 8 too small", false},
	    {"CRIM size past the block", 4, 0xFFFFFFF0, "CRIM size 4294967280 past the resource's", false},
	    {"major", 8, 4, "CRIM major version 4 (3 and 5 are read)", false},
	    {"elements", wevt_at + 12, 0xFFFFFFFF, "WEVT at 0x", true},
	    {"events", evnt_at + 8, 0xFFFFFFFF, "EVNT at 0x", true},
	    {"element outside", wevt_at + 20, 0xFFFFFF00, "WEVT at 0x", true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<uint8_t> v = block;
		// The major version is 16 bits wide, so just two bytes are written; put32 would also wipe
		// out the field after it.
		if (c.at == 8) {
			v[8] = uint8_t(c.value);
			v[9] = 0;
		} else {
			put32(v, c.at, c.value);
		}
		wevt::Manifest m{Bytes(v)};
		if (!c.provider) {
			// Only the start of the message is compared, so the rest, such as the exact room
			// found, may vary.
			EXPECT_EQ(m.problem().substr(0, c.problem.size()), c.problem) << m.problem();
			continue;
		}
		// A false count or offset inside a WEVT is the provider's problem alone: the manifest
		// stays valid and the provider can still be fetched.
		ASSERT_TRUE(m.valid());
		const wevt::Provider *p = m.provider_at(0);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(p->problem().substr(0, c.problem.size()), c.problem) << p->problem();
	}
}

// One provider's WEVT listed over and over, one template named by every
// event: what is indexed and decoded stays in proportion to the block.
TEST(HostileManifests, PartsNamedManyTimesCostTheirSizeOnce)
{
	std::string source = "manifest 5\nprovider {54849625-5478-4994-A5BA-3E3B0328C30D} name X\n"
	                     "level 4 Info message 7\ntemplate Big eventdata";
	for (int i = 0; i < 2000; i++) source += " Item" + std::to_string(i) + ":string";
	source += "\n";
	for (int i = 0; i < 400; i++) source += "event " + std::to_string(i) + " 0 template Big\n";
	// Room in the provider table for as many again, each a provider of
	// nothing, then each pointed at the first's WEVT.
	const size_t providers = 3000;
	// All share one GUID, so they can only be told apart by index, which is why the loop below
	// uses provider_at.
	for (size_t i = 1; i < providers; i++) source += "provider {54849625-5478-4994-A5BA-3E3B0328C30D}\n";
	std::vector<uint8_t> block = fixture::write_manifest(source);
	const uint32_t first = get32(block, 32);
	// Entries are 20 bytes long, so provider 1 has its offset at 16 + 20 + 16 = 52.
	for (size_t i = 1; i < providers; i++) put32(block, 16 + 20 * i + 16, first);
	wevt::Manifest m{Bytes(block)};
	ASSERT_TRUE(m.valid());
	ASSERT_EQ(m.providers(), providers);
	size_t items = 0, indexed = 0;
	for (size_t i = 0; i < m.providers(); i++) {
		const wevt::Provider *p = m.provider_at(i);
		ASSERT_NE(p, nullptr);
		indexed += p->events();
		// Every event is looked up through every provider, so a template decoded anew for each
		// lookup would show in the cost checked at the end.
		for (int e = 0; e < 400; e++)
			if (auto ev = p->event(uint16_t(e), 0))
				if (const wevt::Template *t = p->event_template(*ev)) items += t->items.size();
		p->level(4);
	}
	// The first provider whole; the others, once the block's size is
	// spent, none; the template read once.
	EXPECT_EQ(m.provider_at(0)->events(), 400u);
	EXPECT_EQ(m.provider_at(0)->problem(), "");
	EXPECT_NE(m.provider_at(providers - 1)->problem(), "");
	// Indexing the 400 events for all 3000 providers would give 1,200,000 entries, or 57,600,000
	// when multiplied by 48; the bound holds only if repeated parts are refused.
	EXPECT_LT(indexed * 48, 2 * block.size());
	// Counts items handed out, not items decoded: the first provider alone gives 400 times 2000,
	// though all its events name one template.
	EXPECT_GE(items, 400u * 2000);
	// Measured after all the lookups, so that what they left in memory is counted as well.
	EXPECT_LT(m.cost(), 2 * block.size());
}

} // namespace
