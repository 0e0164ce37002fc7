// The heap's questions, put to jemalloc or to the C library's allocator.
#include "base/heap.h"

#include <cstdint>

#if KV_JEMALLOC
#include <jemalloc/jemalloc.h>
#else
#include <malloc.h>
#endif

#if KV_JEMALLOC
// Read by jemalloc when it starts. Dirty pages go back to the system within a second of
// being freed (ten by default), and ReturnFreeHeap gives back the rest at once. Blocks of
// 256 KiB or more (the texts and values of the longest puts) come from one arena of their
// own whose pages go back as soon as they are freed: under a flood of such puts the pages
// they leave behind otherwise stay with the arenas of the threads that allocated them, about
// 50 to 100 MiB beyond what the server holds (peak RSS +260..316 MiB against +223..244, for
// about a third more CPU time in that flood: each block's pages are faulted in anew).
// Smaller blocks are not affected.
extern "C" {
// NOLINTNEXTLINE(readability-identifier-naming): the name jemalloc looks for
const char* malloc_conf = "dirty_decay_ms:1000,oversize_threshold:262144";
}
#endif

namespace kv {

#if KV_JEMALLOC

namespace {

// The statistics are as of the last epoch; advancing it refreshes them.
void RefreshStatistics() {
  std::uint64_t epoch = 1;
  std::size_t length = sizeof(epoch);
  ::mallctl("epoch", &epoch, &length, &epoch, sizeof(epoch));
}

std::size_t Statistic(const char* name) {
  std::size_t value = 0;
  std::size_t length = sizeof(value);
  if (::mallctl(name, &value, &length, nullptr, 0) != 0) return 0;
  return value;
}

}  // namespace

std::size_t HeapBytesInUse() noexcept {
  RefreshStatistics();
  return Statistic("stats.allocated");
}

std::size_t HeapBytesFree() noexcept {
  static_assert(MALLCTL_ARENAS_ALL == 4096, "the names below speak of every arena");
  RefreshStatistics();
  return (Statistic("stats.arenas.4096.pdirty") + Statistic("stats.arenas.4096.pmuzzy")) *
         Statistic("arenas.page");
}

std::size_t HeapBlockBytes(std::size_t requested) noexcept {
  return requested == 0 ? 0 : ::nallocx(requested, 0);
}

void ReturnFreeHeap() noexcept {
  static_assert(MALLCTL_ARENAS_ALL == 4096, "the name below speaks of every arena");
  ::mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}

#else

std::size_t HeapBytesInUse() noexcept { return ::mallinfo2().uordblks; }

std::size_t HeapBytesFree() noexcept { return ::mallinfo2().fordblks; }

std::size_t HeapBlockBytes(std::size_t requested) noexcept {
  if (requested == 0) return 0;
  // A chunk carries one word of header and is aligned to 16 bytes, 32 at least; a block
  // beyond the mapping threshold (128 KiB at start) is a mapping of whole pages.
  constexpr std::size_t kMapped = std::size_t{128} << 10;
  constexpr std::size_t kPage = 4096;
  const std::size_t chunk = requested + sizeof(std::size_t);
  if (requested >= kMapped) return (chunk + kPage - 1) / kPage * kPage;
  return chunk < 32 ? 32 : (chunk + 15) / 16 * 16;
}

void ReturnFreeHeap() noexcept { ::malloc_trim(0); }

#endif

}  // namespace kv
