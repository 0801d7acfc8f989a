#pragma once
// Maps a whole regular file into memory, read-only, so that the byte stream can read it in place.
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Exception.h"
#include "core/FileIdentity.h"

namespace zavrin {

class EMemoryMappedFile : public Exception {
  public:
    using Exception::Exception;
};

// Where the system enforces sharing (Windows): a file opened for sharing with readers only that
// another program has open for writing. The caller says so in its own words.
class EMappedFileBeingWritten : public EMemoryMappedFile {
  public:
    using EMemoryMappedFile::EMemoryMappedFile;
};

class TMemoryMappedFile {
  public:
    enum Access : uint8_t { ReadOnly = 0, ReadWrite = 1 };
    enum Creation : uint8_t {
        CreateNew = 0,
        CreateAlways = 1,
        OpenExisting = 2,
        OpenAlways = 3,
        TruncateExisting = 4
    };
    enum Sharing : uint8_t { ShareNone = 0, ShareReaders = 1, ShareWriters = 2, ShareReadersWriters = 3 };

    TMemoryMappedFile() = default;
    ~TMemoryMappedFile() { Done(); }
    TMemoryMappedFile(const TMemoryMappedFile&) = delete;
    TMemoryMappedFile& operator=(const TMemoryMappedFile&) = delete;

    // Records the name and measures the file; refuses anything but a regular file.
    void Open(const std::string& name);
    // Opens the file again and maps it whole.
    void Map();
    // Only when no stream reads the view any more (the last Release does it): a stream finds the
    // mapping it holds a count on by the address of its bytes, which must stay registered.
    void Unmap() noexcept;
    void Done() noexcept;
    // True once the file was found shorter than its view while mapped (another process cut it):
    // the vanished pages then read as zeros instead of ending the process, and whatever was read
    // from this view since the cut cannot be trusted.
    bool Damaged() const { return m_damaged != 0; }
    // True when the open file is now shorter than the length it was measured with (another
    // process cut it): bytes read from it or views of it past the new end are gone.
    bool Shrunk() const;
    // How many views were found cut so far in this process; a writer that copies bytes out of
    // mapped files compares it before and after.
    static uint32_t DamageCount();
    // The file's length in bytes: sizeHigh and size together.
    uint64_t Length() const { return static_cast<uint64_t>(sizeHigh) << 32 | size; }

    // The system's page size: what LetGo takes.
    static uint64_t PageSize();
    // Lets go of the view's pages from offset on, bytes long (multiples of the page size), so that
    // they do not pile up in the process; a read of them later brings them back from the file.
    void LetGo(uint64_t offset, uint64_t bytes) const noexcept;
    // Reads up to size bytes of the open file from offset on, beside the view: the count read, 0
    // at the end of the file, -1 on failure (errno says why).
    int64_t ReadAt(void* buffer, size_t size, uint64_t offset) const noexcept;
    // As ReadAt, but only what the page cache holds: it never waits for the disk nor starts a
    // read of it, and stops short at the first page that is not cached (-1 with EAGAIN there
    // when nothing was read). Where the system cannot read so, CanReadCached is false and
    // ReadCachedAt fails with EOPNOTSUPP.
    static bool CanReadCached();
    int64_t ReadCachedAt(void* buffer, size_t size, uint64_t offset) const noexcept;

    // Unmaps every view of file, the objects left as they are, for the end of the program, when
    // nothing reads them any more (Windows, where a mapped file cannot be removed).
    static void UnmapViewsOf(const FileIdentity& file) noexcept;

    // Views mapped now in the process, for tests that a view goes with the last stream holding it.
    static uint32_t MappedCount() { return s_mappedCount; }

    // Streams that borrow bytes of the view share it through a count; the last release unmaps
    // and deletes the object (which must then come from new).
    void AddRef() { ++m_refs; }
    void Release() noexcept {
        if (--m_refs == 0) delete this;
    }

    Access access = ReadWrite;
    bool mapped = false;
    Creation creation = OpenAlways;
    uint8_t* view = nullptr;
    std::string fileName;
    Sharing sharing = ShareReaders;
    uint32_t size = 0;  // the low 32 bits of the length
    int fileHandle = -1;
    uint32_t sizeHigh = 0;  // the high 32 bits of the length

  private:
    void OpenFile();
    void CloseFile() noexcept;
    // The length of the file open now; the refusal of one too long to map.
    uint64_t OpenFileLength() const;
    [[noreturn]] static void FailTooLarge();

    friend struct MappedViewGuard;
    static inline uint32_t s_mappedCount = 0;
    volatile sig_atomic_t m_damaged = 0;
    size_t m_span = 0;  // bytes of address space the view took, whole pages
    TMemoryMappedFile* m_nextGuarded = nullptr;  // the views the bus-error handler knows
    uint32_t m_refs = 1;
};

}  // namespace zavrin
