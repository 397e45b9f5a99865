// Registry hives for the tests, the sample installation and the
// benchmarks, written from a readable key list.
#ifndef TESTS_HIVE_WRITER_H
#define TESTS_HIVE_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

namespace fixture {

// The 8192-byte hive with nothing but an empty root key: hivex can only
// add to a hive that exists, so every written hive starts from this.
std::vector<uint8_t> minimal_hive();

// Writes the hive that key_list describes to path, creating the folders
// above it.  The list reads like a .reg file:
//
//   ; comment
//   [ControlSet001\Services\EventLog\System\Demo]
//   "Plain"="a REG_SZ text"
//   "EventMessageFile"=expand:"%SystemRoot%\\System32\\demo.dll"
//   "Multi"=multi:"one","two"
//   "TypesSupported"=dword:7          (decimal, or hex written 0x1F)
//   "Raw"=hex:01,02,ff                 (REG_BINARY)
//   "Odd"=hex(1):41,00,42              (any type, in hex, bytes as given)
//   "NoNul"=sz-nonul:"stored without its terminating NUL"
//   ""="the key's default value"
//
// Key paths are taken from the hive's root and their parents are made as
// needed; a key may be named by several sections, and a value named twice
// keeps the later data.  Inside quotes \" and \\ stand for " and \, and
// any other backslash for itself.  Text is UTF-8 here and UTF-16LE in the
// hive.  Throws std::runtime_error naming the line of a bad entry.
void write_hive(const std::string &path, const std::string &key_list);

} // namespace fixture

#endif
