// Structured, bounded concurrency inside one coroutine: a list of jobs driven by the calling
// coroutine with at most `limit` in progress at once. The jobs run on the caller's executor as
// child operations of its one co_await: they start in index order, never outlive the call, and a
// cancellation of the caller reaches every job in progress.
#pragma once

#include <cstddef>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace arv::runtime {

using IndexedJob = std::function<boost::asio::awaitable<void>(std::size_t index)>;

// Runs job(0) .. job(count - 1). Whenever fewer than `limit` jobs are in progress and some have not
// started, the next one starts; returns once every job has ended. A `limit` of 0 counts as 1. An
// exception of a job is rethrown here after all jobs have ended. The caller's executor must run on
// one thread (the orchestration thread): the jobs share the position in the list without a lock.
boost::asio::awaitable<void> for_each_bounded(std::size_t count, std::size_t limit, IndexedJob job);

}  // namespace arv::runtime
