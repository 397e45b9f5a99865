/*
 * Writes event logs, hives and other files to their places below one WINDOWS folder. The
 * constructor makes the config folder first, so log can write there without making it; put makes
 * the parents of its own path, and evtx_text and copy go through it.
 */
#include "installation.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "evtx_writer.h"
#include "hive_writer.h"
#include "run.h"

namespace {

// Makes each folder of the path in turn, /a and then /a/b. Starting at 1 keeps a leading slash
// from asking for an empty name, and a name that already exists is no error.
void make_dirs(const std::string &path)
{
	for (size_t i = 1; i <= path.size(); i++) {
		if (i == path.size() || path[i] == '/') {
			std::string p = path.substr(0, i);
			if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST)
				throw std::runtime_error("cannot make " + p);
		}
	}
}

} // namespace

Installation::Installation(const std::string &top) : top_(top), root_(top + "/WINDOWS")
{
	make_dirs(root_ + "/System32/config");
}

Installation Installation::temp(const std::string &tag) { return Installation(make_temp_dir(tag)); }

void Installation::log(const std::string &file, const std::vector<fixture::EventRecord> &records,
                       const fixture::LogLayout &layout) const
{
	write_file(root_ + "/System32/config/" + file, fixture::write_event_log(records, layout));
}

void Installation::log_text(const std::string &file, const std::string &record_list) const
{
	log(file, fixture::parse_record_list(record_list), fixture::parse_layout(record_list));
}

void Installation::evtx_text(const std::string &relpath, const std::string &record_list) const
{
	auto bytes = fixture::write_evtx(fixture::parse_evtx_list(record_list),
	                                 fixture::parse_evtx_layout(record_list));
	put(relpath, std::vector<unsigned char>(bytes.begin(), bytes.end()));
}

void Installation::hive(const std::string &key_list) const
{
	fixture::write_hive(root_ + "/System32/config/SYSTEM", key_list);
}

void Installation::software_hive(const std::string &key_list) const
{
	fixture::write_hive(root_ + "/System32/config/SOFTWARE", key_list);
}

void Installation::copy(const std::string &relpath, const std::string &src) const
{
	std::string bytes = read_text(src);
	put(relpath, std::vector<unsigned char>(bytes.begin(), bytes.end()));
}

void Installation::put(const std::string &relpath, const std::vector<unsigned char> &bytes) const
{
	std::string path = root_ + "/" + relpath;
	// root_ and a slash stand in front, so there is a slash to cut at even for a bare file name.
	make_dirs(path.substr(0, path.find_last_of('/')));
	write_file(path, bytes);
}

std::string read_text(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in) throw std::runtime_error("cannot read " + path);
	// Binary mode above keeps line ends as they are, and an empty file gives an empty string.
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}
