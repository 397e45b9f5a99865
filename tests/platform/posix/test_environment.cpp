// ExpandEnvironmentStringsA on variables set for the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "win32.h"

namespace {

TEST(ExpandEnvironmentStrings, ReplacesKnownNamesInAnyCase)
{
	setenv("H3_ALPHA", "one", 1);
	setenv("H3_Mixed", "Two", 1);
	setenv("H3_TWIN", "upper", 1);
	setenv("h3_twin", "lower", 1);
	setenv("H3_EMPTY", "", 1);
	unsetenv("H3_UNKNOWN");
	struct {
		const char *in, *out;
	} cases[] = {
	    {"plain\\path.dll", "plain\\path.dll"},
	    {"", ""},
	    {"%H3_ALPHA%\\x.dll", "one\\x.dll"},
	    {"%h3_alpha%", "one"},
	    {"%H3_MIXED%", "Two"},
	    {"%h3_twin%|%H3_TWIN%", "lower|upper"},
	    {"a%H3_ALPHA%%H3_ALPHA%b", "aoneoneb"},
	    {"[%H3_EMPTY%]", "[]"},
	    {"%H3_UNKNOWN%\\y", "%H3_UNKNOWN%\\y"},
	    {"%H3_UNKNOWN%H3_ALPHA%", "%H3_UNKNOWN%H3_ALPHA%"},
	    {"100%", "100%"},
	    {"%", "%"},
	    {"%%", "%%"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.in);
		char buf[256];
		EXPECT_EQ(ExpandEnvironmentStringsA(c.in, buf, sizeof buf), std::strlen(c.out) + 1);
		EXPECT_STREQ(buf, c.out);
	}
}

TEST(ExpandEnvironmentStrings, WritesNothingWhenTheResultDoesNotFit)
{
	setenv("H3_ALPHA", "one", 1);
	const char *in = "<%H3_ALPHA%>"; // "<one>" needs 6
	EXPECT_EQ(ExpandEnvironmentStringsA(in, nullptr, 0), 6u);
	char buf[8];
	std::memset(buf, '#', sizeof buf);
	EXPECT_EQ(ExpandEnvironmentStringsA(in, buf, 5), 6u);
	EXPECT_EQ(std::string(buf, sizeof buf), std::string(8, '#'));
	EXPECT_EQ(ExpandEnvironmentStringsA(in, buf, 6), 6u);
	EXPECT_STREQ(buf, "<one>");
}
} // namespace
