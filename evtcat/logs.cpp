// Finding logs by name and by path, and listing them.
#include "logs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "fields.h"
#include "formats/carve/carve.h"
#include "formats/common/calendar.h"
#include "formats/common/terminal.h"
#include "formats/common/text.h"
#include "formats/evtx/value_text.h"

namespace evtcat {

namespace {

using platform::Bytes;
using platform::evtx::Tree;

const char classic_root[] = "CurrentControlSet\\Services\\EventLog";
const char channel_root[] = "Microsoft\\Windows\\CurrentVersion\\WINEVT\\Channels";

// Up to this a log is read whole.
constexpr uint64_t small_log = uint64_t(8) << 20;

// A file read whole into memory.
class WholeFile final : public FileData {
public:
	// Its room not filled first: the read fills it (a log of a few
	// megabytes, whose pages would else each be written twice).
	explicit WholeFile(const FileData &from) : bytes_(new uint8_t[size_t(from.size())])
	{
		size_ = from.read(0, bytes_.get(), size_t(from.size()));
	}
	uint64_t size() const override { return size_; }
	size_t read(uint64_t at, uint8_t *out, size_t n) const noexcept override
	{
		Bytes part = view().sub(size_t(at), n);
		if (part.size()) std::memcpy(out, part.data(), part.size());
		return part.size();
	}
	Bytes view() const override { return Bytes(bytes_.get(), size_); }

private:
	std::unique_ptr<uint8_t[]> bytes_;
	size_t size_ = 0;
};

// An .evtx record's reader: the chunk it lies in, from the log's own
// buffer (the walk's thread) or a Reader's (another's), read by the
// format's own decoder of documents.
class EvtxDecoder final : public Decoder {
public:
	EvtxDecoder(platform::evtx::Log &log, const bool &recover, uint64_t allowance)
	    : log_(&log), shared_(nullptr), recover_(recover), d_(allowance)
	{
	}
	EvtxDecoder(const platform::evtx::Log &log, const bool &recover)
	    : log_(nullptr), shared_(&log), recover_(recover), reader_(std::make_unique<platform::evtx::Reader>(log))
	{
	}
	bool tree(size_t place, Tree &tree) override
	{
		auto r = bytes(place);
		return d_.tree(r.chunk, r.offset, r.size, tree);
	}
	bool json(size_t place, std::string &out, Tree &tree) override
	{
		auto r = bytes(place);
		return d_.json(r.chunk, r.offset, r.size, tree, out);
	}
	bool xml(size_t place, std::string &out, Tree &tree) override
	{
		auto r = bytes(place);
		return d_.xml(r.chunk, r.offset, r.size, tree, out);
	}
	bool fields(size_t place, Tree &tree, Fields &f) override
	{
		auto r = bytes(place);
		return d_.fields(r.chunk, r.offset, r.size, tree, f);
	}
	void want_names(bool names) override { d_.want_names(names); }
	bool tree_of(size_t place, Tree &tree) override
	{
		auto r = bytes(place);
		return d_.tree_of(r.chunk, r.offset, r.size, tree);
	}
	void json_of(size_t place, Tree &tree, std::string &out) override
	{
		auto r = bytes(place);
		d_.json_of(r.chunk, r.offset, r.size, tree, out);
	}
	void xml_of(size_t place, Tree &tree, std::string &out) override
	{
		auto r = bytes(place);
		d_.xml_of(r.chunk, r.offset, r.size, tree, out);
	}
	bool data_json(size_t place, Tree &tree, std::string &out) override
	{
		auto r = bytes(place);
		return d_.data_json_of(r.chunk, r.offset, r.size, tree, out);
	}
	uint64_t number(size_t place) const override { return reader().number_at(at(place)); }
	bool recovered(size_t place) const override { return recover_ && at(place) >= reader().records(); }
	uint64_t spent() const override { return UINT64_MAX - d_.allowance(); }
	bool charge(uint64_t cost) override
	{
		if (cost > d_.allowance()) return false;
		d_.set_allowance(d_.allowance() - cost);
		return true;
	}

private:
	const platform::evtx::Log &reader() const { return log_ ? *log_ : *shared_; }
	// The reader's place of the log's: with recovered records, their
	// places in number order among the others.
	size_t at(size_t place) const { return recover_ ? reader().in_order(place) : place; }
	platform::evtx::Log::RecordBytes bytes(size_t place)
	{
		const size_t i = at(place);
		const uint64_t chunk = reader().chunk_of(i);
		if (chunk != chunk_) {
			chunk_ = chunk;
			d_.new_chunk();
		}
		return reader_ ? reader_->record_bytes(i) : log_->record_bytes(i);
	}

	platform::evtx::Log *log_;             // the walk's thread's: the log's own buffer
	const platform::evtx::Log *shared_;    // another thread's: through its reader
	const bool &recover_;                  // the log's places hold recovered records too
	std::unique_ptr<platform::evtx::Reader> reader_;
	platform::evtx::RecordDecoder d_;
	uint64_t chunk_ = UINT64_MAX; // the last record's chunk
};

class EvtxLog final : public Log {
public:
	EvtxLog(std::unique_ptr<FileData> d, unsigned threads) : log_(*(data_ = std::move(d)), threads)
	{
		// The trees of all its records cost no more than this together.
		own_ = std::make_unique<EvtxDecoder>(log_, recover_, 64 * data_->size() + (1 << 20));
	}
	const char *format() const override { return "evtx"; }
	size_t records() const override { return log_.records() + (recover_ ? log_.recovered() : 0); }
	uint64_t number_at(size_t place) const override { return log_.number_at(at(place)); }
	std::unique_ptr<Decoder> decoder(bool) const override { return std::make_unique<EvtxDecoder>(log_, recover_); }
	bool lost(std::vector<platform::LostRun> &runs) const override { return log_.lost(runs); }
	void include_recovered() override { recover_ = true; }
	bool recovered(size_t place) const override { return at(place) >= log_.records(); }
	void take_as_live(platform::carve::Seen &seen) const override { platform::carve::take_as_live(seen, log_); }

private:
	// The reader's place of ours.
	size_t at(size_t place) const { return recover_ ? log_.in_order(place) : place; }
	bool is_damaged() const override { return log_.damaged(); }
	platform::evtx::Log log_;
	bool recover_ = false;
};

// An .Evt record's reader: the tree of its ANSI form.  Reading one costs
// in proportion to its size alone.
class EvtDecoder final : public Decoder {
public:
	EvtDecoder(const platform::EvtLog &log, const std::string &channel) : log_(log), channel_(channel) {}
	bool tree(size_t place, Tree &tree) override
	{
		log_.ansi_record_at(place, rec_);
		return platform::evt_tree(Bytes(rec_), channel_, tree, scratch_);
	}
	uint64_t number(size_t place) const override { return log_.number_at(place); }

private:
	const platform::EvtLog &log_;
	const std::string &channel_;
	std::vector<uint8_t> rec_;
	platform::EvtTreeScratch scratch_;
};

// An .Evt log is held whole: its records lie in a ring, any of them in
// two pieces, and a log of the NT era is small.
class EvtLog final : public Log {
public:
	EvtLog(std::unique_ptr<FileData> d, std::vector<uint8_t> whole, const std::string &channel)
	    : whole_(std::move(whole)), log_(((data_ = std::move(d)), bytes())), channel_(channel)
	{
		own_ = decoder(false);
	}
	const char *format() const override { return "Evt"; }
	size_t records() const override { return log_.records(); }
	uint64_t number_at(size_t place) const override { return log_.number_at(place); }
	std::unique_ptr<Decoder> decoder(bool) const override { return std::make_unique<EvtDecoder>(log_, channel_); }
	void take_as_live(platform::carve::Seen &seen) const override { platform::carve::take_as_live(seen, log_); }
	bool lost(std::vector<platform::LostRun> &runs) const override
	{
		try {
			log_.lost(runs);
			return true;
		} catch (const std::bad_alloc &) {
			return false;
		}
	}

private:
	Bytes bytes() const { return whole_.empty() ? data_->view() : Bytes(whole_); }
	bool is_damaged() const override { return log_.damaged(); }
	std::vector<uint8_t> whole_; // the file when its data does not hold it in memory
	platform::EvtLog log_;
	std::string channel_;
};

// The classic log's key name that matches name without regard to case.
std::string classic_key(const std::string &name)
{
	for (const std::string &k : system_subkeys(classic_root))
		if (platform::iequals(k, name)) return k;
	return "";
}

// The file of a channel when its key names none.
std::string channel_file(const std::string &name)
{
	std::string file = name;
	for (size_t at = 0; (at = file.find('/', at)) != std::string::npos; at += 2) file.replace(at, 1, "%4");
	return "%SystemRoot%\\System32\\winevt\\Logs\\" + file + ".evtx";
}

// The file named by a key's File value, not yet expanded (every path
// is expanded once, when read); "" when there is none.
std::string file_value(bool software, const std::string &key)
{
	auto v = software ? software_text(key, "File") : system_text(key, "File");
	return v && !v->empty() ? *v : "";
}

// The files a classic log without a File value is looked for in, in
// order, as the platform looks for them.
std::vector<std::string> default_files(const std::string &name)
{
	static const char *const known[][3] = {
	    {"System", "%SystemRoot%\\System32\\config\\SysEvent.Evt", "%SystemRoot%\\System32\\winevt\\Logs\\System.evtx"},
	    {"Security", "%SystemRoot%\\System32\\config\\SecEvent.Evt", "%SystemRoot%\\System32\\winevt\\Logs\\Security.evtx"},
	    {"Application", "%SystemRoot%\\System32\\config\\AppEvent.Evt", "%SystemRoot%\\System32\\winevt\\Logs\\Application.evtx"}};
	for (auto &k : known)
		if (platform::iequals(name, k[0])) return {k[1], k[2]};
	return {channel_file(name)};
}

} // namespace

// The log's name from a file's: SysEvent.Evt is the System log, and so
// on; otherwise the file's name without its folder and extension.
std::string name_of_file(const std::string &path)
{
	size_t slash = path.find_last_of("/\\");
	std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
	size_t dot = base.find_last_of('.');
	if (dot != std::string::npos && dot > 0) base = base.substr(0, dot);
	if (platform::iequals(base, "SysEvent")) return "System";
	if (platform::iequals(base, "SecEvent")) return "Security";
	if (platform::iequals(base, "AppEvent")) return "Application";
	std::string out = base;
	for (size_t at = 0; (at = out.find("%4", at)) != std::string::npos; at++) out.replace(at, 2, "/");
	return out;
}

namespace {

// A path of the installation as Windows writes it: a host SystemRoot
// it begins with is %SystemRoot% again.
std::string windows_form(const std::string &path)
{
	const char *root = std::getenv("SystemRoot");
	std::string out = path;
	if (root && *root && out.compare(0, std::strlen(root), root) == 0)
		out = "%SystemRoot%" + out.substr(std::strlen(root));
	for (char &c : out)
		if (c == '/') c = '\\';
	return out;
}

bool open_installed(const std::string &name, const std::vector<std::string> &files, Found &found,
                    unsigned threads, std::string &error)
{
	std::string why;
	for (const std::string &f : files) {
		auto data = read_installed(expand(f), why);
		if (!data) {
			found.where = windows_form(f);
			continue;
		}
		found.where = windows_form(f);
		found.log = Log::open(std::move(data), name, threads, why);
		if (!found.log) {
			error = found.where + ": " + why;
			return false;
		}
		return true;
	}
	error = "cannot open " + found.where + ": " + why;
	return false;
}

} // namespace

bool Decoder::json(size_t place, std::string &out, Tree &tree)
{
	if (!this->tree(place, tree)) return false;
	platform::evtx::append_json_members(tree, out, json_);
	return true;
}

bool Decoder::fields(size_t place, Tree &tree, Fields &f)
{
	if (!this->tree(place, tree)) return false;
	read_fields(tree, f);
	return true;
}

bool Decoder::tree_of(size_t, Tree &)
{
	return true;
}

void Decoder::json_of(size_t, Tree &tree, std::string &out)
{
	platform::evtx::append_json_members(tree, out, json_);
}

void Decoder::xml_of(size_t, Tree &tree, std::string &out)
{
	platform::evtx::append_xml(tree, out, xml_.text);
}

bool Decoder::data_json(size_t place, Tree &tree, std::string &out)
{
	if (!tree_of(place, tree)) return false;
	platform::evtx::append_json_data(tree, out, json_);
	return true;
}

bool Decoder::xml(size_t place, std::string &out, Tree &tree)
{
	if (!this->tree(place, tree)) return false;
	platform::evtx::append_xml(tree, out, xml_.text);
	return true;
}

namespace {

// A log open, with what may be written of it.
std::unique_ptr<Log> bounded(std::unique_ptr<Log> log)
{
	log->output_left = Log::output_multiple * log->size() + (1 << 20);
	return log;
}

} // namespace

unsigned index_threads(uint64_t size, unsigned threads)
{
	// Up to 128 chunks a log is indexed sooner than threads start.
	return size > (uint64_t(8) << 20) ? threads : 1;
}

std::unique_ptr<Log> Log::open(std::unique_ptr<FileData> data, const std::string &channel, unsigned threads,
                               std::string &why)
{
	uint8_t room[64];
	Bytes head = data->head(room, sizeof room);
	if (platform::evtx::is_evtx(head)) {
		const unsigned indexers = index_threads(data->size(), threads);
		// A small log is read whole, within the memory a walk may take
		// anyway: its chunks are then looked at where they lie, each
		// template and name at a place of its own.
		if (!data->view().size() && data->size() <= small_log) {
			auto whole = std::make_unique<WholeFile>(*data);
			if (whole->size() == data->size()) data = std::move(whole);
		}
		return bounded(std::make_unique<EvtxLog>(std::move(data), indexers));
	}
	if (platform::is_evt_log(head)) {
		std::vector<uint8_t> whole;
		if (!data->view().size()) {
			whole.resize(size_t(data->size()));
			whole.resize(data->read(0, whole.data(), whole.size()));
		}
		return bounded(std::make_unique<EvtLog>(std::move(data), std::move(whole), channel));
	}
	why = "neither an .evtx nor an .Evt log (its first bytes are no log's signature)";
	return nullptr;
}

bool find_log(const std::string &operand, Found &found, unsigned threads, std::string &error)
{
	found = Found();
	found.name = operand;
	bool pathlike = operand.find_first_of("/\\") != std::string::npos;
	// A file of this machine is read where it is.
	auto loose = [&](std::string &why) {
		found.where = operand;
		found.messages = installation_problem().empty();
		auto data = read_loose(operand, why);
		if (!data) {
			why = "cannot open " + operand + ": " + why;
			return false;
		}
		found.channel = name_of_file(operand);
		found.log = Log::open(std::move(data), found.channel, threads, why);
		if (!found.log) why = operand + ": " + why;
		return bool(found.log);
	};
	// What no log's name looks like is a path only: a backslash, a
	// leading / or ., a log file's extension.
	std::string lower = platform::folded(operand);
	auto ends = [&](const char *x) {
		size_t n = std::strlen(x);
		return lower.size() >= n && lower.compare(lower.size() - n, n, x) == 0;
	};
	bool path_only = operand.find('\\') != std::string::npos || operand[0] == '/' || operand[0] == '.' ||
	                 ends(".evtx") || ends(".evt");
	if (path_only || is_file(operand)) return loose(error);
	std::string problem = installation_problem();
	if (!problem.empty()) {
		if (pathlike) return loose(error);
		error = "cannot look for the log " + operand + ": " + problem;
		return false;
	}
	std::string key = classic_key(operand);
	if (!key.empty()) {
		found.name = key;
		found.key = key;
		std::string file = file_value(false, std::string(classic_root) + "\\" + key);
		return open_installed(key, file.empty() ? default_files(key) : std::vector<std::string>{file},
		                      found, threads, error);
	}
	const std::string channel_key = std::string(channel_root) + "\\" + operand;
	bool is_channel = software_key(channel_key);
	std::string file = is_channel ? file_value(true, channel_key) : "";
	std::vector<std::string> files = file.empty() ? default_files(operand) : std::vector<std::string>{file};
	std::string why;
	if (!is_channel) {
		// A name no key registers is still a log where its file is.
		auto data = read_installed(expand(files.back()), why);
		if (!data) {
			bool hive = system_key("");
			error = "no log named " + operand + ": " +
			        (hive ? "no key SYSTEM\\" + std::string(classic_root) + "\\" + operand
			              : std::string("no SYSTEM hive (System32\\config\\SYSTEM)")) +
			        ", no key SOFTWARE\\" + channel_key + ", and no file " + windows_form(files.back());
			// A path that is no file here either: both are said.
			std::string file_error;
			if (pathlike && !loose(file_error)) error += "; and " + file_error;
			return pathlike && found.log;
		}
		found.where = windows_form(files.back());
		found.log = Log::open(std::move(data), operand, threads, why);
		if (!found.log) error = found.where + ": " + why;
		return bool(found.log);
	}
	return open_installed(operand, files, found, threads, error);
}

std::string iso_time(uint64_t ft, bool whole_seconds)
{
	std::string out;
	append_iso_time(out, ft, whole_seconds);
	return out;
}

void append_iso_time(std::string &out, uint64_t ft, bool whole_seconds)
{
	uint64_t secs = ft / 10000000;
	int64_t days = int64_t(secs / 86400) - 134774;
	uint64_t rem = secs % 86400;
	int64_t y;
	unsigned m, d;
	platform::civil_from_days(days, y, m, d);
	// Written digit by digit: a record's line is a few times this long,
	// and a formatted print of it cost more than the rest of the line.
	char buf[32];
	char *w = buf;
	auto digits = [&](uint64_t x, int n) {
		for (int i = n - 1; i >= 0; i--, x /= 10) w[i] = char('0' + x % 10);
		w += n;
	};
	digits(uint64_t(y < 0 ? 0 : y > 9999 ? 9999 : y), 4);
	*w++ = '-';
	digits(m, 2);
	*w++ = '-';
	digits(d, 2);
	*w++ = 'T';
	digits(rem / 3600, 2);
	*w++ = ':';
	digits(rem / 60 % 60, 2);
	*w++ = ':';
	digits(rem % 60, 2);
	if (!whole_seconds) {
		*w++ = '.';
		digits(ft % 10000000, 7);
	}
	*w++ = 'Z';
	out.append(buf, size_t(w - buf));
}

bool list_logs(std::string &out, std::vector<std::string> &errors, unsigned tty)
{
	const unsigned column = tty | platform::single_line | platform::single_field;
	std::string problem = installation_problem();
	if (!problem.empty()) {
		errors.push_back("cannot list the logs: " + problem);
		return false;
	}
	struct Entry {
		std::string name, file;
		bool classic;
	};
	std::vector<Entry> entries;
	for (const std::string &k : system_subkeys(classic_root)) {
		std::string file = file_value(false, std::string(classic_root) + "\\" + k);
		entries.push_back({k, file, true});
	}
	for (const std::string &c : software_subkeys(channel_root)) {
		bool classic = false;
		for (auto &e : entries) classic = classic || platform::iequals(e.name, c);
		if (classic) continue;
		entries.push_back({c, file_value(true, std::string(channel_root) + "\\" + c), false});
	}
	std::unordered_set<std::string> claimed;
	Tree tree;
	Fields f;
	auto line = [&](const std::string &name, const std::string &where, std::unique_ptr<FileData> data,
	                const std::string &channel) {
		std::string why;
		uint64_t size = data->size();
		auto log = Log::open(std::move(data), channel, 1, why);
		if (!log) {
			errors.push_back(name + ": " + where + ": " + why);
			return;
		}
		std::string oldest, newest;
		bool evt = std::strcmp(log->format(), "Evt") == 0;
		if (log->records()) {
			if (log->own().tree(0, tree)) {
				read_fields(tree, f);
				oldest = iso_time(f.time, evt);
			}
			if (log->own().tree(log->records() - 1, tree)) {
				read_fields(tree, f);
				newest = iso_time(f.time, evt);
			}
		}
		std::string l;
		platform::append_shown(l, platform::valid_utf8(name), column);
		l += '\t';
		l += log->format();
		l += '\t';
		platform::append_shown(l, platform::valid_utf8(where), column);
		l += '\t' + std::to_string(size) + '\t' + std::to_string(log->records()) + '\t' + oldest + '\t' +
		     newest + '\n';
		out += l;
	};
	// A log that memory does not suffice for is one problem among others.
	auto listed = [&](const std::string &name, const std::string &where, auto &&list_it) {
		try {
			list_it();
		} catch (const std::bad_alloc &) {
			errors.push_back(name + ": " + where + ": not enough memory to read the log");
		}
	};
	for (const Entry &e : entries) {
		std::vector<std::string> files = e.file.empty() ? default_files(e.name) : std::vector<std::string>{e.file};
		std::string why, where = files.front();
		listed(e.name, where, [&] {
			std::unique_ptr<FileData> data;
			for (const std::string &file : files) {
				where = file;
				if ((data = read_installed(expand(file), why))) break;
			}
			// A channel's file that does not exist is a channel never
			// written: not listed.  A classic log's is reported.
			if (!data) {
				if (e.classic) errors.push_back(e.name + ": cannot open " + where + ": " + why);
				return;
			}
			claimed.insert(platform::folded(name_of_file(where)));
			line(e.name, windows_form(where), std::move(data), e.name);
		});
	}
	for (const char *folder : {"%SystemRoot%\\System32\\winevt\\Logs", "%SystemRoot%\\System32\\config"}) {
		auto files = folder_files(expand(folder));
		if (!files) continue;
		for (const std::string &file : *files) {
			std::string lower = platform::folded(file);
			bool log = lower.size() > 5 && (lower.compare(lower.size() - 5, 5, ".evtx") == 0 ||
			                                lower.compare(lower.size() - 4, 4, ".evt") == 0);
			if (!log || claimed.count(platform::folded(name_of_file(file)))) continue;
			std::string where = std::string(folder) + "\\" + file, why;
			listed(name_of_file(file), where, [&] {
				auto data = read_installed(expand(where), why);
				if (!data) {
					errors.push_back(where + ": " + why);
					return;
				}
				line(name_of_file(file), windows_form(where), std::move(data), name_of_file(file));
			});
		}
	}
	return true;
}

} // namespace evtcat
