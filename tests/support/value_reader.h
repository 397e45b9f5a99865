// A registry value read the way recwalk reads one, for the tests of the
// registry service and of the hive writer.
#ifndef TESTS_VALUE_READER_H
#define TESTS_VALUE_READER_H

#include "win32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

struct Answer {
	LONG status = -1;
	DWORD type = 0;
	std::string data;
};

// Open, query, close.
inline Answer read_value(const char *key, const char *value, DWORD size = 1000)
{
	Answer a;
	HKEY k;
	a.status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k);
	if (a.status != ERROR_SUCCESS) return a;
	std::vector<BYTE> buf(size);
	DWORD cb = size;
	a.status = RegQueryValueExA(k, value, nullptr, &a.type, buf.data(), &cb);
	if (a.status == ERROR_SUCCESS) {
		EXPECT_LE(cb, size);
		a.data.assign(reinterpret_cast<char *>(buf.data()), cb);
	}
	EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
	return a;
}

#endif
