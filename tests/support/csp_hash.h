// The policy source that admits a script by its bytes: "'sha256-<standard base64>'".
#pragma once

#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "support/sha256.h"

namespace arv::test {

inline std::string csp_sha256_source(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  auto digest = hash.finish();
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest.data(), static_cast<int>(digest.size()));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

}  // namespace arv::test
