/*
 * Runs the sign-in commands through the command harness with nothing stored. get_auth_state
 * reports signed out, logout answers null, and start_login passes the shell's browser failure back
 * with a prefix.
 */
#include <gtest/gtest.h>

#include "fixtures/command_harness.h"
#include "fixtures/test_database.h"

namespace arv {
namespace {

TEST(AuthCommands, SignedOutStateAndSignOutWithNothingStored) {
  test::TestDatabase database;
  test::CommandHarness h;
  // Unknown arguments are ignored.
  auto state = h.call("get_auth_state", {{"unused", 1}});
  EXPECT_TRUE(state.answered_on_runtime);
  EXPECT_EQ(
      h.ok_value(state).dump(),
      R"({"isAuthenticated":false,"userId":null,"orgId":null,"orgName":null,"sessionExpired":false})");

  auto out = h.call("logout");
  EXPECT_TRUE(out.answered_on_runtime);
  EXPECT_EQ(h.ok_value(out), nullptr);
}

TEST(AuthCommands, StartLoginOpensTheBrowserOnTheMainThreadAndReportsItsFailure) {
  test::TestDatabase database;
  test::CommandHarness h;
  h.shell.set_open_failure("no default browser");
  auto result = h.call("start_login");
  EXPECT_EQ(h.error_text(result), "Failed to open browser: no default browser");
  EXPECT_EQ(h.shell.last_ui_thread(), std::this_thread::get_id());  // the test plays main
}

}  // namespace
}  // namespace arv
