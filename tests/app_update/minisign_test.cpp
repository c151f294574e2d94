/*
 * Exercises minisign signature reading and verification, and the helpers that tie a signature's
 * trusted comment to one installer file and version. A suite-wide fixture generates two key pairs
 * once in a temporary folder. The cases sign a fixed installer blob with the first key and use the
 * second one either as a foreign signer or as the trusted key. Key and signature files travel as
 * Base64 of their text, so the cases decode them, rewrite single lines through the fixture helpers
 * and re-encode them to build altered inputs. The comment tests need no keys and run as plain
 * tests.
 */
#include "app_update/minisign.h"

#include "app_update/update_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/minisign_key.h"
#include "fixtures/temp_dir.h"

namespace arv::app_update {
namespace {

using ::testing::HasSubstr;

using test::base64_decode;
// Returns the Base64 file with its line at a zero-based index replaced. In the cases below, index
// 1 is the signature line and index 2 is the trusted comment line.
std::string with_line(const std::string& base64_file, std::size_t index, const std::string& line) {
  return test::with_minisign_line(base64_file, index, line);
}
// Reads back one line of the decoded file by the same zero-based index; for the signature line
// this is still Base64 text, which the cases decode again.
std::string line_of(const std::string& base64_file, std::size_t index) {
  return test::minisign_line(base64_file, index);
}

// One key pair (and a second one) for all the cases of this program's run.
class Minisign : public ::testing::Test {
 protected:
  // Runs once before all cases. If either generation fails, the ASSERT returns from this function
  // early and leaves key_ null, and SetUp then fails every case with a message instead of letting
  // it dereference a null key.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    std::filesystem::create_directory(*dir_ / "a");
    std::filesystem::create_directory(*dir_ / "b");
    auto a = test::MinisignKey::generate(*dir_ / "a");
    auto b = test::MinisignKey::generate(*dir_ / "b");
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    key_ = new test::MinisignKey(*a);
    other_ = new test::MinisignKey(*b);
  }
  // Deleting a null pointer does nothing, so this teardown also works when setup stopped before
  // creating the keys.
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
    delete dir_;
  }
  // Catches the early return in SetUpTestSuite before any case touches key_ or other_.
  void SetUp() override { ASSERT_NE(key_, nullptr) << "no minisign key could be made"; }

  // Raw pointers let the keys be made once and shared by all cases; SetUpTestSuite creates them
  // and TearDownTestSuite frees them.
  static inline test::TempDir* dir_ = nullptr;
  static inline test::MinisignKey* key_ = nullptr;
  static inline test::MinisignKey* other_ = nullptr;

  // The explicit length of 20 keeps the embedded NUL byte, which would end a plain C string, and
  // 70000 filler bytes follow it.
  const std::string installer =
      std::string("MZ\x90\0installer bytes\n", 20) + std::string(70000, 'x');
};

// The second argument of sign_base64 picks legacy (true) or prehashed (false) signing, and the
// third sets the trusted comment. Both variants must verify against the same public key, and the
// empty data at the end checks that zero-length input also signs and verifies.
TEST_F(Minisign, VerifiesPrehashedAndLegacySignaturesOfTheTrustedKey) {
  auto prehashed = key_->sign_base64(installer, false, "timestamp:1 file:setup.exe");
  auto legacy = key_->sign_base64(installer, true);
  ASSERT_TRUE(prehashed) << prehashed.error();
  ASSERT_TRUE(legacy) << legacy.error();

  auto read = read_minisign_signature(*prehashed);
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->prehashed);
  EXPECT_EQ(read->trusted_comment, "timestamp:1 file:setup.exe");
  auto read_legacy = read_minisign_signature(*legacy);
  ASSERT_TRUE(read_legacy) << read_legacy.error();
  EXPECT_FALSE(read_legacy->prehashed);

  // Takes the addresses of the two strings so that the loop runs over them without copying.
  for (const auto* signature : {&*prehashed, &*legacy}) {
    auto verified = verify_minisign(installer, key_->public_key_base64(), *signature);
    EXPECT_TRUE(verified) << verified.error();
  }
  auto empty_file = key_->sign_base64("");
  ASSERT_TRUE(empty_file);
  EXPECT_TRUE(verify_minisign("", key_->public_key_base64(), *empty_file));
}

// Each case changes one input and expects verification to fail. The expected substring ties each
// altered input to the check that refuses it.
TEST_F(Minisign, RefusesChangedDataCommentsKeysAndTexts) {
  auto signature = key_->sign_base64(installer, false, "timestamp:1 file:setup.exe");
  auto legacy = key_->sign_base64(installer, true);
  auto foreign = other_->sign_base64(installer);
  ASSERT_TRUE(signature && legacy && foreign);
  const std::string key = key_->public_key_base64();

  std::string changed = installer;
  // Flips the lowest bit of the middle byte, so the size stays the same and only the content
  // differs.
  changed[installer.size() / 2] ^= 1;

  // The other key's signature line under this key's id: only the signature itself can tell.
  const std::string foreign_line = line_of(*foreign, 1);
  // The decoded signature line holds a two-byte algorithm tag followed by the eight-byte key id.
  // Writing this key's id over bytes 2 to 9 makes the id check pass, so only the cryptographic
  // check can refuse it, and it reports that as a data mismatch.
  std::string foreign_bytes = base64_decode(foreign_line);
  const std::string own_id = base64_decode(line_of(*signature, 1)).substr(2, 8);
  foreign_bytes.replace(2, 8, own_id);

  struct Case {
    const char* what;
    std::string data;
    std::string key;
    std::string signature;
    std::string message;
  };
  // The cut-short file keeps only the first 60 decoded bytes. The unknown-algorithm case replaces
  // the two tag bytes with XX and keeps the rest of the line.
  const Case cases[] = {
      {"a changed byte", changed, key, *signature, "does not match the data"},
      {"a changed byte, legacy", changed, key, *legacy, "does not match the data"},
      {"a shorter file", installer.substr(1), key, *signature, "does not match the data"},
      {"a changed trusted comment", installer, key,
       with_line(*signature, 2, "trusted comment: timestamp:1 file:other.exe"),
       "global signature does not match"},
      {"another key's signature", installer, key, *foreign, "made by key"},
      {"another key's signature under this key's id", installer, key,
       with_line(*signature, 1, test::base64_encode(foreign_bytes)), "does not match the data"},
      {"the other key as trusted key", installer, other_->public_key_base64(), *signature,
       "made by key"},
      {"a key that is no Base64", installer, "not base64!", *signature, "not valid Base64"},
      {"a key file without a key line", installer,
       test::base64_encode("untrusted comment: minisign public key\n"), *signature,
       "not a minisign public key file"},
      {"a key line of the wrong length", installer,
       test::base64_encode("untrusted comment: k\nRWQqrzZSQKqAB81DoH2eTvYe\n"), *signature,
       "wrong length"},
      {"a key line that is no Base64", installer,
       test::base64_encode("untrusted comment: k\n@@@@\n"), *signature, "not valid Base64"},
      {"a signature file cut short", installer, key,
       test::base64_encode(base64_decode(*signature).substr(0, 60)),
       "not a minisign signature file"},
      {"a signature that is no Base64", installer, key, "%%%", "not valid Base64"},
      {"an unknown algorithm", installer, key,
       with_line(*signature, 1,
                 test::base64_encode("XX" + base64_decode(line_of(*signature, 1)).substr(2))),
       "unknown algorithm"},
  };
  // Uses ASSERT_FALSE first so that error() is read only when the result really holds an error.
  for (const auto& c : cases) {
    auto verified = verify_minisign(c.data, c.key, c.signature);
    ASSERT_FALSE(verified) << c.what;
    EXPECT_THAT(verified.error(), HasSubstr(c.message)) << c.what;
  }
}

// Rewrites every LF as CRLF in both the key file and the signature file, and expects verification
// to still succeed. Lines ending in CR LF must therefore read the same as lines ending in LF.
TEST_F(Minisign, AcceptsFilesWrittenWithWindowsLineEnds) {
  auto signature = key_->sign_base64(installer);
  ASSERT_TRUE(signature);
  auto crlf = [](const std::string& base64_file) {
    std::string text = base64_decode(base64_file), out;
    for (char c : text) {
      // Puts a CR before each LF; a CR that was already there stays in place.
      if (c == '\n') out += '\r';
      out += c;
    }
    return test::base64_encode(out);
  };
  auto verified = verify_minisign(installer, crlf(key_->public_key_base64()), crlf(*signature));
  EXPECT_TRUE(verified) << verified.error();
}

// minisign_signed_file returns the value of the file: field, or nullopt when there is none. The
// cases cover tab and space separators, a space inside the name, a comment with no file field, an
// empty comment, and a field whose key only ends in file:, which is not taken.
TEST(MinisignComment, NamesTheSignedFileAsTheSigningToolWritesIt) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"timestamp:1797548296\tfile:Arvelune.Desktop_0.8.0_x64-setup.exe\thashed",
       "Arvelune.Desktop_0.8.0_x64-setup.exe"},
      {"timestamp:1 file:setup.exe", "setup.exe"},
      {"file:Arvelune Desktop_0.8.0_x64-setup.exe", "Arvelune Desktop_0.8.0_x64-setup.exe"},
      {"timestamp:1797548296", std::nullopt},
      {"timestamp:1\tprofile:x.exe", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [comment, file] : cases)
    EXPECT_EQ(minisign_signed_file(comment), file) << comment;
}

// A signature is bound only when the named file holds the version between underscores, as in
// _0.8.0_. So 10.8.0, 0.8.01 and 0.8.0-beta.1 do not match 0.8.0. A version found in another
// field, or in a comment with no file: field, does not count.
TEST(MinisignComment, BindsTheSignatureToExactlyTheOfferedVersion) {
  struct Case {
    std::string_view comment;
    std::string_view version;
    bool bound;
  };
  const Case cases[] = {
      {"timestamp:1\tfile:Arvelune.Desktop_0.8.0_x64-setup.exe\thashed", "0.8.0", true},
      {"timestamp:1\tfile:Arvelune.Desktop_0.8.0-beta.1_x64-setup.exe", "0.8.0-beta.1", true},
      {"timestamp:1\tfile:Arvelune Desktop_0.8.0_x64-setup.exe", "0.8.0", true},
      {"timestamp:1\tfile:Arvelune.Desktop_10.8.0_x64-setup.exe", "0.8.0", false},
      {"timestamp:1\tfile:Arvelune.Desktop_0.8.01_x64-setup.exe", "0.8.0", false},
      {"timestamp:1\tfile:Arvelune.Desktop_0.8.0-beta.1_x64-setup.exe", "0.8.0", false},
      {"timestamp:1\tfile:Arvelune.Desktop_0.1.0_x64-setup.exe", "99.0.0", false},
      {"timestamp:1\tfile:Arvelune.Desktop_0.1.0_x64-setup.exe\tfor:_99.0.0_", "99.0.0", false},
      {"timestamp:1 0.8.0", "0.8.0", false},
  };
  // Only whether a value is present is checked here; the text of the error is not compared.
  for (const auto& c : cases)
    EXPECT_EQ(check_signed_for_version(c.comment, c.version).has_value(), c.bound)
        << c.comment << " / " << c.version;
}

}  // namespace
}  // namespace arv::app_update
