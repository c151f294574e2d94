// Helpers of the HTTP client tests: run a coroutine to its end, make test data.
#pragma once

#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace arv::test {

// Runs `task` on a fresh io_context on this thread until it completes; returns its value.
template <class T>
T run_coro(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

inline std::shared_ptr<const std::string> random_bytes(size_t size, unsigned seed = 1) {
  auto out = std::make_shared<std::string>(size, '\0');
  std::mt19937_64 rng(seed);
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(out->data() + i, &v, 8);
  }
  for (; i < size; ++i) (*out)[i] = static_cast<char>(rng());
  return out;
}

}  // namespace arv::test
