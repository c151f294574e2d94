// A suspended coroutine waiting for a runtime primitive (async mutex, channels) to wake it. The
// primitive keeps the Waiter in its queue and completes it from any thread; the coroutine always
// resumes on its own executor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.h"

namespace arv::runtime::detail {

template <class... Args>
class Waiter {
 public:
  using Handler = boost::asio::any_completion_handler<void(Args...)>;

  Waiter(Handler handler, boost::asio::any_io_executor executor, std::uint64_t id)
      : slot_(handler.get_cancellation_slot()),
        handler_(std::move(handler)),
        executor_(std::move(executor)),
        alive_(liveness(executor_)),
        id_(id) {}
  Waiter(Waiter&&) = default;
  Waiter& operator=(Waiter&&) = default;
  ~Waiter() {
    if (handler_ && runtime_gone()) abandon();
  }

  std::uint64_t id() const { return id_; }

  // Installs what a cancellation request of the waiting coroutine runs. Call it while the
  // primitive's own lock is held and the waiter is queued, so that the request finds it.
  template <class F>
  void on_cancel(F f) {
    if (slot_.is_connected()) {
      slot_.assign([f = std::move(f)](boost::asio::cancellation_type) mutable { f(); });
    }
  }

  // Resumes the coroutine with `args`, posted to its executor; callable from any thread. Call it
  // after releasing the primitive's lock: a runtime that shuts down destroys the posted handler
  // unrun, and an argument such as a mutex guard then releases in place.
  // A waiter still parked in a process-wide registry when the program ends is completed (or
  // dropped) after its runtime is gone: its coroutine is then left as it is, since even
  // destroying it would post into the ended loop.
  void complete(Args... args) && {
    if (runtime_gone()) return abandon();
    boost::asio::post(executor_, [slot = slot_, handler = std::move(handler_),
                                  ... args = std::move(args)]() mutable {
      slot.clear();  // the cancellation handler refers to this wait, which is over
      std::move(handler)(std::move(args)...);
    });
  }

 private:
  bool runtime_gone() const { return alive_ && !alive_->load(); }
  void abandon() { (void)new Handler(std::move(handler_)); }  // deliberate leak, see complete()

  boost::asio::cancellation_slot slot_;
  Handler handler_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<const std::atomic<bool>> alive_;
  std::uint64_t id_;
};

// Suspends the calling coroutine and hands `park` a Waiter (with the given id) once it is
// suspended; the coroutine resumes when the waiter is completed. With an error_code first in
// Args, an error is thrown as boost::system::system_error.
//
// Pass `park` as a named variable, never as a lambda written inside the co_await expression:
// g++ 12 miscompiles closure and braced aggregate temporaries of a co_await expression (one copy
// is destroyed twice).
template <class... Args, class Park>
auto suspend(std::uint64_t id, Park park) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Args...)>(
      [id, park = std::move(park)](auto handler) mutable {
        auto executor = boost::asio::get_associated_executor(handler);
        park(Waiter<Args...>(typename Waiter<Args...>::Handler(std::move(handler)),
                             std::move(executor), id));
      },
      boost::asio::use_awaitable);
}

}  // namespace arv::runtime::detail
