#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/BlockPool.h"

namespace zavrin {
namespace {

// Blocks of every size, pooled or not, across several chunks: each is aligned for any member,
// holds its own bytes without touching another's, and can be freed and taken again.
TEST(BlockPool, BlocksAreAlignedDisjointAndReusable) {
    struct Block {
        uint8_t* p;
        size_t size;
    };
    std::vector<Block> blocks;
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < 20000; ++i) {
            const size_t size = 1 + (i * 37) % (BlockPool::kLargest + 200);
            auto* p = static_cast<uint8_t*>(BlockPool::Allocate(size));
            ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << size;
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

}  // namespace
}  // namespace zavrin
