/*
 * Checks the allow-list for plugin commands. check_service_command grants a fixed set of 124
 * commands, but only to the window labelled main with the true origin flag set. It refuses
 * anything else with a message naming the command. is_service_command tells plugin command names
 * apart from the app's own commands.
 */
#include "config/permissions.h"

#include <gtest/gtest.h>

namespace arv::config {
namespace {

// This is the only origin that is granted: the label main with the flag true.
const CallOrigin kMain{"main", true};

TEST(Permissions, GrantsTheDefaultSetsAndWhatThePageRelyOn) {
  EXPECT_EQ(granted_service_commands().size(), 124u);
  for (auto name : {"plugin:event|listen", "plugin:event|unlisten", "plugin:dialog|open",
                    "plugin:dialog|confirm", "plugin:notification|is_permission_granted",
                    "plugin:notification|request_permission", "plugin:notification|notify",
                    "plugin:window|is_focused", "plugin:window|title", "plugin:store|get",
                    "plugin:shell|open", "plugin:app|version"})
    EXPECT_TRUE(check_service_command(name, kMain)) << name;
}

TEST(Permissions, RefusesEverythingElseWithTheAclText) {
  // Names are matched exactly, so a trailing space, an uppercase plugin name, or a missing command
  // or plugin part are all refused.
  for (std::string_view name :
       {"plugin:window|close", "plugin:window|set_title", "plugin:window|hide",
        "plugin:window|show", "plugin:window|set_focus", "plugin:webview|create_webview",
        "plugin:shell|execute", "plugin:shell|spawn", "plugin:updater|check",
        "plugin:updater|download", "plugin:updater|install", "plugin:updater|download_and_install",
        "plugin:event|listen ", "plugin:EVENT|listen", "plugin:", "plugin:event"}) {
    auto r = check_service_command(name, kMain);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "Command " + std::string(name) + " not allowed by ACL");
  }
}

TEST(Permissions, GrantsOnlyTheLocalPageOfWindowMain) {
  // Each origin differs from kMain in one field: another label, a label that only starts with
  // main, or the flag false.
  EXPECT_EQ(check_service_command("plugin:event|listen", {"settings", true}).error(),
            "Command plugin:event|listen not allowed by ACL");
  EXPECT_EQ(check_service_command("plugin:event|listen", {"mainx", true}).error(),
            "Command plugin:event|listen not allowed by ACL");
  EXPECT_EQ(check_service_command("plugin:event|listen", {"main", false}).error(),
            "Command plugin:event|listen not allowed by ACL");
}

TEST(Permissions, OnlyPluginNamesAreServiceCommands) {
  // Only the exact lowercase 'plugin:' prefix marks a service command.
  EXPECT_TRUE(is_service_command("plugin:window|close"));
  EXPECT_FALSE(is_service_command("get_settings"));
  EXPECT_FALSE(is_service_command("Plugin:window|close"));
}

}  // namespace
}  // namespace arv::config
