/*
 * Checks that set_tokens writes several token rows as one unit. A trigger aborting the insert of
 * refresh_token makes the whole call fail with the trigger's text and leaves both earlier values
 * in place. Once the trigger is dropped, the same call replaces both values.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "fixtures/test_database.h"

namespace arv {
namespace {

TEST(Tokens, SeveralRowsAreWrittenWholeOrNotAtAll) {
  test::TestDatabase database;
  const std::vector<std::uint8_t> a1{1}, r1{2}, a2{3}, r2{4};
  ASSERT_TRUE(db::set_tokens({{"access_token", a1}, {"refresh_token", r1}}));
  EXPECT_EQ(db::get_token("access_token").value(), a1);
  EXPECT_EQ(db::get_token("refresh_token").value(), r1);

  // The second write of the pair is refused: the first one is rolled back with it.
  auto conn = database.raw();
  ASSERT_TRUE(
      conn.exec("CREATE TRIGGER refuse BEFORE INSERT ON tokens "
                "WHEN NEW.key = 'refresh_token' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // access_token is written before the refused refresh_token, so its old value a1 surviving shows
  // the rollback.
  auto written = db::set_tokens({{"access_token", a2}, {"refresh_token", r2}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "refused");
  EXPECT_EQ(db::get_token("access_token").value(), a1);
  EXPECT_EQ(db::get_token("refresh_token").value(), r1);

  ASSERT_TRUE(conn.exec("DROP TRIGGER refuse"));
  ASSERT_TRUE(db::set_tokens({{"access_token", a2}, {"refresh_token", r2}}));
  EXPECT_EQ(db::get_token("access_token").value(), a2);
  EXPECT_EQ(db::get_token("refresh_token").value(), r2);
}

}  // namespace
}  // namespace arv
