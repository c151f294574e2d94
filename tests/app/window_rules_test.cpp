// The close rule, the tray menu's actions and the second-launch hand-over.
#include <gtest/gtest.h>

#include "app/second_instance.h"
#include "app/tray.h"
#include "app/window_events.h"
#include "db/database.h"
#include "db/settings.h"
#include "fixtures/fake_shell.h"
#include "fixtures/test_database.h"
#include "upload/registry.h"

namespace arv::app {
namespace {

// Puts a session into ACTIVE_UPLOAD for the life of the object.
class RunningUpload {
 public:
  explicit RunningUpload(std::string id) {
    *upload::active_upload_registry().lock() = upload::ActiveUpload{std::move(id)};
  }
  ~RunningUpload() { upload::active_upload_registry().lock()->reset(); }
};

void set_language(const std::string& language) {
  auto settings = db::load_settings();
  ASSERT_TRUE(settings) << settings.error();
  settings->language = language;
  ASSERT_TRUE(db::write_settings(*settings));
}

TEST(CloseRule, WithoutAnUploadTheWindowCloses) {
  test::FakeShell shell;
  EXPECT_FALSE(upload::active_upload_session_id());
  EXPECT_FALSE(handle_window_event(shell, "main", WindowEvent::CloseRequested));
  EXPECT_TRUE(shell.window_calls().empty());
  EXPECT_TRUE(shell.notifications().empty());
}

TEST(CloseRule, WhileAnUploadRunsTheWindowHidesWithANoticeInTheSettingsLanguage) {
  test::TestDatabase database;
  RunningUpload upload("s1");
  EXPECT_EQ(upload::active_upload_session_id(), "s1");
  struct Case {
    std::string language;
    std::string_view body;
  };
  for (const Case& c : {Case{"en", kCloseNoticeEn}, Case{"fr", kCloseNoticeFr},
                        Case{"EN", kCloseNoticeFr}, Case{"en-CA", kCloseNoticeFr}}) {
    set_language(c.language);
    test::FakeShell shell;
    EXPECT_TRUE(handle_window_event(shell, "main", WindowEvent::CloseRequested)) << c.language;
    EXPECT_EQ(shell.window_calls(), std::vector<std::string>{"hide main"});
    auto shown = shell.notifications();
    ASSERT_EQ(shown.size(), 1u) << c.language;
    EXPECT_EQ(shown[0].title, "Arvelune");
    EXPECT_EQ(shown[0].body, c.body) << c.language;
  }
}

// Without a notification area nothing could show a hidden window again: it is minimised instead,
// with the same notice. With one, it hides.
TEST(CloseRule, WhileAnUploadRunsTheWindowHidesOnlyWhereTheTrayCanShowItAgain) {
  test::TestDatabase database;
  RunningUpload upload("s1");
  struct Case {
    bool tray;
    std::string call;
  };
  for (const Case& c : {Case{true, "hide main"}, Case{false, "minimize main"}}) {
    SCOPED_TRACE(c.tray ? "with a tray" : "without a tray");
    test::FakeShell shell;
    shell.set_system_tray(c.tray);
    EXPECT_TRUE(handle_window_event(shell, "main", WindowEvent::CloseRequested));
    EXPECT_EQ(shell.window_calls(), std::vector<std::string>{c.call});
    ASSERT_EQ(shell.notifications().size(), 1u);
    EXPECT_EQ(shell.notifications()[0].title, "Arvelune");
  }
}

// Without a tray: closed during an upload, the window is minimised, never hidden; once the upload
// has ended a second launch brings it back, and the next close ends the program.
TEST(CloseRule, WithoutATrayTheWindowClosedDuringAnUploadComesBackOnTheNextLaunch) {
  test::TestDatabase database;
  test::FakeShell shell;
  shell.set_system_tray(false);
  {
    RunningUpload upload("s1");
    EXPECT_TRUE(handle_window_event(shell, "main", WindowEvent::CloseRequested));
  }
  on_second_instance(shell, {"arvelune-desktop"}, "/home");
  EXPECT_EQ(shell.window_calls(), (std::vector<std::string>{"minimize main", "restore main"}));
  EXPECT_FALSE(handle_window_event(shell, "main", WindowEvent::CloseRequested));
}

TEST(CloseRule, UnreadableSettingsStillHideWithTheFrenchNotice) {
  db::testing::reset_database();  // "Database not initialized"
  RunningUpload upload("s1");
  test::FakeShell shell;
  EXPECT_TRUE(handle_window_event(shell, "main", WindowEvent::CloseRequested));
  EXPECT_EQ(shell.window_calls(), std::vector<std::string>{"hide main"});
  ASSERT_EQ(shell.notifications().size(), 1u);
  EXPECT_EQ(shell.notifications()[0].body, kCloseNoticeFr);
}

TEST(CloseRule, OtherWindowEventsAreLeftAlone) {
  RunningUpload upload("s1");
  test::FakeShell shell;
  EXPECT_FALSE(handle_window_event(shell, "main", WindowEvent::Other));
  EXPECT_TRUE(shell.window_calls().empty());
}

TEST(TrayMenu, OpenShowsThenFocusesQuitExitsOthersDoNothing) {
  test::FakeShell shell;
  platform::TrayMenu menu = make_tray_menu(shell);
  menu.on_select("open");
  EXPECT_EQ(shell.window_calls(), (std::vector<std::string>{"show main", "focus main"}));
  for (const char* id : {"sync", "settings", "anything"}) menu.on_select(id);
  EXPECT_EQ(shell.window_calls().size(), 2u);
  EXPECT_FALSE(shell.exit_code());
  menu.on_select("quit");
  EXPECT_EQ(shell.exit_code(), 0);
}

// With a tray a second launch only focuses (a hidden window stays hidden until "open"); without
// one it is the only way back to the window, so it restores it.
TEST(SecondInstance, FocusesWithATrayRestoresWithout) {
  struct Case {
    bool tray;
    std::string call;
  };
  for (const Case& c : {Case{true, "focus main"}, Case{false, "restore main"}}) {
    SCOPED_TRACE(c.tray ? "with a tray" : "without a tray");
    test::FakeShell shell;
    shell.set_system_tray(c.tray);
    on_second_instance(shell, {"arvelune-desktop", "--x"}, "/home");
    EXPECT_EQ(shell.window_calls(), std::vector<std::string>{c.call});
  }
}

// Last: a broken lock stays broken for the rest of the process.
// A broken lock may hide a running session: the window hides as it would for one, although
// readers of the id get none.
TEST(CloseRule, ABrokenRegistryLockKeepsTheProgramRunning) {
  RunningUpload upload("s1");
  // The registry is the process's own: the tests after this one need it whole again.
  struct Restore {
    ~Restore() { upload::active_upload_registry().clear_poison(); }
  } restore;
  try {
    auto guard = upload::active_upload_registry().lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(upload::active_upload_session_id());
  test::FakeShell shell;
  EXPECT_TRUE(handle_window_event(shell, "main", WindowEvent::CloseRequested));
  EXPECT_EQ(shell.window_calls(), std::vector<std::string>{"hide main"});
  EXPECT_EQ(shell.notifications().size(), 1u);
}

}  // namespace
}  // namespace arv::app
