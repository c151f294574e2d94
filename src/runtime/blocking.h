// Running slow work off the orchestration thread, and waiting without blocking it.
#pragma once

#include <chrono>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.h"

namespace arv::runtime {

// Runs f() on the runtime's blocking pool and resumes the calling coroutine on its own executor
// (the orchestration thread) with f's result; an exception of f is rethrown there. f itself
// cannot be interrupted: cancelling the caller takes effect once f has returned.
//
// Name a capturing job before the co_await (`auto job = [..] {..}; co_await run_blocking(rt,
// std::move(job));`): g++ 12 miscompiles a lambda or braced aggregate temporary written inside a
// co_await expression, destroying one of its copies twice.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(Runtime& runtime, F f) {
  using R = std::invoke_result_t<F>;
  auto job = [f = std::move(f)]() mutable -> boost::asio::awaitable<R> {
    // Moved out so that f and its captures are destroyed on the pool before the caller resumes,
    // not later when the spawned frame goes away.
    F run = std::move(f);
    co_return run();
  };
  // The caller's cancellation is not handed on: the job cannot be interrupted anyway, and a
  // cancelled spawn would throw on the pool thread, ending the program.
  auto uncancellable = boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                                           boost::asio::use_awaitable);
  co_return co_await boost::asio::co_spawn(runtime.blocking_pool(), std::move(job),
                                           std::move(uncancellable));
}

// Waits for `duration` on the calling coroutine's executor. Cancelling the caller ends the wait
// at once with boost::system::system_error(operation_aborted).
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace arv::runtime
