// The regular expressions through RE2, where the build has it.
#include "pattern.h"

#ifdef EVTCAT_RE2
#include <re2/re2.h>
#endif

namespace evtcat {

#ifdef EVTCAT_RE2

struct Regex::Impl {
	explicit Impl(std::string_view p, const RE2::Options &o) : re(re2::StringPiece(p.data(), p.size()), o) {}
	RE2 re;
};

bool regex_available()
{
	return true;
}

std::unique_ptr<Regex> Regex::compile(std::string_view pattern, std::string &error)
{
	RE2::Options o;
	o.set_log_errors(false);
	// A pattern too large for RE2's default room is refused, not run
	// slowly: the room bounds the automaton, and so the time a text costs.
	std::unique_ptr<Regex> r(new Regex());
	r->pattern_.assign(pattern);
	r->impl_ = std::make_unique<Impl>(pattern, o);
	if (!r->impl_->re.ok()) {
		error = "cannot read the regular expression '" + r->pattern_ + "': " + r->impl_->re.error();
		return nullptr;
	}
	return r;
}

bool Regex::search(std::string_view text) const
{
	return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), impl_->re);
}

#else

struct Regex::Impl {};

bool regex_available()
{
	return false;
}

std::unique_ptr<Regex> Regex::compile(std::string_view pattern, std::string &error)
{
	error = "cannot use the regular expression '" + std::string(pattern) +
	        "': this build of evtcat has no regular expressions (the Windows build is made without RE2); "
	        "use NAME=VALUE or --xpath";
	return nullptr;
}

bool Regex::search(std::string_view) const
{
	return false;
}

#endif

Regex::~Regex() = default;

} // namespace evtcat
