// The timeline: texts with their keys, sorted in memory, spilled past the
// bound in sorted runs, merged back.
#include "timeline.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <queue>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace evtcat {

namespace {

constexpr size_t fan_in = 64;          // runs merged at once: a buffer each
constexpr size_t buffer_size = 1 << 18; // of a run being read or written
constexpr size_t header_size = 24;      // time, record, log, size

void put(char *p, uint64_t v, int n)
{
	for (int i = 0; i < n; i++) p[i] = char(v >> (8 * i));
}

uint64_t get(const char *p, int n)
{
	uint64_t v = 0;
	for (int i = n - 1; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(p[i]);
	return v;
}

// A file of the folder that is gone once closed (or the program ends).
std::FILE *temporary_file(const std::string &folder, std::string &why)
{
#ifdef _WIN32
	char name[MAX_PATH];
	if (!GetTempFileNameA(folder.c_str(), "evc", 0, name)) {
		why = "cannot make a file in " + folder + " (Windows error " + std::to_string(GetLastError()) + ")";
		return nullptr;
	}
	int fd = _open(name, _O_RDWR | _O_BINARY | _O_TEMPORARY | _O_TRUNC);
	std::FILE *f = fd < 0 ? nullptr : _fdopen(fd, "w+b");
#else
	std::string name = folder + "/evtcat-timeline-XXXXXX";
	int fd = mkstemp(&name[0]);
	std::FILE *f = nullptr;
	if (fd >= 0) {
		unlink(name.c_str());
		f = fdopen(fd, "w+b");
		if (!f) close(fd);
	}
#endif
	if (!f) why = "cannot make a file in " + folder + ": " + std::strerror(errno);
	return f;
}

} // namespace

// A sorted run in a temporary file, written once and read back once.
struct Timeline::Run {
	std::FILE *f = nullptr;
	uint64_t count = 0;
	std::vector<char> buf;
	size_t pos = 0, end = 0;
	bool eof = false;
	// The entry read last.
	Key key{};
	std::string text;

	~Run()
	{
		if (f) std::fclose(f);
	}
	bool fill(size_t need, std::string &why)
	{
		if (end - pos >= need) return true;
		std::memmove(buf.data(), buf.data() + pos, end - pos);
		end -= pos;
		pos = 0;
		if (buf.size() < need) buf.resize(need);
		while (end < need && !eof) {
			size_t n = std::fread(buf.data() + end, 1, buf.size() - end, f);
			if (n == 0) {
				if (std::ferror(f)) {
					why = std::string("cannot read back a sorted run of the timeline: ") + std::strerror(errno);
					return false;
				}
				eof = true;
			}
			end += n;
		}
		return true;
	}
	// The next entry into key and text; false at the end or on a failure
	// (why set).
	bool next(std::string &why)
	{
		if (!fill(header_size, why) || end - pos < header_size) {
			if (why.empty() && end != pos) why = "a sorted run of the timeline was cut short";
			return false;
		}
		const char *p = buf.data() + pos;
		key.time = get(p, 8);
		key.record = get(p + 8, 8);
		key.log = uint32_t(get(p + 16, 4));
		size_t size = size_t(get(p + 20, 4));
		pos += header_size;
		if (!fill(size, why) || end - pos < size) {
			if (why.empty()) why = "a sorted run of the timeline was cut short";
			return false;
		}
		text.assign(buf.data() + pos, size);
		pos += size;
		return true;
	}
};

Timeline::Timeline(Settings s) : s_(std::move(s))
{
	if (s_.folder.empty()) s_.folder = default_folder();
}

Timeline::~Timeline() = default;

std::string Timeline::default_folder()
{
#ifdef _WIN32
	char buf[MAX_PATH + 1];
	DWORD n = GetTempPathA(sizeof buf, buf);
	if (n && n < sizeof buf) return std::string(buf, n);
	return ".";
#else
	const char *t = std::getenv("TMPDIR");
	return t && *t ? t : "/tmp";
#endif
}

bool Timeline::before(const Key &a, const Key &b) const
{
	const Key &x = s_.reverse ? b : a, &y = s_.reverse ? a : b;
	if (s_.by_time && x.time != y.time) return x.time < y.time;
	if (x.log != y.log) return x.log < y.log;
	return x.record < y.record;
}

void Timeline::sort_memory()
{
	std::sort(entries_.begin(), entries_.end(), [&](const Entry &a, const Entry &b) { return before(a.key, b.key); });
}

bool Timeline::add(uint64_t time, uint32_t log, uint64_t record, std::string_view text, std::string &why)
{
	if (s_.last && *s_.last == 0) return true;
	if (text.size() > UINT32_MAX) {
		why = "a record's text of 4 GiB or more cannot go into the timeline";
		return false;
	}
	// The room of a run is taken once, to its bound, so that no growth
	// of a buffer ever holds two copies: a quarter for the keys, the rest
	// for the texts.
	const size_t arena_room = s_.memory - s_.memory / 4;
	const size_t entries_room = std::max<size_t>(1, s_.memory / 4 / sizeof(Entry));
	if (!entries_.empty() && (arena_.size() + text.size() > arena_room || entries_.size() >= entries_room)) {
		sort_memory();
		bool spill_now = true;
		if (s_.last && entries_.size() > *s_.last) {
			// Only the last N of the order can be written: those before
			// them here are before them everywhere.
			size_t keep = size_t(*s_.last);
			size_t from = s_.reverse ? 0 : entries_.size() - keep;
			std::string arena;
			std::vector<Entry> kept(entries_.begin() + from, entries_.begin() + from + keep);
			for (Entry &e : kept) {
				uint64_t at = arena.size();
				arena.append(arena_, e.at, e.size);
				e.at = at;
			}
			std::string().swap(arena_);
			std::vector<Entry>().swap(entries_);
			arena_.swap(arena);
			entries_.swap(kept);
			spill_now = arena_.size() + text.size() > arena_room / 2 || entries_.size() >= entries_room / 2;
		}
		if (spill_now && !spill(why)) return false;
	}
	if (arena_.capacity() < arena_room) arena_.reserve(arena_room);
	if (entries_.capacity() < entries_room) entries_.reserve(entries_room);
	entries_.push_back(Entry{Key{time, record, log}, arena_.size(), uint32_t(text.size())});
	arena_.append(text);
	count_++;
	return true;
}

bool Timeline::spill(std::string &why)
{
	auto run = std::make_unique<Run>();
	if (!(run->f = temporary_file(s_.folder, why))) {
		why = "cannot keep the timeline's sorted runs: " + why + " (-T names another folder)";
		return false;
	}
	std::string out;
	out.reserve(buffer_size + header_size);
	auto flush = [&]() {
		if (!out.empty() && std::fwrite(out.data(), 1, out.size(), run->f) != out.size()) return false;
		out.clear();
		return true;
	};
	bool ok = true;
	for (const Entry &e : entries_) {
		char h[header_size];
		put(h, e.key.time, 8);
		put(h + 8, e.key.record, 8);
		put(h + 16, e.key.log, 4);
		put(h + 20, e.size, 4);
		out.append(h, header_size);
		if (e.size > buffer_size) {
			ok = ok && flush() && std::fwrite(arena_.data() + e.at, 1, e.size, run->f) == e.size;
		} else {
			out.append(arena_, e.at, e.size);
			if (out.size() >= buffer_size) ok = ok && flush();
		}
		if (!ok) break;
	}
	ok = ok && flush() && std::fflush(run->f) == 0;
	if (!ok) {
		why = "cannot write the timeline's sorted run in " + s_.folder + ": " + std::strerror(errno) +
		      " (-T names another folder)";
		return false;
	}
	std::rewind(run->f);
	run->count = entries_.size();
	run->buf.resize(buffer_size);
	runs_.push_back(std::move(run));
	spilled_++;
	entries_.clear();
	arena_.clear();
	// Their room is given back: the next run fills it again.
	std::vector<Entry>().swap(entries_);
	std::string().swap(arena_);
	return true;
}

bool Timeline::merge(std::vector<std::unique_ptr<Run>> &runs,
                     const std::function<bool(const Key &, std::string_view)> &f, std::string &why)
{
	// The heads of the runs and of memory, smallest first.
	const size_t mem = runs.size(); // memory's place among the sources
	size_t mem_next = 0;
	auto key_of = [&](size_t i) -> const Key & { return i == mem ? entries_[mem_next].key : runs[i]->key; };
	auto later = [&](size_t a, size_t b) {
		const Key &x = key_of(a), &y = key_of(b);
		if (before(y, x)) return true;
		if (before(x, y)) return false;
		return a > b;
	};
	std::priority_queue<size_t, std::vector<size_t>, decltype(later)> heads(later);
	for (size_t i = 0; i < runs.size(); i++) {
		if (runs[i]->next(why)) heads.push(i);
		else if (!why.empty()) return false;
	}
	if (mem_next < entries_.size()) heads.push(mem);
	while (!heads.empty()) {
		size_t i = heads.top();
		heads.pop();
		if (i == mem) {
			const Entry &e = entries_[mem_next];
			if (!f(e.key, std::string_view(arena_).substr(e.at, e.size))) return false;
			if (++mem_next < entries_.size()) heads.push(mem);
		} else {
			if (!f(runs[i]->key, runs[i]->text)) return false;
			if (runs[i]->next(why)) heads.push(i);
			else if (!why.empty()) return false;
		}
	}
	return true;
}

bool Timeline::finish(const std::function<bool(std::string_view)> &write, std::string &why)
{
	why.clear();
	sort_memory();
	// Too many runs for one merge: merged a group at a time into longer ones.
	while (runs_.size() > fan_in) {
		std::vector<std::unique_ptr<Run>> group;
		for (size_t i = 0; i < fan_in; i++) group.push_back(std::move(runs_[i]));
		runs_.erase(runs_.begin(), runs_.begin() + fan_in);
		std::vector<Entry> held_entries;
		std::string held_arena;
		held_entries.swap(entries_);
		held_arena.swap(arena_);
		auto out = std::make_unique<Run>();
		if (!(out->f = temporary_file(s_.folder, why))) return false;
		std::string buf;
		bool ok = merge(group, [&](const Key &k, std::string_view text) {
			char h[header_size];
			put(h, k.time, 8);
			put(h + 8, k.record, 8);
			put(h + 16, k.log, 4);
			put(h + 20, text.size(), 4);
			buf.append(h, header_size);
			buf.append(text);
			out->count++;
			if (buf.size() >= buffer_size) {
				if (std::fwrite(buf.data(), 1, buf.size(), out->f) != buf.size()) return false;
				buf.clear();
			}
			return true;
		}, why);
		entries_.swap(held_entries);
		arena_.swap(held_arena);
		if (!ok || std::fwrite(buf.data(), 1, buf.size(), out->f) != buf.size() || std::fflush(out->f) != 0) {
			if (why.empty())
				why = "cannot write the timeline's sorted run in " + s_.folder + ": " + std::strerror(errno);
			return false;
		}
		std::rewind(out->f);
		out->buf.resize(buffer_size);
		runs_.push_back(std::move(out));
	}
	uint64_t total = entries_.size();
	for (auto &r : runs_) total += r->count;
	// -n: the last N of the order; written backwards (-r), the first N.
	uint64_t skip = 0, take = total;
	if (s_.last && *s_.last < total) {
		if (s_.reverse) take = *s_.last;
		else skip = total - *s_.last;
	}
	uint64_t seen = 0;
	bool refused = false;
	bool ok = merge(runs_, [&](const Key &, std::string_view text) {
		uint64_t n = seen++;
		if (n < skip) return true;
		if (n >= skip + take) return false;
		if (!write(text)) {
			refused = true;
			return false;
		}
		return true;
	}, why);
	runs_.clear();
	entries_.clear();
	arena_.clear();
	if (refused) why.clear();
	return ok || (!refused && why.empty());
}

} // namespace evtcat
