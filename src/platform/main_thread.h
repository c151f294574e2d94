// Reaching the main thread from a coroutine on the runtime. Shell operations other than emit and
// post_to_main belong to the main thread; a coroutine posts the work there and waits for the
// answer without blocking the runtime's thread.
//
// g++ 12 destroys a lambda written inside a co_await expression twice (its captures with it).
// Make the awaitable in its own statement and await it by name:
//   auto opening = call_on_main<Status>(shell, [...] { ... });
//   auto opened = co_await std::move(opening);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/shell.h"
#include "runtime/channel.h"

namespace arv::platform {

// Posts `start` to the main thread and waits for the value that `start` hands to its callback,
// which may be called later and from any thread. Answers none when every copy of the callback is
// destroyed without having been called (the shell dropped the task, or a dialog closed without a
// report).
template <class T>
boost::asio::awaitable<std::optional<T>> await_on_main(
    Shell& shell, std::function<void(std::function<void(T)>)> start) {
  // No structured binding here: g++ 12 mishandles them in coroutine frames.
  auto channel = runtime::OneShot<T>::make();
  typename runtime::OneShot<T>::Receiver receiver = std::move(channel.second);
  // Shared by the copies of the callback; the last one to go closes the channel.
  auto shared = std::make_shared<typename runtime::OneShot<T>::Sender>(std::move(channel.first));
  shell.post_to_main([start = std::move(start), shared]() mutable {
    start([shared](T value) { shared->send(std::move(value)); });
  });
  shared.reset();
  auto value = co_await receiver.receive();
  if (!value) co_return std::nullopt;
  co_return std::move(*value);
}

// Runs `fn` on the main thread and answers its result; none when the shell dropped the task.
template <class T>
boost::asio::awaitable<std::optional<T>> call_on_main(Shell& shell, std::function<T()> fn) {
  return await_on_main<T>(shell,
                          [fn = std::move(fn)](std::function<void(T)> answer) { answer(fn()); });
}

}  // namespace arv::platform
