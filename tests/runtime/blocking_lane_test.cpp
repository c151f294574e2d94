#include "runtime/blocking_lane.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "fixtures/run_coroutine.h"
#include "runtime/blocking.h"

namespace arv::runtime {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using test::run_on;

constexpr auto kHangGuard = std::chrono::seconds(20);

// Jobs that record their start and wait at a gate until it opens.
class Gate {
 public:
  void pass(std::size_t index) {
    std::unique_lock lock(mutex_);
    started_.push_back(index);
    peak_ = std::max(peak_, ++inside_);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --inside_;
    ++ended_;
    changed_.notify_all();
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits (at most the hang guard) until `done` holds of the gate.
  bool wait(const std::function<bool(const Gate&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangGuard, [&] { return done(*this); });
  }

  std::size_t inside_ = 0, peak_ = 0, ended_ = 0;
  std::vector<std::size_t> started_;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Opens the gate whatever a test does, before the runtime waits for its pool.
struct OpenAtEnd {
  Gate& gate;
  ~OpenAtEnd() { gate.open(); }
};

TEST(BlockingLane, RunsAtMostItsLimitAtOnceAndStartsJobsInTheirOrder) {
  struct Case {
    std::size_t limit;
    std::size_t expected_peak;
  };
  for (Case c : {Case{1, 1}, Case{3, 3}, Case{0, 1}}) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit);
    constexpr std::size_t kJobs = 12;
    Gate gate;
    Runtime rt(8);  // more threads than the lane may take
    OpenAtEnd open_at_end{gate};
    BlockingLane lane(rt, c.limit);
    for (std::size_t i = 0; i < kJobs; ++i) lane.post([&gate, i] { gate.pass(i); });

    // The first jobs hold their places: the others wait although the pool has threads free.
    ASSERT_TRUE(gate.wait([&](const Gate& g) { return g.inside_ == c.expected_peak; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a chance to break the bound
    ASSERT_TRUE(gate.wait([&](const Gate& g) { return g.started_.size() == c.expected_peak; }));

    gate.open();
    ASSERT_TRUE(gate.wait([&](const Gate& g) { return g.ended_ == kJobs; }));
    EXPECT_EQ(gate.peak_, c.expected_peak);
    ASSERT_EQ(gate.started_.size(), kJobs);
    // Queued jobs start in the order they came: the first places went to the first jobs, and one
    // place passes its jobs on one after the other. (With several places, jobs handed on together
    // may record themselves in either order.)
    std::vector<std::size_t> first(gate.started_.begin(), gate.started_.begin() + c.expected_peak);
    std::sort(first.begin(), first.end());
    for (std::size_t j = 0; j < c.expected_peak; ++j) EXPECT_EQ(first[j], j);
    if (c.expected_peak == 1) {
      for (std::size_t j = 0; j < kJobs; ++j) EXPECT_EQ(gate.started_[j], j);
    }
  }
}

TEST(BlockingLane, RunAnswersResultsAndExceptionsOnTheCallersThread) {
  Runtime rt(4);
  BlockingLane lane(rt, 2);
  std::thread::id job_thread;
  auto value = run_on(rt, [&]() -> awaitable<std::pair<std::unique_ptr<int>, bool>> {
    auto job = [&] {
      job_thread = std::this_thread::get_id();
      return std::make_unique<int>(42);
    };
    auto v = co_await lane.run(std::move(job));
    co_return std::pair{std::move(v), rt.on_runtime_thread()};
  }());
  EXPECT_EQ(*value.first, 42);
  EXPECT_TRUE(value.second);
  EXPECT_NE(job_thread, std::thread::id());
  EXPECT_FALSE(job_thread == std::this_thread::get_id());

  int ran = 0;
  auto void_job = [&] { ++ran; };
  run_on(rt, lane.run(std::move(void_job)));
  EXPECT_EQ(ran, 1);

  auto caught = run_on(rt, [&]() -> awaitable<std::pair<std::string, bool>> {
    try {
      auto failing = []() -> int { throw std::runtime_error("disk gone"); };
      co_await lane.run(std::move(failing));
    } catch (const std::runtime_error& e) {
      co_return std::pair{std::string(e.what()), rt.on_runtime_thread()};
    }
    co_return std::pair{std::string(), false};
  }());
  EXPECT_EQ(caught.first, "disk gone");
  EXPECT_TRUE(caught.second);

  // A job that throws gives its place back: the lane goes on.
  auto after = [] { return 7; };
  EXPECT_EQ(run_on(rt, lane.run(std::move(after))), 7);

  // The job's captures are gone by the time the caller resumes.
  auto token = std::make_shared<int>(5);
  {
    auto holding = [token] { return *token; };
    EXPECT_EQ(run_on(rt, lane.run(std::move(holding))), 5);
  }
  EXPECT_EQ(token.use_count(), 1);
}

// A caller cancelled while its job waits in the queue or runs still gets the job's result: the job
// runs once, to its end.
TEST(BlockingLane, ACallerCancelledWhileItsJobWaitsOrRunsGetsItsResult) {
  Runtime rt(4);
  BlockingLane lane(rt, 1);
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "queued" : "running");
    Gate gate;
    OpenAtEnd open_at_end{gate};
    if (queued) lane.post([&gate] { gate.pass(0); });  // takes the lane's only place
    std::atomic<int> ran{0};
    asio::cancellation_signal cancel;
    auto caller = [&]() -> awaitable<int> {
      auto job = [&] {
        if (!queued) gate.pass(1);
        return ++ran;
      };
      co_return co_await lane.run(std::move(job));
    };
    auto answer = asio::co_spawn(rt.executor(), caller(),
                                 asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    ASSERT_TRUE(gate.wait([](const Gate& g) { return g.inside_ == 1; }));
    std::promise<void> cancelled;
    asio::post(rt.executor(), [&] {
      cancel.emit(asio::cancellation_type::all);
      cancelled.set_value();
    });
    cancelled.get_future().wait();
    gate.open();
    ASSERT_EQ(answer.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(answer.get(), 1);
    EXPECT_EQ(ran.load(), 1);
  }
}

TEST(BlockingLane, HungJobsOfALaneLeaveThePoolsOtherThreadsFree) {
  Gate gate;
  Runtime rt(4);
  OpenAtEnd open_at_end{gate};
  {
    BlockingLane lane(rt, 2);
    for (std::size_t i = 0; i < 6; ++i) lane.post([&gate, i] { gate.pass(i); });
    ASSERT_TRUE(gate.wait([](const Gate& g) { return g.inside_ == 2; }));

    // Two jobs at once on the pool's two other threads: each ends only once both have started.
    std::atomic<int> arrived{0};
    auto meet = [&arrived] {
      ++arrived;
      const auto until = std::chrono::steady_clock::now() + kHangGuard;
      while (arrived.load() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      return arrived.load();
    };
    std::packaged_task<int()> first(meet), second(meet);
    auto met_first = first.get_future(), met_second = second.get_future();
    asio::post(rt.blocking_pool(), [&first] { first(); });
    asio::post(rt.blocking_pool(), [&second] { second(); });
    ASSERT_EQ(met_first.wait_for(kHangGuard), std::future_status::ready);
    ASSERT_EQ(met_second.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(met_first.get(), 2);
    EXPECT_EQ(met_second.get(), 2);
    // run_blocking too finds a thread.
    auto plain = [] { return 3; };
    EXPECT_EQ(run_on(rt, run_blocking(rt, std::move(plain))), 3);
    EXPECT_EQ(gate.started_.size(), 2u);
  }  // the lane goes with jobs still queued: they still run once places free
  gate.open();
  ASSERT_TRUE(gate.wait([](const Gate& g) { return g.ended_ == 6; }));
}

// A runtime that ends with jobs still waiting in a lane drops them unrun, with what they hold, even
// when that is the lane itself.
TEST(BlockingLane, JobsLeftWhenThePoolEndsAreDroppedWithWhatTheyHold) {
  Gate gate;
  auto token = std::make_shared<int>(1);
  std::weak_ptr<BlockingLane> watched;
  std::atomic<int> ran{0};
  {
    Runtime rt(1);
    OpenAtEnd open_at_end{gate};
    auto lane = std::make_shared<BlockingLane>(rt, 1);
    watched = lane;
    lane->post([&gate] { gate.pass(0); });
    for (int i = 0; i < 3; ++i) lane->post([lane, token, &ran] { ++ran; });
    lane.reset();
    ASSERT_TRUE(gate.wait([](const Gate& g) { return g.inside_ == 1; }));
    rt.blocking_pool().stop();
    gate.open();
  }
  EXPECT_EQ(ran.load(), 0);
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace arv::runtime
