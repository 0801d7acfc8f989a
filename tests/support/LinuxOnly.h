#pragma once
// Tests of what only Linux has (leases, shared blocks, extended attributes, signals, other users,
// the shell) skip on Windows, each saying what it needs. On Linux these expand to nothing. Also
// the setting of an environment variable, which the two systems spell differently.
#include <gtest/gtest.h>

// At the top of a test whose body compiles everywhere but means something on Linux only.
#ifdef _WIN32
#define ZAVRIN_LINUX_ONLY(reason) GTEST_SKIP() << "needs Linux: " reason
#else
#define ZAVRIN_LINUX_ONLY(reason) static_cast<void>(0)
#endif

// In place of a test whose body speaks to Linux itself (and is compiled there only, between
// #ifndef _WIN32 and #endif): on Windows a test of the same name that skips with the reason.
// ZAVRIN_LINUX_ONLY_TEST_F is the same for a test of a fixture.
#ifdef _WIN32
#define ZAVRIN_LINUX_ONLY_TEST(suite, name, reason) \
    TEST(suite, name) { GTEST_SKIP() << "needs Linux: " reason; }
#define ZAVRIN_LINUX_ONLY_TEST_F(fixture, name, reason) \
    TEST_F(fixture, name) { GTEST_SKIP() << "needs Linux: " reason; }
#else
#define ZAVRIN_LINUX_ONLY_TEST(suite, name, reason)
#define ZAVRIN_LINUX_ONLY_TEST_F(fixture, name, reason)
#endif

// Setting and removing an environment variable of the test's own process.
#include <stdlib.h>
#ifdef _WIN32
inline void SetEnvironmentVariableForTest(const char* name, const char* value) { _putenv_s(name, value); }
inline void UnsetEnvironmentVariableForTest(const char* name) { _putenv_s(name, ""); }
#else
inline void SetEnvironmentVariableForTest(const char* name, const char* value) { setenv(name, value, 1); }
inline void UnsetEnvironmentVariableForTest(const char* name) { unsetenv(name); }
#endif
