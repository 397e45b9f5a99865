// --recover's machine on Windows: no reader of disk images (the layer is
// POSIX's), so a file is carved as it stands, through the carver alone.
#include "salvage_host.h"

#include "win32.h"
#include "win32_files.h"

#include <ntsecapi.h>

#include <cinttypes>
#include <cstdio>

#include "folders.h"

namespace evtcat {

namespace {

// Turns the carver's reports into the RecoveredSink's calls, making the origin text from each
// record's byte offset. An unreadable record comes singly, so its number is given as both ends of
// the lost range.
class Carved final : public platform::carve::Sink {
public:
	explicit Carved(RecoveredSink &to) : to_(to) {}
	void found(const platform::carve::Found &r) override { to_.found(origin(r.at), r); }
	void unreadable(const platform::carve::Unreadable &u) override
	{
		to_.lost(origin(u.at), u.number, u.number, platform::carve::describe(u.why));
	}

private:
	static std::string origin(uint64_t at)
	{
		// The longest text is 16 characters of prefix, 16 hex digits and the terminator, 33 bytes
		// in all, so 48 cannot be outgrown. Offset 8192 gives "carved offset 0x2000".
		char buf[48];
		std::snprintf(buf, sizeof buf, "carved offset 0x%" PRIX64, at);
		return buf;
	}
	RecoveredSink &to_;
};

// Owns its handle; the close in the destructor is also what deletes the file, which temp_file
// opens with FILE_FLAG_DELETE_ON_CLOSE.
class WinTemp final : public TempFile {
public:
	explicit WinTemp(HANDLE h) : h_(h) {}
	~WinTemp() override { CloseHandle(h_); }
	bool append(const uint8_t *p, size_t n, std::string &why) override
	{
		while (n) {
			OVERLAPPED o{};
			// The place is given with each write, split into two 32-bit halves, so it depends on
			// end_ and not on where the handle's file pointer stands. An end_ of 0x123456789
			// becomes Offset 0x23456789 and OffsetHigh 1.
			o.Offset = DWORD(end_);
			o.OffsetHigh = DWORD(end_ >> 32);
			// WriteFile counts in 32 bits: 4 GiB cast straight to a DWORD would ask for 0 bytes.
			// Capped at 1 GiB, it takes at least four turns of the loop.
			DWORD k = 0, want = DWORD(n < (1u << 30) ? n : (1u << 30));
			if (!WriteFile(h_, p, want, &k, &o) || k == 0) {
				why = last_error_text();
				return false;
			}
			p += k;
			n -= k;
			end_ += k;
		}
		return true;
	}
	size_t read(uint64_t at, uint8_t *out, size_t n) const noexcept override { return read_at(h_, at, out, n); }

private:
	const HANDLE h_;
	// Advances by what was really written, so after a partial write the next one continues right
	// behind it.
	uint64_t end_ = 0;
};

} // namespace

bool recover_from(const std::string &path, platform::carve::Seen &seen, RecoveredSink &sink, unsigned threads,
                  std::string &why) noexcept
{
	HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
	                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (h == INVALID_HANDLE_VALUE) {
		why = "cannot open " + path + ": " + last_error_text();
		return false;
	}
	LARGE_INTEGER size;
	if (!GetFileSizeEx(h, &size) || size.QuadPart < 0) {
		why = "cannot open " + path + ": " + last_error_text();
		CloseHandle(h);
		return false;
	}
	OpenFile file(h, uint64_t(size.QuadPart));
	Carved carved(sink);
	platform::carve::Options o;
	o.threads = threads;
	platform::carve::Totals t = platform::carve::scan(file, {{0, file.size()}}, seen, carved, o);
	// Neither case returns false: records found up to then may already have gone to the sink, and
	// false is kept for a file that could not be read at all.
	if (t.short_read) sink.problem(path + ": some of it could not be read, and was not scanned");
	if (t.out_of_memory) sink.problem(path + ": out of memory: the scan stopped");
	return true;
}

bool bytes_to_recover(const std::string &path)
{
	HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
	                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (h == INVALID_HANDLE_VALUE) return false;
	BY_HANDLE_FILE_INFORMATION info;
	unsigned char head[8];
	const bool file = GetFileInformationByHandle(h, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
	const size_t n = file ? read_at(h, 0, head, sizeof head) : 0;
	CloseHandle(h);
	return file && !log_signature(head, n);
}

std::string installation_image()
{
	return "";
}

bool same_file(const std::string &a, const std::string &b)
{
	auto id = [](const std::string &p, BY_HANDLE_FILE_INFORMATION &info) {
		// No access rights are asked for, as only the file's identity is read;
		// FILE_FLAG_BACKUP_SEMANTICS lets folders be opened too.
		HANDLE h = CreateFileA(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
		                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
		if (h == INVALID_HANDLE_VALUE) return false;
		bool ok = GetFileInformationByHandle(h, &info);
		CloseHandle(h);
		return ok;
	};
	BY_HANDLE_FILE_INFORMATION x, y;
	return id(a, x) && id(b, y) && x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
	       x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}

bool random_key(uint64_t key[2])
{
	return RtlGenRandom(key, ULONG(2 * sizeof key[0]));
}

std::unique_ptr<TempFile> temp_file(const std::string &folder, std::string &why)
{
	char name[MAX_PATH];
	if (!GetTempFileNameA(folder.c_str(), "evr", 0, name)) {
		why = "cannot make a file in " + folder + ": " + last_error_text();
		return nullptr;
	}
	HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
	                       CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
	if (h == INVALID_HANDLE_VALUE) {
		why = "cannot make a file in " + folder + ": " + last_error_text();
		// GetTempFileNameA, given 0 as its number, has already created the file, and without an
		// open handle nothing else would delete it.
		DeleteFileA(name);
		return nullptr;
	}
	return std::make_unique<WinTemp>(h);
}

} // namespace evtcat
