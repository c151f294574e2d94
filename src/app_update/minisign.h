// minisign signature verification (Ed25519), for downloaded installers. The public key and the
// signature are each given as the standard Base64 text of a minisign file: the public key file
// (an "untrusted comment:" line, then the key line) and the signature file (an "untrusted
// comment:" line, the signature line, a "trusted comment:" line, the global signature line).
//
// Accepted: signatures of algorithm "ED" (over the BLAKE2b-512 hash of the data) and legacy "Ed"
// (over the data itself), made by the key whose id the public key carries, and whose global
// signature (over the signature and the trusted comment) verifies too, so that the trusted
// comment cannot be changed either.
//
// Pure functions over memory; thread-safe. Failures are texts for the log.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace arv::app_update {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"; false for legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads Base64 of a public key file.
Result<MinisignPublicKey> read_minisign_public_key(std::string_view base64_file);

// Reads Base64 of a signature file.
Result<MinisignSignature> read_minisign_signature(std::string_view base64_file);

// Succeeds only when `data` verifies against the signature with this key.
Status verify_minisign(std::string_view data, const MinisignPublicKey& key,
                       const MinisignSignature& signature);

// Reads both texts and verifies `data`.
Status verify_minisign(std::string_view data, std::string_view base64_public_key,
                       std::string_view base64_signature);

}  // namespace arv::app_update
