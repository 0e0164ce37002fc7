// The free-space rule of the record store (see record_store.h, "Room for deletes"): an
// estimate of the free space of the data directory's file system that spares most writes a
// system call, and the limit on the length of a file the process may write.
#ifndef KV_STORE_FREE_SPACE_H_
#define KV_STORE_FREE_SPACE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/directory.h"

namespace kv {

// The free space of the data directory's file system, as the writes that make a record file
// longer need to know it. Asking the file system on every such write would add a system call
// to each; instead the answer of the last ask, less what the store has written since, serves
// while it exceeds what a write needs by kSlack and is at most kRefresh old (other programs
// may fill the file system meanwhile). Space freed since (replaced files closed, lines cut)
// is not added back, so the estimate errs low until the next ask corrects it.
// Thread-safe (atomics only).
class FreeSpace {
 public:
  explicit FreeSpace(Directory dir) : dir_(std::move(dir)) {}

  // Whether a record file may go from `size_before` to `size_after` bytes, by writing
  // `written` bytes into files while `extra` bytes more are taken elsewhere: true if it does
  // not grow, or if the free space less the growth and `extra` leaves at least `size_after`
  // bytes (the copy a later delete makes), each counted in whole blocks. Counts `written` as
  // spent when true.
  bool Admit(std::uint64_t size_before, std::uint64_t size_after, std::uint64_t written,
             std::uint64_t extra = 0) {
    if (size_after > size_before) {
      const std::int64_t block = block_.load(std::memory_order_relaxed);
      // A file takes whole blocks; the growth takes at most as many new blocks as its own size
      // rounds up to.
      const std::int64_t needed = RoundUp(size_after - size_before, block) +
                                  RoundUp(size_after, block) + RoundUp(extra, block);
      const std::int64_t now = Now();
      const std::int64_t estimate = estimate_.load(std::memory_order_relaxed);
      if (estimate - needed < kSlack ||
          now - asked_at_.load(std::memory_order_relaxed) > kRefresh) {
        std::optional<std::int64_t> free = Ask(now);
        // A file system that cannot tell is not refused anything.
        if (free && *free < needed) return false;
      }
    }
    Spend(written);
    return true;
  }

  // Whether `bytes` fit the free space: from the estimate while it exceeds them by kSlack,
  // else asked.
  bool Fits(std::uint64_t bytes) {
    const auto need = static_cast<std::int64_t>(bytes);
    const std::int64_t now = Now();
    if (estimate_.load(std::memory_order_relaxed) - need >= kSlack &&
        now - asked_at_.load(std::memory_order_relaxed) <= kRefresh) {
      return true;
    }
    const std::optional<std::int64_t> free = Ask(now);
    return !free || *free >= need;
  }

  // Counts `written` bytes as spent without asking (writes that may not be refused).
  void Spend(std::uint64_t written) {
    estimate_.fetch_sub(RoundUp(written, block_.load(std::memory_order_relaxed)),
                        std::memory_order_relaxed);
  }

 private:
  // How far above a write's need the estimate must be to be trusted: more than what writes
  // on other threads may take between their checks and their counting.
  static constexpr std::int64_t kSlack = std::int64_t{64} << 20;
  static constexpr std::int64_t kRefresh = 1'000'000'000;  // ns

  static std::int64_t RoundUp(std::uint64_t bytes, std::int64_t block) {
    const auto n = static_cast<std::int64_t>(bytes);
    return (n + block - 1) / block * block;
  }

  static std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // The free space now, asked of the file system (fstatvfs through CurrentFileSystem(), which
  // a test may replace); none if the file system cannot tell.
  std::optional<std::int64_t> Ask(std::int64_t now);

  const Directory dir_;
  std::atomic<std::int64_t> estimate_{0};  // bytes; asked at the first write that grows
  std::atomic<std::int64_t> asked_at_{0};  // steady-clock ns of the last ask
  std::atomic<std::int64_t> block_{4096};  // bytes of a block of the file system
};

// The longest file the process may write (RLIMIT_FSIZE); UINT64_MAX without a limit.
std::uint64_t FileSizeLimit();

}  // namespace kv

#endif  // KV_STORE_FREE_SPACE_H_
