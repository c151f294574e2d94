#include "app/bridge.h"

#include <thread>

#include <gtest/gtest.h>

#include "recording_shell.h"

namespace arv::app {
namespace {

using nlohmann::json;

const config::CallOrigin kMain{"main", true};

class BridgeTest : public ::testing::Test {
 protected:
  test::RecordingShell shell;
  std::vector<std::pair<std::string, json>> dispatched;
  Reply held;  // an application command answered later
  Bridge bridge{shell, [this](const std::string& cmd, json args, Reply reply) {
                  if (cmd == "unknown_command") return false;
                  dispatched.emplace_back(cmd, args);
                  if (cmd == "get_settings") reply(json{{"language", "fr"}});
                  if (cmd == "boom") throw std::runtime_error("kaput");
                  if (cmd == "later") held = reply;
                  return true;
                }};

  // Calls and drains the main-thread queue; the answer, or none when still pending.
  std::optional<Result<json>> call(const std::string& cmd, json args = json::object(),
                                   config::CallOrigin origin = kMain) {
    std::optional<Result<json>> answer;
    bridge.call(origin, cmd, std::move(args), [&](Result<json> r) {
      EXPECT_FALSE(answer) << "answered twice";
      answer = std::move(r);
    });
    shell.drain();
    return answer;
  }
};

TEST_F(BridgeTest, ApplicationCommandsGoToTheDispatcherUncheckedAndAnswerOnTheMainThread) {
  std::optional<Result<json>> answer;
  bridge.call({"other", false}, "get_settings", json{{"x", 1}},
              [&](Result<json> r) { answer = std::move(r); });
  EXPECT_FALSE(answer);  // not before the main thread runs the answer
  shell.drain();
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, (json{{"language", "fr"}}));
  ASSERT_EQ(dispatched.size(), 1u);
  EXPECT_EQ(dispatched[0].second, (json{{"x", 1}}));
}

TEST_F(BridgeTest, UnknownAndFailingCommandsAnswerTexts) {
  auto unknown = call("unknown_command");
  ASSERT_TRUE(unknown && !*unknown);
  EXPECT_EQ(unknown->error(), "Command unknown_command not found");
  auto boom = call("boom");
  ASSERT_TRUE(boom && !*boom);
  EXPECT_EQ(boom->error(), "command boom failed: kaput");
}

TEST_F(BridgeTest, AnswersFromAnotherThreadArriveOnceThroughTheMainThread) {
  std::optional<Result<json>> answer;
  int answers = 0;
  bridge.call(kMain, "later", json::object(), [&](Result<json> r) {
    ++answers;
    answer = std::move(r);
  });
  ASSERT_TRUE(held);
  std::thread([&] {
    held(json(42));
    held(json(43));  // a second answer is dropped
  }).join();
  EXPECT_FALSE(answer);
  shell.drain();
  EXPECT_EQ(answers, 1);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, json(42));
}

TEST_F(BridgeTest, ServiceCommandsOutsideTheTableAreRefusedBeforeRunning) {
  for (std::string cmd : {"plugin:window|close", "plugin:window|hide", "plugin:window|set_title",
                          "plugin:shell|execute", "plugin:updater|check"}) {
    auto r = call(cmd, json{{"value", "x"}});
    ASSERT_TRUE(r && !*r) << cmd;
    EXPECT_EQ(r->error(), "Command " + cmd + " not allowed by ACL");
  }
  // Granted commands are refused too when the caller is not the local page of window main.
  auto remote = call("plugin:event|listen", json{{"event", "x"}}, {"main", false});
  EXPECT_EQ(remote->error(), "Command plugin:event|listen not allowed by ACL");
  EXPECT_TRUE(dispatched.empty());
  EXPECT_EQ(shell.calls, std::vector<std::string>{});
}

TEST_F(BridgeTest, ListenHandsOutIdsAndEmitReachesTheShell) {
  auto a = call("plugin:event|listen", json{{"event", "upload-progress"}});
  auto b = call("plugin:event|listen", json{{"event", "drag-drop"}});
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_NE(**a, **b);
  EXPECT_EQ(*call("plugin:event|unlisten", json{{"event", "drag-drop"}, {"eventId", **b}}),
            json(nullptr));
  EXPECT_EQ(call("plugin:event|listen", json::object())->error(),
            "command listen missing required key event");
  EXPECT_EQ(call("plugin:event|listen", json{{"event", 3}})->error(),
            "invalid args `event` for command `listen`: invalid type: integer, expected a string");
  EXPECT_EQ(call("plugin:event|listen", json{{"event", "a b"}})->error(), "invalid event name a b");
  ASSERT_TRUE(*call("plugin:event|emit", json{{"event", "ping"}, {"payload", {1, 2}}}));
  ASSERT_EQ(shell.events.size(), 1u);
  EXPECT_EQ(shell.events[0], (std::pair<std::string, json>{"ping", json{1, 2}}));
}

TEST_F(BridgeTest, OpenDialogTakesItsOptionsAndAnswersWhenClosed) {
  json options = {{"options",
                   {{"multiple", true},
                    {"title", "Photos"},
                    {"filters", {{{"name", "Images"}, {"extensions", {"jpg", "png"}}}}}}}};
  std::optional<Result<json>> answer;
  bridge.call(kMain, "plugin:dialog|open", options, [&](Result<json> r) { answer = r; });
  shell.drain();
  EXPECT_FALSE(answer);  // the dialog is still open
  ASSERT_EQ(shell.open_dialogs.size(), 1u);
  const auto& o = shell.open_dialogs[0];
  EXPECT_TRUE(o.multiple);
  EXPECT_FALSE(o.directory);
  EXPECT_EQ(o.title, "Photos");
  ASSERT_EQ(o.filters.size(), 1u);
  EXPECT_EQ(o.filters[0].extensions, (std::vector<std::string>{"jpg", "png"}));
  shell.pending_open(std::vector<std::string>{"/a/1.jpg", "/a/2.png"});
  shell.drain();
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, (json{"/a/1.jpg", "/a/2.png"}));

  // One folder: a single path; cancel: null.
  answer.reset();
  bridge.call(kMain, "plugin:dialog|open", json{{"options", {{"directory", true}}}},
              [&](Result<json> r) { answer = r; });
  EXPECT_TRUE(shell.open_dialogs.back().directory);
  shell.pending_open(std::vector<std::string>{"/photos"});
  shell.drain();
  EXPECT_EQ(**answer, json("/photos"));
  answer.reset();
  bridge.call(kMain, "plugin:dialog|open", json::object(), [&](Result<json> r) { answer = r; });
  shell.pending_open(std::nullopt);
  shell.drain();
  EXPECT_EQ(**answer, json(nullptr));
  EXPECT_EQ(call("plugin:dialog|open", json{{"options", {{"multiple", "yes"}}}})->error(),
            "invalid args `multiple` for command `open`: invalid type: string, expected a boolean");
}

TEST_F(BridgeTest, ConfirmAnswersTheUsersChoice) {
  std::optional<Result<json>> answer;
  bridge.call(kMain, "plugin:dialog|confirm", json{{"message", "Sign out?"}},
              [&](Result<json> r) { answer = r; });
  ASSERT_EQ(shell.confirm_dialogs.size(), 1u);
  EXPECT_EQ(shell.confirm_dialogs[0].message, "Sign out?");
  EXPECT_EQ(shell.confirm_dialogs[0].ok_label, "OK");
  EXPECT_EQ(shell.confirm_dialogs[0].cancel_label, "Cancel");
  shell.pending_confirm(false);
  shell.drain();
  EXPECT_EQ(**answer, json(false));
  EXPECT_EQ(call("plugin:dialog|confirm", json::object())->error(),
            "command confirm missing required key message");
}

TEST_F(BridgeTest, NotificationsAreGrantedAndShown) {
  EXPECT_EQ(**call("plugin:notification|is_permission_granted"), json(true));
  EXPECT_EQ(**call("plugin:notification|request_permission"), json("granted"));
  EXPECT_EQ(**call("plugin:notification|notify",
                   json{{"options", {{"title", "Arvelune"}, {"body", "Done"}}}}),
            json(nullptr));
  ASSERT_EQ(shell.notifications.size(), 1u);
  EXPECT_EQ(shell.notifications[0], (std::pair<std::string, std::string>{"Arvelune", "Done"}));
  shell.notify_error = "no notification area";
  EXPECT_EQ(call("plugin:notification|notify", json{{"options", {{"title", "x"}}}})->error(),
            "no notification area");
}

TEST_F(BridgeTest, WindowQueriesIdentityAndLinks) {
  EXPECT_EQ(**call("plugin:window|title"), json("Arvelune Desktop"));
  EXPECT_EQ(**call("plugin:window|is_focused"), json(false));
  EXPECT_EQ(**call("plugin:app|name"), json("Arvelune Desktop"));
  EXPECT_EQ(**call("plugin:shell|open", json{{"path", "https://arvelune.example/help"}}),
            json(nullptr));
  for (std::string target :
       {"file:///etc/passwd", "javascript:alert(1)", "/usr/bin/xterm", "https://", "mailto:"}) {
    auto r = call("plugin:shell|open", json{{"path", target}});
    ASSERT_TRUE(r && !*r) << target;
  }
  EXPECT_EQ(shell.opened, std::vector<std::string>{"https://arvelune.example/help"});
  EXPECT_EQ(call("plugin:store|get")->error(),
            "Command plugin:store|get not supported by this shell");
}

}  // namespace
}  // namespace arv::app
