/*
 * Draws random bytes from OpenSSL's generator. random_bytes fills a string of the requested length
 * and returns OpenSSL's error text when the generator refuses. uuid_v4 takes sixteen bytes,
 * falling back to std::random_device, then sets the version and variant bits and formats the bytes
 * as hyphenated lower-case hex.
 */
#include "support/random.h"

#include <algorithm>
#include <array>
#include <climits>
#include <random>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "support/encoding.h"

namespace arv {

Result<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  auto* data = reinterpret_cast<unsigned char*>(out.data());
  std::size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int count, so a request longer than INT_MAX is filled over several
    // calls; for n of zero the loop never runs and an empty string comes back.
    std::size_t chunk = std::min<std::size_t>(n - done, INT_MAX);
    if (RAND_bytes(data + done, static_cast<int>(chunk)) != 1) {
      char text[256];
      ERR_error_string_n(ERR_get_error(), text, sizeof text);
      return failf("random generator failed: {}", text);
    }
    done += chunk;
  }
  return out;
}

std::string uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // Clears the queued OpenSSL error so that a later ERR_get_error elsewhere does not report this
    // failure.
    ERR_clear_error();
    std::random_device device;
    for (std::size_t i = 0; i < b.size(); i += 4) {
      auto word = device();
      // Each 32-bit word fills four bytes, lowest byte first; four words cover the sixteen bytes.
      for (std::size_t k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(word >> (8 * k));
    }
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string hex = hex_lower(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

}  // namespace arv
