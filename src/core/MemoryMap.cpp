#include "core/MemoryMap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zavrin {

namespace {
[[noreturn]] void Fail(const char* what, int error) {
    throw EMemoryMappedFile(std::string(what) + " failed with Error Code: " + std::to_string(error));
}
}  // namespace

void TMemoryMappedFile::CloseFile() noexcept {
    if (fileHandle >= 0) {
        close(fileHandle);
        fileHandle = -1;
    }
}

void TMemoryMappedFile::OpenFile() {
    if (fileHandle >= 0) {
        CloseFile();
        size = 0;
    }
    int flags = (access == ReadOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC;
    // O_NONBLOCK: opening a named pipe must not wait for a writer; it is refused below anyway.
    flags |= O_NONBLOCK;
    switch (creation) {
        case CreateNew: flags |= O_CREAT | O_EXCL; break;
        case CreateAlways: flags |= O_CREAT | O_TRUNC; break;
        case OpenExisting: break;
        case OpenAlways: flags |= O_CREAT; break;
        case TruncateExisting: flags |= O_TRUNC; break;
    }
    int fd = ::open(fileName.c_str(), flags, 0666);
    if (fd < 0) {
        int error = errno;
        fileName.clear();
        size = 0;
        Fail("CreateFile", error);
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Only regular files: directories, pipes and devices have no fixed size to map.
        int error = S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
        ::close(fd);
        fileName.clear();
        size = 0;
        Fail("CreateFile", error);
    }
    fileHandle = fd;
}

void TMemoryMappedFile::Open(const std::string& name) {
    if (mapped) return;
    fileName = name;
    if (creation == CreateNew) {
        size = 0;
        sizeHigh = 0;
        return;
    }
    OpenFile();
    struct stat st {};
    fstat(fileHandle, &st);
    uint64_t length = static_cast<uint64_t>(st.st_size);
    CloseFile();
    size = static_cast<uint32_t>(length);
    sizeHigh = static_cast<uint32_t>(length >> 32);
    if (sizeHigh != 0) {
        fileName.clear();
        size = 0;
        throw EMemoryMappedFile("Files larger than 4gig not supported");
    }
}

void TMemoryMappedFile::Map() {
    if (mapped) return;
    OpenFile();
    if (size == 0) Fail("CreateFileMapping", EINVAL);  // an empty file cannot be mapped
    // A file cut shorter since Open would fault on access past its new end.
    struct stat st {};
    if (fstat(fileHandle, &st) != 0 || static_cast<uint64_t>(st.st_size) < size) Fail("CreateFileMapping", EIO);
    int prot = access == ReadOnly ? PROT_READ : PROT_READ | PROT_WRITE;
    int flags = access == ReadOnly ? MAP_PRIVATE : MAP_SHARED;
    void* p = mmap(nullptr, size, prot, flags, fileHandle, 0);
    if (p == MAP_FAILED) Fail("MapViewOfFile", errno);
    // The whole file is read front to back once.
    madvise(p, size, MADV_SEQUENTIAL);
    view = static_cast<uint8_t*>(p);
    mapped = true;
}

void TMemoryMappedFile::Unmap() noexcept {
    if (!mapped) return;
    munmap(view, size);
    view = nullptr;
    mapped = false;
}

void TMemoryMappedFile::Done() noexcept {
    Unmap();
    CloseFile();
}

}  // namespace zavrin
