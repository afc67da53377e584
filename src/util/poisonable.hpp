#pragma once
// A value behind a blocking lock that is held only while the value is copied in or out. When the
// code that holds the lock throws, the lock is marked poisoned and every later access fails
// instead of seeing a value that may be half-changed.
#include <expected>
#include <mutex>
#include <type_traits>
#include <utility>

namespace velmora {

struct Poisoned {};

template <class T>
class Poisonable {
 public:
  Poisonable() = default;
  explicit Poisonable(T value) : value_(std::move(value)) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  // Runs `fn(value)` under the lock; Poisoned when an earlier holder threw. An exception of `fn`
  // poisons the lock and is passed on.
  template <class F>
  auto with(F&& fn) -> std::expected<std::invoke_result_t<F, T&>, Poisoned> {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::unexpected(Poisoned{});
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
        std::forward<F>(fn)(value_);
        return {};
      } else {
        return std::forward<F>(fn)(value_);
      }
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace velmora
