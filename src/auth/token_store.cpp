/*
 * Turns the token endpoint's JSON reply into a TokenPair, and moves the two tokens between memory
 * and the local database. Storing protects each token's bytes with the key in `key_dir` and hands
 * both blobs to db::set_tokens together. Loading reads each row by its key name, unprotects it and
 * checks that it is UTF-8. Every path stops at its first failing step, and reading a reply refuses
 * a missing, repeated or ill-typed member of the four it reads.
 */
#include "auth/token_store.h"

#include <fmt/format.h>

#include "db/database.h"
#include "platform/protect.h"
#include "support/json.h"
#include "support/utf8.h"

namespace arv::auth {
namespace {

// The JSON reader's text without the excerpt of the input it quotes, which may be a token.
std::string without_excerpt(std::string message) {
  // Everything from the marker to the end is cut. A message without the marker comes back
  // unchanged.
  if (auto at = message.find("; last read:"); at != std::string::npos) message.erase(at);
  return message;
}

Result<std::string> text_member(const json::json& object, std::string_view key) {
  const json::json* member = json::find(object, key);
  if (member == nullptr) return fail(json::missing_field(key));
  // With RepeatedKeys::mark a repeated key is left as a marker, so this check has to come before
  // the type check. Otherwise a repeat would be reported as a wrong type.
  if (json::is_repeated_marker(*member)) return fail(json::duplicate_field(key));
  if (!member->is_string()) return failf("invalid type for field `{}`, expected a string", key);
  return member->get<std::string>();
}

constexpr std::string_view kAccessKey = "access_token";
constexpr std::string_view kRefreshKey = "refresh_token";

// The key name is both the row looked up and the prefix of a read failure, as in "access_token:
// {}".
Result<std::string> load_one(const std::filesystem::path& key_dir, std::string_view key) {
  auto blob = db::get_token(key);
  if (!blob) return failf("{}: {}", key, blob.error());
  auto bytes = platform::dpapi_unprotect(key_dir, *blob);
  if (!bytes) return fail(bytes.error());
  // The decrypted bytes are copied one for one, so the UTF-8 check sees exactly what was stored.
  std::string text(bytes->begin(), bytes->end());
  if (auto valid = utf8::validate(text); !valid) return fail(valid.error());
  return text;
}

// The span views the string's own bytes without copying, so it is valid only while `text` lives.
// Here that is the caller's pair, through the protect call.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Result<TokenPair> load_tokens(const std::filesystem::path& key_dir) {
  auto access = load_one(key_dir, kAccessKey);
  if (!access) return fail(access.error());
  auto refresh = load_one(key_dir, kRefreshKey);
  if (!refresh) return fail(refresh.error());
  // Only the two tokens are stored, so the type and lifetime are fixed values.
  return TokenPair{std::move(*access), std::move(*refresh), "Bearer", 900};
}

Status store_tokens(const std::filesystem::path& key_dir, const TokenPair& pair) {
  auto access = platform::dpapi_protect(key_dir, bytes_of(pair.access_token));
  if (!access) return fail(access.error());
  auto refresh = platform::dpapi_protect(key_dir, bytes_of(pair.refresh_token));
  if (!refresh) return fail(refresh.error());
  // Both tokens are protected before anything is written, so a failure to protect the refresh
  // token leaves the stored rows untouched.
  return db::set_tokens({{kAccessKey, *access}, {kRefreshKey, *refresh}});
}

Status delete_stored_tokens() {
  return db::clear_tokens();
}

Result<TokenPair> read_token_pair(std::string_view body) {
  // A member given twice fails the reply only when it is one of the four read here.
  auto doc = json::parse_strict(body, json::RepeatedKeys::mark);
  if (!doc) return fail(without_excerpt(doc.error()));
  if (!doc->is_object()) return fail("invalid type: expected struct TokenPair");
  TokenPair pair;
  auto access = text_member(*doc, "access_token");
  if (!access) return fail(access.error());
  auto refresh = text_member(*doc, "refresh_token");
  if (!refresh) return fail(refresh.error());
  auto type = text_member(*doc, "token_type");
  if (!type) return fail(type.error());
  // `expires_in` is read inline because it is an integer, not text.
  const json::json* expires = json::find(*doc, "expires_in");
  if (expires == nullptr) return fail(json::missing_field("expires_in"));
  if (json::is_repeated_marker(*expires)) return fail(json::duplicate_field("expires_in"));
  auto seconds = json::as_i64(*expires);
  if (!seconds) return fail("invalid type for field `expires_in`, expected i64");
  // The fields are set only after all four members have passed, and a failed read returns before
  // this point.
  pair.access_token = std::move(*access);
  pair.refresh_token = std::move(*refresh);
  pair.token_type = std::move(*type);
  pair.expires_in = *seconds;
  return pair;
}

}  // namespace arv::auth
