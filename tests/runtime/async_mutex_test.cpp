/*
 * Exercises AsyncMutex on a Runtime through coroutines spawned on its executor. The tests check
 * that only one coroutine holds it even while the holder suspends. A release must hand it to the
 * oldest waiter rather than to a try_lock or a newcomer. A holder's exception or a cancellation
 * must never leave it locked, and a waiter cancelled while queued never gets it. The last test
 * releases the guard on a blocking-pool thread and expects the waiter to resume on the runtime
 * thread.
 */
#include "runtime/async_mutex.h"

#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "runtime/blocking.h"
#include "runtime/runtime.h"
#include "fixtures/run_coroutine.h"

namespace arv::runtime {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using test::run_on;
using test::yield;

TEST(AsyncMutex, KeepsOneHolderAcrossSuspensions) {
  Runtime rt;
  AsyncMutex mutex;
  // inside counts current holders and most_inside their peak; done counts workers that finished
  // their five rounds.
  int inside = 0;
  int most_inside = 0;
  int done = 0;
  auto worker = [&]() -> awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      auto guard = co_await mutex.lock();
      ++inside;
      most_inside = std::max(most_inside, inside);
      co_await sleep_for(std::chrono::microseconds(100));  // others run meanwhile
      co_await yield();
      --inside;
    }
    ++done;
  };
  run_on(rt, [&]() -> awaitable<void> {
    for (int i = 0; i < 8; ++i) asio::co_spawn(rt.executor(), worker(), asio::detached);
    while (done < 8) co_await sleep_for(std::chrono::milliseconds(1));
  }());
  // A peak of 1 over 8 workers × 5 rounds, each suspending while it holds the lock, shows the lock
  // was never shared.
  EXPECT_EQ(most_inside, 1);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  Runtime rt;
  AsyncMutex mutex;
  std::vector<int> order;
  // Each waiter bumps queued before locking, so the spawning loop can wait until waiter i is
  // queued before spawning i + 1, fixing the queue as 0..9.
  int queued = 0;
  auto waiter = [&](int n) -> awaitable<void> {
    ++queued;
    auto guard = co_await mutex.lock();  // queued before this coroutine first suspends
    order.push_back(n);
    co_await yield();  // a newcomer meanwhile must not overtake the queue
  };
  run_on(rt, [&]() -> awaitable<void> {
    auto guard = co_await mutex.lock();
    for (int i = 0; i < 10; ++i) {
      asio::co_spawn(rt.executor(), waiter(i), asio::detached);
      while (queued <= i) co_await yield();
    }
    EXPECT_FALSE(mutex.try_lock().has_value());
    guard.unlock();
    // Released with waiters queued: the lock went to the first of them, not to a try.
    EXPECT_FALSE(mutex.try_lock().has_value());
    // Waiter 10 arrives after the handover to waiter 0, so it must queue behind 0..9 and record
    // itself last.
    co_await waiter(10);
    while (order.size() < 11) co_await yield();
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, AFailingHolderReleasesIt) {
  Runtime rt;
  AsyncMutex mutex;
  auto failing = [&]() -> awaitable<void> {
    auto guard = co_await mutex.lock();
    co_await yield();
    throw std::runtime_error("holder failed");
  };
  // Unwinding the failed coroutine destroys its guard, which must release the lock.
  EXPECT_THROW(run_on(rt, failing()), std::runtime_error);
  EXPECT_FALSE(mutex.is_locked());
  // A fresh lock must still be granted after the failure.
  run_on(rt, [&]() -> awaitable<void> { auto guard = co_await mutex.lock(); }());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueWithoutTheLock) {
  Runtime rt;
  AsyncMutex mutex;
  asio::cancellation_signal cancel;
  bool cancelled_got_lock = false;
  bool cancelled_aborted = false;
  bool next_got_lock = false;
  run_on(rt, [&]() -> awaitable<void> {
    auto guard = co_await mutex.lock();
    asio::co_spawn(
        rt.executor(),
        [&]() -> awaitable<void> {
          try {
            auto g = co_await mutex.lock();
            cancelled_got_lock = true;
          } catch (const boost::system::system_error& e) {
            cancelled_aborted = e.code() == asio::error::operation_aborted;
          }
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    // Lets the first waiter reach the queue before the second is spawned, so the cancelled one
    // stands first.
    co_await yield();
    asio::co_spawn(
        rt.executor(),
        [&]() -> awaitable<void> {
          auto g = co_await mutex.lock();
          next_got_lock = true;
        },
        asio::detached);
    co_await yield();
    // The first waiter is cancelled while still queued; the unlock after it must skip it and hand
    // the lock to the second.
    cancel.emit(asio::cancellation_type::terminal);
    co_await yield();
    guard.unlock();
    while (!next_got_lock) co_await yield();
  }());
  EXPECT_TRUE(cancelled_aborted);
  EXPECT_FALSE(cancelled_got_lock);
  EXPECT_TRUE(next_got_lock);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, CancelAfterHandOverStillReleases) {
  Runtime rt;
  AsyncMutex mutex;
  asio::cancellation_signal cancel;
  bool first_got_lock = false;
  bool first_aborted_later = false;
  bool next_got_lock = false;
  run_on(rt, [&]() -> awaitable<void> {
    auto guard = co_await mutex.lock();
    asio::co_spawn(
        rt.executor(),
        [&]() -> awaitable<void> {
          auto g = co_await mutex.lock();
          first_got_lock = true;
          try {
            co_await yield();  // the cancellation lands here, with the lock held
          } catch (const boost::system::system_error&) {
            first_aborted_later = true;
            // Rethrowing ends the coroutine, whose guard g then releases the lock for the next
            // waiter.
            throw;
          }
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    co_await yield();
    asio::co_spawn(
        rt.executor(),
        [&]() -> awaitable<void> {
          auto g = co_await mutex.lock();
          next_got_lock = true;
        },
        asio::detached);
    co_await yield();
    // Hand the lock over and cancel the new owner before it resumes.
    guard.unlock();
    // The unlock already handed the lock to the first waiter; the cancellation reaches it at its
    // next suspension, not at the lock.
    cancel.emit(asio::cancellation_type::terminal);
    while (!next_got_lock) co_await yield();
  }());
  EXPECT_TRUE(first_got_lock);
  EXPECT_TRUE(first_aborted_later);
  EXPECT_TRUE(next_got_lock);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, GuardReleasedOnAnotherThreadWakesTheWaiterOnItsOwn) {
  Runtime rt;
  AsyncMutex mutex;
  bool queued = false;
  bool done = false;
  bool resumed_on_runtime = false;
  run_on(rt, [&]() -> awaitable<void> {
    auto guard = co_await mutex.lock();
    asio::co_spawn(
        rt.executor(),
        [&]() -> awaitable<void> {
          queued = true;
          auto g = co_await mutex.lock();
          resumed_on_runtime = rt.on_runtime_thread();
          done = true;
        },
        asio::detached);
    while (!queued) co_await yield();
    // The guard is moved into the job, so the unlock happens on whatever thread run_blocking uses.
    auto release_elsewhere = [g = std::move(guard), &rt]() mutable {
      EXPECT_FALSE(rt.on_runtime_thread());
      g.unlock();
    };
    co_await run_blocking(rt, std::move(release_elsewhere));
    while (!done) co_await yield();
  }());
  // The waiter woken from the pool thread must still resume on the runtime thread.
  EXPECT_TRUE(resumed_on_runtime);
  EXPECT_FALSE(mutex.is_locked());
}

}  // namespace
}  // namespace arv::runtime
