// Writes a differencing VHDX, which qemu-img cannot make, for the image
// reader's tests:
//   mkvhdx [--no-bitmaps] DISK OUT PARENT_DISK PARENT_VHDX NAME
// OUT holds, in 1 MiB blocks, those of the raw disk DISK that differ from
// the raw disk PARENT_DISK (a block where only some sectors differ partly
// present, those sectors marked in its chunk's sector bitmap); the others
// are left to the parent, which is
// PARENT_VHDX (PARENT_DISK as a VHDX), recorded by its data identifier
// and by NAME, the path relative to OUT that Hyper-V keeps beside the
// absolute forms, which are made up here from NAME's last component.
// Each chunk of blocks has its sector bitmap, unless --no-bitmaps: then
// none has one and every block is wholly present or absent, as a disk
// without bitmaps must have them.
//   mkvhdx --pending-log DISK OUT OLD_DISK
// OUT is instead a dynamic VHDX whose writer stopped before its log was
// flushed: the blocks of DISK that differ from OLD_DISK are in the file,
// but its block table, as it lies, still maps OLD_DISK's blocks, and the
// log holds the table that maps DISK's.  Read as it lies it is OLD_DISK;
// with its log replayed, DISK.  The log's active sequence is two entries,
// the first of them putting a table that the second replaces and zeros
// over a sector the file holds 0xEE in; an older entry (round the log's
// end) and a torn one after them are not to apply.
#include "vhdx_log_writer.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kib = 1024, mib = 1024 * kib;
constexpr uint32_t block = uint32_t(mib), sector = 512;
// Payload blocks per sector bitmap block: 2^23 sectors' bits in one MiB.
constexpr uint64_t chunk_ratio = (uint64_t(1) << 23) * sector / block;

bool read_all(const char *path, Bytes &out)
{
	std::ifstream f(path, std::ios::binary | std::ios::ate);
	if (!f) return false;
	out.resize(size_t(f.tellg()));
	f.seekg(0);
	return bool(f.read(reinterpret_cast<char *>(out.data()), std::streamsize(out.size())));
}

void put16(Bytes &b, uint64_t at, uint16_t v)
{
	b[at] = uint8_t(v);
	b[at + 1] = uint8_t(v >> 8);
}

void put32(Bytes &b, uint64_t at, uint32_t v)
{
	for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> 8 * i);
}

void put64(Bytes &b, uint64_t at, uint64_t v)
{
	for (int i = 0; i < 8; i++) b[at + i] = uint8_t(v >> 8 * i);
}

uint32_t crc32c(const uint8_t *p, size_t n)
{
	uint32_t c = 0xFFFFFFFF;
	for (size_t i = 0; i < n; i++) {
		c ^= p[i];
		for (int k = 0; k < 8; k++) c = c & 1 ? (c >> 1) ^ 0x82F63B78 : c >> 1;
	}
	return ~c;
}

// A GUID as Windows stores it: the first three groups little-endian.
void put_guid(Bytes &b, uint64_t at, const char *text)
{
	unsigned v[16];
	std::sscanf(text, "%2x%2x%2x%2x-%2x%2x-%2x%2x-%2x%2x-%2x%2x%2x%2x%2x%2x", &v[0], &v[1], &v[2], &v[3], &v[4],
	            &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12], &v[13], &v[14], &v[15]);
	const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
	for (int i = 0; i < 16; i++) b[at + i] = uint8_t(v[order[i]]);
}

std::string guid_text(const uint8_t *g)
{
	char s[40];
	std::snprintf(s, sizeof s, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", g[3], g[2],
	              g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
	return s;
}

Bytes utf16(const std::string &s)
{
	Bytes out;
	for (char c : s) {
		out.push_back(uint8_t(c));
		out.push_back(0);
	}
	return out;
}

// The data identifier of the parent's current header (the higher
// sequence number of the two).
std::string data_write_guid(const Bytes &vhdx)
{
	auto seq = [&](uint64_t at) {
		uint64_t v = 0;
		for (int i = 7; i >= 0; i--) v = v << 8 | vhdx[at + 8 + uint64_t(i)];
		return v;
	};
	uint64_t h = seq(64 * kib) >= seq(128 * kib) ? 64 * kib : 128 * kib;
	return guid_text(&vhdx[h + 32]);
}

// The region tables, twice, into out: the metadata at 2 MiB, the block
// table of bat_len bytes at 3 (the log lies at 1); where the payload
// begins.
uint64_t put_tables(Bytes &out, uint64_t bat_len)
{
	const uint64_t bat_at = 3 * mib;
	for (uint64_t r : {192 * kib, 256 * kib}) {
		std::memcpy(&out[r], "regi", 4);
		put32(out, r + 8, 2);
		put_guid(out, r + 16, "2DC27766-F623-4200-9D64-115E9BFD4A08");
		put64(out, r + 32, bat_at);
		put32(out, r + 40, uint32_t(bat_len));
		put32(out, r + 44, 1);
		put_guid(out, r + 48, "8B7CA206-4790-4B9A-B8FE-575F050F886E");
		put64(out, r + 64, 2 * mib);
		put32(out, r + 72, uint32_t(mib));
		put32(out, r + 76, 1);
		put32(out, r + 4, crc32c(&out[r], 64 * kib));
	}
	return bat_at + bat_len;
}

int pending_log(int argc, char **argv)
{
	if (argc != 4) {
		std::fprintf(stderr, "usage: mkvhdx --pending-log DISK OUT OLD_DISK\n");
		return 2;
	}
	Bytes disk, old;
	if (!read_all(argv[1], disk) || !read_all(argv[3], old)) {
		std::fprintf(stderr, "mkvhdx: cannot read the disks\n");
		return 1;
	}
	old.resize(disk.size(), 0);
	const uint64_t size = disk.size(), blocks = (size + block - 1) / block;
	const uint64_t bat_at = 3 * mib, bat_len = ((blocks + blocks / chunk_ratio + 1) * 8 + mib - 1) / mib * mib;
	Bytes out(bat_at + bat_len, 0);
	std::memcpy(&out[0], "vhdxfile", 8);
	put_tables(out, bat_len);
	// The metadata: block size, no parent; size, identifier, sectors.
	uint64_t m = 2 * mib, item = m + 64 * kib;
	std::memcpy(&out[m], "metadata", 8);
	uint16_t count = 0;
	auto add = [&](const char *id, const Bytes &value, uint32_t flags) {
		uint64_t e = m + 32 + 32 * uint64_t(count++);
		put_guid(out, e, id);
		put32(out, e + 16, uint32_t(item - m));
		put32(out, e + 20, uint32_t(value.size()));
		put32(out, e + 24, flags);
		std::memcpy(&out[item], value.data(), value.size());
		item += (value.size() + 7) / 8 * 8;
	};
	const uint32_t virtual_disk = 2, required = 4;
	Bytes v(8, 0);
	put32(v, 0, block);
	add("CAA16737-FA36-4D43-B3B6-33F0AA44E76B", v, required);
	put64(v, 0, size);
	add("2FA54224-CD1B-4876-B211-5DBED83BF4B8", v, virtual_disk | required);
	Bytes id(16);
	put_guid(id, 0, "1B2C3D4E-5F60-4172-8394-A5B6C7D8E9F1");
	add("BECA12AB-B2E6-4523-93EF-C309E000C746", id, virtual_disk | required);
	Bytes s(4);
	put32(s, 0, sector);
	add("8141BF1D-A96F-4709-BA47-F233A8FAAB5F", s, virtual_disk | required);
	put32(s, 0, 4096);
	add("CDA348C7-445D-4471-9CC9-E9885251C556", s, virtual_disk | required);
	put16(out, m + 10, count);

	// The old disk's blocks, mapped by the table as it lies; the new
	// disk's that differ, appended and mapped by the table the log holds.
	Bytes table_now(bat_len, 0), table_then(bat_len, 0);
	auto nonzero = [](const Bytes &d, uint64_t at, uint64_t n) {
		for (uint64_t i = 0; i < n; i++)
			if (d[at + i]) return true;
		return false;
	};
	uint64_t junk_at = 0; // a sector of zeros in a new block, held as 0xEE
	for (uint64_t b = 0; b < blocks; b++) {
		uint64_t at = b * block, n = std::min<uint64_t>(block, size - at), entry = 8 * (b + b / chunk_ratio);
		if (nonzero(old, at, n)) {
			put64(table_now, entry, (out.size() / mib) << 20 | 6);
			out.insert(out.end(), old.begin() + long(at), old.begin() + long(at + n));
			out.resize(out.size() + (block - n));
		}
		std::memcpy(&table_then[entry], &table_now[entry], 8);
		if (std::memcmp(&disk[at], &old[at], n) == 0) continue;
		if (!nonzero(disk, at, n)) {
			put64(table_then, entry, 0);
			continue;
		}
		put64(table_then, entry, (out.size() / mib) << 20 | 6);
		uint64_t start = out.size();
		out.insert(out.end(), disk.begin() + long(at), disk.begin() + long(at + n));
		out.resize(out.size() + (block - n));
		for (uint64_t sct = 0; !junk_at && sct + 4096 <= n; sct += 4096)
			if (!nonzero(disk, at + sct, 4096)) junk_at = start + sct;
	}
	std::memcpy(&out[bat_at], table_now.data(), table_now.size());
	if (junk_at) std::memset(&out[junk_at], 0xEE, 4096);

	// The log: its GUID in the current header (the older header has none).
	const uint8_t guid[16] = {0x5A, 0x17, 0x0C, 0x9E, 0x44, 0x21, 0x4B, 0x6D, 0x8F, 0x3A, 0x90, 0x12, 0x7C, 0xE5, 0x61, 0xB8};
	const uint8_t none[16] = {};
	auto h1 = vhdx_log::header(1, none, mib, uint32_t(mib)), h2 = vhdx_log::header(2, guid, mib, uint32_t(mib));
	std::memcpy(&out[64 * kib], h1.data(), h1.size());
	std::memcpy(&out[128 * kib], h2.data(), h2.size());
	std::vector<uint8_t> log(mib, 0);
	const uint64_t file_size = out.size();
	auto table_writes = [&](const Bytes &table) {
		std::vector<vhdx_log::Write> w;
		for (uint64_t at = 0; at < bat_len; at += 4096)
			if (std::memcmp(&table[at], &table_now[at], 4096) != 0) {
				vhdx_log::Write x;
				x.offset = bat_at + at;
				x.data.assign(table.begin() + long(at), table.begin() + long(at + 4096));
				w.push_back(x);
			}
		return w;
	};
	auto entry = [&](uint64_t sequence, uint32_t tail, std::vector<vhdx_log::Write> w) {
		vhdx_log::Entry e;
		e.sequence = sequence;
		e.tail = tail;
		e.flushed = file_size;
		e.last = file_size + mib;
		e.writes = std::move(w);
		return e;
	};
	// A table that maps every block to the first: what the first entry
	// puts, and the second puts right.
	Bytes wrong = table_now;
	for (uint64_t b = 0; b < blocks; b++) std::memcpy(&wrong[8 * (b + b / chunk_ratio)], &table_now[0], 8);
	wrong[0] ^= 0x10;
	std::vector<vhdx_log::Write> first = table_writes(wrong);
	if (junk_at) {
		vhdx_log::Write z;
		z.offset = junk_at;
		z.zero_length = 4096;
		first.push_back(z);
	}
	const uint32_t stale = uint32_t(mib - 4096), start = uint32_t(128 * kib);
	vhdx_log::put(log, stale, guid, entry(3, stale, table_writes(wrong)));
	uint32_t next = vhdx_log::put(log, start, guid, entry(7, start, first));
	next = vhdx_log::put(log, next, guid, entry(8, start, table_writes(table_then)));
	uint32_t torn = vhdx_log::put(log, next, guid, entry(9, start, table_writes(wrong)));
	log[(torn + mib - 1) % mib] ^= 0xFF;
	std::memcpy(&out[mib], log.data(), log.size());

	std::ofstream f(argv[2], std::ios::binary | std::ios::trunc);
	f.write(reinterpret_cast<const char *>(out.data()), std::streamsize(out.size()));
	if (!f) {
		std::fprintf(stderr, "mkvhdx: cannot write %s\n", argv[2]);
		return 1;
	}
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc > 1 && std::strcmp(argv[1], "--pending-log") == 0) return pending_log(argc - 1, argv + 1);
	bool bitmaps = !(argc > 1 && std::strcmp(argv[1], "--no-bitmaps") == 0);
	if (!bitmaps) {
		argc--;
		argv++;
	}
	if (argc != 6) {
		std::fprintf(stderr, "usage: mkvhdx [--no-bitmaps] DISK OUT PARENT_DISK PARENT_VHDX NAME\n");
		return 2;
	}
	Bytes disk, parent, parent_vhdx;
	if (!read_all(argv[1], disk) || !read_all(argv[3], parent) || !read_all(argv[4], parent_vhdx) ||
	    parent_vhdx.size() < 192 * kib) {
		std::fprintf(stderr, "mkvhdx: cannot read the disks\n");
		return 1;
	}
	std::string name = argv[5];
	std::string last = name.substr(name.find_last_of("/\\") + 1);
	uint64_t size = disk.size();
	uint64_t blocks = (size + block - 1) / block;
	uint64_t chunks = (blocks + chunk_ratio - 1) / chunk_ratio;
	uint64_t bat_entries = chunks * (chunk_ratio + 1);
	uint64_t bat_at = 3 * mib, bat_len = (bat_entries * 8 + mib - 1) / mib * mib;
	uint64_t payload_at = bat_at + bat_len;

	Bytes out(payload_at, 0);
	std::memcpy(&out[0], "vhdxfile", 8);
	Bytes creator = utf16("mkvhdx");
	std::memcpy(&out[8], creator.data(), creator.size());

	// Two headers, the second current; no log to replay.
	for (int i = 0; i < 2; i++) {
		uint64_t h = (1 + uint64_t(i)) * 64 * kib;
		std::memcpy(&out[h], "head", 4);
		put64(out, h + 8, uint64_t(i) + 1);
		put_guid(out, h + 16, "6D1A0B4E-3C2F-4A5B-9C8D-7E6F5A4B3C2D");
		put_guid(out, h + 32, "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0");
		put16(out, h + 66, 1);              // version
		put32(out, h + 68, uint32_t(mib)); // log length
		put64(out, h + 72, mib);           // log offset
		put32(out, h + 4, crc32c(&out[h], 4 * kib));
	}
	put_tables(out, bat_len);

	// The metadata: its table, then the items from 64 KiB on.
	uint64_t m = 2 * mib, item = m + 64 * kib;
	std::memcpy(&out[m], "metadata", 8);
	uint16_t count = 0;
	auto add = [&](const char *id, const Bytes &value, uint32_t flags) {
		uint64_t e = m + 32 + 32 * uint64_t(count++);
		put_guid(out, e, id);
		put32(out, e + 16, uint32_t(item - m));
		put32(out, e + 20, uint32_t(value.size()));
		put32(out, e + 24, flags);
		std::memcpy(&out[item], value.data(), value.size());
		item += (value.size() + 7) / 8 * 8;
	};
	const uint32_t virtual_disk = 2, required = 4;
	Bytes v(8, 0);
	put32(v, 0, block);
	put32(v, 4, 2); // has a parent
	add("CAA16737-FA36-4D43-B3B6-33F0AA44E76B", v, required);
	put64(v, 0, size);
	add("2FA54224-CD1B-4876-B211-5DBED83BF4B8", v, virtual_disk | required);
	Bytes id(16);
	put_guid(id, 0, "1B2C3D4E-5F60-4172-8394-A5B6C7D8E9F0");
	add("BECA12AB-B2E6-4523-93EF-C309E000C746", id, virtual_disk | required);
	Bytes s(4);
	put32(s, 0, sector);
	add("8141BF1D-A96F-4709-BA47-F233A8FAAB5F", s, virtual_disk | required);
	put32(s, 0, 4096);
	add("CDA348C7-445D-4471-9CC9-E9885251C556", s, virtual_disk | required);

	// The parent locator: its type, then keys and values in UTF-16.
	std::vector<std::pair<std::string, std::string>> keys = {
	    {"parent_linkage", "{" + data_write_guid(parent_vhdx) + "}"},
	    {"relative_path", name},
	    {"volume_path", "\\\\?\\Volume{9e3a1f52-0000-0000-0000-100000000000}\\Hyper-V\\" + last},
	    {"absolute_win32_path", "D:\\Hyper-V\\" + last}};
	Bytes locator(20 + 12 * keys.size(), 0);
	put_guid(locator, 0, "B04AEFB7-D19E-4A81-B789-25B8E9445913");
	put16(locator, 18, uint16_t(keys.size()));
	for (size_t i = 0; i < keys.size(); i++) {
		Bytes k = utf16(keys[i].first), val = utf16(keys[i].second);
		uint64_t e = 20 + 12 * i;
		put32(locator, e, uint32_t(locator.size()));
		put16(locator, e + 8, uint16_t(k.size()));
		locator.insert(locator.end(), k.begin(), k.end());
		put32(locator, e + 4, uint32_t(locator.size()));
		put16(locator, e + 10, uint16_t(val.size()));
		locator.insert(locator.end(), val.begin(), val.end());
	}
	add("A8D35F2D-B30B-454D-ABF7-D3D84834AB0C", locator, required);
	put16(out, m + 10, count);

	// Each chunk's sector bitmap: a bit set for each sector the child
	// holds of a block partly present.
	std::vector<uint64_t> bitmap_at(chunks, 0);
	for (uint64_t c = 0; bitmaps && c < chunks; c++) {
		bitmap_at[c] = out.size();
		put64(out, bat_at + 8 * (c * (chunk_ratio + 1) + chunk_ratio), (out.size() / mib) << 20 | 6);
		out.resize(out.size() + mib);
	}
	// The blocks that differ from the parent's: wholly present where
	// every sector differs (or there is no bitmap), else partly, with
	// the sectors that differ; the rest are the parent's.
	const uint64_t per_block = block / sector;
	for (uint64_t b = 0; b < blocks; b++) {
		uint64_t at = b * block, n = std::min<uint64_t>(block, size - at);
		std::vector<bool> differs(per_block, false);
		uint64_t count = 0;
		for (uint64_t s = 0; s < per_block && s * sector < n; s++) {
			uint64_t from = at + s * sector, len = std::min<uint64_t>(sector, size - from);
			differs[s] = from + len > parent.size() || std::memcmp(&disk[from], &parent[from], len) != 0;
			count += differs[s];
		}
		if (!count) continue;
		bool partly = bitmaps && count < (n + sector - 1) / sector;
		uint64_t entry = bat_at + 8 * (b + b / chunk_ratio);
		put64(out, entry, (out.size() / mib) << 20 | (partly ? 7 : 6));
		if (partly)
			for (uint64_t s = 0; s < per_block; s++) {
				uint64_t bit = (b % chunk_ratio) * per_block + s;
				if (differs[s]) out[bitmap_at[b / chunk_ratio] + bit / 8] |= uint8_t(1 << bit % 8);
			}
		out.insert(out.end(), disk.begin() + long(at), disk.begin() + long(at + n));
		out.resize(out.size() + (block - n));
	}

	std::ofstream f(argv[2], std::ios::binary | std::ios::trunc);
	f.write(reinterpret_cast<const char *>(out.data()), std::streamsize(out.size()));
	if (!f) {
		std::fprintf(stderr, "mkvhdx: cannot write %s\n", argv[2]);
		return 1;
	}
	return 0;
}
