#pragma once
// The pages under BlockPool's chunks and large blocks, from the system: BlockPoolPosix.cpp and
// BlockPoolWin32.cpp. Not for callers outside the pool.
#include <cstddef>
#include <cstdint>

namespace zavrin {

// Large blocks are whole huge pages: on Linux a block that grows moves whole page tables.
constexpr size_t kHugePage = size_t{2} << 20;

// `bytes` (a multiple of kHugePage) of zeroed, writable memory; nullptr when the system refuses.
uint8_t* MapPages(size_t bytes);
// Moves the first `bytes` of the block at `from` over the start of the block at `to` (both from
// MapPages) and gives `from` back; false when the system refuses, and both are then unchanged.
bool MovePages(void* from, size_t bytes, void* to) noexcept;
// Gives back a whole block of MapPages.
void UnmapPages(void* block, size_t bytes) noexcept;
// Brings in the pages of `bytes` from `from` on, writable, where the system can do that in one call.
void PopulatePages(void* from, size_t bytes) noexcept;

}  // namespace zavrin
