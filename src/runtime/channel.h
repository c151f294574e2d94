// Channels between tasks: OneShot carries at most one value from one sender to one receiver;
// Watch holds a latest value that many receivers read and wait on. Both ends may be used from
// any thread; a waiting coroutine resumes on its own executor.
#pragma once

#include <algorithm>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>

#include "runtime/waiter.h"
#include "support/result.h"

namespace arv::runtime {

// Failure text of a receive or a wait whose sending end is gone.
inline constexpr const char* kChannelClosed = "channel closed";

namespace detail {

// Waiters of one channel, kept under the channel's mutex.
class WaiterList {
 public:
  using Waiter = detail::Waiter<boost::system::error_code>;

  // Queues `waiter`; a cancellation request of its coroutine takes it out again and resumes it
  // with operation_aborted. `state` (owned by a shared_ptr) must hold `mutex` and this list.
  template <class State>
  void park(Waiter waiter, const std::shared_ptr<State>& state) {
    const auto id = waiter.id();
    list_.push_back(std::move(waiter));
    list_.back().on_cancel([weak = std::weak_ptr<State>(state), id] {
      auto s = weak.lock();
      if (!s) return;
      std::unique_lock lock(s->mutex);
      auto taken = s->waiters.take(id);
      lock.unlock();
      if (taken) std::move(*taken).complete(boost::asio::error::operation_aborted);
    });
  }

  std::optional<Waiter> take(std::uint64_t id) {
    auto it =
        std::find_if(list_.begin(), list_.end(), [id](const Waiter& w) { return w.id() == id; });
    if (it == list_.end()) return std::nullopt;
    Waiter w = std::move(*it);
    list_.erase(it);
    return w;
  }

  std::list<Waiter> take_all() { return std::exchange(list_, {}); }

  std::uint64_t next_id() { return next_id_++; }

 private:
  std::list<Waiter> list_;
  std::uint64_t next_id_ = 0;
};

// Runs `change` on `state` under its mutex; when it answers true, wakes every waiter once the
// mutex is released (see Waiter::complete).
template <class State, class Change>
bool change_and_wake(State& state, Change change) {
  std::unique_lock lock(state.mutex);
  if (!change()) return false;
  auto waiters = state.waiters.take_all();
  lock.unlock();
  for (auto& w : waiters) std::move(w).complete({});
  return true;
}

// The `park` step of a channel wait (see detail::suspend): queues the waiter, unless `ready`
// holds by the time the state is locked again, as the state may have changed since the caller
// last looked; then the waiter resumes at once and looks again.
template <class State, class Ready>
auto park_unless(std::shared_ptr<State> state, Ready ready) {
  return [state = std::move(state), ready](WaiterList::Waiter waiter) {
    std::unique_lock lock(state->mutex);
    if (ready(*state)) {
      lock.unlock();
      std::move(waiter).complete({});
      return;
    }
    state->waiters.park(std::move(waiter), state);
  };
}

}  // namespace detail

template <class T>
class OneShot {
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_done = false;  // sent, or dropped without sending
    bool receiver_alive = true;
    detail::WaiterList waiters;
  };

 public:
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { close(); }

    // Delivers `value`. Answers false, and drops the value, when the receiver is gone or a value
    // was already sent.
    bool send(T value) {
      if (!state_) return false;
      return detail::change_and_wake(*state_, [&] {
        if (state_->sender_done || !state_->receiver_alive) return false;
        state_->value.emplace(std::move(value));
        state_->sender_done = true;
        return true;
      });
    }

    // Whether the receiving end still exists.
    bool receiver_alive() const {
      if (!state_) return false;
      std::lock_guard lock(state_->mutex);
      return state_->receiver_alive;
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void close() {
      if (!state_) return;
      detail::change_and_wake(*state_, [&] {
        state_->sender_done = true;
        return true;
      });
      state_.reset();
    }

    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Receiver() { close(); }

    // Waits for the value; fails with kChannelClosed when the sender was dropped without sending
    // (or the value was already taken). Cancellation throws operation_aborted.
    boost::asio::awaitable<Result<T>> receive() {
      auto state = state_;  // the coroutine keeps the state alive while it waits
      if (!state) co_return fail(kChannelClosed);
      for (;;) {
        std::uint64_t id;
        {
          std::lock_guard lock(state->mutex);
          if (state->value) {
            T value = std::move(*state->value);
            state->value.reset();
            co_return value;
          }
          if (state->sender_done) co_return fail(kChannelClosed);
          id = state->waiters.next_id();
        }
        // Named: see detail::suspend.
        auto park = detail::park_unless(
            state, [](const State& s) { return s.value.has_value() || s.sender_done; });
        co_await detail::suspend<boost::system::error_code>(id, std::move(park));
      }
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void close() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
      }
      state_.reset();  // may free the state, so only once its mutex is released
    }

    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

template <class T>
class Watch {
  struct State {
    explicit State(T initial) : value(std::move(initial)) {}
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool closed = false;  // the sender is gone
    std::size_t receivers = 0;
    detail::WaiterList waiters;
  };

 public:
  class Receiver;

  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { close(); }

    // Replaces the value and wakes every waiting receiver. Answers false, storing nothing, when
    // no receiver exists.
    bool send(T value) {
      if (!state_) return false;
      return detail::change_and_wake(*state_, [&] {
        if (state_->receivers == 0) return false;
        state_->value = std::move(value);
        ++state_->version;
        return true;
      });
    }

    // A new receiver that has seen the current value.
    Receiver subscribe() const { return Receiver(state_); }

    std::size_t receiver_count() const {
      if (!state_) return 0;
      std::lock_guard lock(state_->mutex);
      return state_->receivers;
    }

   private:
    friend class Watch;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Dropping the sender closes the channel; receivers keep reading the last value.
    void close() {
      if (!state_) return;
      detail::change_and_wake(*state_, [&] {
        state_->closed = true;
        return true;
      });
      state_.reset();
    }

    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(const Receiver& other) : Receiver(other.state_) { seen_ = other.seen_; }
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
    Receiver& operator=(Receiver other) noexcept {
      std::swap(state_, other.state_);
      std::swap(seen_, other.seen_);
      return *this;
    }
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
    }

    // A copy of the latest value. Does not count as having seen it.
    T borrow() const {
      std::lock_guard lock(state_->mutex);
      return state_->value;
    }

    // Whether a value was sent since this receiver last saw one.
    bool has_changed() const {
      std::lock_guard lock(state_->mutex);
      return state_->version != seen_;
    }

    // Waits until a value newer than the last seen one is sent, then marks it seen. Fails with
    // kChannelClosed when the sender is gone and nothing newer is left to see. Cancellation
    // throws operation_aborted.
    boost::asio::awaitable<Status> changed() {
      auto state = state_;
      for (;;) {
        std::uint64_t id;
        {
          std::lock_guard lock(state->mutex);
          if (state->version != seen_) {
            seen_ = state->version;
            co_return ok();
          }
          if (state->closed) co_return fail(kChannelClosed);
          id = state->waiters.next_id();
        }
        const auto seen = seen_;
        // Named: see detail::suspend.
        auto park = detail::park_unless(
            state, [seen](const State& s) { return s.version != seen || s.closed; });
        co_await detail::suspend<boost::system::error_code>(id, std::move(park));
      }
    }

   private:
    friend class Watch;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      ++state_->receivers;
      seen_ = state_->version;
    }

    std::shared_ptr<State> state_;
    std::uint64_t seen_ = 0;
  };

  static std::pair<Sender, Receiver> make(T initial) {
    auto state = std::make_shared<State>(std::move(initial));
    Receiver receiver(state);
    return {Sender(std::move(state)), std::move(receiver)};
  }
};

}  // namespace arv::runtime
