/*
 * Checks the ASCII-only case helpers. Folding changes only the letters A to Z and a to z. The
 * comparisons and the prefix and suffix tests ignore case only in those letters, so every other
 * byte, including non-ASCII bytes, must match exactly.
 */
#include "support/ascii.h"

#include <gtest/gtest.h>

namespace arv {
namespace {

TEST(Ascii, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lowercase("JPG.Tiff-09_Z"), "jpg.tiff-09_z");
  EXPECT_EQ(ascii_uppercase("jpg.tiff-09_z"), "JPG.TIFF-09_Z");
  // Bytes of UTF-8 sequences and punctuation next to the letter ranges stay as they are.
  EXPECT_EQ(ascii_lowercase("\xC3\x89t\xC3\xA9@[`{"), "\xC3\x89t\xC3\xA9@[`{");
  EXPECT_EQ(ascii_uppercase("\xC3\xA9"), "\xC3\xA9");
}

TEST(Ascii, ComparesWithoutCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // "@" and "`" differ by the same 0x20 step as an upper- and lower-case letter, and the two-byte
  // pair differs only in non-ASCII bytes; both pairs must compare unequal.
  for (auto [a, b, equal] : {Case{"Thumbs.DB", "thumbs.db", true}, Case{"", "", true},
                             Case{"abc", "abd", false}, Case{"abc", "ab", false},
                             Case{"@", "`", false}, Case{"\xC3\x89", "\xC3\xA9", false}}) {
    EXPECT_EQ(ascii_iequals(a, b), equal) << a << " / " << b;
  }
  EXPECT_TRUE(ascii_iends_with("photo.JPEG", ".jpeg"));
  // A suffix longer than the text gives false.
  EXPECT_FALSE(ascii_iends_with("jpeg", ".jpeg"));
  EXPECT_TRUE(ascii_istarts_with("Manifest_01.csv", "manifest_"));
  EXPECT_FALSE(ascii_istarts_with("man", "manifest_"));
}

}  // namespace
}  // namespace arv
