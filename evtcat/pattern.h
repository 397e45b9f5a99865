// Regular expressions for --grep and --where NAME~REGEX: RE2's syntax,
// matched anywhere in a text, in time linear in the text.
#ifndef EVTCAT_PATTERN_H
#define EVTCAT_PATTERN_H

#include <memory>
#include <string>
#include <string_view>

namespace evtcat {

class Regex {
public:
	// The pattern compiled; null, with a one-line reason in error, when it
	// is not a valid expression (or this build has no regular expressions).
	static std::unique_ptr<Regex> compile(std::string_view pattern, std::string &error);
	~Regex();
	Regex(const Regex &) = delete;
	Regex &operator=(const Regex &) = delete;
	// Whether the expression matches somewhere in text (bytes of UTF-8;
	// bytes that are none match nothing but themselves).
	bool search(std::string_view text) const;
	const std::string &pattern() const { return pattern_; }

private:
	Regex() = default;
	struct Impl;
	std::unique_ptr<Impl> impl_;
	std::string pattern_;
};

// Whether this build has regular expressions (the Windows build has not).
bool regex_available();

} // namespace evtcat

#endif
