/*
 * The platform's memory pools on every system: blocks aligned for any type,
 * separate, and given back together.
 */
#include "platform/memory_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Takes blocks of growing size from one pool, fills each completely with its own index, and checks
// their first bytes only after the last fill, when a later block reaching back over an earlier
// start would have changed it. Pools are started before the first is created and stopped after the
// last is destroyed.
TEST(MemoryPool, HandsOutSeparateAlignedBlocksUntilDestroyed) {
  ASSERT_TRUE(platform::StartMemoryPools());
  platform::MemoryPool* pool = platform::CreateMemoryPool();
  ASSERT_NE(pool, nullptr);
  std::vector<uint8_t*> blocks;
  for (size_t size : {1u, 7u, 16u, 100u, 4096u, 1u << 20}) {
    SCOPED_TRACE(size);
    auto* block = static_cast<uint8_t*>(platform::PoolAllocate(pool, size));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u);
    std::memset(block, static_cast<int>(blocks.size()), size);
    blocks.push_back(block);
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i][0], static_cast<uint8_t>(i)) << "no block overlaps a later one";
  }
  platform::DestroyMemoryPool(pool);
  // Destroying a null pool must be harmless.
  platform::DestroyMemoryPool(nullptr);
  platform::StopMemoryPools();
}

}  // namespace
