// The heap's two questions, put to jemalloc or to the C library's allocator.
#include "base/heap.h"

#include <cstdint>

#if KV_JEMALLOC
#include <jemalloc/jemalloc.h>
#else
#include <malloc.h>
#endif

#if KV_JEMALLOC
// Read by jemalloc when it starts. Dirty pages go back to the system within a second of
// being freed (ten by default), and ReturnFreeHeap gives back the rest at once.
extern "C" {
// NOLINTNEXTLINE(readability-identifier-naming): the name jemalloc looks for
const char* malloc_conf = "dirty_decay_ms:1000";
}
#endif

namespace kv {

#if KV_JEMALLOC

std::size_t HeapBytesInUse() noexcept {
  // The statistics are as of the last epoch; advancing it refreshes them.
  std::uint64_t epoch = 1;
  std::size_t length = sizeof(epoch);
  ::mallctl("epoch", &epoch, &length, &epoch, sizeof(epoch));
  std::size_t allocated = 0;
  length = sizeof(allocated);
  if (::mallctl("stats.allocated", &allocated, &length, nullptr, 0) != 0) return 0;
  return allocated;
}

void ReturnFreeHeap() noexcept {
  static_assert(MALLCTL_ARENAS_ALL == 4096, "the name below speaks of every arena");
  ::mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}

#else

std::size_t HeapBytesInUse() noexcept { return ::mallinfo2().uordblks; }

void ReturnFreeHeap() noexcept { ::malloc_trim(0); }

#endif

}  // namespace kv
