// The asynchronous runtime: one orchestration thread running an io_context, on which every
// asynchronous command and background task runs as a coroutine, plus a blocking pool for
// directory walks, copies and moves.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace arv::runtime {

namespace detail {
// Whether the runtime that owns the context of `executor` still exists, as a flag that turns
// false once the runtime (its io_context included) is gone; none for a context no Runtime owns.
// Call it while that context is alive. Waiters use it not to post into a runtime that has ended.
std::shared_ptr<const std::atomic<bool>> liveness(const boost::asio::any_io_executor& executor);

// Registers the flag of one runtime's context; ends with the object, after the context.
class Liveness {
 public:
  Liveness() = default;
  ~Liveness();
  void attach(const void* context);
  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;

 private:
  const void* context_ = nullptr;
  std::shared_ptr<std::atomic<bool>> alive_;
};
}  // namespace detail

// The blocking pool of the program. Its work mostly waits on the disk (the flush before a
// downloaded file is moved into place, walks, copies), so it runs more jobs side by side than
// there are cores: a download of many small files keeps one flush per transfer in flight.
inline constexpr unsigned kProgramBlockingThreads = 16;

class Runtime {
 public:
  explicit Runtime(unsigned blocking_threads = 4);
  // Stops the loop, joins its thread and the pool; then destroys the tasks still suspended
  // (their cleanup runs, their work does not go on).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::thread_pool& blocking_pool() { return pool_; }
  boost::asio::io_context& io_context() { return io_; }

  // Stops the loop and joins its thread, keeping the tasks suspended (nothing resumes them any
  // more) until the runtime goes. For the end of the program: what completes after this, such as
  // aborted transfers, only waits to be destroyed with the runtime. Idempotent; never call it on
  // the orchestration thread.
  void stop();

  // True when called on the orchestration thread.
  bool on_runtime_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  // Declared first, so it ends after everything below: waiters still parked in process-wide
  // registries at exit then leave the destroyed loop alone.
  detail::Liveness liveness_;
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool pool_;
  std::thread thread_;
};

}  // namespace arv::runtime
