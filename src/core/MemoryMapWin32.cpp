// The input mapping on Windows: CreateFileW, CreateFileMappingW and MapViewOfFile, with the
// Windows error numbers in the messages.
#include "core/MemoryMap.h"

#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "core/Platform.h"
#include "core/PlatformWin32.h"

namespace zavrin {

namespace {
[[noreturn]] void Fail(const char* what, DWORD error) {
    throw EMemoryMappedFile(std::string(what) + " failed with Error Code: " + std::to_string(error));
}

uint64_t LengthOf(HANDLE file) {
    LARGE_INTEGER size{};
    return GetFileSizeEx(file, &size) ? static_cast<uint64_t>(size.QuadPart) : 0;
}
}  // namespace

// The views mapped now, for UnmapViewsOf; changed on the one thread that maps and unmaps.
struct MappedViewGuard {
    static inline TMemoryMappedFile* s_views = nullptr;

    static void Add(TMemoryMappedFile* file) {
        file->m_nextGuarded = s_views;
        s_views = file;
    }

    static void Remove(TMemoryMappedFile* file) {
        for (TMemoryMappedFile** link = &s_views; *link; link = &(*link)->m_nextGuarded) {
            if (*link == file) {
                *link = file->m_nextGuarded;
                file->m_nextGuarded = nullptr;
                return;
            }
        }
    }

    static void UnmapViewsOf(const FileIdentity& identity) noexcept {
        for (TMemoryMappedFile* file = s_views; file; file = file->m_nextGuarded)
            if (file->mapped && file->view &&
                FileIdentity::OfDescriptor(file->fileHandle).SameFile(identity)) {
                UnmapViewOfFile(file->view);
                file->view = nullptr;
            }
    }
};

void TMemoryMappedFile::UnmapViewsOf(const FileIdentity& file) noexcept {
    MappedViewGuard::UnmapViewsOf(file);
}

// Windows refuses to cut a file shorter while a view of it is mapped, so no view is ever found
// cut here.
uint32_t TMemoryMappedFile::DamageCount() {
    return 0;
}

bool TMemoryMappedFile::Shrunk() const {
    return fileHandle >= 0 && LengthOf(HandleOf(fileHandle)) < Length();
}

uint64_t TMemoryMappedFile::PageSize() {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwPageSize;
}

void TMemoryMappedFile::LetGo(uint64_t offset, uint64_t bytes) const noexcept {
    // Unlocking pages that are not locked takes them out of the process's working set.
    VirtualUnlock(view + offset, static_cast<SIZE_T>(bytes));
}

int64_t TMemoryMappedFile::ReadAt(void* buffer, size_t size, uint64_t offset) const noexcept {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const DWORD step = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    if (ReadFile(HandleOf(fileHandle), buffer, step, &got, &at)) return got;
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    SetErrnoFromLastError();
    return -1;
}

// Windows has no read that stops at what the cache holds: the loader reads on its own thread.
bool TMemoryMappedFile::CanReadCached() { return false; }

int64_t TMemoryMappedFile::ReadCachedAt(void*, size_t, uint64_t) const noexcept {
    errno = EOPNOTSUPP;
    return -1;
}

void TMemoryMappedFile::CloseFile() noexcept {
    if (fileHandle >= 0) {
        _close(fileHandle);
        fileHandle = -1;
    }
}

void TMemoryMappedFile::OpenFile() {
    if (fileHandle >= 0) {
        CloseFile();
        size = sizeHigh = 0;
    }
    const DWORD desired = access == ReadOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    // Deleting and renaming are always shared: an input replaced in place is renamed while it is
    // still mapped, and that needs the sharing of every handle open on it, this one's too.
    DWORD share = FILE_SHARE_DELETE;
    if (sharing & ShareReaders) share |= FILE_SHARE_READ;
    if (sharing & ShareWriters) share |= FILE_SHARE_WRITE;
    static constexpr DWORD kDisposition[] = {CREATE_NEW, CREATE_ALWAYS, OPEN_EXISTING, OPEN_ALWAYS,
                                             TRUNCATE_EXISTING};
    const std::wstring name = WidePath(fileName);
    HANDLE file = CreateFileW(name.c_str(), desired, share, nullptr, kDisposition[creation],
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // Refused for want of sharing: held for writing by another program when it opens with
        // writers shared, or else held whole (a program that shares nothing).
        bool beingWritten = false;
        if (error == ERROR_SHARING_VIOLATION && !(sharing & ShareWriters) && access == ReadOnly) {
            const HANDLE shared = CreateFileW(name.c_str(), GENERIC_READ,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            beingWritten = shared != INVALID_HANDLE_VALUE;
            if (beingWritten) CloseHandle(shared);
        }
        fileName.clear();
        size = sizeHigh = 0;
        if (beingWritten)
            throw EMappedFileBeingWritten("CreateFile failed with Error Code: " + std::to_string(error));
        Fail("CreateFile", error);
    }
    // Only files on a disk: pipes and devices have no fixed size to map.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        fileName.clear();
        size = sizeHigh = 0;
        Fail("CreateFile", ERROR_BAD_FILE_TYPE);
    }
    fileHandle = DescriptorOf(file);
    if (fileHandle < 0) {
        fileName.clear();
        size = sizeHigh = 0;
        Fail("CreateFile", ERROR_TOO_MANY_OPEN_FILES);
    }
}

uint64_t TMemoryMappedFile::OpenFileLength() const {
    return LengthOf(HandleOf(fileHandle));
}

void TMemoryMappedFile::FailTooLarge() {
    Fail("CreateFileMapping", ERROR_FILE_TOO_LARGE);
}

void TMemoryMappedFile::Map() {
    if (mapped) return;
    OpenFile();
    const uint64_t length = Length();
    // Windows maps no empty file; a file cut shorter since Open would not fill the view.
    if (length == 0 || LengthOf(HandleOf(fileHandle)) < length) Fail("CreateFileMapping", ERROR_FILE_INVALID);
    const HANDLE mapping =
        CreateFileMappingW(HandleOf(fileHandle), nullptr, access == ReadOnly ? PAGE_READONLY : PAGE_READWRITE,
                           sizeHigh, size, nullptr);
    if (!mapping) Fail("CreateFileMapping", GetLastError());
    void* p = MapViewOfFile(mapping, access == ReadOnly ? FILE_MAP_READ : FILE_MAP_WRITE, 0, 0,
                            static_cast<SIZE_T>(length));
    const DWORD error = GetLastError();
    // The view keeps the mapping alive: its handle is not needed past this point.
    CloseHandle(mapping);
    if (!p) Fail("MapViewOfFile", error);
    view = static_cast<uint8_t*>(p);
    m_span = static_cast<size_t>(length);
    mapped = true;
    ++s_mappedCount;
    MappedViewGuard::Add(this);
}

void TMemoryMappedFile::Unmap() noexcept {
    if (!mapped) return;
    MappedViewGuard::Remove(this);
    if (view) UnmapViewOfFile(view);
    --s_mappedCount;
    view = nullptr;
    m_span = 0;
    mapped = false;
    // A replaced file that could not be removed while this view was mapped.
    RetryRemovals();
}

}  // namespace zavrin
