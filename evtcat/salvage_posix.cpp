// --recover's machine on POSIX: the layer's recovery from images.
#include "salvage_host.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "descriptor.h"
#include "folders.h"
#include "recover.h"
#include "windows_path.h"

namespace evtcat {

namespace {

// Adapts the layer's sink to the program's own: each call goes on unchanged. It holds only a
// reference, which recover_from keeps valid by building it on the stack for one recovery.
class Forward final : public platform::RecoverySink {
public:
	explicit Forward(RecoveredSink &to) : to_(to) {}
	void found(const std::string &origin, const platform::carve::Found &r) override { to_.found(origin, r); }
	void lost(const std::string &origin, uint64_t first, uint64_t last, const std::string &why) override
	{
		to_.lost(origin, first, last, why);
	}
	void problem(const std::string &what) override { to_.problem(what); }
	void note(const std::string &what) override { to_.note(what); }

private:
	RecoveredSink &to_;
};

// Owns the descriptor and closes it on destruction; since temp_file has already unlinked the name,
// that close also frees the file's space.
class PosixTemp final : public TempFile {
public:
	explicit PosixTemp(int fd) : fd_(fd) {}
	~PosixTemp() override { close(fd_); }
	bool append(const uint8_t *p, size_t n, std::string &why) override
	{
		while (n) {
			ssize_t k = write(fd_, p, n);
			// A signal that interrupts the write before any byte went out is no failure; the same
			// bytes are tried again.
			if (k < 0 && errno == EINTR) continue;
			if (k <= 0) {
				// A write returning 0 sets no errno, so a full disk is reported instead of a stale
				// error.
				why = std::strerror(k < 0 ? errno : ENOSPC);
				return false;
			}
			p += k;
			n -= size_t(k);
		}
		return true;
	}
	size_t read(uint64_t at, uint8_t *out, size_t n) const noexcept override
	{
		return platform::read_fully(fd_, at, out, n);
	}

private:
	const int fd_;
};

} // namespace

bool recover_from(const std::string &path, platform::carve::Seen &seen, RecoveredSink &sink, unsigned threads,
                  std::string &why) noexcept
{
	Forward to(sink);
	platform::RecoveryOptions o;
	o.threads = threads;
	platform::RecoveryTotals totals;
	return platform::recover(path, seen, to, o, totals, why);
}

bool bytes_to_recover(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0) return false;
	if (S_ISBLK(st.st_mode)) return true;
	// Refused before the open below, since opening a FIFO for reading would block until a writer
	// came.
	if (!S_ISREG(st.st_mode)) return false;
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) return false;
	unsigned char head[8];
	ssize_t n = pread(fd, head, sizeof head, 0);
	close(fd);
	// A file that cannot be read is left to the reading of logs, which
	// says why.
	return n >= 0 && !log_signature(head, size_t(n));
}

std::string installation_image()
{
	const char *root = std::getenv("SystemRoot");
	if (!root || !*root) return "";
	platform::RootPlace place = platform::split_system_root(root);
	return place.kind == platform::RootPlace::image ? place.host : "";
}

bool same_file(const std::string &a, const std::string &b)
{
	struct stat x, y;
	// Links are followed, so a link and its target count as one file; a path that cannot be
	// examined matches nothing.
	return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

bool random_key(uint64_t key[2])
{
	// A short count is a failure too, so a key half filled is never reported as good.
	return getrandom(key, 2 * sizeof key[0], 0) == ssize_t(2 * sizeof key[0]);
}

std::unique_ptr<TempFile> temp_file(const std::string &folder, std::string &why)
{
	std::string name = folder + "/evtcat-recovered-XXXXXX";
	// mkostemp writes the chosen name over the Xs in place, which the unlink below relies on.
	int fd = mkostemp(&name[0], O_CLOEXEC);
	if (fd < 0) {
		why = "cannot make a file in " + folder + ": " + std::strerror(errno);
		return nullptr;
	}
	unlink(name.c_str());
	return std::make_unique<PosixTemp>(fd);
}

} // namespace evtcat
