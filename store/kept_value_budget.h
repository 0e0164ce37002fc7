// The record store's budget of kept values: the value bytes that the indexes of all sets keep
// in memory together (see record_store.h, "Kept values").
#ifndef KV_STORE_KEPT_VALUE_BUDGET_H_
#define KV_STORE_KEPT_VALUE_BUDGET_H_

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace kv {

// Counts the bytes that indexes keep, or are about to, and never lets the count exceed the
// budget. Each set gives back what it counted once its index no longer keeps it.
// Thread-safe (one atomic).
class KeptValueBudget {
 public:
  explicit KeptValueBudget(std::size_t budget) : budget_(budget) {}
  KeptValueBudget(const KeptValueBudget&) = delete;
  KeptValueBudget& operator=(const KeptValueBudget&) = delete;

  // Counts `bytes` more if the budget has room for them; false, counting nothing, if not.
  bool Take(std::size_t bytes) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (bytes > budget_ - std::min(used, budget_)) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
  }

  // Gives back `bytes` that Take counted.
  void GiveBack(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  std::size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t budget_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace kv

#endif  // KV_STORE_KEPT_VALUE_BUDGET_H_
