// Folders given as operands: every file below them, at any depth, whose
// first bytes are a log's (.evtx or .Evt, never judged by its name), in
// path order.  Host folders, through POSIX calls on both platforms.
#ifndef EVTCAT_FOLDERS_H
#define EVTCAT_FOLDERS_H

#include <string>
#include <vector>

namespace evtcat {

// Whether a path of this machine names a folder (through links).
bool is_folder(const std::string &path);

// The logs below folder, their paths as folder + "/" + the rest, sorted
// byte by byte; what could not be read on the way (a folder that cannot
// be opened, a file that cannot be read, a link that leads back above
// itself) goes to errors, one line each.
std::vector<std::string> logs_in_folder(const std::string &folder, std::vector<std::string> &errors);

// Whether these first bytes of a file are a log's.
bool log_signature(const unsigned char *p, size_t n);

} // namespace evtcat

#endif
