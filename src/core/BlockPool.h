#pragma once
// Memory for objects a file holds one of per tag: hundreds of thousands of equal-sized blocks
// that live as long as the file. They are cut from large chunks, so that each costs no heap
// header, and a freed block goes back to a free list of its size for the next file.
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

    // One growing array of many small entries (a file's tag records), once it is this large: an
    // anonymous mapping on a huge-page boundary that grows by moving its pages rather than copying
    // them, and whose pages its owner brings in ahead of use, many in one call (PrefaultLarge):
    // filling a million records otherwise takes thousands of page faults, which on some machines
    // cost more than reading the tags.
    static constexpr size_t kLargeBlock = size_t{1} << 20;
    // The bytes a large block of at least `bytes` really holds: whole huge pages.
    static size_t LargeBlockBytes(size_t bytes) noexcept;
    // A block of LargeBlockBytes(newBytes) holding the first oldBytes of `block` (nullptr: none);
    // nullptr when the system refuses, and `block` is then unchanged. Both sizes are as returned
    // by LargeBlockBytes.
    static void* ResizeLarge(void* block, size_t oldBytes, size_t newBytes) noexcept;
    static void FreeLarge(void* block, size_t bytes) noexcept;
    // Brings in the pages of `bytes` of a large block from `from` on, writable, in one call instead
    // of a fault for each; nothing where the system cannot (they then come on first touch).
    static void PrefaultLarge(void* from, size_t bytes) noexcept;
    // The most bytes of large blocks mapped at once since the last ResetLargePeak (or the start),
    // and the bytes mapped now, for memory measurements; 0 where large blocks are heap blocks.
    static size_t LargeBytesPeak() noexcept;
    static size_t LargeBytes() noexcept;
    static void ResetLargePeak() noexcept;
};

}  // namespace zavrin
