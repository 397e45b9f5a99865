// Installations made of one hive, and a registry value read the way
// recwalk reads one, for the tests of the registry service and of the
// hive writer.
#ifndef TESTS_REGISTRY_FIXTURE_H
#define TESTS_REGISTRY_FIXTURE_H

#include "hive_writer.h"
#include "run.h"
#include "win32.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// A new empty folder.  The many installations of a run all live in one,
// removed when the run ends.
inline std::string new_dir()
{
	static struct Scratch {
		std::string path = make_temp_dir("registry");
		~Scratch() { std::filesystem::remove_all(path); }
	} scratch;
	static int made = 0;
	std::string dir = scratch.path + "/" + std::to_string(made++);
	std::filesystem::create_directory(dir);
	return dir;
}

// A fresh installation whose SYSTEM hive is written from key_list, its
// folders spelt as installations often spell them; SystemRoot names it.
inline std::string install(const std::string &key_list)
{
	std::string windows = new_dir() + "/WINDOWS";
	fixture::write_hive(windows + "/system32/config/SYSTEM", key_list);
	setenv("SystemRoot", windows.c_str(), 1);
	return windows;
}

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
