// Running slow work off the orchestration thread, and waiting without blocking it.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.h"
#include "runtime/waiter.h"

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

// As run_blocking, for work that may hang on the file system (a FIFO, a hung network share)
// while a pause or a cancel must not wait for it: cancelling the caller resumes it at once with
// boost::system::system_error(operation_aborted), and f, still running on the pool, ends on its
// own; its result is then destroyed there, on the pool. A caller not cancelled gets f's result,
// or f's exception rethrown. f must not return void. Name a capturing f before the co_await
// (g++ 12, see run_blocking).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking_abandonable(Runtime& runtime, F f) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>, "an abandoned job's result is what tells it ended");
  using Waiter = detail::Waiter<boost::system::error_code>;
  // Whoever takes the waiter out first, the job's end or the caller's cancellation, completes it.
  struct State {
    std::mutex mutex;
    std::optional<Waiter> waiter;
    std::optional<R> result;
    std::exception_ptr failure;
  };
  auto state = std::make_shared<State>();
  auto park = [&runtime, state, f = std::move(f)](Waiter waiter) mutable {
    {
      std::lock_guard lock(state->mutex);
      state->waiter.emplace(std::move(waiter));
      state->waiter->on_cancel([weak = std::weak_ptr<State>(state)] {
        auto held = weak.lock();
        if (!held) return;
        std::optional<Waiter> taken;
        {
          std::lock_guard lock(held->mutex);
          taken.swap(held->waiter);
        }
        if (taken) std::move(*taken).complete(boost::asio::error::operation_aborted);
      });
    }
    boost::asio::post(runtime.blocking_pool(), [state, f = std::move(f)]() mutable {
      std::optional<R> result;
      std::exception_ptr failure;
      try {
        F run = std::move(f);  // destroyed here, on the pool
        result.emplace(run());
      } catch (...) {
        failure = std::current_exception();
      }
      std::optional<Waiter> taken;
      {
        std::lock_guard lock(state->mutex);
        taken.swap(state->waiter);
        if (taken) {
          if (result) state->result.emplace(std::move(*result));
          state->failure = failure;
        }
      }
      // Not taken: the caller has left, and the result goes here.
      if (taken) std::move(*taken).complete(boost::system::error_code());
    });
  };
  co_await detail::suspend<boost::system::error_code>(0, std::move(park));
  if (state->failure) std::rethrow_exception(state->failure);
  co_return std::move(*state->result);
}

// Waits for `duration` on the calling coroutine's executor. Cancelling the caller ends the wait
// at once with boost::system::system_error(operation_aborted).
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace arv::runtime
