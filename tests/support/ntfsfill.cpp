// Copies a folder onto an empty NTFS volume (a file that mkntfs wrote)
// through libntfs-3g, so that no mount, FUSE or root is needed:
//   ntfsfill VOLUME SRC [--compress REL] [--sparse REL] [--encrypt REL] [--stream REL:NAME=FILE]
//            [--fill REL] [--delete REL] [--write REL=FILE] [--replace REL=FILE] [--slack REL=FILE]...
// --compress: the files written below directory REL are compressed.
// --sparse: file REL is written with holes where it has 64 KiB of zeros.
// --encrypt: REL's data stream is flagged encrypted (its bytes stay plain).
// --stream: REL gets an alternate data stream NAME holding FILE.
// Then, in the order given, what a machine does to its files later:
// --fill: a file REL of zeros taking all free clusters but a few: the
//          next file written then goes where a file was deleted since.
// --delete: REL is deleted as Windows deletes a file: its entry and its
//          clusters freed, their bytes left as they were.
// --write: a new file REL holding FILE.
// --replace: REL's contents become FILE's, in place, and what lay past
//          FILE's size is freed (as Windows clears a log).
// --slack: REL's last cluster past its end holds FILE's bytes of the same
//          offsets, as a file that had the cluster before leaves it.
// The library's headers lean on the C headers they do not include.
#include <stdarg.h>
#include <stddef.h>
#include <time.h>
#include <sys/types.h>
#include <sys/stat.h>

extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/security.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct Options {
	std::set<std::string> compress, encrypt, sparse;
	std::vector<std::pair<std::string, std::pair<std::string, std::string>>> streams;
	std::vector<std::pair<std::string, std::string>> later; // (--fill, --delete or --write, its value)
};

std::vector<char> slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in) throw std::runtime_error("cannot read " + path);
	return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// A UTF-8 name as NTFS's UTF-16 units; free() the result.
int unicode(const std::string &name, ntfschar **out)
{
	*out = nullptr;
	int n = ntfs_mbstoucs(name.c_str(), out);
	if (n <= 0 || n > 255) throw std::runtime_error("bad name " + name);
	return n;
}

ntfs_inode *open_path(ntfs_volume *vol, const std::string &rel)
{
	ntfs_inode *ni = ntfs_pathname_to_inode(vol, nullptr, rel.empty() ? "/" : ("/" + rel).c_str());
	if (!ni) throw std::runtime_error("cannot open /" + rel + ": " + std::strerror(errno));
	return ni;
}

bool zeros(const char *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (p[i]) return false;
	return true;
}

// With sparse, pieces of zeros are left unwritten: holes.
void write_data(ntfs_inode *ni, const std::vector<char> &bytes, const std::string &rel, bool sparse)
{
	ntfs_attr *na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
	if (!na) throw std::runtime_error("no data stream on " + rel);
	if (sparse && ntfs_attr_truncate(na, s64(bytes.size())))
		throw std::runtime_error("cannot size " + rel + ": " + std::strerror(errno));
	s64 done = 0;
	while (done < s64(bytes.size())) {
		s64 piece = std::min<s64>(65536, s64(bytes.size()) - done);
		if (sparse && zeros(bytes.data() + done, size_t(piece))) {
			done += piece;
			continue;
		}
		s64 n = ntfs_attr_pwrite(na, done, piece, bytes.data() + done);
		if (n <= 0) {
			ntfs_attr_close(na);
			throw std::runtime_error("cannot write " + rel + ": " + std::strerror(errno));
		}
		done += n;
	}
	// A compressed stream keeps its last block until told it is done.
	if ((na->data_flags & ATTR_COMPRESSION_MASK) && ntfs_attr_pclose(na)) {
		ntfs_attr_close(na);
		throw std::runtime_error("cannot finish " + rel + ": " + std::strerror(errno));
	}
	ntfs_attr_close(na);
}

void flag_encrypted(ntfs_inode *ni, const std::string &rel)
{
	ntfs_attr_search_ctx *ctx = ntfs_attr_get_search_ctx(ni, nullptr);
	if (!ctx || ntfs_attr_lookup(AT_DATA, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx))
		throw std::runtime_error("no data stream on " + rel);
	ctx->attr->flags = ATTR_FLAGS(ctx->attr->flags | ATTR_IS_ENCRYPTED);
	ntfs_inode_mark_dirty(ctx->ntfs_ino);
	ntfs_attr_put_search_ctx(ctx);
	ni->flags = FILE_ATTR_FLAGS(ni->flags | FILE_ATTR_ENCRYPTED);
	ntfs_inode_mark_dirty(ni);
}

void add_stream(ntfs_volume *vol, const std::string &rel, const std::string &name, const std::string &src)
{
	std::vector<char> bytes = slurp(src);
	ntfs_inode *ni = open_path(vol, rel);
	ntfschar *uname;
	int n = unicode(name, &uname);
	if (ntfs_attr_add(ni, AT_DATA, uname, u8(n), nullptr, 0))
		throw std::runtime_error("cannot add stream " + name + " to " + rel);
	ntfs_attr *na = ntfs_attr_open(ni, AT_DATA, uname, u32(n));
	if (!na || ntfs_attr_pwrite(na, 0, s64(bytes.size()), bytes.data()) != s64(bytes.size()))
		throw std::runtime_error("cannot write stream " + name + " of " + rel);
	ntfs_attr_close(na);
	std::free(uname);
	ntfs_inode_close(ni);
}

// One entry of the folder, made in its parent (already on the volume).
void create(ntfs_volume *vol, const fs::path &src, const std::string &rel, bool dir, const Options &opt)
{
	std::string parent = rel.substr(0, rel.find_last_of('/') == std::string::npos ? 0 : rel.find_last_of('/'));
	std::string name = rel.substr(rel.find_last_of('/') + 1);
	ntfs_inode *dir_ni = open_path(vol, parent);
	ntfschar *uname;
	int n = unicode(name, &uname);
	ntfs_inode *ni = ntfs_create(dir_ni, 0, uname, u8(n), dir ? S_IFDIR : S_IFREG);
	std::free(uname);
	if (!ni) throw std::runtime_error("cannot create /" + rel + ": " + std::strerror(errno));
	// The folder's index goes out first: closing the file updates its
	// entry there, through an inode of its own.
	if (ntfs_inode_close(dir_ni))
		throw std::runtime_error("cannot close the folder of /" + rel + ": " + std::strerror(errno));
	if (dir && opt.compress.count(rel)) {
		// What is made in a compressed folder is compressed.
		le32 attrib = FILE_ATTR_FLAGS(ni->flags | FILE_ATTR_COMPRESSED);
		if (ntfs_set_ntfs_attrib(ni, reinterpret_cast<const char *>(&attrib), sizeof attrib, 0))
			throw std::runtime_error("cannot compress /" + rel + ": " + std::strerror(errno));
	}
	if (!dir) {
		write_data(ni, slurp(src.string()), rel, opt.sparse.count(rel) != 0);
		if (opt.encrypt.count(rel)) flag_encrypted(ni, rel);
	}
	if (ntfs_inode_close(ni))
		throw std::runtime_error("cannot close /" + rel + ": " + std::strerror(errno));
}

void fill(ntfs_volume *vol, const fs::path &top, const Options &opt)
{
	// Parents before children, in a stable order.
	std::vector<fs::path> all;
	for (auto &e : fs::recursive_directory_iterator(top)) all.push_back(e.path());
	std::sort(all.begin(), all.end());
	for (auto &p : all) {
		std::string rel = fs::relative(p, top).generic_string();
		create(vol, p, rel, fs::is_directory(p), opt);
	}
}

// A file of zeros that takes all the free clusters but a few (what the
// file system needs for its own records), so that the next file written
// goes where a file is deleted next.
void fill_up(ntfs_volume *vol, const std::string &rel, const Options &opt)
{
	if (ntfs_volume_get_free_space(vol)) throw std::runtime_error("cannot count the free clusters");
	s64 keep = 256;
	s64 n = vol->free_clusters > keep ? vol->free_clusters - keep : 0;
	std::string tmp = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/ntfsfill.XXXXXX";
	int fd = mkstemp(tmp.data());
	if (fd < 0 || ftruncate(fd, off_t(n * vol->cluster_size))) throw std::runtime_error("cannot make " + tmp);
	close(fd);
	try {
		create(vol, tmp, rel, false, opt);
	} catch (...) {
		std::remove(tmp.c_str());
		throw;
	}
	std::remove(tmp.c_str());
}

void remove(ntfs_volume *vol, const std::string &rel)
{
	std::string parent = rel.substr(0, rel.find_last_of('/') == std::string::npos ? 0 : rel.find_last_of('/'));
	std::string name = rel.substr(rel.find_last_of('/') + 1);
	ntfs_inode *ni = open_path(vol, rel);
	ntfs_inode *dir_ni = open_path(vol, parent);
	ntfschar *uname;
	int n = unicode(name, &uname);
	int r = ntfs_delete(vol, ("/" + rel).c_str(), ni, dir_ni, uname, u8(n));
	std::free(uname);
	if (r) throw std::runtime_error("cannot delete /" + rel + ": " + std::strerror(errno));
}

void slack(ntfs_volume *vol, const std::string &rel, const std::string &src)
{
	std::vector<char> old = slurp(src);
	ntfs_inode *ni = open_path(vol, rel);
	ntfs_attr *na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
	if (!na || !NAttrNonResident(na) || ntfs_attr_map_whole_runlist(na))
		throw std::runtime_error("no clusters of its own on " + rel);
	s64 end = na->data_size, cluster_end = (end + vol->cluster_size - 1) / vol->cluster_size * vol->cluster_size;
	LCN lcn = ntfs_attr_vcn_to_lcn(na, end / vol->cluster_size);
	if (lcn < 0 || cluster_end > s64(old.size())) throw std::runtime_error("no slack to fill on " + rel);
	s64 at = lcn * vol->cluster_size + end % vol->cluster_size;
	if (ntfs_pwrite(vol->dev, at, cluster_end - end, old.data() + end) != cluster_end - end)
		throw std::runtime_error("cannot write the slack of " + rel);
	ntfs_attr_close(na);
	ntfs_inode_close(ni);
}

void later(ntfs_volume *vol, const std::string &op, const std::string &v, const Options &opt)
{
	if (op == "--fill") {
		fill_up(vol, v, opt);
	} else if (op == "--delete") {
		remove(vol, v);
	} else if (op == "--replace") {
		size_t eq = v.find('=');
		std::string rel = v.substr(0, eq);
		std::vector<char> bytes = slurp(v.substr(eq + 1));
		ntfs_inode *ni = open_path(vol, rel);
		ntfs_attr *na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
		if (!na || ntfs_attr_truncate(na, s64(bytes.size())) ||
		    ntfs_attr_pwrite(na, 0, s64(bytes.size()), bytes.data()) != s64(bytes.size()))
			throw std::runtime_error("cannot replace " + rel + ": " + std::strerror(errno));
		ntfs_attr_close(na);
		if (ntfs_inode_close(ni)) throw std::runtime_error("cannot close " + rel);
	} else if (op == "--slack") {
		size_t eq = v.find('=');
		slack(vol, v.substr(0, eq), v.substr(eq + 1));
	} else {
		size_t eq = v.find('=');
		create(vol, v.substr(eq + 1), v.substr(0, eq), false, opt);
	}
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3 || argc % 2 != 1) {
		std::fprintf(stderr, "usage: %s VOLUME SRC [--compress REL] [--sparse REL] [--encrypt REL] [--stream REL:NAME=FILE]"
		             " [--fill REL] [--delete REL] [--write REL=FILE] [--replace REL=FILE] [--slack REL=FILE]...\n",
		             argv[0]);
		return 2;
	}
	Options opt;
	for (int i = 3; i + 1 < argc; i += 2) {
		std::string o = argv[i], v = argv[i + 1];
		if (o == "--compress") {
			opt.compress.insert(v);
		} else if (o == "--sparse") {
			opt.sparse.insert(v);
		} else if (o == "--encrypt") {
			opt.encrypt.insert(v);
		} else if (o == "--fill" || o == "--delete" ||
		           ((o == "--write" || o == "--replace" || o == "--slack") && v.find('=') != std::string::npos)) {
			opt.later.push_back({o, v});
		} else if (o == "--stream" && v.find(':') != std::string::npos &&
		           v.find('=') != std::string::npos) {
			size_t c = v.find(':'), e = v.find('=', c);
			opt.streams.push_back({v.substr(0, c), {v.substr(c + 1, e - c - 1), v.substr(e + 1)}});
		} else {
			std::fprintf(stderr, "%s: bad option %s %s\n", argv[0], o.c_str(), v.c_str());
			return 2;
		}
	}
	ntfs_volume *vol = ntfs_mount(argv[1], NTFS_MNT_NONE);
	if (!vol) {
		std::fprintf(stderr, "%s: cannot open %s: %s\n", argv[0], argv[1], std::strerror(errno));
		return 1;
	}
	NVolSetCompression(vol);
	int status = 0;
	try {
		fill(vol, argv[2], opt);
		for (auto &s : opt.streams) add_stream(vol, s.first, s.second.first, s.second.second);
		for (auto &l : opt.later) later(vol, l.first, l.second, opt);
	} catch (const std::exception &e) {
		std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
		status = 1;
	}
	if (ntfs_umount(vol, FALSE) && !status) {
		std::fprintf(stderr, "%s: cannot close %s\n", argv[0], argv[1]);
		status = 1;
	}
	return status;
}
