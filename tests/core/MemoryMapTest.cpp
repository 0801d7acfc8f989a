/*
 * Takes a read-only mapping of an existing file through its whole life: Open learns the size and
 * leaves no handle, Map opens the file again and provides the view, Unmap drops the view, and Done
 * closes the handle. A second test runs Open and then Map on paths that cannot be mapped and
 * compares the whole message, including the platform's error code.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/MemoryMap.h"
#include "support/ExpectError.h"
#include "support/ScratchDir.h"

namespace zavrin {
namespace {

class MemoryMapTest : public ::testing::Test {
  protected:
    std::string Write(const std::string& name, const std::string& content) {
        return dir.Write(name, content);
    }
    // GoogleTest builds a new fixture for each test, so the tests share no ScratchDir object.
    test::ScratchDir dir;
};

TEST_F(MemoryMapTest, MapsAWholeRegularFileReadOnly) {
    // The text must hold no zero byte, which would end the string early; three letters and two
    // escapes give the 5 bytes expected below.
    const std::string path = Write("a.flv", "FLV\x01\x05");
    TMemoryMappedFile map;
    map.access = TMemoryMappedFile::ReadOnly;
    map.creation = TMemoryMappedFile::OpenExisting;
    map.Open(path);
    EXPECT_EQ(map.size, 5u);
    EXPECT_EQ(map.fileHandle, -1);  // measured, then closed again
    map.Map();
    ASSERT_TRUE(map.mapped);
    EXPECT_EQ(std::memcmp(map.view, "FLV\x01\x05", 5), 0);
    EXPECT_GE(map.fileHandle, 0);
    map.Unmap();
    EXPECT_FALSE(map.mapped);
    EXPECT_GE(map.fileHandle, 0);  // the file stays open until Done
    map.Done();
    EXPECT_EQ(map.fileHandle, -1);
}

TEST_F(MemoryMapTest, FailuresNameThePlatformError) {
    const std::string directory = dir.Path("sub");
#ifdef _WIN32
    std::filesystem::create_directory(directory);
    const std::string empty = Write("empty", "");
    // Windows' own codes: ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_FILE_INVALID.
    const struct {
        std::string name;
        const char* error;
    } cases[] = {
        {dir.Path("missing"), "CreateFile failed with Error Code: 2"},
        {directory, "CreateFile failed with Error Code: 5"},
        {empty, "CreateFileMapping failed with Error Code: 1006"},  // an empty file cannot be mapped
    };
#else
    mkdir(directory.c_str(), 0755);
    const std::string pipe = dir.Path("pipe");
    // Nothing opens the writing end, so an Open that waited for a writer would hang the test.
    mkfifo(pipe.c_str(), 0644);
    const std::string empty = Write("empty", "");
    // Linux errno values: ENOENT 2, EISDIR 21, ENODEV 19, and EINVAL 22, which mmap gives for a
    // length of 0.
    const struct {
        std::string name;
        const char* error;
    } cases[] = {
        {dir.Path("missing"), "CreateFile failed with Error Code: 2"},
        {directory, "CreateFile failed with Error Code: 21"},
        {pipe, "CreateFile failed with Error Code: 19"},
        {empty, "CreateFileMapping failed with Error Code: 22"},  // an empty file cannot be mapped
    };
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TMemoryMappedFile map;
        map.access = TMemoryMappedFile::ReadOnly;
        map.creation = TMemoryMappedFile::OpenExisting;
        // Map is reached only if Open did not throw, so one lambda serves failures of either step.
        EXPECT_EQ(test::ErrorOf<EMemoryMappedFile>([&] {
                      map.Open(c.name);
                      map.Map();
                  }),
                  c.error);
        EXPECT_FALSE(map.mapped);
    }
}

}  // namespace
}  // namespace zavrin
