/*
 * Gives the fuzz targets a scratch installation, quiet output and the coding of numbers in their
 * inputs. make_installation leaves its path in temp_top, where the handler it registers finds it
 * at exit, so it is meant to run once per process. Input shrinks from the front as it is read, and
 * Output appends in the same byte order, so what one writes the other reads back.
 */
#include "harness.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace fuzz {

namespace {

std::string temp_top;

void remove_installation()
{
	std::error_code ignored;
	std::filesystem::remove_all(temp_top, ignored);
}

} // namespace

std::string make_installation()
{
	const char *tmp = std::getenv("TMPDIR");
	std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/recwalk-fuzz-XXXXXX";
	// mkdtemp replaces the XXXXXX inside the string itself, so pattern is the folder's real path
	// afterwards.
	if (!mkdtemp(pattern.data())) {
		std::perror("mkdtemp");
		std::abort();
	}
	temp_top = pattern;
	std::atexit(remove_installation);
	std::string root = temp_top + "/WINDOWS";
	std::filesystem::create_directories(root + "/System32/config");
	setenv("SystemRoot", root.c_str(), 1);
	return root;
}

void write_bytes(const std::string &path, const uint8_t *data, size_t size)
{
	FILE *f = std::fopen(path.c_str(), "wb");
	if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) {
		std::perror(path.c_str());
		std::abort();
	}
}

void quiet_stdout()
{
	if (!std::freopen("/dev/null", "w", stdout)) std::abort();
	setenv("TZ", "UTC", 1);
	tzset();
}

std::vector<uint8_t> Input::take(size_t n)
{
	if (n > left_) n = left_;
	std::vector<uint8_t> out(p_, p_ + n);
	p_ += n;
	left_ -= n;
	return out;
}

uint64_t Input::take_number(size_t n)
{
	uint64_t x = 0;
	// With only the bytes 34 12 left, a four-byte number reads as 0x1234.
	for (size_t i = 0; i < n && left_; i++, p_++, left_--) x |= uint64_t(*p_) << (8 * i);
	return x;
}

Output &Output::number(uint64_t x, size_t n)
{
	for (size_t i = 0; i < n; i++) out_.push_back(static_cast<uint8_t>(x >> (8 * i)));
	return *this;
}

void broken(const char *what, const char *file, int line)
{
	std::fprintf(stderr, "%s:%d: broken: %s\n", file, line, what);
	std::abort();
}

} // namespace fuzz
