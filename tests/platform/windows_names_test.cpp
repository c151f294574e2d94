/*
 * Checks two Windows name helpers: split_windows_path must break a path into kinded components,
 * accepting both slash kinds, and fold_case must give one key to names that differ only in letter
 * case.
 */
#include "platform/windows_names.h"

#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace arv::platform {
namespace {

using ::testing::ElementsAre;

TEST(WindowsPath, SplitsLikeWindows) {
  // Flattens the components to (kind, text) pairs so whole sequences can be matched at once.
  auto kinds = [](std::string_view p) {
    std::vector<std::pair<PathComponentKind, std::string>> out;
    for (auto c : split_windows_path(p)) out.emplace_back(c.kind, std::string(c.text));
    return out;
  };
  using K = PathComponentKind;
  using P = std::pair<PathComponentKind, std::string>;
  // Doubled separators yield nothing, and only the leading dot becomes CurDir; the inner one is
  // dropped.
  EXPECT_THAT(kinds("./a//b\\.\\c"), ElementsAre(P{K::CurDir, "."}, P{K::Normal, "a"},
                                                 P{K::Normal, "b"}, P{K::Normal, "c"}));
  // A drive with no separator after it gets no Root component.
  EXPECT_THAT(kinds("C:x"), ElementsAre(P{K::Prefix, "C:"}, P{K::Normal, "x"}));
  EXPECT_THAT(kinds("C:\\x"), ElementsAre(P{K::Prefix, "C:"}, P{K::Root, "\\"}, P{K::Normal, "x"}));
  EXPECT_THAT(kinds("\\\\srv\\share\\x")[0], (P{K::Prefix, "\\\\srv"}));
  // The '..' stays a ParentDir after 'a'; nothing is resolved.
  EXPECT_THAT(kinds("/a/../b"), ElementsAre(P{K::Root, "/"}, P{K::Normal, "a"},
                                            P{K::ParentDir, ".."}, P{K::Normal, "b"}));
  EXPECT_TRUE(kinds("").empty());
}

TEST(WindowsPath, FoldCaseMatchesWhatWindowsTreatsAsOneName) {
  EXPECT_EQ(fold_case("a.jpg"), fold_case("A.JPG"));
  EXPECT_EQ(fold_case("élodie"), fold_case("ÉLODIE"));
  EXPECT_EQ(fold_case("Ωmega"), fold_case("ωMEGA"));
  EXPECT_NE(fold_case("a.jpg"), fold_case("b.jpg"));
  EXPECT_EQ(fold_case("\xFF\xFEz"), "\xFF\xFEZ");  // invalid UTF-8 bytes pass unchanged
}

}  // namespace
}  // namespace arv::platform
