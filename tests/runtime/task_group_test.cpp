/*
 * Checks that TaskGroup caps how many spawned tasks run at once, that join waits for every task,
 * and that join rethrows a failure only after the other tasks have ended. Tasks sleep so that
 * several overlap. Counters captured by reference record how many were in flight and how many
 * finished.
 */
#include "runtime/task_group.h"

#include <chrono>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/run_coroutine.h"
#include "runtime/blocking.h"
#include "runtime/runtime.h"

namespace arv::runtime {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

using test::run_on;

TEST(TaskGroup, RunsAtMostLimitTasksAndJoinWaitsForAll) {
  Runtime rt(1);
  int in_progress = 0, peak = 0, ended = 0;
  auto task = [&](int ms) -> awaitable<void> {
    // peak keeps the most tasks in flight at once; with a limit of 2 and seven tasks it must reach
    // exactly 2.
    peak = std::max(peak, ++in_progress);
    co_await sleep_for(std::chrono::milliseconds(ms));
    --in_progress;
    ++ended;
  };
  run_on(rt, [&]() -> awaitable<void> {
    TaskGroup group(2);
    for (int i = 0; i < 7; ++i) {
      // spawn is awaited, and after each spawn no more than the limit are running.
      co_await group.spawn(task(1 + i % 3));
      EXPECT_LE(group.running(), 2u);
    }
    co_await group.join();
    EXPECT_EQ(group.running(), 0u);
    EXPECT_EQ(ended, 7);
    co_await group.join();  // nothing left: returns at once
  }());
  EXPECT_EQ(peak, 2);
}

TEST(TaskGroup, JoinRethrowsAFailureAfterTheOthersEnded) {
  Runtime rt(1);
  int ended = 0;
  auto task = [&](bool fails) -> awaitable<void> {
    co_await sleep_for(std::chrono::milliseconds(2));
    ++ended;
    if (fails) throw std::runtime_error("task failed");
  };
  EXPECT_THROW(run_on(rt,
                      [&]() -> awaitable<void> {
                        TaskGroup group(0);  // counts as 1
                        co_await group.spawn(task(true));
                        co_await group.spawn(task(false));
                        co_await group.join();
                      }()),
               std::runtime_error);
  // Both tasks ran to the end even though the first threw.
  EXPECT_EQ(ended, 2);
}

}  // namespace
}  // namespace arv::runtime
