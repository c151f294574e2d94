/*
 * Checks that random_bytes gives the requested length, differs between calls and handles zero, and
 * that uuid_v4 gives lowercase version-4 text with no repeats over 200 draws.
 */
#include "support/random.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace arv {
namespace {

TEST(RandomBytes, GivesTheAskedLengthAndVaries) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(random_bytes(0)->size(), 0u);
}

TEST(UuidV4, CanonicalLowerCaseVersion4Text) {
  // The third group must start with 4, and the fourth with 8, 9, a or b.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace arv
