// The signed-in user's two tokens: the token endpoint's reply, and their protected rows in the
// local database. Tokens never appear in error texts or log records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"

namespace arv::auth {

// The token endpoint's reply (snake_case keys). A pair loaded from storage carries "Bearer" and
// 900, since only the two tokens are stored.
struct TokenPair {
  std::string access_token;
  std::string refresh_token;
  std::string token_type;
  std::int64_t expires_in = 0;
};

// The stored pair: both rows read and opened with the protection key kept in `key_dir`. Fails with
// "access_token: {}" / "refresh_token: {}" when a row cannot be read, with the decrypt failure
// ("DPAPI decrypt failed: {}") or with the UTF-8 check's text.
Result<TokenPair> load_tokens(const std::filesystem::path& key_dir);

// Protects both tokens and writes them in one transaction: the stored pair is replaced whole or
// not at all. Only `access_token` and `refresh_token` are kept.
Status store_tokens(const std::filesystem::path& key_dir, const TokenPair& pair);

// Deletes every token row.
Status delete_stored_tokens();

// Reads a token endpoint reply: a JSON object with the four members (other members ignored; a
// missing, repeated or ill-typed member refuses the reply). Failure texts never quote values.
Result<TokenPair> read_token_pair(std::string_view body);

}  // namespace arv::auth
