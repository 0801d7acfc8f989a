#include <sys/mman.h>

#include <cstdint>

#include "core/BlockPoolPages.h"

namespace zavrin {

// `bytes` (a multiple of kHugePage) aligned to a huge page, so that growing a block moves whole
// page tables rather than page after page. The mapping is not advised to be backed by huge pages:
// on virtual machines that hand free memory back to their host, a huge page is mostly one the
// host must supply afresh, and filling the records of a file of 1.2 million tags (28 MB of them
// then) took about 50 ms more that way than with small pages. Where the system backs every
// mapping with huge pages anyway, that is its choice.
uint8_t* MapPages(size_t bytes) {
    void* p = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    const uintptr_t raw = reinterpret_cast<uintptr_t>(p);
    const uintptr_t start = (raw + kHugePage - 1) & ~(kHugePage - 1);
    if (start > raw) munmap(p, start - raw);
    const uintptr_t tail = raw + bytes + kHugePage - (start + bytes);
    if (tail > 0) munmap(reinterpret_cast<void*>(start + bytes), tail);
    return reinterpret_cast<uint8_t*>(start);
}

bool MovePages(void* from, size_t bytes, void* to) noexcept {
    // The old pages move over the start of the new place; the rest of it stays untouched. Both
    // places begin on a huge page, so huge pages move whole.
    return mremap(from, bytes, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, to) != MAP_FAILED;
}

void UnmapPages(void* block, size_t bytes) noexcept {
    munmap(block, bytes);
}

void PopulatePages(void* from, size_t bytes) noexcept {
    // Page-aligned start; a part of a page before `from` is in the block as well.
    const uintptr_t start = reinterpret_cast<uintptr_t>(from) & ~uintptr_t{4095};
    const size_t length = bytes + (reinterpret_cast<uintptr_t>(from) - start);
#ifdef MADV_POPULATE_WRITE
    // Before Linux 5.14 the advice is refused, and the pages come on first touch as before.
    madvise(reinterpret_cast<void*>(start), length, MADV_POPULATE_WRITE);
#else
    (void)length;
#endif
}

}  // namespace zavrin
