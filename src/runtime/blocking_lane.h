// A lane onto the blocking pool: jobs of one owner (a download run, say) of which at most `limit`
// run on the pool at once. The others wait in the lane's queue, in the order they came, without
// holding a pool thread; a job that ends starts the next. So work that may hang (writes into a
// dead network share) takes at most `limit` of the pool's threads, and the rest of the program
// keeps the others.
//
// Threads: post and run may be called from any thread. Jobs run on the pool. A job of `post` must
// not throw (an exception is dropped); a job of `run` hands its result or exception to its caller.
// The lane may be destroyed with jobs queued or running: they still run, in order, and end with
// the lane's state. Jobs still queued when the pool ends (the runtime goes) are dropped unrun, as
// the pool drops its own.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.h"
#include "runtime/waiter.h"

namespace arv::runtime {

class BlockingLane {
 public:
  using Job = std::move_only_function<void()>;

  BlockingLane(Runtime& runtime, std::size_t limit);  // a limit of 0 counts as 1
  BlockingLane(const BlockingLane&) = delete;
  BlockingLane& operator=(const BlockingLane&) = delete;

  // Runs `job` on the pool once fewer than `limit` jobs of the lane run; returns at once.
  void post(Job job);

  // As run_blocking (runtime/blocking.h), through the lane: f() runs on the pool once its turn
  // comes, and the calling coroutine resumes on its own executor with f's result, or f's exception
  // rethrown. The caller's cancellation is not handed on: f cannot be interrupted, and a queued f
  // still runs; a cancelled caller learns of it at its next wait. f and its captures are destroyed
  // on the pool before the caller resumes. Name a capturing f before the co_await (g++ 12, see
  // run_blocking).
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> run(F f) {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      Job job(std::move(f));
      co_await run_job(std::move(job));
    } else {
      auto result = std::make_shared<std::optional<R>>();
      auto job = [result, f = std::move(f)]() mutable {
        F run = std::move(f);  // destroyed here, on the pool
        result->emplace(run());
      };
      Job named(std::move(job));
      co_await run_job(std::move(named));
      co_return std::move(**result);
    }
  }

 private:
  struct State;
  // Runs `job` through the lane and resumes the caller once it has ended and been destroyed;
  // rethrows its exception.
  boost::asio::awaitable<void> run_job(Job job);

  std::shared_ptr<State> state_;
};

}  // namespace arv::runtime
