/*
 * Tests PKCE helpers: verifier and state generation from a random source, the S256 challenge, the
 * authorize address and exact state comparison. A scripted RandomSource shows how biased bytes are
 * redrawn and how a source failure is passed back unchanged.
 */
#include "auth/pkce.h"

#include <deque>

#include <gtest/gtest.h>

namespace arv::auth {
namespace {

bool all_in_alphabet(const std::string& s) {
  // True when every character belongs to kVerifierAlphabet; an empty string also passes.
  return s.find_first_not_of(kVerifierAlphabet) == std::string::npos;
}

TEST(Pkce, VerifierChallengeAndStateHaveTheirLengthsAndAlphabet) {
  auto first = generate_pkce_pair();
  auto second = generate_pkce_pair();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->verifier.size(), 43u);
  EXPECT_EQ(first->challenge.size(), 43u);
  EXPECT_TRUE(all_in_alphabet(first->verifier));
  EXPECT_EQ(first->challenge.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(first->challenge, code_challenge(first->verifier));
  // Two draws giving the same 43-character verifier would point to a non-random source.
  EXPECT_NE(first->verifier, second->verifier);

  auto state = generate_code_verifier(32);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->size(), 32u);
  EXPECT_TRUE(all_in_alphabet(*state));
  EXPECT_NE(*state, *generate_code_verifier(32));
}

TEST(Pkce, ChallengeIsUnpaddedBase64UrlOfSha256) {
  // Reference computed with: printf %s VERIFIER | openssl dgst -sha256 -binary | base64url
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mJ92K9sGr3DjF1ovXHRUZa-BHW1gFk"),
            "vuyHb1Wm9QHCs1KW3hYiVvJk-tR20XLaoljEB3FWgFg");
}

TEST(Pkce, BiasedBytesAreDrawnAgainAndSourceFailuresPassThrough) {
  // The four bytes of the first draw yield only two characters, so a second draw of two bytes is
  // needed to reach the four requested.
  std::deque<std::string> draws = {std::string("\xC6\xFF\x00\x41", 4), std::string("\x83\xC5", 2)};
  RandomSource scripted = [&](std::size_t) -> Result<std::string> {
    std::string next = draws.front();
    draws.pop_front();
    return next;
  };
  // 198 and 255 are refused; 0 -> 'A', 65 -> '~', 131 -> 65, 197 -> 65.
  EXPECT_EQ(generate_code_verifier(4, scripted), "A~~~");

  RandomSource broken = [](std::size_t) -> Result<std::string> { return fail("no entropy"); };
  // The source's error comes back as the result itself, with no retry and no partial verifier.
  EXPECT_EQ(generate_code_verifier(4, broken), Result<std::string>(fail("no entropy")));
}

TEST(Pkce, AuthorizeAddressEncodesRedirectAndScope) {
  EXPECT_EQ(redirect_address(49152), "http://127.0.0.1:49152/callback");
  // The redirect is fully percent-encoded, the challenge's "-", ".", "_" and "~" pass through, and
  // the space in the scope is written as %20, not "+".
  EXPECT_EQ(authorize_address("https://app.example", redirect_address(49152), "ch-AL.l_~", "st~1"),
            "https://app.example/api/desktop/auth/authorize?response_type=code"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A49152%2Fcallback&code_challenge=ch-AL.l_~"
            "&code_challenge_method=S256&state=st~1"
            "&scope=desktop%3Afulfillment%20desktop%3Aupload");
}

TEST(Pkce, StateComparisonIsExact) {
  EXPECT_TRUE(state_matches("abcDEF", "abcDEF"));
  EXPECT_FALSE(state_matches("abcDEG", "abcDEF"));
  EXPECT_FALSE(state_matches("abcDE", "abcDEF"));
  EXPECT_FALSE(state_matches("abcDEFG", "abcDEF"));
  EXPECT_FALSE(state_matches("", "abcDEF"));
}

}  // namespace
}  // namespace arv::auth
