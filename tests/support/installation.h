// A Windows installation on disk, as the tests, the sample and the
// benchmarks lay it out: <top>/WINDOWS with System32 and System32/config.
#ifndef TESTS_INSTALLATION_H
#define TESTS_INSTALLATION_H

#include <string>
#include <vector>

#include "evtlog_writer.h"

class Installation {
public:
	// Lays out an installation below top (created when missing).
	explicit Installation(const std::string &top);
	// The same below a fresh temporary folder.
	static Installation temp(const std::string &tag);

	const std::string &top() const { return top_; }
	// The Windows folder: what SystemRoot names.
	const std::string &root() const { return root_; }

	// System32/config/<file> from records, or from a readable record list
	// whose @ lines give the layout.
	void log(const std::string &file, const std::vector<fixture::EventRecord> &records,
	         const fixture::LogLayout &layout = {}) const;
	void log_text(const std::string &file, const std::string &record_list) const;
	// An .evtx file below the Windows folder (e.g.
	// "System32/winevt/Logs/System.evtx") from an .evtx record list.
	void evtx_text(const std::string &relpath, const std::string &record_list) const;
	// System32/config/SYSTEM, or System32/config/SOFTWARE, from a
	// readable key list.
	void hive(const std::string &key_list) const;
	void software_hive(const std::string &key_list) const;
	// A file below the Windows folder (e.g. "System32/x.dll"), parents made.
	void copy(const std::string &relpath, const std::string &src) const;
	void put(const std::string &relpath, const std::vector<unsigned char> &bytes) const;

private:
	std::string top_, root_;
};

std::string read_text(const std::string &path);

#endif
