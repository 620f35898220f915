/*
 * Memory pools on APR: each pool has an allocator of its own, owned by it,
 * so destroying the pool frees every block it took.
 */
#include "platform/memory_pool.h"

#include <apr_general.h>
#include <apr_pools.h>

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

void* PoolAllocate(MemoryPool* pool, size_t size) { return apr_palloc(pool->apr, size); }

}  // namespace platform
