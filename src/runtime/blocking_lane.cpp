#include "runtime/blocking_lane.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include <boost/asio/post.hpp>

namespace arv::runtime {

struct BlockingLane::State : std::enable_shared_from_this<State> {
  State(boost::asio::thread_pool& pool, std::size_t limit) : pool(pool), limit(limit) {}

  // A place taken on the pool. Should the pool end without running it (the runtime goes), the
  // queued jobs can never run: they are dropped with it, as the pool drops its own.
  struct Place {
    explicit Place(std::shared_ptr<State> state) : state(std::move(state)) {}
    Place(Place&& other) noexcept : state(std::move(other.state)) {}
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (state) state->abandon();
    }
    std::shared_ptr<State> state;
  };

  // Called with `mutex` held and a place taken: runs `job`, then hands the place to the next.
  void start(Job job) {
    boost::asio::post(pool, [place = Place(shared_from_this()), job = std::move(job)]() mutable {
      try {
        job();
      } catch (...) {
        // A posted job reports its own failures; nothing may end a pool thread.
      }
      job = nullptr;  // what it holds goes before the next job starts
      std::exchange(place.state, nullptr)->next();
    });
  }

  void next() {
    std::lock_guard lock(mutex);
    if (queue.empty()) {
      --running;
      return;
    }
    Job job = std::move(queue.front());
    queue.pop_front();
    start(std::move(job));
  }

  void abandon() {
    std::deque<Job> dropped;
    std::lock_guard lock(mutex);
    dropped.swap(queue);
    --running;
    // `dropped` goes after the lock: what its jobs hold may own this lane.
  }

  boost::asio::thread_pool& pool;
  const std::size_t limit;
  std::mutex mutex;
  std::size_t running = 0;  // places taken: jobs posted to the pool and not yet ended
  std::deque<Job> queue;
};

BlockingLane::BlockingLane(Runtime& runtime, std::size_t limit)
    : state_(std::make_shared<State>(runtime.blocking_pool(), std::max<std::size_t>(limit, 1))) {}

void BlockingLane::post(Job job) {
  std::lock_guard lock(state_->mutex);
  if (state_->running < state_->limit) {
    ++state_->running;
    state_->start(std::move(job));
  } else {
    state_->queue.push_back(std::move(job));
  }
}

boost::asio::awaitable<void> BlockingLane::run_job(Job job) {
  auto park = [this, job = std::move(job)](detail::Waiter<std::exception_ptr> waiter) mutable {
    auto wrapped = [job = std::move(job), waiter = std::move(waiter)]() mutable {
      std::exception_ptr error;
      try {
        job();
      } catch (...) {
        error = std::current_exception();
      }
      job = nullptr;
      std::move(waiter).complete(std::move(error));
    };
    post(Job(std::move(wrapped)));
  };
  co_await detail::suspend<std::exception_ptr>(0, std::move(park));
}

}  // namespace arv::runtime
