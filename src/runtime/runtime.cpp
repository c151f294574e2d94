#include "runtime/runtime.h"

#include <boost/asio/executor_work_guard.hpp>

namespace arv::runtime {

Runtime::Runtime(unsigned blocking_threads)
    : work_(boost::asio::make_work_guard(io_)),
      pool_(blocking_threads),
      thread_([this] { io_.run(); }) {}

void Runtime::stop() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

Runtime::~Runtime() {
  stop();
  pool_.stop();
  pool_.join();
}

}  // namespace arv::runtime
