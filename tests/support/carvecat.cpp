// Records recovered from a disk image or any file, as the layer recovers
// them, one line each (where it came from, its format, its number), and
// what the scan counted:
//   carvecat [-j THREADS] [-q] IMAGE|FILE
//   carvecat [-j THREADS] [-q] --bytes FILE    (the whole file carved as bytes, no volumes)
// -q: the counts alone.  For the tests and the benchmarks.
#include "file_source.h"
#include "recover.h"

#include <sys/random.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Serves both modes: recover() reports to it directly, while a --bytes scan reaches it through
// Carved. Quiet mode drops the record and lost lines, but problems still go to stderr.
class Print final : public platform::RecoverySink {
public:
	explicit Print(bool quiet) : quiet_(quiet) {}
	void found(const std::string &origin, const platform::carve::Found &r) override
	{
		if (quiet_) return;
		std::printf("%s\t%s\t%" PRIu64 "%s\n", origin.c_str(), r.format == platform::carve::Format::evtx ? "evtx" : "Evt",
		            r.number, r.borrowed ? "\tborrowed" : "");
	}
	void lost(const std::string &origin, uint64_t first, uint64_t last, const std::string &why) override
	{
		if (quiet_) return;
		std::printf("lost\t%s\t%" PRIu64 "-%" PRIu64 "\t%s\n", origin.c_str(), first, last, why.c_str());
	}
	void problem(const std::string &what) override { std::fprintf(stderr, "carvecat: %s\n", what.c_str()); }
	bool quiet() const { return quiet_; }

private:
	bool quiet_;
};

// Turns the byte scan's reports into Print's lines. An unreadable record has a single number, so
// it is passed as a range with equal ends: number 7 prints as 7-7.
class Carved final : public platform::carve::Sink {
public:
	explicit Carved(Print &p) : p_(p) {}
	void found(const platform::carve::Found &r) override
	{
		// Testing quiet here saves building an origin string for each record that Print would then
		// drop.
		if (!p_.quiet()) p_.found(platform::carved_origin(0, r.at), r);
	}
	void unreadable(const platform::carve::Unreadable &u) override
	{
		p_.lost(platform::carved_origin(0, u.at), u.number, u.number, platform::carve::describe(u.why));
	}

private:
	Print &p_;
};

} // namespace

int main(int argc, char **argv)
{
	unsigned threads = 1;
	bool quiet = false, bytes = false;
	int i = 1;
	// Stops at the first argument that is not a known option; exactly one argument must be left
	// there.
	for (; i < argc && argv[i][0] == '-'; i++) {
		if (!std::strcmp(argv[i], "-j") && i + 1 < argc) threads = unsigned(std::atoi(argv[++i]));
		else if (!std::strcmp(argv[i], "-q")) quiet = true;
		else if (!std::strcmp(argv[i], "--bytes")) bytes = true;
		else break;
	}
	// atoi gives 0 for text that is not a number, so a bad -j ends in the usage message too.
	if (i + 1 != argc || !threads) {
		std::fprintf(stderr, "usage: %s [-j THREADS] [-q] [--bytes] IMAGE|FILE\n", argv[0]);
		return 2;
	}
	uint64_t key[2] = {0, 0};
	if (getrandom(key, sizeof key, 0) != ssize_t(sizeof key)) return 1;
	platform::carve::Seen seen(key[0], key[1]);
	Print print(quiet);
	platform::RecoveryTotals t;
	if (bytes) {
		std::string why;
		auto file = platform::FileSource::open(argv[i], why);
		if (!file) {
			std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[i], why.c_str());
			return 1;
		}
		Carved c(print);
		platform::carve::Options o;
		o.threads = threads;
		// One range covers the whole file. Only t.carved is filled in this mode; the other totals
		// stay as they were constructed.
		t.carved = platform::carve::scan(*file, {{0, file->size()}}, seen, c, o);
	} else {
		platform::RecoveryOptions o;
		o.threads = threads;
		std::string why;
		if (!platform::recover(argv[i], seen, print, o, t, why)) {
			std::fprintf(stderr, "%s: %s\n", argv[0], why.c_str());
			return 1;
		}
	}
	const auto &c = t.carved;
	// The counts go to stderr, so stdout holds nothing but record lines. The last figure adds the
	// losses of recovery and those of carving.
	std::fprintf(stderr,
	             "volumes %u, live logs %u, deleted logs %u (%" PRIu64 " records), carved %" PRIu64
	             " bytes: %" PRIu64 " chunks (%" PRIu64 " with a bad CRC, %" PRIu64 " cut short), %" PRIu64
	             " records (%" PRIu64 " .Evt, %" PRIu64 " with a borrowed template), %" PRIu64 " copies and %" PRIu64
	             " live ones left out, %" PRIu64 " lost\n",
	             t.volumes, t.live_logs, t.deleted_logs, t.deleted_records, c.bytes, c.chunks, c.chunks_bad_crc,
	             c.fragments, c.records, c.evt_records, c.borrowed, c.repeated, c.live, t.lost + c.unreadable);
	// stdout may still be buffered; flushing it here lets a failed write show in the exit status.
	return std::fflush(stdout) == 0 ? 0 : 1;
}
