// The Sleuth Kit loaded by its soname, and its functions looked up.
#include "tsk_library.h"

#include <dlfcn.h>

namespace platform {

namespace {

bool taken_as_missing = false;

// The library, loaded once for the process; every function found, or
// none (a missing library or symbol: no image can be opened).
class Library {
public:
	Library() noexcept
	{
		// Kept mapped after the close at exit: the leak checker runs
		// later, and what the library and those behind it keep
		// allocated must still be theirs then, in code it can name
		// (its suppressions name functions of libewf).
		handle_ = dlopen(TSK_SONAME, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
		if (!handle_) return;
		bool all = true;
#define TSK_FIND(f) \
	if (void *p = dlsym(handle_, #f)) \
		table_.f = reinterpret_cast<decltype(table_.f)>(p); \
	else \
		all = false;
		TSK_FUNCTIONS(TSK_FIND)
#undef TSK_FIND
		usable_ = all;
	}
	~Library()
	{
		if (handle_) dlclose(handle_);
	}
	Library(const Library &) = delete;
	Library &operator=(const Library &) = delete;

	const Tsk *table() const noexcept { return usable_ ? &table_ : nullptr; }

private:
	void *handle_ = nullptr;
	Tsk table_;
	bool usable_ = false;
};

} // namespace

// Declared in internal.h, whose win32.h cannot stand beside the
// library's headers.
void set_tsk_missing(bool missing)
{
	taken_as_missing = missing;
}

const Tsk *load_tsk() noexcept
{
	if (taken_as_missing) return nullptr;
	static const Library library;
	return library.table();
}

} // namespace platform
