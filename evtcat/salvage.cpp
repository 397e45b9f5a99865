// --recover's images and raw files: see salvage.h.
#include "salvage.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <tuple>
#include <unordered_map>

#include "folders.h"
#include "formats/carve/carve.h"
#include "formats/common/text.h"
#include "formats/evt/evt.h"
#include "formats/evt/evt_tree.h"
#include "formats/evtx/json.h"
#include "formats/evtx/tree.h"
#include "formats/evtx/xml.h"
#include "host.h"
#include "salvage_host.h"
#include "timeline.h"
#include "times.h"

namespace evtcat {

namespace {

using platform::Bytes;
using platform::evtx::Tree;

constexpr uint64_t none = UINT64_MAX;
constexpr size_t chunk_size = 65536; // an .evtx chunk's

std::string hex(uint64_t x)
{
	char buf[24];
	std::snprintf(buf, sizeof buf, "0x%" PRIX64, x);
	return buf;
}

// A temporary file written at its end through a buffer, and read back
// once written whole (after finish).
class Spill {
public:
	bool open(const std::string &folder, std::string &why)
	{
		file_ = temp_file(folder, why);
		return bool(file_);
	}
	// The n bytes at the end, whose offset goes to at; false once a
	// write has failed.
	bool append(const void *p, size_t n, uint64_t &at)
	{
		if (failed_) return false;
		const uint8_t *b = static_cast<const uint8_t *>(p);
		if (buf_.size() + n > block && !finish()) return false;
		if (n >= block) {
			if (!file_->append(b, n, why_)) failed_ = true;
		} else {
			buf_.insert(buf_.end(), b, b + n);
		}
		if (failed_) return false;
		at = size_;
		size_ += n;
		return true;
	}
	bool finish()
	{
		if (!failed_ && !buf_.empty() && !file_->append(buf_.data(), buf_.size(), why_)) failed_ = true;
		buf_.clear();
		return !failed_;
	}
	size_t read(uint64_t at, uint8_t *out, size_t n) const noexcept
	{
		if (at >= size_) return 0;
		return file_->read(at, out, static_cast<size_t>(std::min<uint64_t>(n, size_ - at)));
	}
	uint64_t size() const { return size_; }
	const std::string &why() const { return why_; }

private:
	static constexpr size_t block = size_t(1) << 20;
	std::unique_ptr<TempFile> file_;
	std::vector<uint8_t> buf_;
	uint64_t size_ = 0;
	bool failed_ = false;
	std::string why_;
};

// A record kept: its bytes in the store's file of bytes, where it came
// from, and its number.
struct Entry {
	uint64_t chunk = 0;  // .evtx: its chunk's bytes (a borrower's: the lender's, as lent); .Evt: its own
	uint64_t own = none; // .evtx, borrowed: its own bytes, which follow the chunk's
	uint64_t number = 0;
	uint64_t at = 0;        // where it was found, in what its origin names
	uint32_t chunk_len = 0; // of the bytes at chunk
	uint32_t offset = 0, size = 0; // the record in its chunk, as the readers of records take it
	uint32_t origin = 0;    // its origin's text, of the store's
	uint32_t with_at = 0;   // 1: the text is followed by at in hex
	uint32_t spare = 0;     // written as it is: no byte of it unset
};

// What a recovery found, kept as it is found: the records' bytes (a
// chunk once for all its records) and an entry a record, .evtx and .Evt
// apart, in files; the texts of their origins in memory, each once (a
// volume's carved records share one, their offsets apart).  The error
// lines of the records that cannot be read and of what could not be
// read are said at once.
class Store final : public RecoveredSink {
public:
	// logs: of the installation's image, the logs named, whose records
	// alone are shown: what another deleted log lost is none of theirs.
	Store(const std::string &shown, const std::vector<std::string> &logs) : shown_(shown), logs_(logs) {}

	bool open(const std::string &folder, std::string &why)
	{
		return bytes_.open(folder, why) && entries_[0].open(folder, why) && entries_[1].open(folder, why);
	}

	void found(const std::string &origin, const platform::carve::Found &r) override
	{
		try {
			if (failed_ || !keep(origin, r)) {
				failed_ = true;
				dropped_++;
			}
		} catch (const std::bad_alloc &) {
			failed_ = true;
			dropped_++;
		}
	}
	void lost(const std::string &origin, uint64_t first, uint64_t last, const std::string &why) override
	{
		try {
			if (!of_logs_named(origin)) return;
			troubled_ = true;
			say("evtcat: " + shown_ + ": " + platform::valid_utf8(origin) +
			    (first == last ? ": cannot read record " + std::to_string(first)
			                   : ": cannot read records " + std::to_string(first) + " to " + std::to_string(last)) +
			    ": " + why);
		} catch (const std::bad_alloc &) {
		}
	}
	void problem(const std::string &what) override
	{
		troubled_ = true;
		note(what);
	}
	void note(const std::string &what) override
	{
		try {
			// The layer names the file itself where it speaks of all of it.
			const std::string w = platform::valid_utf8(what);
			say("evtcat: " + (w.compare(0, shown_.size() + 1, shown_ + ":") == 0 ? w : shown_ + ": " + w));
		} catch (const std::bad_alloc &) {
		}
	}

	// Everything written; false when something found could not be kept
	// (then said, with why).
	bool finish()
	{
		for (Spill *s : {&bytes_, &entries_[0], &entries_[1]}) failed_ = !s->finish() || failed_;
		if (!failed_) return true;
		std::string why = bytes_.why();
		for (const Spill &s : entries_)
			if (why.empty()) why = s.why();
		say("evtcat: " + shown_ + ": cannot keep what is recovered" + (why.empty() ? "" : ": " + why) + ": " +
		    std::to_string(dropped_) + " records not shown");
		return false;
	}
	bool troubled() const { return troubled_ || failed_; }

	const Spill &bytes() const { return bytes_; }
	const Spill &entries(bool evt) const { return entries_[evt]; }
	uint64_t count(bool evt) const { return count_[evt]; }
	uint64_t stored(bool evt) const { return stored_[evt]; }
	std::string origin(const Entry &e) const
	{
		if (e.origin >= texts_.size()) return "";
		return e.with_at ? texts_[e.origin] + hex(e.at) : texts_[e.origin];
	}
	// The log a record is of, by where it came from: a deleted log's, by
	// its former name (an .Evt record's tree's Channel); "" for a carved
	// one, which names none.
	const std::string &log_of(const Entry &e) const
	{
		static const std::string nothing;
		return e.origin < logs_of_.size() ? logs_of_[e.origin] : nothing;
	}

private:
	// Whether what is said of an origin is the run's: a deleted log's,
	// where logs are named, only when it was one of them.
	bool of_logs_named(const std::string &origin) const
	{
		const std::string deleted = "deleted-file ";
		if (logs_.empty() || origin.compare(0, deleted.size(), deleted) != 0) return true;
		const std::string name = name_of_file(origin.substr(deleted.size()));
		for (const std::string &l : logs_)
			if (platform::iequals(l, name)) return true;
		return false;
	}

	bool keep(const std::string &origin, const platform::carve::Found &r)
	{
		Entry e;
		e.number = r.number;
		e.at = r.at;
		e.origin = intern(origin, r.at, e.with_at);
		const bool evt = r.format == platform::carve::Format::evt;
		if (evt) {
			// Its own bytes alone.
			if (r.offset > r.chunk.size() || r.size > r.chunk.size() - r.offset) return true;
			if (!bytes_.append(r.chunk.data() + r.offset, r.size, e.chunk)) return false;
			e.chunk_len = e.size = r.size;
			stored_[1] += r.size;
		} else if (r.borrowed) {
			// The lender's chunk as lent (once for its borrowers, which
			// come one after another), then the record after it.
			if (r.offset > r.chunk.size() || r.size > r.chunk.size() - r.offset) return true;
			if (!chunk(e.origin, r.template_from, Bytes(r.chunk.data(), r.offset), true, e.chunk) ||
			    !bytes_.append(r.chunk.data() + r.offset, r.size, e.own))
				return false;
			e.chunk_len = r.offset;
			e.offset = r.offset;
			e.size = r.size;
			stored_[0] += r.size;
		} else {
			if (!chunk(e.origin, r.chunk_at, r.chunk, false, e.chunk)) return false;
			e.chunk_len = static_cast<uint32_t>(r.chunk.size());
			e.offset = r.offset;
			e.size = r.size;
		}
		uint64_t ignored;
		if (!entries_[evt].append(&e, sizeof e, ignored)) return false;
		count_[evt]++;
		return true;
	}

	// The chunk's bytes in the file, once while its records come: a
	// deleted log's records in number order may go back to a chunk.
	bool chunk(uint32_t origin, uint64_t at, Bytes c, bool lent, uint64_t &where)
	{
		if (origin != chunks_of_ || chunks_.size() >= 4096) {
			chunks_.clear();
			chunks_of_ = origin;
		}
		const auto key = std::make_tuple(at, static_cast<uint32_t>(c.size()), lent);
		auto it = chunks_.find(key);
		if (it != chunks_.end()) {
			where = it->second;
			return true;
		}
		if (!bytes_.append(c.data(), c.size(), where)) return false;
		stored_[0] += c.size();
		chunks_[key] = where;
		return true;
	}

	// The origin's text, of which a carved record's offset (which ends
	// it) is kept apart.
	uint32_t intern(const std::string &origin, uint64_t at, uint32_t &with_at)
	{
		const std::string h = hex(at);
		size_t n = origin.size();
		with_at = 0;
		if (origin.compare(0, 7, "carved ") == 0 && n > h.size() && origin.compare(n - h.size(), h.size(), h) == 0) {
			n -= h.size();
			with_at = 1;
		}
		if (!texts_.empty() && last_.size() == n && origin.compare(0, n, last_) == 0) return last_id_;
		last_.assign(origin, 0, n);
		auto it = ids_.find(last_);
		if (it != ids_.end()) return last_id_ = it->second;
		last_id_ = static_cast<uint32_t>(texts_.size());
		ids_.emplace(last_, last_id_);
		texts_.push_back(platform::valid_utf8(last_));
		const std::string deleted = "deleted-file ";
		logs_of_.push_back(last_.compare(0, deleted.size(), deleted) == 0
		                        ? platform::valid_utf8(name_of_file(last_.substr(deleted.size())))
		                        : std::string());
		return last_id_;
	}

	const std::string shown_;
	const std::vector<std::string> &logs_;
	Spill bytes_, entries_[2];
	uint64_t count_[2] = {0, 0}, stored_[2] = {0, 0};
	std::map<std::tuple<uint64_t, uint32_t, bool>, uint64_t> chunks_;
	uint32_t chunks_of_ = UINT32_MAX;
	std::unordered_map<std::string, uint32_t> ids_;
	std::vector<std::string> texts_, logs_of_;
	std::string last_;
	uint32_t last_id_ = 0;
	uint64_t dropped_ = 0;
	bool failed_ = false, troubled_ = false;
};

// The entries of one format, a block at a time as a reader goes.
class Entries {
public:
	Entries(const Spill &file, uint64_t count) : file_(file), count_(count) {}
	const Entry *at(size_t place)
	{
		if (place >= count_) return nullptr;
		if (first_ == none || place < first_ || place - first_ >= block_.size()) {
			first_ = place / per_block * per_block;
			block_.resize(static_cast<size_t>(std::min<uint64_t>(per_block, count_ - first_)));
			const size_t want = block_.size() * sizeof(Entry);
			const size_t got = file_.read(first_ * sizeof(Entry), reinterpret_cast<uint8_t *>(block_.data()), want);
			block_.resize(got / sizeof(Entry));
			if (place - first_ >= block_.size()) {
				first_ = none;
				return nullptr;
			}
		}
		return &block_[place - first_];
	}

private:
	static constexpr uint64_t per_block = 512;
	const Spill &file_;
	const uint64_t count_;
	uint64_t first_ = none;
	std::vector<Entry> block_;
};

// What a reader of recovered records of one format knows of each: its
// entry in the store, and so its number, where it came from and the log
// it is of.
class StoredDecoder : public Decoder {
public:
	StoredDecoder(const Store &s, bool evt) : s_(s), entries_(s.entries(evt), s.count(evt)) {}
	uint64_t number(size_t place) const override
	{
		const Entry *e = entries_.at(place);
		return e ? e->number : 0;
	}
	bool recovered(size_t) const override { return true; }
	std::string origin(size_t place) const override
	{
		const Entry *e = entries_.at(place);
		return e ? s_.origin(*e) : std::string();
	}
	std::string log_name(size_t place) const override
	{
		const Entry *e = entries_.at(place);
		return e ? s_.log_of(*e) : std::string();
	}

protected:
	const Store &s_;
	mutable Entries entries_;
};

// A recovered .evtx record's reader: its chunk read from the store into
// a buffer of its own (again only when the chunk changes), then read as
// a log's record is.
class EvtxDecoder final : public StoredDecoder {
public:
	EvtxDecoder(const Store &s, uint64_t allowance) : StoredDecoder(s, false)
	{
		scratch_.allowance = allowance;
		// Room for a chunk and a borrower after it, so that the bytes stay
		// where the readers' caches saw them.
		buf_.reserve(2 * chunk_size + 16);
	}
	bool tree(size_t place, Tree &tree) override
	{
		Bytes c;
		const Entry *e = load(place, c);
		return e && platform::evtx::read_tree(c, e->offset, e->size, tree, scratch_);
	}
	bool json(size_t place, std::string &out, Tree &tree) override
	{
		Bytes c;
		const Entry *e = load(place, c);
		return e && platform::evtx::append_json_record(c, e->offset, e->size, tree, scratch_, out, json_, nullptr);
	}
	bool xml(size_t place, std::string &out, Tree &tree) override
	{
		Bytes c;
		const Entry *e = load(place, c);
		return e && platform::evtx::append_xml_record(c, e->offset, e->size, tree, scratch_, out, xml_);
	}
	uint64_t spent() const override { return UINT64_MAX - scratch_.allowance; }
	bool charge(uint64_t cost) override
	{
		if (cost > scratch_.allowance) return false;
		scratch_.allowance -= cost;
		return true;
	}

private:
	// The record's entry, and its chunk (with a borrower after the
	// lender's) in c; null when the store cannot give them.
	const Entry *load(size_t place, Bytes &c)
	{
		const Entry *e = entries_.at(place);
		if (!e) return nullptr;
		if (e->chunk != chunk_ || e->chunk_len != chunk_len_) {
			chunk_ = none;
			buf_.resize(e->chunk_len);
			if (s_.bytes().read(e->chunk, buf_.data(), buf_.size()) != buf_.size()) return nullptr;
			chunk_ = e->chunk;
			chunk_len_ = e->chunk_len;
		}
		buf_.resize(chunk_len_);
		if (e->own != none) {
			buf_.resize(size_t(chunk_len_) + e->size);
			if (s_.bytes().read(e->own, buf_.data() + chunk_len_, e->size) != e->size) return nullptr;
		}
		if (e->offset > buf_.size() || e->size > buf_.size() - e->offset) return nullptr;
		c = Bytes(buf_);
		return e;
	}

	std::vector<uint8_t> buf_;
	uint64_t chunk_ = none;
	uint32_t chunk_len_ = 0;
	platform::evtx::TreeScratch scratch_;
};

// A recovered .Evt record's reader: the tree of its ANSI form, of the
// log its origin names.  Reading one costs in proportion to its size.
class EvtDecoder final : public StoredDecoder {
public:
	explicit EvtDecoder(const Store &s) : StoredDecoder(s, true) {}
	bool tree(size_t place, Tree &tree) override
	{
		const Entry *e = entries_.at(place);
		if (!e) return false;
		raw_.resize(e->size);
		if (s_.bytes().read(e->chunk, raw_.data(), raw_.size()) != raw_.size()) return false;
		platform::evt_ansi_record(Bytes(raw_), ansi_);
		return platform::evt_tree(Bytes(ansi_), s_.log_of(*e), tree, scratch_);
	}

private:
	std::vector<uint8_t> raw_, ansi_;
	platform::EvtTreeScratch scratch_;
};

// The store's bytes of one format, as the file a log is: what its reads
// and its output are bounded by.
class StoredBytes final : public FileData {
public:
	StoredBytes(const Store &s, uint64_t size) : s_(s), size_(size) {}
	uint64_t size() const override { return size_; }
	size_t read(uint64_t at, uint8_t *out, size_t n) const noexcept override { return s_.bytes().read(at, out, n); }

private:
	const Store &s_;
	const uint64_t size_;
};

// The records of one format that a recovery found, as a log whose places
// are in the order they were found.  None of them is lost: those that
// could not be read were said as they were met.
class RecoveredLog final : public Log {
public:
	RecoveredLog(const Store &s, bool evt) : s_(s), evt_(evt), entries_(s.entries(evt), s.count(evt))
	{
		data_ = std::make_unique<StoredBytes>(s, s.stored(evt));
		if (evt) own_ = std::make_unique<EvtDecoder>(s);
		else own_ = std::make_unique<EvtxDecoder>(s, 64 * size() + (1 << 20));
		output_left = output_multiple * size() + (1 << 20);
	}
	const char *format() const override { return evt_ ? "Evt" : "evtx"; }
	size_t records() const override { return static_cast<size_t>(s_.count(evt_)); }
	uint64_t number_at(size_t place) const override
	{
		const Entry *e = entries_.at(place);
		return e ? e->number : 0;
	}
	std::unique_ptr<Decoder> decoder(bool) const override
	{
		if (evt_) return std::make_unique<EvtDecoder>(s_);
		return std::make_unique<EvtxDecoder>(s_, UINT64_MAX);
	}
	bool lost(std::vector<platform::LostRun> &) const override { return true; }

private:
	bool is_damaged() const override { return false; }
	const Store &s_;
	const bool evt_;
	mutable Entries entries_;
};

// Whether an operand names a log of the installation rather than a file,
// as find_log tells them apart.
bool names_a_log(const std::string &operand)
{
	if (operand.empty() || operand.find('\\') != std::string::npos || operand[0] == '/' || operand[0] == '.')
		return false;
	const std::string lower = platform::folded(operand);
	for (const char *x : {".evtx", ".evt"}) {
		const size_t n = std::strlen(x);
		if (lower.size() >= n && lower.compare(lower.size() - n, n, x) == 0) return false;
	}
	return !is_file(operand) && !is_folder(operand);
}

} // namespace

Salvage::Salvage() = default;
Salvage::~Salvage() = default;

bool Salvage::plan(Options &opt, std::string &error)
{
	if (!opt.recover || opt.list) return true;
	std::vector<std::string> logs, names;
	for (const std::string &operand : opt.logs) {
		if (!is_folder(operand) && bytes_to_recover(operand)) {
			// Named twice, it is read once.
			bool again = false;
			for (const Target &t : targets_) again = again || same_file(t.path, operand);
			if (!again) targets_.push_back({operand, {}});
			continue;
		}
		logs.push_back(operand);
		if (names_a_log(operand)) names.push_back(operand);
	}
	// The installation's image, when the run is about the installation:
	// a log of it named, or nothing at all.
	const std::string image = installation_image();
	if (!image.empty() && (opt.logs.empty() || !names.empty())) {
		bool given = false;
		for (const Target &t : targets_) given = given || same_file(t.path, image);
		if (!given) targets_.push_back({image, names});
	}
	if (opt.logs.empty() && targets_.empty()) {
		const char *root = std::getenv("SystemRoot");
		error = std::string("--recover with no log named reads the disk image that SystemRoot leads through, and ") +
		        (root && *root ? "SystemRoot " + std::string(root) + " leads through none"
		                       : std::string("SystemRoot is not set")) +
		        ": name an image, a file or a log";
		return false;
	}
	opt.logs = std::move(logs);
	if (!targets_.empty()) {
		uint64_t key[2] = {0, 0};
		// A fixed key is one an attacker could forge copies for: a record
		// made to pass for a live one's copy would be hidden.
		if (!random_key(key)) {
			error = "--recover: the system gives no random numbers";
			return false;
		}
		seen_ = std::make_unique<platform::carve::Seen>(key[0], key[1]);
	}
	return true;
}

bool Salvage::recover(const std::vector<std::string> &logs, const Options &opt, unsigned threads)
{
	if (targets_.empty()) return true;
	// The logs the run shows are live: a copy of their records, their own
	// older ones too, is none to show again.  Read here once more, before
	// any image, whatever order the run shows them in; what cannot be
	// read the walk says.
	for (const std::string &operand : logs) {
		Found found;
		std::string ignored;
		try {
			if (find_log(operand, found, threads, ignored)) found.log->take_as_live(*seen_);
		} catch (const std::bad_alloc &) {
		}
	}
	bool ok = true;
	for (const Target &t : targets_) {
		try {
			if (!scan(t, opt, threads)) ok = false;
		} catch (const std::bad_alloc &) {
			say("evtcat: " + platform::valid_utf8(t.path) + ": not enough memory to recover from it");
			ok = false;
		}
	}
	return ok;
}

// What one image or file gave: its records kept, and the filter they
// are chosen by.
struct Salvage::Kept {
	Kept(const std::string &shown, const std::vector<std::string> &logs) : store(shown, logs) {}
	Store store;
	std::string path, shown;
	std::unique_ptr<Filter> of_logs; // of the installation's image, with logs named
};

bool Salvage::scan(const Target &t, const Options &opt, unsigned threads)
{
	const std::string shown = platform::valid_utf8(t.path);
	auto kept = std::make_unique<Kept>(shown, t.logs);
	kept->path = t.path;
	kept->shown = shown;
	// Of the installation's image, the records of the logs named: by
	// their channel (a record's that names none: its deleted log's name),
	// as --log chooses, and within what --log asks for too.
	if (!t.logs.empty()) {
		Options o = opt;
		o.choice.channels.clear();
		for (const std::string &name : t.logs) {
			bool asked = opt.choice.channels.empty();
			for (const std::string &c : opt.choice.channels) asked = asked || platform::iequals(c, name);
			if (asked) o.choice.channels.push_back(name);
		}
		if (o.choice.channels.empty()) return true;
		std::string error;
		kept->of_logs = Filter::make(o, now_filetime(), error);
		if (!kept->of_logs) {
			say("evtcat: " + error);
			return false;
		}
	}
	Store &store = kept->store;
	std::string why;
	if (!store.open(opt.temp_dir.empty() ? Timeline::default_folder() : opt.temp_dir, why)) {
		say("evtcat: " + shown + ": cannot keep what is recovered: " + why);
		return false;
	}
	if (!recover_from(t.path, *seen_, store, threads, why)) {
		say("evtcat: " + platform::valid_utf8(why));
		return false;
	}
	const bool ok = store.finish();
	const size_t k = kept_.size();
	kept_.push_back(std::move(kept));
	for (bool evt : {false, true})
		if (kept_.back()->store.count(evt)) logs_.push_back({k, evt});
	return ok && !kept_.back()->store.troubled();
}

bool Salvage::read(size_t log, Output &out, const std::function<void(Found &)> &read) const
{
	const Kept &k = *kept_[logs_[log].first];
	try {
		Found found;
		found.name = k.shown;
		found.where = k.path;
		found.messages = installation_problem().empty();
		found.log = std::make_unique<RecoveredLog>(k.store, logs_[log].second);
		read(found);
		return true;
	} catch (const std::bad_alloc &) {
		out.drop_partial();
		out.flush();
		say("evtcat: " + k.shown + ": not enough memory to read what was recovered");
		return false;
	}
}

const Filter &Salvage::filter(size_t log, const Filter &run) const
{
	const Kept &k = *kept_[logs_[log].first];
	return k.of_logs ? *k.of_logs : run;
}

} // namespace evtcat
