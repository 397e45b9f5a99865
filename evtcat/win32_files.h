// What evtcat's Windows side reads files and says failures with, for its
// loose logs and its recovery alike.
#ifndef EVTCAT_WIN32_FILES_H
#define EVTCAT_WIN32_FILES_H

#include "win32.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "host.h"

namespace evtcat {

// The n bytes at offset at of the file h into out: how many were read,
// fewer where it ends or a read fails.  Each read names its offset, so
// reads from several threads at once do not meet at a shared file
// pointer.
inline size_t read_at(HANDLE h, uint64_t at, uint8_t *out, size_t n) noexcept
{
	size_t got = 0;
	while (got < n) {
		OVERLAPPED o{};
		const uint64_t from = at + got;
		o.Offset = DWORD(from);
		o.OffsetHigh = DWORD(from >> 32);
		DWORD k = 0, want = DWORD(n - got < (1u << 30) ? n - got : (1u << 30));
		if (!ReadFile(h, out + got, want, &k, &o) || k == 0) break;
		got += k;
	}
	return got;
}

// A file read where it is, a part at a time (read_at), no further than
// its size at open; it owns h.
class OpenFile final : public FileData {
public:
	OpenFile(HANDLE h, uint64_t size) : h_(h), size_(size) {}
	~OpenFile() override { CloseHandle(h_); }
	uint64_t size() const override { return size_; }
	size_t read(uint64_t at, uint8_t *out, size_t n) const noexcept override
	{
		if (at >= size_) return 0;
		n = size_t(std::min<uint64_t>(n, size_ - at));
		return read_at(h_, at, out, n);
	}

private:
	const HANDLE h_;
	const uint64_t size_;
};

// The system's words for the last error, in one line.
inline std::string last_error_text()
{
	char buf[512];
	DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, GetLastError(), 0,
	                         buf, sizeof buf, nullptr);
	while (n && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == '.')) n--;
	return n ? std::string(buf, n) : "error " + std::to_string(GetLastError());
}

} // namespace evtcat

#endif
