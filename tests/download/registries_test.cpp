#include "download/registries.h"

#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "fixtures/run_coroutine.h"
#include "runtime/blocking.h"
#include "runtime/runtime.h"

namespace arv::download {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

using arv::test::run_on;

const std::string kAlreadyRunning = "Le téléchargement du lot B-1 est déjà en cours.";

TEST(ActiveTransfers, OneRunPerBatch) {
  ActiveTransfers registry;
  EXPECT_FALSE(has_active_transfers(registry));
  {
    auto first = register_active_transfer("B-1", registry);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(has_active_transfers(registry));

    auto second = register_active_transfer("B-1", registry);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), kAlreadyRunning);
    // The refusal left the first run's entry alone.
    EXPECT_FALSE(register_active_transfer("B-1", registry));
    EXPECT_TRUE(has_active_transfers(registry));

    // Ids are compared byte for byte: another case is another batch.
    auto other = register_active_transfer("b-1", registry);
    ASSERT_TRUE(other) << other.error();

    // Moving the guard moves the entry's ownership; only the last owner removes it.
    ActiveTransferGuard moved = std::move(*first);
    EXPECT_EQ(moved.batch_id(), "B-1");
    first = fail("moved");  // destroys the moved-from guard, which must remove nothing
    EXPECT_FALSE(register_active_transfer("B-1", registry));
  }
  EXPECT_FALSE(has_active_transfers(registry));
  EXPECT_TRUE(register_active_transfer("B-1", registry));  // accepted once the guard dropped
}

TEST(ActiveTransfers, ABrokenLockRefusesRunsAndCountsAsBusy) {
  ActiveTransfers registry;
  auto guard = register_active_transfer("B-1", registry);
  ASSERT_TRUE(guard);
  // A holder that fails inside the lock breaks it for good.
  EXPECT_THROW((void)registry.with_lock([](auto&) -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);

  auto refused = register_active_transfer("B-2", registry);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "queue lock poisoned: poisoned lock: another task failed inside");
  EXPECT_TRUE(has_active_transfers(registry));
  guard = fail("dropped");  // the guard's drop removes nothing from a broken set
  EXPECT_TRUE(has_active_transfers(registry));
  EXPECT_EQ(registry.lock()->size(), 1u);
}

awaitable<void> cancel_reaches_its_run(CancelSignals& signals) {
  // A cancel before the run is transferring has no effect on it.
  co_await signals.cancel("B-1");
  auto run1 = co_await signals.insert("B-1");
  auto run2 = co_await signals.insert("B-2");
  auto transfer = run1;  // each transfer reads through a receiver of its own
  EXPECT_FALSE(run1.borrow());

  co_await signals.cancel("unknown");
  EXPECT_FALSE(run1.borrow());

  co_await signals.cancel("B-1");
  EXPECT_TRUE(run1.borrow());
  EXPECT_TRUE(transfer.borrow());
  auto seen = co_await transfer.changed();
  EXPECT_TRUE(seen);
  EXPECT_FALSE(run2.borrow());  // the other batch goes on
}

awaitable<void> cancel_after_removal(CancelSignals& signals) {
  auto run = co_await signals.insert("B-1");
  co_await signals.cancel("B-1");
  // The sender went with the cancel: a second cancel and the run's own removal change nothing.
  co_await signals.cancel("B-1");
  co_await signals.remove("B-1");
  EXPECT_TRUE(run.borrow());
  auto seen = co_await run.changed();  // sees the cancel
  EXPECT_TRUE(seen);
  auto closed = co_await run.changed();  // nothing newer will come
  EXPECT_FALSE(closed);
  EXPECT_EQ(closed.error(), runtime::kChannelClosed);

  // After a run removed its entry, a cancel no longer reaches it.
  auto finished = co_await signals.insert("B-2");
  co_await signals.remove("B-2");
  co_await signals.cancel("B-2");
  EXPECT_FALSE(finished.borrow());
}

TEST(CancelSignals, ACancelReachesTheRegisteredRunOnly) {
  runtime::Runtime rt;
  CancelSignals signals;
  run_on(rt, cancel_reaches_its_run(signals));
}

TEST(CancelSignals, NothingReachesARunOnceItsSenderIsGone) {
  runtime::Runtime rt;
  CancelSignals signals;
  run_on(rt, cancel_after_removal(signals));
}

TEST(CancelSignals, ANewRunReplacesALeftoverSender) {
  runtime::Runtime rt;
  CancelSignals signals;
  run_on(rt, [&]() -> awaitable<void> {
    auto stale = co_await signals.insert("B-1");
    auto fresh = co_await signals.insert("B-1");
    auto stale_changed = co_await stale.changed();
    EXPECT_FALSE(stale_changed);  // its channel closed when the sender was dropped
    co_await signals.cancel("B-1");
    EXPECT_TRUE(fresh.borrow());
    EXPECT_FALSE(stale.borrow());
  }());
}

TEST(CancelSignals, TheProcessWideCommandBodyReachesARun) {
  runtime::Runtime rt;
  run_on(rt, []() -> awaitable<void> {
    auto receiver = co_await download_registries().cancel_signals.insert("process-wide-run");
    co_await cancel_batch_download("process-wide-run");
    EXPECT_TRUE(receiver.borrow());
  }());
}

TEST(FlatDownloadLock, FlatRunsFollowOneAnotherInArrivalOrder) {
  runtime::Runtime rt;
  DownloadRegistries registries;
  std::vector<std::string> events;
  int done = 0;
  auto flat_run = [&](std::string name) -> awaitable<void> {
    auto guard = co_await registries.flat_download_lock.lock();
    events.push_back(name + " start");
    co_await runtime::sleep_for(std::chrono::milliseconds(2));
    events.push_back(name + " end");
    ++done;
  };
  run_on(rt, [&]() -> awaitable<void> {
    for (std::string name : {"a", "b", "c"})
      asio::co_spawn(rt.executor(), flat_run(name), asio::detached);
    while (done < 3) co_await runtime::sleep_for(std::chrono::milliseconds(1));
  }());
  EXPECT_EQ(events,
            (std::vector<std::string>{"a start", "a end", "b start", "b end", "c start", "c end"}));
}

}  // namespace
}  // namespace arv::download
