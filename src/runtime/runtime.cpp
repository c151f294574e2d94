/*
 * Keeps a process-wide map from each Runtime's io_context to a shared alive flag, so liveness can
 * tell from an executor whether its context still exists. Runtime runs io_ on one thread, kept
 * from running out of work by a work guard, beside a pool for blocking work.
 */
#include "runtime/runtime.h"

#include <mutex>
#include <unordered_map>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>

namespace arv::runtime {

namespace detail {
namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<const void*, std::shared_ptr<std::atomic<bool>>> flags;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void Liveness::attach(const void* context) {
  context_ = context;
  alive_ = std::make_shared<std::atomic<bool>>(true);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.flags[context_] = alive_;
}

Liveness::~Liveness() {
  if (!alive_) return;
  // The flag is cleared before the entry is erased, so anyone holding the pointer that liveness
  // returned sees false afterwards.
  alive_->store(false);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.flags.erase(context_);
}

std::shared_ptr<const std::atomic<bool>> liveness(const boost::asio::any_io_executor& executor) {
  const void* context = static_cast<const boost::asio::execution_context*>(
      &boost::asio::query(executor, boost::asio::execution::context));
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.flags.find(context);
  // This is nullptr for a context that was never attached or has already been destroyed.
  if (it == r.flags.end()) return nullptr;
  return it->second;
}

}  // namespace detail

Runtime::Runtime(unsigned blocking_threads)
    : work_(boost::asio::make_work_guard(io_)), pool_(blocking_threads) {
  // The cast to execution_context* makes the key the same address that liveness derives from an
  // executor's context query.
  liveness_.attach(static_cast<boost::asio::execution_context*>(&io_));
  thread_ = std::thread([this] { io_.run(); });
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

Runtime::~Runtime() {
  stop();
  // The pool is stopped only after the orchestration thread has joined.
  pool_.stop();
  pool_.join();
}

}  // namespace arv::runtime
