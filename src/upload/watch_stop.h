// The watch task's stop signal: one sending end, held by the watch's registration, and one
// receiving end, held by the task. Nothing is sent; releasing the sending end raises the signal,
// which ends a wait in progress at once and is seen by every later check.
//
// Threads: the sending end may be released on any thread; the receiving end is used by one
// coroutine on the runtime's orchestration thread (a single-threaded executor), where the raise
// also cancels its wait. Failures: none.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace arv::upload {

struct WatchStopState {
  explicit WatchStopState(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
  std::atomic<bool> raised{false};
  boost::asio::steady_timer timer;  // touched on its executor only
};

class WatchStopSender {
 public:
  WatchStopSender() = default;
  explicit WatchStopSender(std::shared_ptr<WatchStopState> state) : state_(std::move(state)) {}
  WatchStopSender(WatchStopSender&& other) noexcept = default;
  WatchStopSender& operator=(WatchStopSender&& other) noexcept;
  WatchStopSender(const WatchStopSender&) = delete;
  WatchStopSender& operator=(const WatchStopSender&) = delete;
  ~WatchStopSender() { raise(); }

 private:
  void raise() noexcept;
  std::shared_ptr<WatchStopState> state_;
};

class WatchStopReceiver {
 public:
  explicit WatchStopReceiver(std::shared_ptr<WatchStopState> state) : state_(std::move(state)) {}
  bool raised() const { return state_->raised.load(std::memory_order_acquire); }
  // Waits `period` or until the signal is raised; answers whether it is raised.
  boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration period);

 private:
  std::shared_ptr<WatchStopState> state_;
};

struct WatchStopChannel {
  WatchStopSender sender;
  WatchStopReceiver receiver;
};

// A new signal whose waits run on `executor`.
WatchStopChannel make_watch_stop(boost::asio::any_io_executor executor);

}  // namespace arv::upload
