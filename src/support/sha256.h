// SHA-256 over OpenSSL's EVP interface, fed in pieces (file bodies arrive in chunks).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace arv {

class Sha256 {
 public:
  // Running out of memory is the only way the digest can fail to start or run; it throws
  // std::bad_alloc like any allocation.
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t n);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

  // The digest of everything fed so far; the object then starts over, empty.
  std::array<unsigned char, 32> finish();
  std::string finish_hex();  // lower case

 private:
  evp_md_ctx_st* ctx_;
};

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

}  // namespace arv
