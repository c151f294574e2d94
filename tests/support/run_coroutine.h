// Running coroutines to their end from a test's thread.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.h"

namespace arv::test {

// Runs `task` on the runtime's thread and waits for it; returns its value or rethrows.
template <class T>
T run_on(runtime::Runtime& rt, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
}

// Runs `task` on a fresh io_context on this thread until it completes; returns its value.
template <class T>
T run_coro(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

// Runs `task` on `io` until it completes, with `cancel` as its cancellation signal. Empty when
// the task ended with an exception instead of a value.
template <class T>
std::optional<T> run_cancellable(boost::asio::io_context& io,
                                 boost::asio::cancellation_signal& cancel,
                                 boost::asio::awaitable<T> task) {
  std::optional<T> result;
  boost::asio::co_spawn(
      io, std::move(task),
      boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, T r) {
        if (!e) result = std::move(r);
      }));
  io.run();
  return result;
}

// Lets the other ready coroutines of the current executor run before this one continues.
inline boost::asio::awaitable<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace arv::test
