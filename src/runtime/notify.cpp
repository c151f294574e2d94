/*
 * Counts wake-ups in generation. A ticket is the count when it was taken, notify_all increments it
 * and wakes every queued waiter, and wait returns once the count differs from its ticket.
 */
#include "runtime/notify.h"

namespace arv::runtime {

Notify::Notify() : state_(std::make_shared<State>()) {}

std::uint64_t Notify::ticket() const {
  std::lock_guard lock(state_->mutex);
  return state_->generation;
}

void Notify::notify_all() {
  detail::change_and_wake(*state_, [&] {
    ++state_->generation;
    return true;
  });
}

boost::asio::awaitable<void> Notify::wait(std::uint64_t ticket) {
  auto state = state_;  // the coroutine keeps the state alive while it waits
  for (;;) {
    std::uint64_t id;
    {
      std::lock_guard lock(state->mutex);
      // With ticket 3 and one notify_all since, generation is 4, so wait returns without queueing.
      if (state->generation != ticket) co_return;
      id = state->waiters.next_id();
    }
    // Named: see detail::suspend.
    auto park =
        detail::park_unless(state, [ticket](const State& s) { return s.generation != ticket; });
    co_await detail::suspend<boost::system::error_code>(id, std::move(park));
  }
}

}  // namespace arv::runtime
