/*
 * Sets the pause and cancel flags, wakes the waiters, and builds the run's stoppable waits on
 * those flags. wait_for_stop loops on the control's notifier until a flag is seen. poll_retry_wait
 * races that loop against a steady timer and reports which side finished. sleep_or_stop turns the
 * race into a go-on answer and checks the flags once more after the timer wins.
 */
#include "upload/control.h"

#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace arv::upload {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  boost::system::error_code ec;  // a cancelled sleep simply ends
  // redirect_error stops the timer's cancellation from throwing out of the coroutine when the stop
  // side of a race wins.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

bool coin() {
  thread_local std::minstd_rand gen{std::random_device{}()};
  // The generator is thread_local, so it is seeded once per thread; its lowest bit picks the
  // order.
  return (gen() & 1U) != 0;
}

}  // namespace

void UploadControl::request_pause() {
  // The flag is set before the wake, so a waiter that wakes and reads stop_requested already sees
  // it.
  paused.exchange(true);
  notify.notify_all();
}

void UploadControl::request_cancel() {
  cancelled.exchange(true);
  notify.notify_all();
}

asio::awaitable<void> wait_for_stop(std::shared_ptr<UploadControl> control) {
  for (;;) {
    const auto ticket = control->notify.ticket();
    if (control->stop_requested()) co_return;
    co_await control->notify.wait(ticket);
  }
}

asio::awaitable<RetryWait> poll_retry_wait(std::chrono::milliseconds delay,
                                           std::shared_ptr<UploadControl> control) {
  using namespace asio::experimental::awaitable_operators;
  // Named first: temporaries inside a co_await expression are destroyed twice by g++ 12.
  auto sleep = sleep_for(delay);
  auto stop = wait_for_stop(std::move(control));
  // Both sides may be ready at once; the one started first wins, so the order is drawn.
  if (coin()) {
    auto r = co_await (std::move(sleep) || std::move(stop));
    co_return r.index() == 0 ? RetryWait::Elapsed : RetryWait::Stopped;
  }
  auto r = co_await (std::move(stop) || std::move(sleep));
  co_return r.index() == 1 ? RetryWait::Elapsed : RetryWait::Stopped;
}

asio::awaitable<bool> sleep_or_stop(std::chrono::milliseconds delay,
                                    std::shared_ptr<UploadControl> control) {
  auto waiting = poll_retry_wait(delay, control);
  const RetryWait waited = co_await std::move(waiting);
  // A flag set just as the timer won the race still answers false.
  co_return waited == RetryWait::Elapsed && !control->stop_requested();
}

}  // namespace arv::upload
