#include "platform/default_handler.h"

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixtures/files.h"
#include "fixtures/temp_dir.h"

namespace arv::platform {
namespace {

// Puts a stand-in `xdg-open` with the given shell body first on PATH for its lifetime.
class StandInHandler {
 public:
  StandInHandler(const test::TempDir& dir, const std::string& body)
      : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    {
      std::ofstream script(dir / "xdg-open");
      script << "#!/bin/sh\n" << body << "\n";
    }
    chmod((dir / "xdg-open").c_str(), 0755);
    setenv("PATH", (dir.path().string() + ":" + old_path_).c_str(), 1);
  }
  ~StandInHandler() { setenv("PATH", old_path_.c_str(), 1); }

 private:
  std::string old_path_;
};

// The stand-in writes each argument it gets on a line of its own.
TEST(DefaultHandler, PassesTheTargetAsOneArgumentWithoutAShell) {
  test::TempDir dir;
  const auto log = dir / "args.txt";
  StandInHandler handler(
      dir, "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() + "'; done");

  const std::string target = "/photos/lot 12; touch '" + (dir / "pwned").string() + "' $(id)";
  auto r = launch_default_handler(target);
  ASSERT_TRUE(r) << r.error();

  // The handler runs detached: wait for its line (a guard against hangs, not a timing check).
  std::string text;
  for (int i = 0; i < 2000 && text.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    text = test::read_file(log);
  }
  EXPECT_EQ(text, target + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

TEST(DefaultHandler, RefusesTargetsTheHandlerWouldReadAsOptions) {
  EXPECT_FALSE(launch_default_handler(""));
  EXPECT_FALSE(launch_default_handler("--help"));
  EXPECT_FALSE(launch_default_handler("-x"));
}

TEST(DefaultHandler, WaitAnswersTheHandlersExitStatus) {
  struct Case {
    std::string body;
    Status expected;
    // Long where the handler ends by itself (a guard against hangs, not a timing check).
    std::chrono::milliseconds settle = std::chrono::seconds(30);
  };
  const Case cases[] = {
      {"exit 0", ok()},
      // What xdg-open answers when no program handles the target.
      {"exit 3", fail("xdg-open exited with status 3")},
      {"kill -9 $$", fail("xdg-open ended on signal 9")},
      // A handler that stays with what it started counts as launched once the settle time passed.
      {"sleep 5", ok(), std::chrono::milliseconds(100)},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    StandInHandler handler(dir, c.body);
    auto launched = launch_default_handler("https://example.test/");
    ASSERT_TRUE(launched) << launched.error();
    EXPECT_EQ(launched->wait(c.settle), c.expected) << c.body;
  }
}

TEST(DefaultHandler, AHandlerThatCannotStartFailsAtLaunch) {
  test::TempDir dir;
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", dir.path().c_str(), 1);
  auto launched = launch_default_handler("/photos");
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(launched);
}

}  // namespace
}  // namespace arv::platform
