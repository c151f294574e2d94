#include "platform/paths.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace arv::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

TEST(FolderForId, JoinsTheIdsPartsInsideTheRootOrRefusesToLeaveIt) {
  const fs::path root = "/data/downloads";
  struct Case {
    std::string id;
    std::optional<fs::path> folder;
  };
  const std::vector<Case> cases = {
      {"B-1", root / "B-1"},
      {"2026/03\\B-7", root / "2026" / "03" / "B-7"},  // both separators split, as on Windows
      {"./B-1/./x", root / "B-1" / "x"},
      {"a//b/", root / "a" / "b"},
      {"", root},
      {".", root},
      {"..", std::nullopt},
      {"B-1/../../etc", std::nullopt},
      {"/etc", std::nullopt},
      {"\\etc", std::nullopt},
      {"C:evil", std::nullopt},
      {"C:\\evil", std::nullopt},
      {"\\\\server\\share", std::nullopt},
  };
  // The whole result is compared, so an empty or dot id must give exactly the root and a refused
  // id must give nullopt.
  for (const auto& c : cases) EXPECT_EQ(folder_for_id(root, c.id), c.folder) << c.id;
}

TEST(NormalAbsolutePath, SpellingsOfOnePathBecomeOneTextAndRelativeOnesAreRefused) {
  struct Case {
    std::string text;
    std::optional<std::string> normal;
  };
  const std::vector<Case> cases = {
      {"/p/A", "/p/A"},
      {"/p/./A", "/p/A"},
      {"/p//A", "/p/A"},
      {"/p/../p/A", "/p/A"},
      {"//p///A//", "/p/A"},
      {"/p/link/", "/p/link"},  // a trailing "/" would make the system follow a link
      {"/p/.", "/p"},
      {"/p/A/..", "/p"},
      {"/..", "/"},
      {"/../../p", "/p"},
      {"/", "/"},
      {"///", "/"},
      {"/p/..a/.b/a..", "/p/..a/.b/a.."},  // names that only start or end with dots stay
      {"/p/caf\xe9", "/p/caf\xe9"},        // bytes are kept as they are
      {"ph", std::nullopt},
      {".", std::nullopt},
      {"./ph", std::nullopt},
      {"../ph", std::nullopt},
      {"", std::nullopt},
      {"C:\\ph", std::nullopt},
  };
  // A ".." at the root stays at the root instead of being refused, as the "/.." and "/../../p"
  // cases show.
  for (const auto& c : cases) EXPECT_EQ(normal_absolute_path(c.text), c.normal) << c.text;
}

TEST(PartialNames, TemporaryNamesAreRecognisedByTheirShapeOnly) {
  const fs::path temp = partial_path("/data/B-1/IMG_1.jpg");
  EXPECT_EQ(temp.parent_path(), fs::path("/data/B-1"));
  const std::string name = temp.filename().string();
  EXPECT_THAT(name, StartsWith("IMG_1.jpg.partial-"));
  // The suffix is 36 characters long, matching the hyphenated hex pattern of the accepted example
  // at the end.
  EXPECT_EQ(name.size(), std::string("IMG_1.jpg.partial-").size() + 36);
  EXPECT_TRUE(is_partial_name(name));
  EXPECT_NE(partial_name("IMG_1.jpg"), partial_name("IMG_1.jpg"));  // a fresh name each time
  EXPECT_THAT(partial_name(""), StartsWith("file.partial-"));
  // A leading dot, as on a hidden name, does not stop recognition.
  EXPECT_TRUE(is_partial_name("." + partial_name("hidden.jpg")));

  // Refused: no suffix, a short suffix, a non-hex G, and an underscore where a hyphen belongs.
  for (const char* other : {"IMG_1.jpg", "a.partial-", "x.partial-0123", ".partial-",
                            "x.partial-0a1b2c3d-0000-4000-8000-00000000000G",
                            "x.partial-0a1b2c3d_0000-4000-8000-000000000000"})
    EXPECT_FALSE(is_partial_name(other)) << other;
  EXPECT_TRUE(is_partial_name("x.partial-0a1b2c3d-0000-4000-8000-000000000000"));
}

}  // namespace
}  // namespace arv::platform
