/*
 * Checks Sha256 against fixed digests for whole inputs, for the same text fed in pieces, and
 * across moves. Also checks that finishing resets the hasher to its empty-input state.
 */
#include "support/sha256.h"

#include <gtest/gtest.h>

namespace arv {
namespace {

constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), kEmpty);
  EXPECT_EQ(sha256_hex("abc"), kAbc);
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, PiecesGiveTheDigestOfTheWholeAndFinishStartsOver) {
  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256 h;
  // The 56-byte text gives eleven 5-byte pieces and then one byte, because substr clips the last
  // piece.
  for (std::size_t i = 0; i < text.size(); i += 5) h.update(std::string_view(text).substr(i, 5));
  // A null pointer with zero length must be accepted and leave the state unchanged.
  h.update(nullptr, 0);
  EXPECT_EQ(h.finish_hex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  h.update("abc");
  auto raw = h.finish();
  // finish() returns raw bytes. The first and last must equal the ends of kAbc's hex (ba and ad).
  EXPECT_EQ(raw[0], 0xba);
  EXPECT_EQ(raw[31], 0xad);
  // With no update since the last finish, the result must be the empty-input digest.
  EXPECT_EQ(h.finish_hex(), kEmpty);
}

TEST(Sha256, MovesKeepTheState) {
  Sha256 a;
  a.update("a");
  Sha256 b(std::move(a));
  b.update("bc");
  Sha256 c;
  c = std::move(b);
  EXPECT_EQ(c.finish_hex(), kAbc);
}

}  // namespace
}  // namespace arv
