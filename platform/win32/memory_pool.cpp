/*
 * Memory pools as private heaps: each pool is a heap of its own
 * (HeapCreate), so destroying it (HeapDestroy) gives all of its memory back
 * to the system at once.
 */
#include "platform/memory_pool.h"

#include <windows.h>

#include <cstdint>

struct platform::MemoryPool {
  HANDLE heap;
};

namespace platform {

namespace {

// HeapAlloc aligns to MEMORY_ALLOCATION_ALIGNMENT (16 on x86-64, 8 on x86);
// the pool promises alignment for any type, which on x86 may be more.
constexpr size_t POOL_ALIGNMENT = alignof(std::max_align_t);
constexpr bool HEAP_ALIGNS_ENOUGH = MEMORY_ALLOCATION_ALIGNMENT >= POOL_ALIGNMENT;

}  // namespace

bool StartMemoryPools() { return true; }

void StopMemoryPools() {}

MemoryPool* CreateMemoryPool() {
  // One thread at a time uses a pool, so the heap needs no lock of its own.
  HANDLE heap = HeapCreate(HEAP_NO_SERIALIZE, 0, 0);
  if (heap == nullptr) {
    return nullptr;
  }
  auto* pool = static_cast<MemoryPool*>(HeapAlloc(heap, 0, sizeof(MemoryPool)));
  if (pool == nullptr) {
    HeapDestroy(heap);
    return nullptr;
  }
  pool->heap = heap;
  return pool;
}

void DestroyMemoryPool(MemoryPool* pool) {
  if (pool != nullptr) {
    HeapDestroy(pool->heap);  // the record itself lives in the heap
  }
}

void* PoolAllocate(MemoryPool* pool, size_t size) {
  if (pool == nullptr) {
    return nullptr;
  }
  if constexpr (HEAP_ALIGNS_ENOUGH) {
    return HeapAlloc(pool->heap, 0, size);
  } else {
    // Blocks are never freed one by one, so the padding needs no record.
    if (size > SIZE_MAX - POOL_ALIGNMENT) {
      return nullptr;
    }
    void* block = HeapAlloc(pool->heap, 0, size + POOL_ALIGNMENT);
    if (block == nullptr) {
      return nullptr;
    }
    const uintptr_t address = reinterpret_cast<uintptr_t>(block);
    return reinterpret_cast<void*>((address + POOL_ALIGNMENT - 1) & ~(uintptr_t{POOL_ALIGNMENT} - 1));
  }
}

}  // namespace platform
