/*
 * Exercises the token store. store_tokens protects both tokens under a key directory and writes
 * them as database rows, load_tokens reads and decrypts them back, and delete_stored_tokens
 * removes them. Each test gets a fresh database and a temporary config directory whose keys
 * subfolder is the key location. put_protected plants single rows so partial or damaged state can
 * be tested. A separate test covers read_token_pair, the strict parser for the service's token
 * reply.
 */
#include "auth/token_store.h"

#include <fstream>

#include <gtest/gtest.h>

#include "db/database.h"
#include "fixtures/files.h"
#include "fixtures/test_database.h"
#include "platform/protect.h"

namespace arv::auth {
namespace {

namespace fs = std::filesystem;

using test::read_file;

class TokenStoreTest : public ::testing::Test {
 protected:
  test::TestDatabase database;
  test::TempDir config;
  // Declared after config so that directory exists before this path is built from it, since
  // members initialize in declaration order.
  fs::path key_dir = config / "keys";

  // Protects the text with the same key directory load_tokens uses and writes the blob under one
  // row key, bypassing store_tokens.
  void put_protected(std::string_view key, std::string_view plain) {
    auto blob = platform::dpapi_protect(
        key_dir, {reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()});
    ASSERT_TRUE(blob);
    ASSERT_TRUE(db::set_token(key, *blob));
  }
};

TEST_F(TokenStoreTest, StoredPairLoadsBackWithFixedTypeAndLifetime) {
  ASSERT_TRUE(delete_stored_tokens());  // empty table: fine
  ASSERT_TRUE(store_tokens(key_dir, {"access-1", "refresh-1", "mac", 42}));
  auto loaded = load_tokens(key_dir);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->access_token, "access-1");
  EXPECT_EQ(loaded->refresh_token, "refresh-1");
  // Only the two tokens come back as stored: type and lifetime are fixed on load, whatever was
  // passed in (here "mac" and 42).
  EXPECT_EQ(loaded->token_type, "Bearer");
  EXPECT_EQ(loaded->expires_in, 900);

  // A new pair replaces both.
  ASSERT_TRUE(store_tokens(key_dir, {"access-2", "refresh-2", "Bearer", 900}));
  EXPECT_EQ(load_tokens(key_dir)->access_token, "access-2");
  EXPECT_EQ(load_tokens(key_dir)->refresh_token, "refresh-2");

  ASSERT_TRUE(delete_stored_tokens());
  // With no rows, the error names the access row, followed by the database's message.
  EXPECT_EQ(load_tokens(key_dir).error(), "access_token: Query returned no rows");
}

TEST_F(TokenStoreTest, TokensAreNeverInTheDatabaseFileInTheClear) {
  const std::string access =
      "eyJhbGciOiJub25lIn0.eyJ1c2VySWQiOiJ1LTEiLCJvcmdJZCI6Im8tMSIsImV4cCI6OTk5OTk5OTk5OX0.";
  const std::string refresh = "rt-7f3c9a1e-plain-marker";
  ASSERT_TRUE(store_tokens(key_dir, {access, refresh, "Bearer", 900}));
  std::string on_disk = read_file(database.file());
  // Under write-ahead logging, new rows can still sit in the -wal file, so it is searched too;
  // otherwise the test could pass while the secrets were on disk.
  if (fs::exists(database.file().string() + "-wal"))
    on_disk += read_file(database.file().string() + "-wal");
  ASSERT_FALSE(on_disk.empty());
  // Fragments are searched as well as whole tokens, so a partly stored value would also be caught.
  for (const std::string& secret :
       {access, refresh, std::string("plain-marker"), std::string("eyJ1c2VySWQiOiJ1LTEi")})
    EXPECT_EQ(on_disk.find(secret), std::string::npos) << secret;
  EXPECT_EQ(load_tokens(key_dir)->refresh_token, refresh);
}

TEST_F(TokenStoreTest, LoadFailuresNameTheRowOrPassTheDecryptTextOn) {
  // Only the access row.
  put_protected("access_token", "a");
  // With the access row present, the failure names the refresh row instead.
  EXPECT_EQ(load_tokens(key_dir).error(), "refresh_token: Query returned no rows");

  // A refresh row that opens to bytes that are not UTF-8: the check's text, no prefix.
  put_protected("refresh_token", "ok\xFF");
  EXPECT_EQ(load_tokens(key_dir).error(), "invalid utf-8 sequence of 1 bytes from index 2");

  // A damaged blob: the decrypt failure, no prefix; the rows stay.
  std::vector<std::uint8_t> damaged = db::get_token("access_token").value();
  // Flipping one bit in the last byte is enough for decryption to refuse the blob.
  damaged.back() ^= 1;
  ASSERT_TRUE(db::set_token("access_token", damaged));
  auto r = load_tokens(key_dir);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("DPAPI decrypt failed: ")) << r.error();
  EXPECT_TRUE(db::get_token("access_token"));

  // Rows protected under another user's key.
  test::TempDir other;
  // This overwrites both rows with blobs under another key directory, so loading with key_dir must
  // fail to decrypt them.
  ASSERT_TRUE(store_tokens(other.path(), {"x", "y", "Bearer", 1}));
  r = load_tokens(key_dir);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("DPAPI decrypt failed: ")) << r.error();
}

TEST(TokenPairReply, ReadsTheFourMembersStrictly) {
  auto ok = read_token_pair(
      R"({"access_token":"a","refresh_token":"r","token_type":"Bearer","expires_in":900,"scope":"x"})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->access_token, "a");
  EXPECT_EQ(ok->refresh_token, "r");
  EXPECT_EQ(ok->token_type, "Bearer");
  EXPECT_EQ(ok->expires_in, 900);
  // Members the pair does not list are ignored, even when repeated.
  auto extra = read_token_pair(
      R"({"scope":"x","scope":"y","access_token":"a","refresh_token":"r","token_type":"B",)"
      R"("expires_in":1,"meta":{"k":1,"k":2}})");
  EXPECT_TRUE(extra) << extra.error();

  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {R"({"access_token":"a","token_type":"Bearer","expires_in":900})",
       "missing field `refresh_token`"},
      {R"({"access_token":"a","refresh_token":"r","token_type":"Bearer"})",
       "missing field `expires_in`"},
      {R"({"access_token":"a","refresh_token":"r","token_type":"Bearer","expires_in":1.5})",
       "invalid type for field `expires_in`, expected i64"},
      {R"({"access_token":"a","refresh_token":"r","token_type":"Bearer","expires_in":"secret-1"})",
       "invalid type for field `expires_in`, expected i64"},
      {R"({"access_token":7,"refresh_token":"r","token_type":"Bearer","expires_in":1})",
       "invalid type for field `access_token`, expected a string"},
      {R"({"access_token":"a","access_token":"b","refresh_token":"r","token_type":"B","expires_in":1})",
       "duplicate field `access_token`"},
      {R"({"access_token":"a","refresh_token":"r","token_type":"B","expires_in":1,"expires_in":2})",
       "duplicate field `expires_in`"},
      {R"({"access_token":"a","refresh_token":"r","refresh_token":"s","token_type":"B","expires_in":1})",
       "duplicate field `refresh_token`"},
      {R"(["a"])", "invalid type: expected struct TokenPair"},
  };
  // Failure texts name the field but never its value, as the "secret-1" case shows.
  for (const auto& c : cases) {
    auto r = read_token_pair(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error);
  }

  // A damaged reply is refused without quoting it: it may hold a token.
  auto broken = read_token_pair(R"({"access_token":"secret-access-value)");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().find("secret-access-value"), std::string::npos) << broken.error();
}

}  // namespace
}  // namespace arv::auth
