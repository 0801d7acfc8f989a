#pragma once
// What the drivers ask the file system about the names they are given, in one form per platform:
// DriverPosix.cpp and GnuDriverPosix.cpp hold the Linux one, DriverWin32.cpp and GnuDriverWin32.cpp
// the Windows one.
#include <cstdint>
#include <string>
#include <vector>

#include "core/Platform.h"  // kPathSeparators

namespace zavrin {

// Whether something is there under the name (a link counts as itself).
bool PathExists(const std::string& path);
// Whether the name leads to a directory (links followed).
bool IsDirectory(const std::string& path);
// The entry itself is a regular file, not a link to one.
bool IsRegularFileNotLink(const std::string& path);
// The size of the regular file the name leads to; 0 for anything else.
uint64_t FileBytes(const std::string& path);
// Why a name is no directory, in words: the system's text for what looking it up gave.
std::string WhyNoDirectory(const std::string& path);
// Whether an argument of the legacy interface that begins with "/e" or "/E" is a name rather
// than the option.
bool SpellsPath(const std::string& arg);
// The entry names of a directory, "." and ".." left out, in the order the system gives them.
// False with errno set when the directory cannot be read.
bool DirectoryNames(const std::string& directory, std::vector<std::string>& names);

// The directory that -r passes by (the -o directory), as the file system tells it apart; passed
// is set once it was met.
struct Bypass {
    bool active = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    bool passed = false;
};
// The subdirectories of directory (links to directories left out, and the bypassed one), in the
// order the system gives them. Returns 0, or the error number that stopped the listing: a
// directory that can be listed but not searched hides all it holds.
int Subdirectories(const std::string& directory, Bypass& bypass, std::vector<std::string>& names);
// Whether descriptor fd is open on a regular file.
bool DescriptorIsRegularFile(int fd);
// The processors the system has online; 1 when it does not say.
unsigned OnlineProcessors();

}  // namespace zavrin
