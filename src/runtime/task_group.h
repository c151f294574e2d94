// A group of child coroutines started by one coroutine on its executor, at most `limit` running at
// once, that the starter joins before it goes on. Meant for the orchestration thread: the group's
// count is kept without a lock.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace arv::runtime {

class TaskGroup {
 public:
  explicit TaskGroup(std::size_t limit);  // a limit of 0 counts as 1
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Waits until fewer than `limit` tasks of the group are running, then starts `task` on the
  // caller's executor and returns.
  boost::asio::awaitable<void> spawn(boost::asio::awaitable<void> task);

  // Waits until every task of the group has ended; then rethrows the first exception a task
  // ended with, if any.
  boost::asio::awaitable<void> join();

  std::size_t running() const;

 private:
  struct State;
  boost::asio::awaitable<void> wait_while(bool (*busy)(const State&));
  std::shared_ptr<State> state_;
};

}  // namespace arv::runtime
