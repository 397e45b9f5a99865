// The programs of the document forms: see programs.h.
#include "formats/evtx/programs.h"

namespace platform {
namespace evtx {

const Program *Programs::find(Form form, uint64_t serial, std::string_view kinds, bool guid) const
{
	auto it = kept_[form].find(serial);
	if (it == kept_[form].end()) return nullptr;
	const Program *found = nullptr;
	// No early exit: when the same kinds were kept twice, the later program wins. The pointer
	// returned lasts only until the next keep(), which may move or clear the list.
	for (const Kept &k : it->second)
		if (k.kinds == kinds && (!guid || k.program.guid_known)) found = &k.program;
	return found;
}

void Programs::keep(Form form, uint64_t serial, std::string kinds, Program &&program)
{
	// Tested before adding, so one program can overshoot the bound.
	if (kept_[form].size() > 4096 || bytes_[form] > (32u << 20)) {
		kept_[form].clear();
		bytes_[form] = 0;
	}
	std::vector<Kept> &list = kept_[form][serial];
	if (list.size() >= 8) return;
	// Taken before the slack goes on, so replay() stops at the real text.
	program.size = program.text.size();
	program.text.append(Program::slack, '\0');
	// Counts kinds before the next line moves it away.
	bytes_[form] += program.text.size() + kinds.size() + program.pieces.size() * sizeof(Program::Piece);
	list.push_back({std::move(kinds), std::move(program)});
}

int64_t Recorder::index(const Tree::Node &v) const
{
	if (v.kind != Tree::value) return -1;
	const size_t off = static_cast<size_t>(v.p - chunk);
	for (size_t i = 0; i < count; i++)
		if (values[i].off == off && values[i].size == v.n && values[i].type == v.type) return static_cast<int64_t>(i);
	return -1;
}

void Recorder::value(const std::string &out, const Tree::Node &v, uint8_t how)
{
	const int64_t i = index(v);
	if (i < 0) {
		fixed = false;
		return;
	}
	// With {"a": in out and start 0, the piece gets at 5; after 17 is written, done() sets start
	// to 7, leaving the value out of the text.
	prog.text.append(out, start, out.size() - start);
	prog.pieces.push_back({static_cast<uint32_t>(prog.text.size()), static_cast<uint32_t>(i), how});
}

} // namespace evtx
} // namespace platform
