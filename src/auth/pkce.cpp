#include "auth/pkce.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "support/encoding.h"
#include "support/random.h"
#include "support/sha256.h"

namespace arv::auth {

Result<std::string> generate_code_verifier(std::size_t length, const RandomSource& random) {
  static_assert(kVerifierAlphabet.size() == 66);
  // The largest multiple of 66 that fits a byte: bytes at or above it are drawn again.
  constexpr unsigned kLimit = 256 / 66 * 66;
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    auto bytes = random(length - out.size());
    if (!bytes) return fail(bytes.error());
    for (unsigned char b : *bytes) {
      if (b >= kLimit) continue;
      out += kVerifierAlphabet[b % kVerifierAlphabet.size()];
      if (out.size() == length) break;
    }
  }
  return out;
}

Result<std::string> generate_code_verifier(std::size_t length) {
  return generate_code_verifier(length, [](std::size_t n) { return random_bytes(n); });
}

std::string code_challenge(std::string_view verifier) {
  Sha256 digest;
  digest.update(verifier);
  const auto sum = digest.finish();
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

Result<PkcePair> generate_pkce_pair() {
  auto verifier = generate_code_verifier(43);
  if (!verifier) return fail(verifier.error());
  PkcePair pair;
  pair.challenge = code_challenge(*verifier);
  pair.verifier = std::move(*verifier);
  return pair;
}

std::string redirect_address(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}/callback", port);
}

std::string authorize_address(std::string_view base_url, std::string_view redirect_uri,
                              std::string_view challenge, std::string_view state) {
  return fmt::format(
      "{}/api/desktop/auth/authorize?response_type=code&redirect_uri={}&code_challenge={}"
      "&code_challenge_method=S256&state={}&scope={}",
      base_url, percent_encode(redirect_uri), percent_encode(challenge), percent_encode(state),
      percent_encode(kSignInScope));
}

bool state_matches(std::string_view received, std::string_view expected) {
  return received.size() == expected.size() &&
         CRYPTO_memcmp(received.data(), expected.data(), expected.size()) == 0;
}

}  // namespace arv::auth
