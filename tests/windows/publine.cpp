// The message stage's publishers on one record given on the command line,
// so that the lookup can be seen on the platform's own registry, resource
// and message calls (tests/windows/check):
//
//   publine LOG GUID ID VERSION LEVEL TASK OPCODE KEYWORDS [VALUE...]
//
// Numbers decimal or 0x hex.  Prints the message id and where it came
// from, each name, the values' names, then the message ("(none)" where
// there is none), line ends as LF.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "publishers.h"

int main(int argc, char **argv)
{
	if (argc < 9) {
		std::fprintf(stderr, "usage: %s LOG GUID ID VERSION LEVEL TASK OPCODE KEYWORDS [VALUE...]\n", argv[0]);
		return 2;
	}
	auto number = [](const char *s) { return std::strtoull(s, nullptr, 0); };
	evtcat::RecordKey r;
	r.log = r.channel = argv[1];
	r.provider = r.source = "Test";
	r.guid = argv[2];
	r.id = uint16_t(number(argv[3]));
	r.version = uint8_t(number(argv[4]));
	r.level = int(number(argv[5]));
	r.task = uint16_t(number(argv[6]));
	r.opcode = uint8_t(number(argv[7]));
	r.keywords = number(argv[8]);
	std::vector<std::string> values(argv + 9, argv + argc);
	evtcat::Publishers pubs;
	evtcat::Rendering out;
	pubs.render(r, values, out);
	std::printf("id 0x%08X %s\n", unsigned(out.message_id), out.from_manifest ? "manifest" : "legacy");
	auto show = [](const char *what, std::string_view v) { std::printf("%s %.*s\n", what, int(v.size()), v.data()); };
	show("level", out.level);
	show("task", out.task);
	show("opcode", out.opcode);
	show("channel", out.channel);
	show("provider", out.provider);
	std::string list;
	for (const std::string &k : *out.keywords) list += "[" + k + "]";
	show("keywords", list);
	list.clear();
	if (out.value_names)
		for (const std::string &k : *out.value_names) list += "[" + k + "]";
	show("values", list);
	std::string text = out.has_message ? out.message : "(none)\n";
	std::string lf;
	for (char c : text)
		if (c != '\r') lf += c;
	std::fputs(lf.c_str(), stdout);
	return 0;
}
