/*
 * Memory pools on APR: each pool has an allocator of its own, owned by it,
 * so destroying the pool frees every block it took.
 */
#include "platform/memory_pool.h"

#include <apr_general.h>
#include <apr_pools.h>

#include <cstdint>

struct platform::MemoryPool {
  apr_pool_t* apr;
};

namespace platform {

bool StartMemoryPools() { return apr_initialize() == APR_SUCCESS; }

void StopMemoryPools() { apr_terminate(); }

MemoryPool* CreateMemoryPool() {
  apr_allocator_t* allocator = nullptr;
  if (apr_allocator_create(&allocator) != APR_SUCCESS) return nullptr;
  apr_pool_t* apr = nullptr;
  if (apr_pool_create_ex(&apr, nullptr, nullptr, allocator) != APR_SUCCESS) {
    apr_allocator_destroy(allocator);
    return nullptr;
  }
  apr_allocator_owner_set(allocator, apr);
  auto* pool = static_cast<MemoryPool*>(apr_palloc(apr, sizeof(MemoryPool)));
  if (pool == nullptr) {
    apr_pool_destroy(apr);
    return nullptr;
  }
  pool->apr = apr;
  return pool;
}

void DestroyMemoryPool(MemoryPool* pool) {
  if (pool != nullptr) apr_pool_destroy(pool->apr);
}

namespace {

// APR aligns its blocks to 8 bytes; the pool promises alignment for any
// type, which on x86-64 is 16. Blocks are never freed one by one, so the
// padding needs no record.
constexpr size_t POOL_ALIGNMENT = alignof(std::max_align_t);

}  // namespace

void* PoolAllocate(MemoryPool* pool, size_t size) {
  if (size > SIZE_MAX - POOL_ALIGNMENT) return nullptr;
  void* block = apr_palloc(pool->apr, size + POOL_ALIGNMENT - 1);
  if (block == nullptr) return nullptr;
  const uintptr_t address = reinterpret_cast<uintptr_t>(block);
  return reinterpret_cast<void*>((address + POOL_ALIGNMENT - 1) & ~(uintptr_t{POOL_ALIGNMENT} - 1));
}

}  // namespace platform
