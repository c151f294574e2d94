/*
 * Tests dpapi_protect and dpapi_unprotect, which seal bytes under a 32-byte key kept in a per-user
 * config folder and open them again. The first protect creates the folder (0700) and the key
 * (0600), and each blob carries a fresh nonce. Any change, truncation or foreign key makes opening
 * fail with a "DPAPI decrypt failed: " text. Unprotect without a key creates none, a short or
 * linked key file is refused, and concurrent first uses end with one shared key.
 */
#include "platform/protect.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "arvelune/build_config.h"
#include "fixtures/temp_dir.h"

namespace arv::platform {
namespace {

namespace fs = std::filesystem;

// Views the string's bytes as the unsigned span that dpapi_protect takes; the view borrows s.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string text_of(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

bool starts_with(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Each test gets its own TempDir, and key_dir is absent at the start, so the first protect must
// create both folder levels.
class ProtectTest : public ::testing::Test {
 protected:
  test::TempDir temp;
  fs::path key_dir = temp / "config" / "app";
  fs::path key_file = key_dir / "data-protection.key";
};

TEST_F(ProtectTest, RoundTripsUnderAKeyCreatedOwnerOnly) {
  const std::string secret = "eyJhbGciOiJub25lIn0.eyJ1c2VySWQiOiJ1MSJ9.sig";
  auto blob = dpapi_protect(key_dir, bytes_of(secret));
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_EQ(text_of(*blob).find(secret), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file holds exactly the 32 key bytes.
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(key_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only the key file is left behind (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(key_dir), fs::directory_iterator()), 1);

  auto plain = dpapi_unprotect(key_dir, *blob);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(text_of(*plain), secret);

  // The same text twice gives different blobs (fresh nonce), both readable.
  auto again = dpapi_protect(key_dir, bytes_of(secret));
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *blob);
  EXPECT_EQ(text_of(*dpapi_unprotect(key_dir, *again)), secret);

  // Empty input is protected too.
  auto empty = dpapi_protect(key_dir, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(dpapi_unprotect(key_dir, *empty)->size(), 0u);
}

TEST_F(ProtectTest, DamagedForeignOrTruncatedBlobsFailToOpen) {
  auto blob = dpapi_protect(key_dir, bytes_of("refresh-token-value"));
  ASSERT_TRUE(blob);

  std::vector<Bytes> bad;
  // Flips one bit at the start, at two inner offsets and in the last byte; each change must be
  // caught wherever it lands in the blob.
  for (std::size_t i : {std::size_t{0}, std::size_t{4}, std::size_t{30}, blob->size() - 1}) {
    Bytes flipped = *blob;
    flipped[i] ^= 0x01;
    bad.push_back(flipped);
  }
  bad.push_back(Bytes(blob->begin(), blob->end() - 1));
  // Removing one byte, or cutting the blob to 20 bytes, must fail just as a flipped bit does.
  bad.push_back(Bytes(blob->begin(), blob->begin() + 20));
  bad.push_back(Bytes{});
  bad.push_back(Bytes{'p', 'l', 'a', 'i', 'n'});
  // A blob protected under another user's key.
  test::TempDir other;
  // A blob made in another folder is sealed under a different key, so opening it under key_dir
  // must fail.
  bad.push_back(*dpapi_protect(other.path(), bytes_of("refresh-token-value")));

  for (const auto& b : bad) {
    auto r = dpapi_unprotect(key_dir, b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(starts_with(r.error(), "DPAPI decrypt failed: ")) << r.error();
  }
}

TEST_F(ProtectTest, OpeningWithoutAKeyFailsAndCreatesNone) {
  test::TempDir other;
  auto blob = dpapi_protect(other.path(), bytes_of("x"));
  ASSERT_TRUE(blob);
  auto r = dpapi_unprotect(key_dir, *blob);
  ASSERT_FALSE(r);
  EXPECT_TRUE(starts_with(r.error(), "DPAPI decrypt failed: ")) << r.error();
  // A failed open leaves key_dir without a key file.
  EXPECT_FALSE(fs::exists(key_file));

  // Without a resolvable folder nothing is written beside the working folder.
  EXPECT_EQ(dpapi_protect("", bytes_of("x")),
            Result<Bytes>(fail("DPAPI encrypt failed: no folder for the protection key")));
  // A relative folder is refused like an empty one, so no key is ever written relative to the
  // working folder.
  EXPECT_EQ(dpapi_protect("relative", bytes_of("x")),
            Result<Bytes>(fail("DPAPI encrypt failed: no folder for the protection key")));
  EXPECT_EQ(dpapi_unprotect("", *blob),
            Result<Bytes>(fail("DPAPI decrypt failed: no folder for the protection key")));
}

TEST_F(ProtectTest, AKeyFileThatIsNotAPlainKeyIsRefused) {
  auto blob = dpapi_protect(key_dir, bytes_of("x"));
  ASSERT_TRUE(blob);
  const fs::path real = temp / "real.key";
  fs::copy_file(key_file, real);

  // Truncated key file.
  fs::resize_file(key_file, 16);
  auto r = dpapi_unprotect(key_dir, *blob);
  ASSERT_FALSE(r);
  EXPECT_TRUE(starts_with(r.error(), "DPAPI decrypt failed: ")) << r.error();
  // protect fails too, so a damaged key is not used for new blobs.
  auto w = dpapi_protect(key_dir, bytes_of("x"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(starts_with(w.error(), "DPAPI encrypt failed: ")) << w.error();

  // A symbolic link in place of the key file is not followed.
  fs::remove(key_file);
  // The link points at a copy of the real key, so this refusal can come only from the link itself,
  // not from the key bytes.
  fs::create_symlink(real, key_file);
  r = dpapi_unprotect(key_dir, *blob);
  ASSERT_FALSE(r);
  EXPECT_TRUE(starts_with(r.error(), "DPAPI decrypt failed: ")) << r.error();
}

TEST_F(ProtectTest, ConcurrentFirstUsesAgreeOnOneKey) {
  std::vector<Bytes> blobs(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < blobs.size(); ++i)
    threads.emplace_back([&, i] { blobs[i] = dpapi_protect(key_dir, bytes_of("same")).value(); });
  for (auto& t : threads) t.join();
  for (const auto& b : blobs) {
    auto plain = dpapi_unprotect(key_dir, b);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(text_of(*plain), "same");
  }
  // Only the key file is left, with no leftover temporary file from the threads that lost the
  // race.
  EXPECT_EQ(std::distance(fs::directory_iterator(key_dir), fs::directory_iterator()), 1);
}

TEST(ProtectKeyDir, FollowsXdgConfigHomeElseHomeConfig) {
  // Saves both variables and puts them back at the end, so later tests see the original
  // environment.
  struct EnvRestore {
    std::string name;
    std::optional<std::string> value;
    explicit EnvRestore(std::string n) : name(std::move(n)) {
      if (const char* v = std::getenv(name.c_str())) value = v;
    }
    ~EnvRestore() {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  } xdg("XDG_CONFIG_HOME"), home("HOME");
  const std::string id(build::kAppIdentifier);

  ::setenv("XDG_CONFIG_HOME", "/tmp/arv-xdg", 1);
  // An absolute XDG_CONFIG_HOME is used as the base, with the app identifier appended.
  EXPECT_EQ(default_protect_key_dir(), fs::path("/tmp/arv-xdg") / id);

  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);  // not absolute: ignored
  ::setenv("HOME", "/tmp/arv-home", 1);
  EXPECT_EQ(default_protect_key_dir(), fs::path("/tmp/arv-home/.config") / id);

  ::unsetenv("XDG_CONFIG_HOME");
  // An unset XDG_CONFIG_HOME gives the same HOME/.config result as a relative one.
  EXPECT_EQ(default_protect_key_dir(), fs::path("/tmp/arv-home/.config") / id);
}

}  // namespace
}  // namespace arv::platform
