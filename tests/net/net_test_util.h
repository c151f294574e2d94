// Helpers of the HTTP client tests: make test data (run_coro comes from support/run_coroutine.h).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "fixtures/run_coroutine.h"
#include "net/http_client.h"

namespace arv::test {

// Sends `request` on a fresh io_context of this thread and waits for the answer.
inline Result<net::Response, net::HttpError> send(const net::HttpClient& client,
                                                  net::Request request) {
  return run_coro(client.send(std::move(request)));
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
