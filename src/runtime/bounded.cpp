/*
 * Runs indexed jobs through a fixed number of lane coroutines that share one Queue. Each lane
 * takes the next index, awaits that job and repeats, so at most `lanes` jobs are in progress. The
 * lanes are spawned deferred and awaited together as one parallel group.
 */
#include "runtime/bounded.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace arv::runtime {
namespace {

namespace asio = boost::asio;

struct Queue {
  IndexedJob job;
  std::size_t count = 0;
  std::size_t next = 0;
};

// One lane: takes the next job of the list until none is left.
asio::awaitable<void> lane(std::shared_ptr<Queue> queue) {
  while (queue->next < queue->count) {
    const std::size_t index = queue->next++;
    co_await queue->job(index);
  }
}

}  // namespace

asio::awaitable<void> for_each_bounded(std::size_t count, std::size_t limit, IndexedJob job) {
  if (count == 0) co_return;
  // With count 5 and limit 8 this gives 5 lanes, and limit 0 gives 1, so no lane starts on an
  // empty list.
  const std::size_t lanes = std::clamp<std::size_t>(limit, 1, count);
  auto executor = co_await asio::this_coro::executor;
  auto queue = std::make_shared<Queue>(Queue{std::move(job), count, 0});

  using LaneOp = decltype(asio::co_spawn(executor, lane(queue), asio::deferred));
  std::vector<LaneOp> ops;
  ops.reserve(lanes);
  for (std::size_t i = 0; i < lanes; ++i)
    ops.push_back(asio::co_spawn(executor, lane(queue), asio::deferred));

  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto [order, errors] =
      co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  // wait_for_all lets the other lanes finish first. A throwing lane stops only its own loop, and
  // just one exception is rethrown.
  for (const auto& error : errors)
    if (error) std::rethrow_exception(error);
}

}  // namespace arv::runtime
