#include "core/BlockPool.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "core/BlockPoolPages.h"

namespace zavrin {

namespace {

// Under AddressSanitizer every block is a heap block of its own, so that the sanitizer sees each
// use after free and each overrun.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif
#else
constexpr bool kPooled = true;
#endif

// A free block holds the link to the next, so no block is smaller than a pointer.
constexpr size_t kGrain = BlockPool::kAlignment;
static_assert(kGrain >= sizeof(void*) && kGrain % alignof(void*) == 0);
constexpr size_t kClasses = BlockPool::kLargest / kGrain + 1;
constexpr size_t kChunk = size_t{4} << 20;

// The program runs on one thread; the pool is not shared between threads.
struct Pool {
    void* freeBlocks[kClasses] = {};
    uint8_t* next = nullptr;
    uint8_t* end = nullptr;
    size_t chunkBytes = 0;
};

Pool& Instance() {
    static Pool pool;
    return pool;
}

// A block of 0 bytes takes one grain: it must differ from every other block and hold the link.
size_t SizeClass(size_t size) {
    return size == 0 ? 1 : (size + kGrain - 1) / kGrain;
}

uint8_t* NewChunk() {
    return MapPages(kChunk);
}

}  // namespace

void* BlockPool::Allocate(size_t size, const std::nothrow_t&) noexcept {
    if (!kPooled || size > kLargest) return ::operator new(size, std::nothrow);
    const size_t sizeClass = SizeClass(size);
    Pool& pool = Instance();
    if (void* block = pool.freeBlocks[sizeClass]) {
        pool.freeBlocks[sizeClass] = *static_cast<void**>(block);
        return block;
    }
    const size_t bytes = sizeClass * kGrain;
    if (static_cast<size_t>(pool.end - pool.next) < bytes) {
        // The rest of the old chunk (less than one block) stays unused.
        uint8_t* chunk = NewChunk();
        if (!chunk) return nullptr;
        pool.chunkBytes += kChunk;
        pool.next = chunk;
        pool.end = chunk + kChunk;
    }
    void* block = pool.next;
    pool.next += bytes;
    return block;
}

void* BlockPool::Allocate(size_t size) {
    void* block = Allocate(size, std::nothrow);
    if (!block) throw std::bad_alloc();
    return block;
}

void BlockPool::Free(void* block, size_t size) noexcept {
    if (!block) return;
    if (!kPooled || size > kLargest) {
        ::operator delete(block);
        return;
    }
    const size_t sizeClass = SizeClass(size);
    Pool& pool = Instance();
    *static_cast<void**>(block) = pool.freeBlocks[sizeClass];
    pool.freeBlocks[sizeClass] = block;
}

size_t BlockPool::ChunkBytes() noexcept {
    return Instance().chunkBytes;
}

namespace {
// The program runs on one thread, as for the pool.
size_t g_largeBytes = 0;
size_t g_largePeak = 0;
}  // namespace

size_t BlockPool::LargeBytesPeak() noexcept {
    return g_largePeak;
}

size_t BlockPool::LargeBytes() noexcept {
    return g_largeBytes;
}

void BlockPool::ResetLargePeak() noexcept {
    g_largePeak = g_largeBytes;
}

size_t BlockPool::LargeBlockBytes(size_t bytes) noexcept {
    if (!kPooled) return bytes;
    return bytes > SIZE_MAX - kHugePage ? SIZE_MAX : (bytes + kHugePage - 1) & ~(kHugePage - 1);
}

void* BlockPool::ResizeLarge(void* block, size_t oldBytes, size_t newBytes) noexcept {
    // The sanitizer sees overruns of heap blocks, not of mappings.
    if (!kPooled) return std::realloc(block, newBytes);
    if (newBytes == SIZE_MAX) return nullptr;
    uint8_t* to = MapPages(newBytes);
    if (!to) return nullptr;
    if (!block) {
        g_largeBytes += newBytes;
        g_largePeak = std::max(g_largePeak, g_largeBytes);
        return to;
    }
    if (!MovePages(block, oldBytes, to)) {
        UnmapPages(to, newBytes);
        return nullptr;
    }
    g_largeBytes += newBytes - oldBytes;
    g_largePeak = std::max(g_largePeak, g_largeBytes);
    return to;
}

void BlockPool::PrefaultLarge(void* from, size_t bytes) noexcept {
    if (!kPooled || bytes == 0) return;
    PopulatePages(from, bytes);
}

void BlockPool::FreeLarge(void* block, size_t bytes) noexcept {
    if (!kPooled) return std::free(block);
    if (!block) return;
    UnmapPages(block, bytes);
    g_largeBytes -= bytes;
}

}  // namespace zavrin
