#include "runtime/blocking.h"

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "fixtures/run_coroutine.h"

namespace arv::runtime {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using test::run_on;

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheRuntimeThread) {
  Runtime rt;
  std::thread::id job_thread;
  std::thread::id runtime_thread;
  bool resumed_on_runtime = false;
  auto value = run_on(rt, [&]() -> awaitable<std::unique_ptr<int>> {
    runtime_thread = std::this_thread::get_id();
    auto v = co_await run_blocking(rt, [&] {
      job_thread = std::this_thread::get_id();
      return std::make_unique<int>(42);
    });
    resumed_on_runtime = rt.on_runtime_thread();
    co_return v;
  }());
  EXPECT_EQ(*value, 42);
  EXPECT_NE(job_thread, runtime_thread);
  EXPECT_NE(job_thread, std::thread::id());
  EXPECT_TRUE(resumed_on_runtime);
}

TEST(RunBlocking, VoidJobsAndExceptions) {
  Runtime rt;
  int ran = 0;
  run_on(rt, run_blocking(rt, [&] { ++ran; }));
  EXPECT_EQ(ran, 1);
  bool resumed_on_runtime = false;
  auto caught = run_on(rt, [&]() -> awaitable<std::string> {
    try {
      co_await run_blocking(rt, []() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      resumed_on_runtime = rt.on_runtime_thread();
      co_return e.what();
    }
    co_return "";
  }());
  EXPECT_EQ(caught, "disk gone");
  EXPECT_TRUE(resumed_on_runtime);
}

// A caller cancelled while its job runs (it lost a race, its task is paused) still gets the job's
// result: the job runs to its end once, and the cancellation is the caller's next wait's concern.
TEST(RunBlocking, ACallerCancelledWhileTheJobRunsGetsItsResult) {
  Runtime rt;
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> ran{0};
    std::atomic<bool> release{false};
    asio::cancellation_signal cancel;
    auto caller = [&]() -> awaitable<int> {
      auto job = [&] {
        while (!release.load()) std::this_thread::yield();
        return ++ran;
      };
      co_return co_await run_blocking(rt, std::move(job));
    };
    auto answer = asio::co_spawn(rt.executor(), caller(),
                                 asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    std::promise<void> cancelled;
    asio::post(rt.executor(), [&] {
      cancel.emit(asio::cancellation_type::all);
      cancelled.set_value();
    });
    cancelled.get_future().wait();
    release = true;
    EXPECT_EQ(answer.get(), 1);
    EXPECT_EQ(ran.load(), 1);
  }
}

TEST(RunBlocking, DestroysWhatTheJobHoldsExactlyOnce) {
  // Counts copies made and destroyed of an object the job captures; the pool's thread destroys
  // some of them, so the counts are atomic.
  struct Counts {
    std::atomic<int> made{0}, destroyed{0};
  };
  struct Probe {
    std::shared_ptr<Counts> counts;
    explicit Probe(std::shared_ptr<Counts> c) : counts(std::move(c)) { ++counts->made; }
    Probe(const Probe& o) : counts(o.counts) { ++counts->made; }
    Probe(Probe&& o) noexcept : counts(o.counts) { ++counts->made; }
    ~Probe() { ++counts->destroyed; }
  };
  auto counts = std::make_shared<Counts>();
  {
    Runtime rt;
    run_on(rt, [&]() -> awaitable<void> {
      Probe probe(counts);
      // Named: a lambda written inside the co_await expression would itself be destroyed twice.
      auto job = [probe] { return probe.counts->made.load(); };
      co_await run_blocking(rt, std::move(job));
    }());
  }  // the pool's threads have ended: whatever they still held is gone
  EXPECT_GT(counts->made, 0);
  EXPECT_EQ(counts->made, counts->destroyed);
}

TEST(RunBlocking, TheJobAndItsCapturesAreDestroyedOnce) {
  Runtime rt;
  auto token = std::make_shared<int>(5);
  {
    auto job = [token] { return *token; };
    EXPECT_EQ(run_on(rt, run_blocking(rt, std::move(job))), 5);
  }
  EXPECT_EQ(token.use_count(), 1);
}

TEST(RunBlockingAbandonable, GivesTheJobsResultOrRethrowsItsException) {
  Runtime rt;
  bool resumed_on_runtime = false;
  auto value = run_on(rt, [&]() -> awaitable<std::unique_ptr<int>> {
    auto job = [] { return std::make_unique<int>(7); };
    auto v = co_await run_blocking_abandonable(rt, std::move(job));
    resumed_on_runtime = rt.on_runtime_thread();
    co_return v;
  }());
  EXPECT_EQ(*value, 7);
  EXPECT_TRUE(resumed_on_runtime);
  auto caught = run_on(rt, [&]() -> awaitable<std::string> {
    try {
      auto job = []() -> int { throw std::runtime_error("share gone"); };
      co_await run_blocking_abandonable(rt, std::move(job));
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "";
  }());
  EXPECT_EQ(caught, "share gone");
}

// A job that hangs (a read from a dead network share) does not hold its caller: cancelled, the
// caller resumes while the job is still held, and the job's late result is destroyed on the pool.
TEST(RunBlockingAbandonable, ACancelledCallerResumesWhileTheJobIsStillHeld) {
  struct Late {
    std::promise<std::thread::id>* destroyed_on = nullptr;
    explicit Late(std::promise<std::thread::id>* p) : destroyed_on(p) {}
    Late(Late&& o) noexcept : destroyed_on(std::exchange(o.destroyed_on, nullptr)) {}
    Late(const Late&) = delete;
    ~Late() {
      if (destroyed_on) destroyed_on->set_value(std::this_thread::get_id());
    }
  };
  Runtime rt;
  std::promise<void> release;
  std::promise<void> started;
  std::promise<std::thread::id> destroyed_on;
  asio::cancellation_signal cancel;
  auto caller = [&]() -> awaitable<std::string> {
    auto job = [&, held = release.get_future()]() mutable {
      started.set_value();
      held.wait();
      return Late(&destroyed_on);
    };
    try {
      co_await run_blocking_abandonable(rt, std::move(job));
    } catch (const boost::system::system_error& e) {
      co_return e.code() == asio::error::operation_aborted ? "abandoned" : e.what();
    }
    co_return "finished";
  };
  auto answer = asio::co_spawn(rt.executor(), caller(),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  started.get_future().wait();
  asio::post(rt.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  // Answered before the job is let go: the caller did not wait for it.
  EXPECT_EQ(answer.get(), "abandoned");
  release.set_value();
  std::thread::id runtime_thread;
  run_on(rt, [&]() -> awaitable<void> {
    runtime_thread = std::this_thread::get_id();
    co_return;
  }());
  EXPECT_NE(destroyed_on.get_future().get(), runtime_thread);
}

TEST(SleepFor, WaitsAndCanBeCancelled) {
  Runtime rt;
  run_on(rt, sleep_for(std::chrono::milliseconds(1)));

  asio::cancellation_signal cancel;
  auto sleeping = asio::co_spawn(rt.executor(), sleep_for(std::chrono::hours(1)),
                                 asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  asio::post(rt.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  try {
    sleeping.get();
    ADD_FAILURE() << "a cancelled sleep ended normally";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

}  // namespace
}  // namespace arv::runtime
