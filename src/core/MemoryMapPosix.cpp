#include "core/MemoryMap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace zavrin {

namespace {
[[noreturn]] void Fail(const char* what, int error) {
    throw EMemoryMappedFile(std::string(what) + " failed with Error Code: " + std::to_string(error));
}
}  // namespace

// A file that another process cuts shorter while we have it mapped makes every access to the
// pages past its new end raise SIGBUS, which would end the process (and a whole directory run
// with it). The handler below puts private zero pages over the vanished part of the view and
// marks that view damaged; the access is then retried and reads zeros, and the loader, which
// checks the mark, fails that one file. The view stays mapped, so memory borrowed from it stays
// valid as long as its owner lives.
//
// The views are kept in a list that only this single thread changes; the handler runs on the
// same thread, synchronously with the faulting read, so it never sees the list half-changed.
// It only walks the list, calls mmap and sets a flag.
struct MappedViewGuard {
    static inline TMemoryMappedFile* s_views = nullptr;
    static inline struct sigaction s_previous {};
    static inline uintptr_t s_pageSize = 4096;
    static inline bool s_installed = false;
    static inline volatile sig_atomic_t s_damages = 0;

    static void Install() {
        if (s_installed) return;
        s_pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        struct sigaction action {};
        action.sa_sigaction = &OnBusError;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        if (sigaction(SIGBUS, &action, &s_previous) == 0) s_installed = true;
    }

    static void Add(TMemoryMappedFile* file) {
        Install();
        file->m_damaged = 0;
        file->m_nextGuarded = s_views;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        s_views = file;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }

    static void Remove(TMemoryMappedFile* file) {
        for (TMemoryMappedFile** link = &s_views; *link; link = &(*link)->m_nextGuarded) {
            if (*link == file) {
                *link = file->m_nextGuarded;
                std::atomic_signal_fence(std::memory_order_seq_cst);
                file->m_nextGuarded = nullptr;
                return;
            }
        }
    }

    static void OnBusError(int signal, siginfo_t* info, void* context) {
        // Only a fault of an access (not a signal some process sent) inside one of our views.
        if (info && info->si_code > 0) {
            const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
            for (TMemoryMappedFile* file = s_views; file; file = file->m_nextGuarded) {
                const uintptr_t start = reinterpret_cast<uintptr_t>(file->view);
                const uintptr_t length = static_cast<uintptr_t>(file->Length());
                if (!file->mapped || address < start || address - start >= length) continue;
                const uintptr_t page = address & ~(s_pageSize - 1);
                const uintptr_t end = (start + length + s_pageSize - 1) & ~(s_pageSize - 1);
                const int prot =
                    file->access == TMemoryMappedFile::ReadOnly ? PROT_READ : PROT_READ | PROT_WRITE;
                if (mmap(reinterpret_cast<void*>(page), end - page, prot,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
                    break;
                file->m_damaged = 1;
                s_damages = s_damages + 1;
                return;  // the access is retried and now reads zeros
            }
        }
        // Not ours: whoever handled the signal before us gets it.
        if (s_previous.sa_flags & SA_SIGINFO) {
            if (s_previous.sa_sigaction) {
                s_previous.sa_sigaction(signal, info, context);
                return;
            }
        } else if (s_previous.sa_handler != SIG_DFL && s_previous.sa_handler != SIG_IGN) {
            s_previous.sa_handler(signal);
            return;
        }
        // The default action: end the process as the signal would have.
        ::signal(SIGBUS, SIG_DFL);
        if (!info || info->si_code <= 0) raise(SIGBUS);  // a fault repeats by itself on return
    }
};

// Linux removes a mapped file as any other: nothing waits for its views.
void TMemoryMappedFile::UnmapViewsOf(const FileIdentity&) noexcept {}

uint32_t TMemoryMappedFile::DamageCount() {
    return static_cast<uint32_t>(MappedViewGuard::s_damages);
}

bool TMemoryMappedFile::Shrunk() const {
    struct stat st {};
    return fileHandle >= 0 && fstat(fileHandle, &st) == 0 && static_cast<uint64_t>(st.st_size) < Length();
}

uint64_t TMemoryMappedFile::PageSize() {
    return static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

void TMemoryMappedFile::LetGo(uint64_t offset, uint64_t bytes) const noexcept {
    madvise(view + offset, static_cast<size_t>(bytes), MADV_DONTNEED);
}

int64_t TMemoryMappedFile::ReadAt(void* buffer, size_t size, uint64_t offset) const noexcept {
    return pread(fileHandle, buffer, size, static_cast<off_t>(offset));
}

bool TMemoryMappedFile::CanReadCached() {
#if defined(__linux__) && defined(RWF_NOWAIT)
    return true;
#else
    return false;
#endif
}

int64_t TMemoryMappedFile::ReadCachedAt(void* buffer, size_t size, uint64_t offset) const noexcept {
#if defined(__linux__) && defined(RWF_NOWAIT)
    iovec v{buffer, size};
    return preadv2(fileHandle, &v, 1, static_cast<off_t>(offset), RWF_NOWAIT);
#else
    (void)buffer, (void)size, (void)offset;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

void TMemoryMappedFile::CloseFile() noexcept {
    if (fileHandle >= 0) {
        close(fileHandle);
        fileHandle = -1;
    }
}

void TMemoryMappedFile::OpenFile() {
    if (fileHandle >= 0) {
        CloseFile();
        size = sizeHigh = 0;
    }
    int flags = (access == ReadOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC;
    // O_NONBLOCK: opening a named pipe must not wait for a writer; it is refused below anyway.
    flags |= O_NONBLOCK;
    switch (creation) {
        case CreateNew:
            flags |= O_CREAT | O_EXCL;
            break;
        case CreateAlways:
            flags |= O_CREAT | O_TRUNC;
            break;
        case OpenExisting:
            break;
        case OpenAlways:
            flags |= O_CREAT;
            break;
        case TruncateExisting:
            flags |= O_TRUNC;
            break;
    }
    int fd = ::open(fileName.c_str(), flags, 0666);
    if (fd < 0) {
        int error = errno;
        fileName.clear();
        size = sizeHigh = 0;
        Fail("CreateFile", error);
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Only regular files: directories, pipes and devices have no fixed size to map.
        int error = S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
        ::close(fd);
        fileName.clear();
        size = sizeHigh = 0;
        Fail("CreateFile", error);
    }
    fileHandle = fd;
}

uint64_t TMemoryMappedFile::OpenFileLength() const {
    struct stat st {};
    fstat(fileHandle, &st);
    return static_cast<uint64_t>(st.st_size);
}

void TMemoryMappedFile::FailTooLarge() {
    Fail("CreateFileMapping", EFBIG);
}

void TMemoryMappedFile::Map() {
    if (mapped) return;
    OpenFile();
    const uint64_t length = Length();
    if (length == 0) Fail("CreateFileMapping", EINVAL);  // an empty file cannot be mapped
    // A file cut shorter since Open would fault on access past its new end.
    struct stat st {};
    if (fstat(fileHandle, &st) != 0 || static_cast<uint64_t>(st.st_size) < length)
        Fail("CreateFileMapping", EIO);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (length > SIZE_MAX - page) Fail("MapViewOfFile", ENOMEM);
    const size_t span = (static_cast<size_t>(length) + page - 1) / page * page;
    int prot = access == ReadOnly ? PROT_READ : PROT_READ | PROT_WRITE;
    int flags = access == ReadOnly ? MAP_PRIVATE : MAP_SHARED;
    void* p = mmap(nullptr, static_cast<size_t>(length), prot, flags, fileHandle, 0);
    if (p == MAP_FAILED) Fail("MapViewOfFile", errno);
    // The loader reads the file front to back (with pread, or in the view where tags are large),
    // and so does what reads the view later (payloads that are changed or copied by hand).
    madvise(p, static_cast<size_t>(length), MADV_SEQUENTIAL);
    view = static_cast<uint8_t*>(p);
    m_span = span;
    mapped = true;
    ++s_mappedCount;
    MappedViewGuard::Add(this);
}

void TMemoryMappedFile::Unmap() noexcept {
    if (!mapped) return;
    MappedViewGuard::Remove(this);
    munmap(view, m_span);
    --s_mappedCount;
    view = nullptr;
    m_span = 0;
    mapped = false;
}

}  // namespace zavrin
