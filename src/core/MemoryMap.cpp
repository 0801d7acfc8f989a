// The parts of the mapping that are the same on every system; the system's calls are in
// MemoryMapPosix.cpp and MemoryMapWin32.cpp.
#include "core/MemoryMap.h"

#include <cstddef>
#include <cstdint>

namespace zavrin {

void TMemoryMappedFile::Open(const std::string& name) {
    if (mapped) return;
    fileName = name;
    if (creation == CreateNew) {
        size = 0;
        sizeHigh = 0;
        return;
    }
    OpenFile();
    const uint64_t length = OpenFileLength();
    CloseFile();
    size = static_cast<uint32_t>(length);
    sizeHigh = static_cast<uint32_t>(length >> 32);
    // The whole file is mapped as one view, so it must fit the address space.
    if (length > static_cast<uint64_t>(PTRDIFF_MAX)) {
        fileName.clear();
        size = sizeHigh = 0;
        FailTooLarge();
    }
}

void TMemoryMappedFile::Done() noexcept {
    Unmap();
    CloseFile();
}

}  // namespace zavrin
