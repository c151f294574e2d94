/*
 * Keeps one shared State per group holding the running count, its limit, the first exception a
 * child ended with, and a watch channel on which each child's end announces the new count. Both
 * spawn and join wait through wait_while, while each child's completion handler records its error,
 * lowers the count and sends on the channel. The handler captures the shared State, so a child
 * that finishes after the group object is gone still updates valid memory.
 */
#include "runtime/task_group.h"

#include <algorithm>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/channel.h"

namespace arv::runtime {

struct TaskGroup::State {
  explicit State(std::size_t limit) : limit(limit), channel(Watch<std::size_t>::make(0)) {}

  std::size_t limit;
  std::size_t running = 0;
  std::exception_ptr error;
  // Every end of a task is announced here; waiters watch it.
  std::pair<Watch<std::size_t>::Sender, Watch<std::size_t>::Receiver> channel;
};

TaskGroup::TaskGroup(std::size_t limit)
    : state_(std::make_shared<State>(std::max<std::size_t>(limit, 1))) {}

std::size_t TaskGroup::running() const {
  return state_->running;
}

boost::asio::awaitable<void> TaskGroup::wait_while(bool (*busy)(const State&)) {
  auto state = state_;
  for (;;) {
    // Subscribed before the test: an end announced after it is seen by the wait.
    auto ends = state->channel.first.subscribe();
    if (!busy(*state)) co_return;
    (void)co_await ends.changed();
  }
}

boost::asio::awaitable<void> TaskGroup::spawn(boost::asio::awaitable<void> task) {
  // No co_await comes between the end of this wait and the increment below, so the count tested is
  // the count raised.
  co_await wait_while([](const State& s) { return s.running >= s.limit; });
  auto state = state_;
  ++state->running;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, std::move(task), [state](std::exception_ptr error) {
    // Only the first failure is kept; later ones are dropped.
    if (error && !state->error) state->error = error;
    --state->running;
    state->channel.first.send(state->running);
  });
}

boost::asio::awaitable<void> TaskGroup::join() {
  co_await wait_while([](const State& s) { return s.running > 0; });
  // The exchange clears the stored error, so a second join on the same group does not rethrow it
  // again.
  if (auto error = std::exchange(state_->error, nullptr)) std::rethrow_exception(error);
}

}  // namespace arv::runtime
