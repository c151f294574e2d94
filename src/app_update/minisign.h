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
// Data that arrives in pieces (an installer streamed to a file) is checked in steps: the
// signer and the trusted comment first (check_minisign_signer), before any data is fetched; then
// the data, either as the BLAKE2b-512 digest of its stream (MinisignHasher, prehashed signatures)
// or whole (legacy signatures, e.g. over a mapped file).
//
// Pure functions over memory; thread-safe (a MinisignHasher is used by one thread at a time).
// Failures are texts for the log.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sodium.h>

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

// The key id and the global signature (over the signature and the trusted comment): whether the
// signature is this key's and its trusted comment is the signer's. Needs no data.
Status check_minisign_signer(const MinisignPublicKey& key, const MinisignSignature& signature);

// A prehashed signature over data whose BLAKE2b-512 digest is `digest` (check the signer too).
// A legacy signature fails: it needs the data itself.
using MinisignDigest = std::array<std::uint8_t, 64>;
Status verify_minisign_digest(const MinisignDigest& digest, const MinisignPublicKey& key,
                              const MinisignSignature& signature);

// The BLAKE2b-512 digest of a stream, the hash a prehashed signature signs.
class MinisignHasher {
 public:
  MinisignHasher();
  void update(std::span<const char> piece);
  // The digest of everything given; the hasher is spent afterwards.
  MinisignDigest finish();

 private:
  crypto_generichash_state state_{};
};

// The value of the `file:` field of a trusted comment as the signing tool writes it
// ("timestamp:1700000000<TAB>file:NAME<TAB>hashed"): from after "file:" to the next tab or the
// end. The field starts the comment or follows a blank or a tab. None without such a field.
std::optional<std::string_view> minisign_signed_file(std::string_view trusted_comment);

// Reads both texts and verifies `data`.
Status verify_minisign(std::string_view data, std::string_view base64_public_key,
                       std::string_view base64_signature);

}  // namespace arv::app_update
