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

// A stand-in `xdg-open` first on PATH that writes each argument it gets on a line of its own.
TEST(DefaultHandler, PassesTheTargetAsOneArgumentWithoutAShell) {
  test::TempDir dir;
  const auto log = dir / "args.txt";
  {
    std::ofstream script(dir / "xdg-open");
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log.string()
           << "'; done\n";
  }
  chmod((dir / "xdg-open").c_str(), 0755);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);

  const std::string target = "/photos/lot 12; touch '" + (dir / "pwned").string() + "' $(id)";
  auto r = open_with_default_handler(target);
  setenv("PATH", old_path.c_str(), 1);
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
  EXPECT_FALSE(open_with_default_handler(""));
  EXPECT_FALSE(open_with_default_handler("--help"));
  EXPECT_FALSE(open_with_default_handler("-x"));
}

}  // namespace
}  // namespace arv::platform
