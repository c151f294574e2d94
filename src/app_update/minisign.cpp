/*
 * Reads minisign public key and signature files, each given as Base64 of the whole file, and
 * verifies data against them with libsodium's Ed25519 and BLAKE2b. Both readers decode the outer
 * Base64, split the text into lines, check the comment prefixes and decode the inner Base64 lines
 * into fixed-size arrays, the first two bytes naming the algorithm and the next eight the key id.
 * verify_minisign checks the key id, then the data signature, then the global signature over the
 * signature and the trusted comment. MinisignHasher lets a caller hash data in pieces and check
 * the digest with verify_minisign_digest, with check_minisign_signer covering the key id and
 * trusted comment afterwards.
 */
#include "app_update/minisign.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "support/sodium.h"

namespace arv::app_update {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The buffer holds 3 bytes for every 4 characters plus 3 spare, more than any Base64 text decodes
// to: 8 characters get 9 bytes and decode to at most 6, and the decoded length then trims it.
Result<std::string> base64_decode(std::string_view text, std::string_view what) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  // No characters to skip and no end pointer: the whole text must be Base64, padding included.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return failf("{} is not valid Base64", what);
  }
  out.resize(length);
  return out;
}

// The file's lines without their line ends ("\n" or "\r\n"); trailing empty lines dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // For "a", CR, LF, "b", LF, LF this gives "a", "b" and an empty line, which the trailing trim
  // removes; an empty line in the middle stays and changes the line count the readers check.
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Minisign shows key ids as the hexadecimal of the 8 bytes read as a little-endian number.
std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  std::uint64_t value = 0;
  // Bytes are taken from the last to the first, so id[0] ends up least significant: bytes 01 02
  // followed by six zeros give 0x0201, shown as "201" without leading zeros.
  for (std::size_t i = id.size(); i-- > 0;) value = (value << 8) | id[i];
  return fmt::format("{:X}", value);
}

// Callers have already checked that `from` holds at least N bytes; the copy reads exactly N.
template <std::size_t N>
void copy_bytes(std::string_view from, std::array<std::uint8_t, N>& to) {
  std::copy_n(reinterpret_cast<const std::uint8_t*>(from.data()), N, to.begin());
}

// True only when libsodium accepts the 64-byte Ed25519 signature over exactly these bytes with the
// 32-byte key.
bool verifies(const std::array<std::uint8_t, 64>& signature, std::string_view message,
              const std::array<std::uint8_t, 32>& key) {
  return crypto_sign_verify_detached(signature.data(),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.data()) == 0;
}

}  // namespace

Result<MinisignPublicKey> read_minisign_public_key(std::string_view base64_file) {
  auto file = base64_decode(base64_file, "the public key");
  if (!file) return fail(std::move(file.error()));
  const auto lines = lines_of(*file);
  // Exactly two lines must remain after the trim: the untrusted comment and the key line.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix))
    return fail("the public key is not a minisign public key file");
  auto bytes = base64_decode(lines[1], "the public key line");
  if (!bytes) return fail(std::move(bytes.error()));
  // Two algorithm bytes, eight of key id and thirty-two of Ed25519 key make 42.
  if (bytes->size() != 2 + 8 + 32) return fail("the public key line has the wrong length");
  if (!bytes->starts_with("Ed")) return fail("the public key is not an Ed25519 key");
  MinisignPublicKey key;
  copy_bytes(std::string_view(*bytes).substr(2, 8), key.key_id);
  copy_bytes(std::string_view(*bytes).substr(10, 32), key.key);
  return key;
}

Result<MinisignSignature> read_minisign_signature(std::string_view base64_file) {
  auto file = base64_decode(base64_file, "the signature");
  if (!file) return fail(std::move(file.error()));
  const auto lines = lines_of(*file);
  // Four lines: untrusted comment, signature line, trusted comment and global signature; only the
  // trusted comment's text after its prefix is kept.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return fail("the signature is not a minisign signature file");
  }
  auto bytes = base64_decode(lines[1], "the signature line");
  if (!bytes) return fail(std::move(bytes.error()));
  if (bytes->size() != 2 + 8 + 64) return fail("the signature line has the wrong length");
  MinisignSignature signature;
  // "ED" marks a signature over the BLAKE2b-512 digest of the data, "Ed" one over the data itself,
  // which can only be checked with all bytes at hand.
  if (bytes->starts_with("ED")) {
    signature.prehashed = true;
  } else if (bytes->starts_with("Ed")) {
    signature.prehashed = false;
  } else {
    return fail("the signature uses an unknown algorithm");
  }
  copy_bytes(std::string_view(*bytes).substr(2, 8), signature.key_id);
  copy_bytes(std::string_view(*bytes).substr(10, 64), signature.signature);
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = base64_decode(lines[3], "the global signature");
  if (!global) return fail(std::move(global.error()));
  if (global->size() != 64) return fail("the global signature has the wrong length");
  copy_bytes(*global, signature.global_signature);
  return signature;
}

// It compares key ids itself, since verify_minisign_digest does not, so a caller that checked a
// digest still gets the key id checked here.
Status check_minisign_signer(const MinisignPublicKey& key, const MinisignSignature& signature) {
  if (!sodium_ready()) return fail("the crypto library cannot start");
  if (signature.key_id != key.key_id) {
    return failf("the signature was made by key {}, not by the trusted key {}",
                 key_id_text(signature.key_id), key_id_text(key.key_id));
  }
  // The trusted comment is covered by the global signature, over the signature and the comment.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()),
                             signature.signature.size());
  // The global message is the 64 signature bytes followed by the comment text, in that order.
  global_message += signature.trusted_comment;
  if (!verifies(signature.global_signature, global_message, key.key))
    return fail("the global signature does not match the trusted comment");
  return ok();
}

Status verify_minisign_digest(const MinisignDigest& digest, const MinisignPublicKey& key,
                              const MinisignSignature& signature) {
  if (!sodium_ready()) return fail("the crypto library cannot start");
  // A legacy signature covers the raw bytes, for which a digest cannot stand in.
  if (!signature.prehashed) return fail("a legacy signature cannot be checked against a digest");
  const std::string_view message(reinterpret_cast<const char*>(digest.data()), digest.size());
  if (!verifies(signature.signature, message, key.key))
    return fail("the signature does not match the data");
  return ok();
}

MinisignHasher::MinisignHasher() {
  (void)sodium_ready();  // picks the fast implementation; the reference one serves otherwise
  // No key and the largest output, 64 bytes: BLAKE2b-512, the digest that prehashed signatures
  // cover.
  crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void MinisignHasher::update(std::span<const char> piece) {
  crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(piece.data()),
                            piece.size());
}

MinisignDigest MinisignHasher::finish() {
  MinisignDigest digest{};
  crypto_generichash_final(&state_, digest.data(), digest.size());
  return digest;
}

// Answers the value of a "file:" field that starts the comment or follows a tab or space, up to
// the next tab: "timestamp:1", tab, "file:a.exe", tab, "hashed" gives "a.exe", while "xfile:b"
// alone gives none. A space does not end the value; searching again from at + 1 skips matches
// inside other fields.
std::optional<std::string_view> minisign_signed_file(std::string_view trusted_comment) {
  constexpr std::string_view kField = "file:";
  for (std::size_t at = trusted_comment.find(kField); at != std::string_view::npos;
       at = trusted_comment.find(kField, at + 1)) {
    if (at != 0 && trusted_comment[at - 1] != '\t' && trusted_comment[at - 1] != ' ') continue;
    std::string_view value = trusted_comment.substr(at + kField.size());
    return value.substr(0, value.find('\t'));
  }
  return std::nullopt;
}

Status verify_minisign(std::string_view data, const MinisignPublicKey& key,
                       const MinisignSignature& signature) {
  if (!sodium_ready()) return fail("the crypto library cannot start");
  if (signature.key_id != key.key_id) {
    return failf("the signature was made by key {}, not by the trusted key {}",
                 key_id_text(signature.key_id), key_id_text(key.key_id));
  }
  // The whole data is hashed first and the digest checked exactly as for a caller that hashed it
  // in pieces.
  if (signature.prehashed) {
    MinisignHasher hasher;
    hasher.update(data);
    if (auto verified = verify_minisign_digest(hasher.finish(), key, signature); !verified)
      return verified;
  } else if (!verifies(signature.signature, data, key.key)) {
    return fail("the signature does not match the data");
  }
  // The data signature alone does not cover the trusted comment; this step checks it.
  return check_minisign_signer(key, signature);
}

// Both texts are parsed on every call, and a parse failure is answered before the data is looked
// at.
Status verify_minisign(std::string_view data, std::string_view base64_public_key,
                       std::string_view base64_signature) {
  auto key = read_minisign_public_key(base64_public_key);
  if (!key) return fail(std::move(key.error()));
  auto signature = read_minisign_signature(base64_signature);
  if (!signature) return fail(std::move(signature.error()));
  return verify_minisign(data, *key, *signature);
}

}  // namespace arv::app_update
