#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/BlockPool.h"
#include "flv/oFlvAmfTag.h"
#include "flv/oFlvAudioTag.h"
#include "flv/oFlvVideoTag.h"

namespace zavrin {
namespace {

// Everything that comes from the pool needs no more alignment than its blocks have.
static_assert(alignof(oFlvTag) <= BlockPool::kAlignment && alignof(oFlvAudioTag) <= BlockPool::kAlignment &&
              alignof(oFlvVideoTag) <= BlockPool::kAlignment && alignof(oFlvAmfTag) <= BlockPool::kAlignment);

// Blocks of every size, pooled or not, across several chunks: each is aligned to the grain,
// holds its own bytes without touching another's, and can be freed and taken again.
TEST(BlockPool, BlocksAreAlignedDisjointAndReusable) {
    // Blocks of 0 bytes are blocks of their own too.
    void* first = BlockPool::Allocate(0);
    void* second = BlockPool::Allocate(0);
    EXPECT_NE(first, second);
    BlockPool::Free(first, 0);
    BlockPool::Free(second, 0);

    struct Block {
        uint8_t* p;
        size_t size;
    };
    std::vector<Block> blocks;
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < 20000; ++i) {
            const size_t size = (i * 37) % (BlockPool::kLargest + 200);
            auto* p = static_cast<uint8_t*>(BlockPool::Allocate(size));
            ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % BlockPool::kAlignment, 0u) << size;
            std::memset(p, static_cast<int>(i & 0xFF), size);
            blocks.push_back({p, size});
        }
        for (size_t i = 0; i < blocks.size(); ++i) {
            const Block& b = blocks[i];
            for (size_t k = 0; k < b.size; k += 7) ASSERT_EQ(b.p[k], static_cast<uint8_t>(i & 0xFF)) << i;
        }
        for (const Block& b : blocks) BlockPool::Free(b.p, b.size);
        blocks.clear();
    }
    BlockPool::Free(nullptr, 8);
}

// A block takes its size rounded up to the grain and no more: blocks cut one after the other
// from a chunk lie that far apart.
TEST(BlockPool, BlocksTakeTheirSizeRoundedToTheGrain) {
    for (const size_t size : {size_t{184}, size_t{1016}}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t*> blocks;
        // More than the free list can hold from earlier use, so that the last ones are new.
        for (int i = 0; i < 4000; ++i) blocks.push_back(static_cast<uint8_t*>(BlockPool::Allocate(size)));
        int adjacent = 0;
        for (size_t i = 1; i < blocks.size(); ++i)
            adjacent += blocks[i] - blocks[i - 1] == static_cast<ptrdiff_t>(size);
        for (uint8_t* p : blocks) BlockPool::Free(p, size);
        if (BlockPool::ChunkBytes() == 0) GTEST_SKIP() << "every block is a heap block of its own here";
        EXPECT_GT(adjacent, 1000);
    }
}

// A large block keeps its bytes as it grows (its pages move to a new place), and every byte it
// holds is counted while it lives and given back when it is freed.
TEST(BlockPool, LargeBlocksKeepTheirBytesAsTheyGrow) {
    BlockPool::Free(BlockPool::Allocate(8), 8);  // a pooled block maps a chunk where blocks are pooled
    const size_t before = BlockPool::LargeBytes();
    size_t bytes = BlockPool::LargeBlockBytes(BlockPool::kLargeBlock);
    ASSERT_GE(bytes, BlockPool::kLargeBlock);
    auto* block = static_cast<uint8_t*>(BlockPool::ResizeLarge(nullptr, 0, bytes));
    ASSERT_NE(block, nullptr);
    for (size_t i = 0; i < bytes; ++i) block[i] = static_cast<uint8_t>(i * 7);
    for (int step = 0; step < 3; ++step) {
        const size_t grown = BlockPool::LargeBlockBytes(bytes * 2 + 1);
        ASSERT_GT(grown, bytes * 2);
        auto* moved = static_cast<uint8_t*>(BlockPool::ResizeLarge(block, bytes, grown));
        ASSERT_NE(moved, nullptr);
        for (size_t i = 0; i < bytes; ++i) ASSERT_EQ(moved[i], static_cast<uint8_t>(i * 7)) << i;
        for (size_t i = bytes; i < grown; ++i) moved[i] = static_cast<uint8_t>(i * 7);
        block = moved;
        bytes = grown;
        // Bringing pages in, from the middle of a page on, leaves every byte as it was.
        BlockPool::PrefaultLarge(block + 100, bytes - 100);
        for (size_t i = 0; i < bytes; i += 97) ASSERT_EQ(block[i], static_cast<uint8_t>(i * 7)) << i;
    }
    if (BlockPool::ChunkBytes() != 0) {
        EXPECT_EQ(BlockPool::LargeBytes(), before + bytes);
        EXPECT_GE(BlockPool::LargeBytesPeak(), before + bytes);
    }
    BlockPool::FreeLarge(block, bytes);
    EXPECT_EQ(BlockPool::LargeBytes(), before);
}

}  // namespace
}  // namespace zavrin
