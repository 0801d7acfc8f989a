#pragma once
// The Win32 side of the platform layer, for the units that call Windows themselves (MemoryMap,
// ReadLease, the command line's Windows parts). Windows only.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstddef>
#include <string>

#include "core/FileIdentity.h"

namespace zavrin {

// UTF-8 to UTF-16 and back; invalid UTF-8 gives an empty text (see Utf8ToUtf16).
std::wstring WideText(const std::string& text);
std::string NarrowText(const wchar_t* text, size_t length);
// The name an open file or directory has now, with the "\\?\" prefix; empty when unknown.
std::wstring FinalPathOf(HANDLE handle);
// A directory's full name, with the "\\?\" prefix: the system's (FinalPathOf), or where it cannot
// tell (Wine, past MAX_PATH) the name this layer opened the directory by, if that still leads to
// it; empty when neither is known.
std::wstring DirectoryPathOf(HANDLE directory);
// The errno value nearest to a Windows error, so that causes read as they do on Linux.
int ErrnoOf(DWORD error);
void SetErrnoFromLastError();
// C runtime descriptors stand for handles where the layer's interface takes an int: HandleOf
// gives the handle behind one (INVALID_HANDLE_VALUE for -1), DescriptorOf makes one that owns
// handle (-1, the handle closed, when that fails).
HANDLE HandleOf(int fd);
int DescriptorOf(HANDLE handle);
// A file or directory opened for its attributes only, which no sharing refuses; without
// followLinks the link or junction itself.
HANDLE OpenForQuery(const std::wstring& path, bool followLinks);
// A symbolic link or junction (a reparse point that stands for another name); other reparse
// points, such as files of a cloud store, are files like any other.
bool IsLinkHandle(HANDLE handle);

// Windows refuses to remove a file while a view of it is mapped: path (the file it names now) is
// removed once no view of it is left (RetryRemovals, which the mapping calls after unmapping
// one), at the latest when the program ends.
void RemoveWhenUnmapped(const std::wstring& path);
void RetryRemovals() noexcept;

}  // namespace zavrin
