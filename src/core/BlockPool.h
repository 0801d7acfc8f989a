#pragma once
// Memory for objects a file holds one of per tag: hundreds of thousands of equal-sized blocks
// that live as long as the file. They are cut from large chunks that the kernel may back with
// huge pages, so that filling them costs a few page faults instead of one per 4 KiB, and a freed
// block goes back to a free list of its size for the next file.
#include <cstddef>
#include <new>

namespace zavrin {

class BlockPool {
  public:
    // Blocks of up to this many bytes come from the pool; larger ones from the heap.
    static constexpr size_t kLargest = 1024;
    // Pooled blocks are sized in steps of this many bytes and aligned to it, no more: the objects
    // pooled are built of pointers and integers, and a class that pools its objects checks that
    // its alignment is no larger.
    static constexpr size_t kAlignment = 8;

    // Any size, 0 included, gets a block of its own.
    static void* Allocate(size_t size);
    static void* Allocate(size_t size, const std::nothrow_t&) noexcept;
    // size must be the size the block was allocated with.
    static void Free(void* block, size_t size) noexcept;
    // Bytes of the chunks mapped so far (they are never returned), for memory measurements.
    static size_t ChunkBytes() noexcept;
};

}  // namespace zavrin
