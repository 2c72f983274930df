// Replaces the global operator new and delete with counting versions over malloc and free.
// Kept in its own file so that callers never see new and free side by side.
#include "alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<int64_t> gAllocs{0};
}  // namespace

void* operator new(std::size_t size) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace perpsweep {
int64_t allocationCount() { return gAllocs.load(std::memory_order_relaxed); }
}  // namespace perpsweep
