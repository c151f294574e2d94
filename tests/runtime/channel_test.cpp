/*
 * Exercises the two channel kinds of the runtime. OneShot carries a single value from a Sender to
 * a Receiver. Watch keeps a latest value that any number of receivers read and wait on. Tests
 * drive coroutines on a Runtime through run_on and make the other side act from a posted handler
 * or a plain thread, so a wait has begun before the send or close arrives. A close is made by
 * moving an end into a scope or a unique_ptr and dropping it. Cancellation is tested by binding an
 * asio cancellation_signal to a co_spawn whose future the test thread reads.
 */
#include "runtime/channel.h"

#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.h"
#include "fixtures/run_coroutine.h"

namespace arv::runtime {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using test::run_on;
using test::yield;

TEST(OneShot, DeliversOneValueSentFromAnotherThread) {
  Runtime rt;
  auto [tx, rx] = OneShot<std::unique_ptr<int>>::make();
  bool on_runtime = false;
  std::thread sender;
  // The coroutine records where it resumes, so the test shows that receive completes on a runtime
  // thread even though send ran on a plain thread.
  auto got = run_on(rt, [&]() -> awaitable<Result<std::unique_ptr<int>>> {
    // Posted: the thread starts once this coroutine waits in receive().
    asio::post(rt.executor(), [&] {
      sender = std::thread([&] { EXPECT_TRUE(tx.send(std::make_unique<int>(7))); });
    });
    auto value = co_await rx.receive();
    on_runtime = rt.on_runtime_thread();
    co_return value;
  }());
  // Joined before the asserts and before the thread object dies; destroying a joinable std::thread
  // would call std::terminate.
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 7);
  EXPECT_TRUE(on_runtime);
  // One value only: a second send is refused and a second receive finds the channel closed.
  EXPECT_FALSE(tx.send(std::make_unique<int>(8)));
  auto again = run_on(rt, rx.receive());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "channel closed");
}

TEST(OneShot, ValueSentBeforeTheReceiveIsKept) {
  Runtime rt;
  auto [tx, rx] = OneShot<std::string>::make();
  // The sender is moved into a scoped local and dropped right after sending, so the value must
  // outlive the sender's end.
  EXPECT_TRUE(tx.send("early"));
  { auto dropped = std::move(tx); }
  auto got = run_on(rt, rx.receive());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "early");
}

TEST(OneShot, DroppedSenderFailsTheWaitingReceiver) {
  Runtime rt;
  auto [tx, rx] = OneShot<int>::make();
  // The sender sits in a unique_ptr so the posted handler can destroy it while rx is waiting.
  auto sender = std::make_unique<OneShot<int>::Sender>(std::move(tx));
  auto got = run_on(rt, [&]() -> awaitable<Result<int>> {
    // The post runs only after the coroutine suspends in receive, so the close reaches a receiver
    // that is already waiting.
    asio::post(rt.executor(), [&] { sender.reset(); });
    co_return co_await rx.receive();
  }());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "channel closed");
}

TEST(OneShot, SendWithoutReceiverIsRefused) {
  auto [tx, rx] = OneShot<int>::make();
  EXPECT_TRUE(tx.receiver_alive());
  { auto dropped = std::move(rx); }
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_FALSE(tx.send(1));
}

TEST(OneShot, CancelledReceiveThrowsAndAValueLaterStillArrives) {
  Runtime rt;
  auto [tx, rx] = OneShot<int>::make();
  asio::cancellation_signal cancel;
  auto first = asio::co_spawn(rt.executor(), rx.receive(),
                              asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // One yield gives the spawned receive a turn to start waiting before the cancel is emitted.
  run_on(rt, []() -> awaitable<void> { co_await yield(); }());
  asio::post(rt.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  try {
    // use_future turns the aborted completion into an exception that get() rethrows.
    first.get();
    ADD_FAILURE() << "a cancelled receive answered";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // The cancelled wait left the channel open, so the send is accepted and a fresh receive gets the
  // value.
  EXPECT_TRUE(tx.send(3));
  EXPECT_EQ(run_on(rt, rx.receive()).value(), 3);
}

TEST(Watch, ReceiversSeeTheLatestValueOnce) {
  Runtime rt;
  // The initial value 0 counts as already seen by rx, so it reports no change until a send.
  auto [tx, rx] = Watch<int>::make(0);
  EXPECT_EQ(rx.borrow(), 0);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  EXPECT_TRUE(tx.send(3));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), 3);
  auto late = tx.subscribe();  // has seen the current value
  EXPECT_FALSE(late.has_changed());
  run_on(rt, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await rx.changed());  // the three sends count as one change
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(rx.borrow(), 3);
    // Posted so that the send happens after rx suspends in changed().
    asio::post(rt.executor(), [&] { tx.send(4); });
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), 4);
  }());
  EXPECT_TRUE(late.has_changed());
  EXPECT_EQ(late.borrow(), 4);
  // The two receivers are rx and the subscribed late.
  EXPECT_EQ(tx.receiver_count(), 2u);
}

TEST(Watch, OneSendWakesEveryWaitingReceiverFromAnotherThread) {
  Runtime rt;
  auto [tx, rx] = Watch<bool>::make(false);
  auto rx2 = rx;  // copies are receivers of their own
  int woken = 0;
  int waiting = 0;
  auto waiter = [&](Watch<bool>::Receiver r) -> awaitable<void> {
    ++waiting;
    auto status = co_await r.changed();
    EXPECT_TRUE(status.has_value());
    EXPECT_TRUE(r.borrow());
    EXPECT_TRUE(rt.on_runtime_thread());
    ++woken;
  };
  run_on(rt, [&]() -> awaitable<void> {
    // Each waiter takes its Receiver by value, so the running waiters hold two more copies. That
    // gives four receivers: rx, rx2 and those two copies.
    asio::co_spawn(rt.executor(), waiter(rx), asio::detached);
    asio::co_spawn(rt.executor(), waiter(rx2), asio::detached);
    while (waiting < 2) co_await yield();
    EXPECT_EQ(tx.receiver_count(), 4u);
    // The send comes from a plain thread that is joined at once, yet the check inside waiter shows
    // both waiters resume on the runtime thread.
    std::thread([&] { EXPECT_TRUE(tx.send(true)); }).join();
    while (woken < 2) co_await yield();
  }());
  EXPECT_EQ(woken, 2);
}

TEST(Watch, DroppedSenderClosesButTheLastValueStaysReadable) {
  Runtime rt;
  auto [tx, rx] = Watch<bool>::make(false);
  auto sender = std::make_unique<Watch<bool>::Sender>(std::move(tx));
  // The handler sends and then destroys the sender, in that order, while rx waits.
  auto status = run_on(rt, [&]() -> awaitable<Status> {
    asio::post(rt.executor(), [&] {
      sender->send(true);
      sender.reset();
    });
    auto first = co_await rx.changed();  // the send is seen before the close
    EXPECT_TRUE(first.has_value());
    // The second wait finds no unseen value and a closed channel, so it fails.
    co_return co_await rx.changed();
  }());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "channel closed");
  // Closing keeps the stored value, so borrow still returns the last send.
  EXPECT_TRUE(rx.borrow());
}

TEST(Watch, SendWithoutReceiversStoresNothing) {
  auto [tx, rx] = Watch<int>::make(1);
  { auto dropped = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  // With no receiver the send returns false and stores nothing, so a new subscription still reads
  // 1.
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(tx.subscribe().borrow(), 1);
}

TEST(Watch, CancelledWaitThrowsAndLeavesTheReceiverUsable) {
  Runtime rt;
  auto [tx, rx] = Watch<int>::make(0);
  asio::cancellation_signal cancel;
  auto waiting = asio::co_spawn(rt.executor(), rx.changed(),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  run_on(rt, []() -> awaitable<void> { co_await yield(); }());
  asio::post(rt.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  // As with OneShot, the cancelled wait surfaces as a system_error rethrown from the future.
  EXPECT_THROW(waiting.get(), boost::system::system_error);
  tx.send(5);
  // The receiver stays usable after the cancel, and the later send counts as a change.
  EXPECT_TRUE(run_on(rt, rx.changed()).has_value());
  EXPECT_EQ(rx.borrow(), 5);
}

}  // namespace
}  // namespace arv::runtime
