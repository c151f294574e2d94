// The stop signal of a run and the waits built on it, and the running-session slot.
#include "upload/control.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fixtures/run_coroutine.h"
#include "upload/registry.h"

namespace arv::upload {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(WaitForStop, CompletesAtOnceWhenAFlagIsAlreadySet) {
  for (bool pause : {true, false}) {
    auto control = std::make_shared<UploadControl>();
    (pause ? control->paused : control->cancelled) = true;  // no wake-up sent
    test::run_coro(wait_for_stop(control));
    SUCCEED();
  }
}

// Every waiter registered before the wake-up is released by one wake-up; a flag set between a
// waiter's check and its wait is still seen (the ticket is older than the wake-up).
TEST(WaitForStop, OneWakeUpReleasesEveryWaiterAndNoneIsMissed) {
  asio::io_context io;
  auto control = std::make_shared<UploadControl>();
  int done = 0;
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(io, wait_for_stop(control), [&](std::exception_ptr e) {
      if (!e) ++done;
    });
  io.poll();
  EXPECT_EQ(done, 0);

  const auto ticket = control->notify.ticket();  // a waiter that checked the flags just now
  control->request_pause();
  asio::co_spawn(io, control->notify.wait(ticket), [&](std::exception_ptr e) {
    if (!e) ++done;
  });
  io.run();
  EXPECT_EQ(done, 4);
  EXPECT_TRUE(control->paused);
  EXPECT_FALSE(control->cancelled);
}

TEST(WaitForStop, AWakeUpStoresNothingForLaterWaiters) {
  runtime::Notify notify;
  notify.notify_all();
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(io, notify.wait(notify.ticket()), [&](std::exception_ptr) { finished = true; });
  io.run_for(30ms);
  EXPECT_FALSE(finished);
}

TEST(PollRetryWait, ElapsesOrStops) {
  auto control = std::make_shared<UploadControl>();
  EXPECT_EQ(test::run_coro(poll_retry_wait(1ms, control)), RetryWait::Elapsed);
  EXPECT_TRUE(test::run_coro(sleep_or_stop(1ms, control)));

  // A pause during a long wait ends it at once.
  asio::io_context io;
  std::optional<RetryWait> waited;
  asio::co_spawn(io, poll_retry_wait(std::chrono::hours(1), control),
                 [&](std::exception_ptr, RetryWait w) { waited = w; });
  io.poll();
  EXPECT_FALSE(waited);
  control->request_pause();
  io.run();
  EXPECT_EQ(waited, RetryWait::Stopped);

  EXPECT_FALSE(test::run_coro(sleep_or_stop(0ms, control)));  // stopped: never goes on
}

TEST(ActiveUploadSlot, ClaimReleaseAndRefusals) {
  ActiveUploadRegistry registry;
  auto first = begin_active_upload("s1", registry);
  ASSERT_TRUE(first);
  EXPECT_FALSE((*first)->paused || (*first)->cancelled);
  EXPECT_EQ(active_upload_session_id(registry), "s1");
  EXPECT_TRUE(upload_may_be_running(registry));

  for (const char* id : {"s1", "s2"}) {
    auto again = begin_active_upload(id, registry);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "UPLOAD_ALREADY_RUNNING");
  }
  end_active_upload("s2", registry);  // another id: the slot stays
  end_active_upload("S1", registry);  // byte for byte
  EXPECT_EQ(active_upload_session_id(registry), "s1");

  {
    ActiveUploadGuard guard("s1", registry);
    ActiveUploadGuard moved(std::move(guard));
  }
  EXPECT_EQ(active_upload_session_id(registry), std::nullopt);
  EXPECT_FALSE(upload_may_be_running(registry));

  // A fresh control per claim: a pause of the first run never reaches the next.
  (*first)->request_pause();
  auto second = begin_active_upload("s1", registry);
  ASSERT_TRUE(second);
  EXPECT_NE(second->get(), first->get());
  EXPECT_FALSE((*second)->paused);
}

TEST(ActiveUploadSlot, ABrokenLockRefusesClaimsAndHidesTheIdButCountsAsRunning) {
  ActiveUploadRegistry registry;
  ASSERT_TRUE(begin_active_upload("s1", registry));
  try {
    auto guard = registry.lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  auto claim = begin_active_upload("s2", registry);
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error(), "UPLOAD_STATE_LOCK");
  EXPECT_EQ(pause_active_upload(registry), Status(fail("UPLOAD_STATE_LOCK")));
  EXPECT_EQ(cancel_active_upload("s1", registry), Result<bool>(fail("UPLOAD_STATE_LOCK")));
  end_active_upload("s1", registry);
  EXPECT_EQ(active_upload_session_id(registry), std::nullopt);
  EXPECT_TRUE(upload_may_be_running(registry));
  EXPECT_TRUE(registry.lock()->has_value());  // the release did nothing
}

}  // namespace
}  // namespace arv::upload
