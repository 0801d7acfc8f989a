#pragma once
// Small pieces the Windows units of the command line share: names between UTF-8 and UTF-16, the
// system's error texts, private directories for temporaries and their removal.
#ifdef _WIN32
#include <windows.h>

#include <string>

namespace zavrin {

// The UTF-16 name of a UTF-8 path for a …W call, with \\?\ in front where a long absolute name
// needs it (the platform layer's).
std::wstring WidePath(const std::string& path);
// A UTF-16 text from the system into UTF-8 (unpaired surrogates become U+FFFD).
std::string NarrowText(const wchar_t* text, size_t length);
std::string NarrowText(const std::wstring& text);

// The words for a system error code: those a Linux build says in its own words (a missing name, a
// denied access) in the same words, the others in the system's.
std::string SystemErrorText(DWORD error);
// The error number a system error code comes closest to, for callers that speak errno.
int ErrnoOf(DWORD error);

// Makes a new directory parent\prefixXXXXXX (random letters) and returns its name; empty with
// error set when none can be made.
std::string MakePrivateDirectory(const std::string& parent, const std::string& prefix, DWORD& error);
// Removes the files in a directory, then the directory (nothing below it is descended into: the
// program's private directories hold files only).
void RemoveDirectoryAndFiles(const std::string& path);
// Removes one file; false when it could not be removed.
bool RemoveFile(const std::string& path);

}  // namespace zavrin
#endif
