#pragma once
// Small pieces the Windows units of the command line share: names between UTF-8 and UTF-16, the
// system's error texts, private directories for temporaries and their removal.
#ifdef _WIN32
#include <functional>
#include <string>

#include "core/Platform.h"       // WidePath
#include "core/PlatformWin32.h"  // NarrowText, ErrnoOf, HandleOf, DirectoryPathOf

namespace zavrin {

inline std::string NarrowText(const std::wstring& text) {
    return NarrowText(text.data(), text.size());
}

// The words for a system error code: those a Linux build says in its own words (a missing name, a
// denied access) in the same words, the others in the system's.
std::string SystemErrorText(DWORD error);

// Makes something new under the name parent\prefixXXXXXX (random letters) with make, which
// returns false with the system's error set when it cannot (taken already: the next name is
// tried); returns the name made, or an empty one with error set.
std::string MakeNew(const std::string& parent, const std::string& prefix,
                    const std::function<bool(const std::wstring& name)>& make, DWORD& error);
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
