// What the fuzz targets share: a scratch installation for the services
// that read files, and the framing of an input as a few numbers followed
// by bytes.  The seed generator writes inputs in the same framing.
#ifndef FUZZ_HARNESS_H
#define FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

// A fresh installation (a temporary folder holding WINDOWS/System32/config),
// named by SystemRoot for the rest of the process and removed at exit.
// Returns the host path of its WINDOWS folder.
std::string make_installation();

// Writes the bytes as the whole file, or aborts: a target that cannot
// put its input in place would test nothing.
void write_bytes(const std::string &path, const uint8_t *data, size_t size);

// Standard output to /dev/null, for targets that print; UTC, so ctime
// never looks for a time zone file.
void quiet_stdout();

// Numbers read from the front of an input, little-endian; past its end
// they read as 0.  What is left after them is the payload.
class Input {
public:
	Input(const uint8_t *data, size_t size) : p_(data), left_(size) {}
	uint32_t u32() { return static_cast<uint32_t>(take_number(4)); }
	uint16_t u16() { return static_cast<uint16_t>(take_number(2)); }
	uint8_t u8() { return static_cast<uint8_t>(take_number(1)); }
	// The next n bytes, or all that are left when fewer.
	std::vector<uint8_t> take(size_t n);
	const uint8_t *rest() const { return p_; }
	size_t left() const { return left_; }

private:
	uint64_t take_number(size_t n);
	const uint8_t *p_;
	size_t left_;
};

// The writing side of Input.
class Output {
public:
	Output &u32(uint32_t x) { return number(x, 4); }
	Output &u16(uint16_t x) { return number(x, 2); }
	Output &u8(uint8_t x) { return number(x, 1); }
	Output &bytes(const std::vector<uint8_t> &b)
	{
		out_.insert(out_.end(), b.begin(), b.end());
		return *this;
	}
	const std::vector<uint8_t> &result() const { return out_; }

private:
	Output &number(uint64_t x, size_t n);
	std::vector<uint8_t> out_;
};

// Stops the run with a message when a contract is broken: libFuzzer
// keeps the input that did it.
#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::fuzz::broken(#cond, __FILE__, __LINE__))
[[noreturn]] void broken(const char *what, const char *file, int line);

} // namespace fuzz

#endif
