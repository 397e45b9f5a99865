// Modules holding manifests (resource WEVT_TEMPLATE, a CRIM block), their
// message tables and their language files, written from a readable
// source, for the tests, the fuzz seeds and the benchmarks.
//
// A source is text, one statement a line:
//
//   # comment lines and blank lines are ignored
//   manifest 5                       a CRIM block of major version 5 (or 3)
//   provider {GUID} [name NAME] [message ID]
//                                    its name goes in a PRVA element
//                                    (major 5 only, as real ones)
//   channel VALUE NAME [message ID]  then, for the last provider:
//   level VALUE SYMBOL [message ID]
//   task VALUE SYMBOL [message ID]
//   opcode VALUE[/TASK] SYMBOL [message ID]
//   keyword MASK SYMBOL [message ID]
//   template NAME eventdata|userdata[/EVENT] ITEM:TYPE ...
//                                    TYPE as the record lists name them
//                                    (string, uint32, hex64, sid, ...);
//                                    userdata's EVENT names the element
//                                    that holds the leaves
//   event ID VERSION [message ID] [channel V] [level V] [task V]
//         [opcode V] [keywords K] [template NAME]
//                                    message defaults to the compiler's
//                                    0xB0000000 | VERSION << 16 | ID
//   messages LANGUAGE                the module's own message table in
//   ID TEXT                          that language (0x409), its texts one
//                                    a line, each ended by a line end as
//                                    compilers end them; \n a line end
//                                    within, \t a tab, \\ a backslash
//   language FOLDER LANGUAGE         a language file: FOLDER\NAME.mui
//   ID TEXT                          beside the module, with these texts
//   mui                              the module carries a "MUI" resource
//
// Numbers are decimal or 0x hex.  Names and symbols are one word; the
// texts run to the end of the line.
#ifndef TESTS_MANIFEST_WRITER_H
#define TESTS_MANIFEST_WRITER_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fixture {

struct ModuleFiles {
	std::vector<uint8_t> module;
	// Each language file: its folder beside the module, its bytes.
	std::vector<std::pair<std::string, std::vector<uint8_t>>> languages;
};

// The module the source describes.  Throws std::runtime_error naming the
// line of a bad statement.
ModuleFiles write_module(const std::string &source);

// The CRIM block alone.
std::vector<uint8_t> write_manifest(const std::string &source);

} // namespace fixture

#endif
