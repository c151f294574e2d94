// A wake-up for every coroutine waiting at the moment it is sent, storing nothing for later
// waiters. A waiter takes a ticket first and only then looks at the condition it waits for; a
// wake-up sent after the ticket was taken completes the wait at once, so a change between the
// look and the wait is never missed.
//
// Threads: notify_all from any thread; a waiting coroutine resumes on its own executor. A
// cancelled wait leaves the queue and throws operation_aborted. Failures: none.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "runtime/channel.h"

namespace arv::runtime {

class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Registers for the next wake-up: the ticket to wait with.
  std::uint64_t ticket() const;

  // Wakes every waiter whose ticket was taken before this call.
  void notify_all();

  // Completes once a wake-up was sent after `ticket` was taken (at once if one already was).
  boost::asio::awaitable<void> wait(std::uint64_t ticket);

 private:
  struct State {
    std::mutex mutex;
    std::uint64_t generation = 0;
    detail::WaiterList waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace arv::runtime
