// A job for the worker pool: a callable that is run once, held without an allocation when it
// is small (a few pointers, or a shared pointer and a little more), as the server's jobs are.
#ifndef KV_POOL_JOB_H_
#define KV_POOL_JOB_H_

#include <concepts>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace kv {

// Move-only. An empty Job (default-constructed, from nullptr, moved from, or made from a
// callable that tests false, such as an empty std::function) may not be called.
class Job {
 public:
  // Callables of at most this many bytes, whose move cannot throw, are held inline.
  static constexpr std::size_t kInlineBytes = 32;

  Job() = default;
  Job(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): "no job", as for std::function

  template <typename F>
  requires(!std::same_as<std::remove_cvref_t<F>, Job> && std::invocable<std::decay_t<F>&>)
      Job(F&& callable) {  // NOLINT(google-explicit-constructor): a lambda converts like a function
    using Callable = std::decay_t<F>;
    if constexpr (std::is_constructible_v<bool, const Callable&>) {
      if (!static_cast<bool>(callable)) return;
    }
    if constexpr (IsInline<Callable>()) {
      std::construct_at(reinterpret_cast<Callable*>(storage_), std::forward<F>(callable));
      ops_ = &kInlineOps<Callable>;
    } else {
      using Held = std::unique_ptr<Callable>;
      std::construct_at(reinterpret_cast<Held*>(storage_),
                        std::make_unique<Callable>(std::forward<F>(callable)));
      ops_ = &kHeapOps<Callable>;
    }
  }

  Job(Job&& other) noexcept { TakeFrom(other); }
  Job& operator=(Job&& other) noexcept {
    if (this != &other) {
      Reset();
      TakeFrom(other);
    }
    return *this;
  }
  ~Job() { Reset(); }

  explicit operator bool() const { return ops_ != nullptr; }

  // REQUIRES: the job is not empty.
  void operator()() { ops_->call(storage_); }

 private:
  struct Ops {
    void (*call)(void* storage);
    // Move-constructs into `to` and destroys what is left in `from`.
    void (*relocate)(void* from, void* to) noexcept;
    void (*destroy)(void* storage) noexcept;
  };

  template <typename Callable>
  static constexpr bool IsInline() {
    return sizeof(Callable) <= kInlineBytes && alignof(Callable) <= alignof(std::max_align_t) &&
           std::is_nothrow_move_constructible_v<Callable>;
  }

  template <typename T>
  static T& As(void* storage) {
    return *std::launder(reinterpret_cast<T*>(storage));
  }

  template <typename T>
  static void Relocate(void* from, void* to) noexcept {
    std::construct_at(reinterpret_cast<T*>(to), std::move(As<T>(from)));
    std::destroy_at(&As<T>(from));
  }

  template <typename Callable>
  static constexpr Ops kInlineOps = {
      [](void* storage) { As<Callable>(storage)(); },
      &Relocate<Callable>,
      [](void* storage) noexcept { std::destroy_at(&As<Callable>(storage)); },
  };

  template <typename Callable>
  static constexpr Ops kHeapOps = {
      [](void* storage) { (*As<std::unique_ptr<Callable>>(storage))(); },
      &Relocate<std::unique_ptr<Callable>>,
      [](void* storage) noexcept { std::destroy_at(&As<std::unique_ptr<Callable>>(storage)); },
  };

  void TakeFrom(Job& other) noexcept {
    if (other.ops_ == nullptr) return;
    other.ops_->relocate(other.storage_, storage_);
    ops_ = std::exchange(other.ops_, nullptr);
  }

  void Reset() noexcept {
    if (ops_ != nullptr) std::exchange(ops_, nullptr)->destroy(storage_);
  }

  alignas(std::max_align_t) std::byte storage_[kInlineBytes];
  const Ops* ops_ = nullptr;
};

}  // namespace kv

#endif  // KV_POOL_JOB_H_
