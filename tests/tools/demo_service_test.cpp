// The demo service as scripts/run starts it: one service per port.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "fixtures/child_process.h"
#include "fixtures/temp_dir.h"

namespace arv::test {
namespace {

const std::string kListening = "arvelune-demo-service listening on http://127.0.0.1:";

// The service on `port` with its error output on the standard output, so both read as lines.
std::optional<ChildProcess> start_demo(const std::string& port, const std::string& upload_dir) {
  auto p = ChildProcess::start(
      {"/bin/sh", "-c", "exec \"$0\" --port \"$1\" --upload-dir \"$2\" 2>&1",
       build_path("tools/demo-service/arvelune-demo-service"), port, upload_dir});
  EXPECT_TRUE(p) << p.error();
  if (!p) return std::nullopt;
  return std::move(*p);
}

// A second service on the port of a running one would listen beside it and take part of the
// uploads: it is refused with a message, and the first goes on. Once the first has ended the port
// is free again at once.
TEST(DemoService, RefusesAPortAnotherServiceListensOn) {
  TempDir dir;
  auto first = start_demo("0", (dir / "first").string());
  ASSERT_TRUE(first);
  auto listening = first->read_line();
  ASSERT_TRUE(listening && listening->starts_with(kListening)) << listening.value_or("(nothing)");
  const std::string port = listening->substr(kListening.size());

  auto second = start_demo(port, (dir / "second").string());
  ASSERT_TRUE(second);
  auto said = second->read_line();
  ASSERT_TRUE(said);
  EXPECT_EQ(*said, "arvelune-demo-service: port " + port +
                       " on 127.0.0.1 is already in use (another demo service still running?); "
                       "not started");
  EXPECT_EQ(second->wait(), 1);
  EXPECT_FALSE(first->wait(std::chrono::milliseconds(0))) << "the first service ended";

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(), 0);
  auto again = start_demo(port, (dir / "again").string());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->read_line(), kListening + port);
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(), 0);
}

}  // namespace
}  // namespace arv::test
