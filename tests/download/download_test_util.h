// Helpers of the download tests: run a coroutine on the runtime and wait for its result.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.h"

namespace arv::download::test {

// Runs `task` on the runtime's orchestration thread and waits here for its result.
template <class T>
T run_on(runtime::Runtime& rt, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
}

}  // namespace arv::download::test
