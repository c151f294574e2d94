// Helpers of the HTTP client tests: run a coroutine to its end, hash, make test data.
#pragma once

#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include <openssl/evp.h>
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

class TestSha256 {
 public:
  TestSha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void update(const void* data, size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
  std::string finish_hex() {
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 0xF];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

inline std::string test_sha256_hex(std::string_view data) {
  TestSha256 h;
  h.update(data.data(), data.size());
  return h.finish_hex();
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
