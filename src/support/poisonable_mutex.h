// A blocking mutex that owns its data and remembers, for the rest of its life, that a holder left
// its critical section by an exception: the data may then be half-changed. Callers choose whether
// to refuse such data (with_lock) or to go on with it (lock()).
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include "support/result.h"

namespace arv {

// The description of a broken lock; callers wrap it, e.g. "DB lock poisoned: {}".
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class PoisonableMutex {
 public:
  // Access to the data while the lock is held. Leaving its scope by an exception marks the
  // mutex broken.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      // More exceptions in flight than when the lock was taken: this holder is being unwound.
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // Whether the mutex is broken (by an earlier holder).
    bool poisoned() const { return owner_->is_poisoned(); }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

    PoisonableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  template <class... Args>
  requires std::is_constructible_v<T, Args...>
  explicit PoisonableMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Waits for the lock and gives access to the data whether or not the mutex is broken; check
  // Guard::poisoned() where a break matters.
  Guard lock() { return Guard(*this); }

  // Runs f(T&) under the lock and answers its result; answers kPoisonedLock without running f
  // when the mutex is broken. An exception from f propagates and breaks the mutex.
  template <class F>
  auto with_lock(F f) -> Result<std::invoke_result_t<F, T&>> {
    using R = std::invoke_result_t<F, T&>;
    Guard guard = lock();
    if (guard.poisoned()) return fail(std::string(kPoisonedLock));
    if constexpr (std::is_void_v<R>) {
      f(*guard);
      return {};
    } else {
      // in_place: R may itself be a Result, which must stay nested, not be converted.
      return Result<R>(std::in_place, f(*guard));
    }
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  // Marks the data sound again, for an owner that has put it back in order (a test that broke a
  // process-wide registry on purpose restores it for the tests after it).
  void clear_poison() { poisoned_.store(false, std::memory_order_release); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace arv
