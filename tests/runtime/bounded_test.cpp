/*
 * Tests for_each_bounded, which runs count indexed coroutine jobs with at most limit in progress
 * at once. Jobs must start in index order even though they end out of order, and a failing job's
 * exception is rethrown only after every job has ended.
 */
#include "runtime/bounded.h"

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

struct Trace {
  int in_progress = 0;
  int peak = 0;
  std::vector<std::size_t> started;
  std::vector<std::size_t> ended;
};

// Wraps the trace in an IndexedJob that counts jobs in progress, records starts and ends, and
// checks that it runs on the runtime thread.
IndexedJob traced(Trace& trace, Runtime& rt) {
  return [&trace, &rt](std::size_t i) -> awaitable<void> {
    trace.started.push_back(i);
    trace.peak = std::max(trace.peak, ++trace.in_progress);
    EXPECT_TRUE(rt.on_runtime_thread());
    // Later jobs finish first, so the lanes refill out of order.
    co_await sleep_for(std::chrono::milliseconds(i % 3 == 0 ? 3 : 1));
    --trace.in_progress;
    trace.ended.push_back(i);
  };
}

TEST(ForEachBounded, KeepsAtMostLimitInProgressAndStartsInOrder) {
  struct Case {
    std::size_t count;
    std::size_t limit;
    int expected_peak;
  };
  // A limit above the count peaks at the count, and a limit of 0 behaves as 1.
  for (Case c : {Case{10, 3, 3}, Case{10, 1, 1}, Case{2, 16, 2}, Case{5, 0, 1}}) {
    SCOPED_TRACE(testing::Message() << "count " << c.count << " limit " << c.limit);
    Runtime rt(1);
    Trace trace;
    run_on(rt, for_each_bounded(c.count, c.limit, traced(trace, rt)));
    EXPECT_EQ(trace.peak, c.expected_peak);
    EXPECT_EQ(trace.in_progress, 0);
    ASSERT_EQ(trace.started.size(), c.count);
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(trace.started[i], i);
    EXPECT_EQ(trace.ended.size(), c.count);
  }
}

TEST(ForEachBounded, NothingToDoAndFailures) {
  Runtime rt(1);
  Trace trace;
  // A count of zero starts nothing and still completes.
  run_on(rt, for_each_bounded(0, 4, traced(trace, rt)));
  EXPECT_TRUE(trace.started.empty());

  // A failing job does not stop the others; its exception arrives once all have ended.
  int ended = 0;
  IndexedJob job = [&ended](std::size_t i) -> awaitable<void> {
    co_await sleep_for(std::chrono::milliseconds(1));
    ++ended;
    if (i == 1) throw std::runtime_error("job 1 failed");
  };
  EXPECT_THROW(run_on(rt, for_each_bounded(6, 2, job)), std::runtime_error);
  // All 6 jobs ran to their end although job 1 threw.
  EXPECT_EQ(ended, 6);
}

}  // namespace
}  // namespace arv::runtime
