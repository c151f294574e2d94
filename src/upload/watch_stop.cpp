#include "upload/watch_stop.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace arv::upload {

WatchStopSender& WatchStopSender::operator=(WatchStopSender&& other) noexcept {
  if (this != &other) {
    raise();
    state_ = std::move(other.state_);
  }
  return *this;
}

void WatchStopSender::raise() noexcept {
  if (!state_) return;
  auto state = std::move(state_);
  state->raised.store(true, std::memory_order_release);
  // The timer belongs to the waiting task's executor: cancel it there, not from this thread.
  try {
    boost::asio::post(state->timer.get_executor(), [state] { state->timer.cancel(); });
  } catch (...) {
    // The runtime is gone: no task waits any more.
  }
}

boost::asio::awaitable<bool> WatchStopReceiver::wait(std::chrono::steady_clock::duration period) {
  if (raised()) co_return true;
  state_->timer.expires_after(period);
  boost::system::error_code ec;  // a cancelled wait is the raise, not a failure
  auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
  co_await state_->timer.async_wait(token);
  co_return raised();
}

WatchStopChannel make_watch_stop(boost::asio::any_io_executor executor) {
  auto state = std::make_shared<WatchStopState>(std::move(executor));
  return {WatchStopSender(state), WatchStopReceiver(state)};
}

}  // namespace arv::upload
