/*
 * Holds one OpenSSL digest context per object. Construction allocates and initialises it, update
 * feeds bytes, and finish reads the digest and reinitialises the same context, so one object can
 * hash message after message. A move leaves the source with a null context.
 */
#include "support/sha256.h"

#include <new>
#include <utility>

#include <openssl/evp.h>

#include "support/encoding.h"

namespace arv {
namespace {

// With the default provider, SHA-256's init, update and final fail only when an allocation does.
void check(int rc) {
  if (rc != 1) throw std::bad_alloc();
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here.
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    // The self-assignment check matters: without it the context would be freed and then kept.
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::update(const void* data, std::size_t n) {
  // Zero-length input never reaches OpenSSL, so a null pointer with n of zero is accepted.
  if (n == 0) return;
  check(EVP_DigestUpdate(ctx_, data, n));
}

std::array<unsigned char, 32> Sha256::finish() {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(ctx_, digest.data(), &length));
  check(EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr));
  return digest;
}

std::string Sha256::finish_hex() {
  auto digest = finish();
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish_hex();
}

}  // namespace arv
