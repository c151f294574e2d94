/*
 * Exercises the bridge between the page and the application: each call carries an origin, a
 * command name and JSON arguments, and is answered once through a callback. Names the fixture's
 * dispatcher accepts go to it without origin checks. "plugin:" names never reach the dispatcher;
 * they are checked against the caller and a table of granted service commands, then served through
 * the fake shell, whose recorded windows, events, dialogs, notifications and opened links the
 * tests read back. Answers are queued for the main thread, so a test runs run_main_tasks before
 * reading one. Error texts are compared word for word, including the shortened echo of oversized
 * input.
 */
#include "app/bridge.h"

#include <thread>

#include <gtest/gtest.h>

#include "fixtures/fake_shell.h"

namespace arv::app {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// The caller granted service commands accept: window "main" with the flag set; the same window
// with the flag cleared is refused.
const config::CallOrigin kMain{"main", true};

// The fake shell with a window that answers the page's queries.
class WindowShell : public test::FakeShell {
 public:
  // Fixed answers that the window-query test expects to get back unchanged.
  Result<std::string> window_title(const std::string&) override { return "Arvelune Desktop"; }
  Result<bool> is_window_focused(const std::string&) override { return false; }
};

class BridgeTest : public ::testing::Test {
 protected:
  WindowShell shell;
  std::vector<std::pair<std::string, json>> dispatched;
  Reply held;  // an application command answered later
  // Returning false for "unknown_" names makes the bridge answer "not found" without recording the
  // call. "get_settings" replies at once, "boom" throws after being recorded, and "later" keeps
  // its reply for a test to call from another thread.
  Bridge bridge{shell, [this](const std::string& cmd, json args, Reply reply) {
                  if (cmd.starts_with("unknown_")) return false;
                  dispatched.emplace_back(cmd, args);
                  if (cmd == "get_settings") reply(ojson{{"language", "fr"}});
                  if (cmd == "boom") throw std::runtime_error("kaput");
                  if (cmd == "later") held = reply;
                  return true;
                }};

  // Calls and plays the main thread; the answer, or none when still pending.
  std::optional<Result<ojson>> call(const std::string& cmd, json args = json::object(),
                                    config::CallOrigin origin = kMain) {
    // Captured by reference: the helper returns none when the answer is still pending after the
    // main tasks ran.
    std::optional<Result<ojson>> answer;
    bridge.call(origin, cmd, std::move(args), [&](Result<ojson> r) {
      EXPECT_FALSE(answer) << "answered twice";
      answer = std::move(r);
    });
    // Without this step no answer arrives, even for commands the dispatcher answered
    // synchronously.
    shell.run_main_tasks();
    return answer;
  }
};

TEST_F(BridgeTest, ApplicationCommandsGoToTheDispatcherUncheckedAndAnswerOnTheMainThread) {
  std::optional<Result<ojson>> answer;
  // An origin that service commands would refuse: application commands are dispatched anyway.
  bridge.call({"other", false}, "get_settings", json{{"x", 1}},
              [&](Result<ojson> r) { answer = std::move(r); });
  EXPECT_FALSE(answer);  // not before the main thread runs the answer
  shell.run_main_tasks();
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, (ojson{{"language", "fr"}}));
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

// A huge name or value comes back as a short prefix, never whole.
TEST_F(BridgeTest, ErrorsRepeatOnlyAShortPrefixOfTheInput) {
  const std::string huge(10 << 20, 'x');
  const std::string prefix = std::string(128, 'x') + "\xE2\x80\xA6";
  struct Case {
    std::string cmd;
    json args;
    std::string error;
  };
  const Case cases[] = {
      {"unknown_" + huge, json::object(),
       "Command " + ("unknown_" + prefix).substr(0, 128) + "\xE2\x80\xA6 not found"},
      {"plugin:" + huge, json::object(),
       "Command " + ("plugin:" + prefix).substr(0, 128) + "\xE2\x80\xA6 not allowed by ACL"},
      {"plugin:event|listen", json{{"event", "!" + huge}},
       "invalid event name !" + prefix.substr(0, 127) + "\xE2\x80\xA6"},
      {"plugin:shell|open", json{{"path", "ftp://" + huge}},
       "scope not allowed: ftp://" + prefix.substr(0, 122) + "\xE2\x80\xA6 may not be opened"},
  };
  for (const auto& c : cases) {
    auto r = call(c.cmd, c.args);
    ASSERT_TRUE(r && !*r) << c.cmd.substr(0, 40);
    EXPECT_EQ(r->error(), c.error);
  }
  // The oversized unknown_ name is refused by the dispatcher before it records anything, and
  // "plugin:" names never reach it.
  EXPECT_TRUE(dispatched.empty());
}

TEST_F(BridgeTest, AnswersFromAnotherThreadArriveOnceThroughTheMainThread) {
  std::optional<Result<ojson>> answer;
  int answers = 0;
  bridge.call(kMain, "later", json::object(), [&](Result<ojson> r) {
    ++answers;
    answer = std::move(r);
  });
  ASSERT_TRUE(held);
  // Both replies run off the main thread; only the first is queued, and nothing is delivered until
  // the main tasks run.
  std::thread([&] {
    held(ojson(42));
    held(ojson(43));  // a second answer is dropped
  }).join();
  EXPECT_FALSE(answer);
  shell.run_main_tasks();
  EXPECT_EQ(answers, 1);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, ojson(42));
}

TEST_F(BridgeTest, ServiceCommandsOutsideTheTableAreRefusedBeforeRunning) {
  // Each of these is refused with the same text, whatever its arguments.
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
  // No window call reached the shell, so the refusals happened before anything ran.
  EXPECT_TRUE(shell.window_calls().empty());
}

TEST_F(BridgeTest, ListenHandsOutIdsAndEmitReachesTheShell) {
  // Each listen answers a distinct id, which unlisten then takes together with the event name.
  auto a = call("plugin:event|listen", json{{"event", "upload-progress"}});
  auto b = call("plugin:event|listen", json{{"event", "drag-drop"}});
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_NE(**a, **b);
  EXPECT_EQ(*call("plugin:event|unlisten", json{{"event", "drag-drop"}, {"eventId", **b}}),
            ojson(nullptr));
  // Argument errors name the command without its "plugin:event|" prefix.
  EXPECT_EQ(call("plugin:event|listen", json::object())->error(),
            "command listen missing required key event");
  EXPECT_EQ(call("plugin:event|listen", json{{"event", 3}})->error(),
            "invalid args `event` for command `listen`: invalid type: integer, expected a string");
  EXPECT_EQ(call("plugin:event|listen", json{{"event", "a b"}})->error(), "invalid event name a b");
  // An emit is forwarded to the shell with its name and JSON payload as given.
  ASSERT_TRUE(*call("plugin:event|emit", json{{"event", "ping"}, {"payload", {1, 2}}}));
  auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "ping");
  EXPECT_EQ(events[0].payload, (json{1, 2}));
}

TEST_F(BridgeTest, OpenDialogTakesItsOptionsAndAnswersTheChoice) {
  json options = {{"options",
                   {{"multiple", true},
                    {"title", "Photos"},
                    {"filters", {{{"name", "Images"}, {"extensions", {"jpg", "png"}}}}}}}};
  // The queued answer is what the shell's dialog returns; the list of paths comes back as a JSON
  // array.
  shell.queue_dialog_answer(std::vector<std::string>{"/a/1.jpg", "/a/2.png"});
  EXPECT_EQ(**call("plugin:dialog|open", options), (ojson{"/a/1.jpg", "/a/2.png"}));
  auto opened = shell.dialogs_opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].multiple);
  // Options not given keep their defaults: no directory choice here.
  EXPECT_FALSE(opened[0].directory);
  EXPECT_EQ(opened[0].title, "Photos");
  ASSERT_EQ(opened[0].filters.size(), 1u);
  EXPECT_EQ(opened[0].filters[0].name, "Images");
  EXPECT_EQ(opened[0].filters[0].extensions, (std::vector<std::string>{"jpg", "png"}));

  // One folder: a single path; cancel: null.
  shell.queue_dialog_answer(std::vector<std::string>{"/photos"});
  // With one chosen path the answer is a plain string, not a one-element list.
  EXPECT_EQ(**call("plugin:dialog|open", json{{"options", {{"directory", true}}}}),
            ojson("/photos"));
  EXPECT_TRUE(shell.dialogs_opened().back().directory);
  shell.queue_dialog_answer(std::nullopt);
  // No arguments at all still opens a dialog; a cancelled one answers null.
  EXPECT_EQ(**call("plugin:dialog|open"), ojson(nullptr));
  EXPECT_EQ(call("plugin:dialog|open", json{{"options", {{"multiple", "yes"}}}})->error(),
            "invalid args `multiple` for command `open`: invalid type: string, expected a boolean");
}

TEST_F(BridgeTest, AnUnansweredDialogLeavesTheCallPending) {
  std::optional<Result<ojson>> answer;
  // The shell never answers this dialog, so even after the main tasks run the callback has not
  // been called.
  shell.queue_dialog_drop();
  bridge.call(kMain, "plugin:dialog|open", json::object(), [&](Result<ojson> r) { answer = r; });
  shell.run_main_tasks();
  EXPECT_FALSE(answer);
}

TEST_F(BridgeTest, ConfirmAnswersTheUsersChoice) {
  // Queued answers are taken in call order: confirm gets true, ask gets false.
  shell.queue_confirm_answer(true);
  shell.queue_confirm_answer(false);
  EXPECT_EQ(**call("plugin:dialog|confirm", json{{"message", "Sign out?"}}), ojson(true));
  EXPECT_EQ(**call("plugin:dialog|ask", json{{"message", "Cancel?"}}), ojson(false));
  EXPECT_EQ(call("plugin:dialog|confirm", json::object())->error(),
            "command confirm missing required key message");
}

TEST_F(BridgeTest, NotificationsAreGrantedAndShown) {
  EXPECT_EQ(**call("plugin:notification|is_permission_granted"), ojson(true));
  EXPECT_EQ(**call("plugin:notification|request_permission"), ojson("granted"));
  // The notification's title and body are read from the nested "options" object.
  EXPECT_EQ(**call("plugin:notification|notify",
                   json{{"options", {{"title", "Arvelune"}, {"body", "Done"}}}}),
            ojson(nullptr));
  auto shown = shell.notifications();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Arvelune");
  EXPECT_EQ(shown[0].body, "Done");
  EXPECT_EQ(call("plugin:notification|notify", json{{"options", {{"title", 5}}}})->error(),
            "invalid args `title` for command `notify`: invalid type: integer, expected a string");
}

TEST_F(BridgeTest, WindowQueriesIdentityAndLinks) {
  EXPECT_EQ(**call("plugin:window|title"), ojson("Arvelune Desktop"));
  EXPECT_EQ(**call("plugin:window|is_focused"), ojson(false));
  EXPECT_EQ(**call("plugin:app|name"), ojson("Arvelune Desktop"));
  EXPECT_EQ(**call("plugin:shell|open", json{{"path", "https://arvelune.example/help"}}),
            ojson(nullptr));
  // Refused targets: other schemes, a local path, links with no host or body, an embedded line
  // break and a leading space.
  for (std::string target : {"file:///etc/passwd", "javascript:alert(1)", "/usr/bin/xterm",
                             "https://", "mailto:", "https://a", "tel:-1", "http://a\nb",
                             "ftp://arvelune.example", " https://arvelune.example"}) {
    auto r = call("plugin:shell|open", json{{"path", target}});
    ASSERT_TRUE(r && !*r) << target;
  }
  // A very long address is read without recursion (a regular expression overflowed the stack).
  const std::string long_link = "https://arvelune.example/" + std::string(1 << 20, 'x');
  // Mail and phone links are accepted alongside the long web address.
  for (std::string target : {std::string("mailto:a@b"), std::string("tel:0612"), long_link})
    EXPECT_EQ(**call("plugin:shell|open", json{{"path", target}}), ojson(nullptr)) << target;
  // Only the accepted targets appear, in call order; none of the refused ones reached the shell.
  EXPECT_EQ(shell.opened(), (std::vector<std::string>{"https://arvelune.example/help", "mailto:a@b",
                                                      "tel:0612", long_link}));
  // A "plugin:" command this shell does not serve gets its own text, distinct from an ACL refusal.
  EXPECT_EQ(call("plugin:store|get")->error(),
            "Command plugin:store|get not supported by this shell");
}

}  // namespace
}  // namespace arv::app
