// BlockPool's pages on Windows: VirtualAlloc. A block that grows is copied: Windows cannot move
// pages from one place to another.
#include "core/BlockPoolPages.h"

#include <cstring>

#include "core/PlatformWin32.h"

namespace zavrin {

// Aligned to 64 KiB, Windows' granularity: the huge-page alignment only serves moving pages.
uint8_t* MapPages(size_t bytes) {
    return static_cast<uint8_t*>(VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

bool MovePages(void* from, size_t bytes, void* to) noexcept {
    std::memcpy(to, from, bytes);
    VirtualFree(from, 0, MEM_RELEASE);
    return true;
}

void UnmapPages(void* block, size_t) noexcept {
    VirtualFree(block, 0, MEM_RELEASE);
}

// The pages come on first touch.
void PopulatePages(void*, size_t) noexcept {}

}  // namespace zavrin
