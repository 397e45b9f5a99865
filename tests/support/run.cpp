/*
 * Runs a program as a child and collects its output, and makes the files and folders the tests
 * need. run_program opens a pipe or pseudo-terminal for each output, forks, and lets the child
 * redirect its descriptors and exec, while the parent reads both outputs to their end before it
 * reaps the child. Folders from make_temp_dir are noted in one object per process, whose
 * destructor removes them at exit.
 */
#include "run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

extern char **environ;

RunResult run_program(const std::string &path, const std::vector<std::string> &args,
                      const RunOptions &opts)
{
	int outp[2], errp[2];
	if (pipe(outp) != 0 || pipe(errp) != 0) throw std::runtime_error("pipe");
	// The pipe's reading end becomes the terminal's master side.
	auto make_terminal = [](int p[2]) {
		int master = posix_openpt(O_RDWR | O_NOCTTY);
		if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
			throw std::runtime_error("no pseudo-terminal");
		int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
		if (slave < 0) throw std::runtime_error("no pseudo-terminal");
		struct termios mode;
		tcgetattr(slave, &mode);
		// Without raw mode the terminal would turn each line feed into CR LF.
		cfmakeraw(&mode);
		tcsetattr(slave, TCSANOW, &mode);
		close(p[0]);
		close(p[1]);
		p[0] = master;
		p[1] = slave;
	};
	if (opts.terminal) make_terminal(outp);
	if (opts.error_terminal) make_terminal(errp);
	pid_t pid = fork();
	if (pid < 0) throw std::runtime_error("fork");
	if (pid == 0) {
		if (!opts.stdout_path.empty()) {
			int fd = open(opts.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			// _exit skips the exit handlers and static destructors copied from the parent, and its
			// unflushed buffers.
			if (fd < 0) _exit(127);
			dup2(fd, 1);
			close(fd);
		} else {
			dup2(outp[1], 1);
		}
		dup2(errp[1], 2);
		// Once copied to 1 and 2, the originals go, so that the program does not inherit them.
		close(outp[0]);
		close(outp[1]);
		close(errp[0]);
		close(errp[1]);
		int devnull = open("/dev/null", O_RDONLY);
		if (devnull >= 0) dup2(devnull, 0);
		for (auto &[k, v] : opts.env) {
			if (v)
				setenv(k.c_str(), v->c_str(), 1);
			else
				unsetenv(k.c_str());
		}
		if (opts.address_space_limit) {
			struct rlimit rl = {opts.address_space_limit, opts.address_space_limit};
			setrlimit(RLIMIT_AS, &rl);
		}
		std::vector<char *> argv;
		std::string a0 = opts.argv0.empty() ? path : opts.argv0;
		argv.push_back(const_cast<char *>(a0.c_str()));
		for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		execve(path.c_str(), argv.data(), environ);
		_exit(127);
	}
	// While the parent held a writing end, the reads below would never see the end of the output.
	close(outp[1]);
	close(errp[1]);
	RunResult r;
	// Both are watched at once, since a child blocked on one full pipe would never finish the
	// other.
	struct pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
	int open_fds = 2;
	char chunk[65536];
	while (open_fds > 0) {
		if (poll(fds, 2, -1) < 0) break;
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
			ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
			// A terminal's master may report an error rather than end of file once the other side
			// is closed, so both count as the end.
			if (n <= 0) {
				close(fds[i].fd);
				// poll skips negative descriptors.
				fds[i].fd = -1;
				open_fds--;
			} else {
				(i == 0 ? r.out : r.err).append(chunk, n);
			}
		}
	}
	int st = 0;
	waitpid(pid, &st, 0);
	// A child killed by signal 9 gives 137.
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
	return r;
}

namespace {

// The installations and disk images the tests write come to gigabytes a
// run of the suite; each test process removes the folders it made when
// it ends.  A forked child that ends by exit() must not take them with
// it, hence the owner's pid.
class TempDirs {
public:
	~TempDirs()
	{
		if (getpid() != owner_) return;
		for (const std::string &dir : dirs_) {
			// With an error code, remove_all reports failures there instead of throwing from a
			// destructor.
			std::error_code ec;
			std::filesystem::remove_all(dir, ec);
		}
	}
	void add(std::string dir) { dirs_.push_back(std::move(dir)); }

private:
	pid_t owner_ = getpid();
	std::vector<std::string> dirs_;
};

TempDirs &temp_dirs()
{
	// Made on the first call, so the owner is the process that asks for the first folder.
	static TempDirs dirs;
	return dirs;
}

} // namespace

std::string make_temp_dir(const std::string &tag)
{
	const char *base = std::getenv("TMPDIR");
	std::string tmpl = std::string(base && *base ? base : "/tmp") + "/recwalk-" + tag + "-XXXXXX";
	// mkdtemp replaces the six X in place, so it needs a writable, NUL-terminated copy.
	std::vector<char> buf(tmpl.begin(), tmpl.end());
	buf.push_back('\0');
	if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp");
	temp_dirs().add(buf.data());
	return buf.data();
}

void write_file(const std::string &path, const std::string &bytes)
{
	FILE *f = std::fopen(path.c_str(), "wb");
	if (!f) throw std::runtime_error("cannot write " + path);
	std::fwrite(bytes.data(), 1, bytes.size(), f);
	std::fclose(f);
}

std::vector<unsigned char> read_bytes(const std::string &path)
{
	std::vector<unsigned char> out;
	if (FILE *f = std::fopen(path.c_str(), "rb")) {
		unsigned char chunk[65536];
		size_t n;
		while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
		std::fclose(f);
	}
	return out;
}

void write_file(const std::string &path, const std::vector<unsigned char> &bytes)
{
	// Built from iterators, the string keeps zero bytes.
	write_file(path, std::string(bytes.begin(), bytes.end()));
}
