/*
 * Implements the coroutine mutex. lock tries try_lock first; otherwise it suspends with a fresh id
 * and hands the waiter to park, which queues it under state_. release passes ownership straight to
 * the front waiter without clearing locked_, and cancel removes a queued waiter by id. Every
 * waiter is completed only after state_ is unlocked.
 */
#include "runtime/async_mutex.h"

#include <algorithm>

#include <boost/asio/error.hpp>

namespace arv::runtime {

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  std::uint64_t id;
  {
    std::lock_guard lock(state_);
    // cancel later matches waiters_ entries against this id.
    id = next_id_++;
  }
  auto queue = [this](Waiter waiter) { park(std::move(waiter)); };
  co_return co_await detail::suspend<boost::system::error_code, Guard>(id, std::move(queue));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(state_);
  return locked_;
}

void AsyncMutex::park(Waiter waiter) {
  std::unique_lock lock(state_);
  if (!locked_) {  // released between the first try and now
    locked_ = true;
    lock.unlock();
    std::move(waiter).complete({}, Guard(this));
    return;
  }
  const auto id = waiter.id();
  waiters_.push_back(std::move(waiter));
  // The cancel hook is set once the waiter is in waiters_, so a cancel request finds it there
  // unless release has already taken it out.
  waiters_.back().on_cancel([this, id] { cancel(id); });
}

void AsyncMutex::cancel(std::uint64_t id) {
  std::unique_lock lock(state_);
  auto it = std::find_if(waiters_.begin(), waiters_.end(),
                         [id](const Waiter& w) { return w.id() == id; });
  if (it == waiters_.end()) return;  // already handed the lock: its guard will release it
  Waiter waiter = std::move(*it);
  waiters_.erase(it);
  lock.unlock();
  // The aborted waiter gets an empty Guard, so its destruction releases nothing.
  std::move(waiter).complete(boost::asio::error::operation_aborted, Guard());
}

void AsyncMutex::release() {
  std::unique_lock lock(state_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Hand the lock straight to the first waiter: nobody can take it in between.
  Waiter next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  std::move(next).complete({}, Guard(this));
}

}  // namespace arv::runtime
