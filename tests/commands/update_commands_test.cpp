#include <gtest/gtest.h>

#include "app_update/gate.h"
#include "app_update/state.h"
#include "fixtures/command_harness.h"

namespace arv {
namespace {

using nlohmann::json;

// The commands work on the process's update state and gate: one test walks them in order.
TEST(UpdateCommands, AnswerTheStatePostponeAndCarryThePagesHold) {
  test::CommandHarness h;
  auto state = h.call("get_app_update_state");
  ASSERT_TRUE(state.answered_on_caller);
  EXPECT_EQ(h.ok_value(state).dump(),
            R"({"phase":"idle","version":null,"installAt":null,"revision":0})");

  // Argument errors stop the hold before it runs.
  const std::pair<json, std::string> bad[] = {
      {{{"taken", json::array()}},
       "invalid args `hold` for command `set_app_update_hold`: command set_app_update_hold "
       "missing required key hold"},
      {{{"hold", true}},
       "invalid args `taken` for command `set_app_update_hold`: command set_app_update_hold "
       "missing required key taken"},
      {{{"hold", "yes"}, {"taken", json::array()}},
       "invalid args `hold` for command `set_app_update_hold`: invalid type: string \"yes\", "
       "expected a boolean"},
      {{{"hold", true}, {"taken", {1, -2}}},
       "invalid args `taken` for command `set_app_update_hold`: invalid value: integer `-2`, "
       "expected u64"},
  };
  for (const auto& [args, text] : bad)
    EXPECT_EQ(h.error_text(h.call("set_app_update_hold", args)), text);
  EXPECT_FALSE(app_update::update_gate().values().hold);

  // The hold keeps an update waiting and releases the leases it names.
  const std::uint64_t lease = app_update::take_activity_lease();
  EXPECT_EQ(h.ok_value(h.call("set_app_update_hold", {{"hold", true}, {"taken", json::array()}})),
            nullptr);
  EXPECT_TRUE(app_update::update_gate().values().hold);
  EXPECT_EQ(app_update::update_gate().values().leases.size(), 1u);
  EXPECT_EQ(h.ok_value(h.call("set_app_update_hold", {{"hold", false}, {"taken", {lease, 999}}})),
            nullptr);
  EXPECT_FALSE(app_update::is_update_blocked());

  // While an install is under way, a request to hold is refused with the code alone.
  ASSERT_TRUE(app_update::try_enter_installing());
  EXPECT_EQ(h.error_text(h.call("set_app_update_hold", {{"hold", true}, {"taken", json::array()}})),
            "UPDATE_INSTALLING");
  EXPECT_FALSE(app_update::update_gate().values().hold);
  app_update::clear_install_gate();

  // Postponing answers true and publishes idle; once an install is committed it answers false.
  ASSERT_TRUE(app_update::commit_update_install(h.shell, "0.8.0"));
  EXPECT_EQ(h.ok_value(h.call("postpone_app_update")), false);
  auto committed = h.ok_value(h.call("get_app_update_state"));
  EXPECT_EQ(committed["phase"], "installing");
  EXPECT_EQ(committed["version"], "0.8.0");
  app_update::reset_install_flags();
  EXPECT_EQ(h.ok_value(h.call("postpone_app_update")), true);
  auto postponed = h.ok_value(h.call("get_app_update_state"));
  EXPECT_EQ(postponed["phase"], "idle");
  EXPECT_EQ(postponed["revision"], 2);
  ASSERT_FALSE(h.shell.events().empty());
  EXPECT_EQ(h.shell.events().back().name, "app-update-state");
  EXPECT_EQ(h.shell.events().back().payload.dump(), postponed.dump());
}

}  // namespace
}  // namespace arv
