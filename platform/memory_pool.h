/*
 * Memory pools: every allocation of one job (one object-store request, with
 * its texts and whatever of the answer the job keeps) taken from one pool and
 * given back together when the pool is destroyed. A pool owns its memory
 * outright, so destroying it returns the memory to the system at once rather
 * than to a process-wide free list.
 *
 * A pool is used by one thread at a time.
 */
#pragma once

#include <cstddef>

namespace platform {

struct MemoryPool;

// Readies the pools of the process; call once before the first pool and
// StopMemoryPools once after the last. False when they cannot start.
bool StartMemoryPools();
void StopMemoryPools();

// A new, empty pool; null when none can be made.
MemoryPool* CreateMemoryPool();
// Frees the pool and everything taken from it; null is ignored.
void DestroyMemoryPool(MemoryPool* pool);
// `size` bytes from the pool, aligned for any type, not zeroed; null when the
// pool cannot grow.
void* PoolAllocate(MemoryPool* pool, size_t size);

}  // namespace platform
