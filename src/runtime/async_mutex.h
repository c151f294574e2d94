// An asynchronous mutex for coroutines: a coroutine that waits for it is suspended and its thread
// stays free. Waiters are served in arrival order; a guard releases it on every path, an
// exception or an abandoned task included, so it never stays locked or breaks; a waiter whose
// coroutine is cancelled leaves the queue without taking the lock.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/waiter.h"

namespace arv::runtime {

class AsyncMutex {
 public:
  // Ownership of the lock; releases it when destroyed. Movable; an empty guard owns nothing.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const { return mutex_ != nullptr; }
    // Releases early; the guard is then empty.
    void unlock() {
      if (auto* m = std::exchange(mutex_, nullptr)) m->release();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. Cancelling the waiting coroutine throws
  // boost::system::system_error(operation_aborted) there and leaves the lock alone.
  boost::asio::awaitable<Guard> lock();

  // The lock if it is free and nobody waits, else none.
  std::optional<Guard> try_lock();

  bool is_locked() const;

 private:
  using Waiter = detail::Waiter<boost::system::error_code, Guard>;

  void park(Waiter waiter);
  void cancel(std::uint64_t id);
  void release();

  mutable std::mutex state_;
  bool locked_ = false;  // stays true while the lock passes from a holder to the next waiter
  std::list<Waiter> waiters_;
  std::uint64_t next_id_ = 0;
};

}  // namespace arv::runtime
