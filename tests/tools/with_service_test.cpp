// scripts/lib/with-service, which scripts/run starts the demo service and the program with: the
// service goes away with the program, however the program or the script ends.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fixtures/child_process.h"
#include "fixtures/temp_dir.h"

namespace arv::test {
namespace {

const std::string kListening = "arvelune-demo-service listening on http://127.0.0.1:";

std::string demo_service() {
  return build_path("tools/demo-service/arvelune-demo-service");
}

// The demo service makes its upload folder in the temporary folder: this test's.
ChildProcess::Env env_in(const TempDir& dir) {
  return {{"TMPDIR", dir.path().string()}};
}

// No process with this id any more: gone, or a zombie nobody has reaped yet.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool port_listens(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

// The program starts a child of its own (as xvfb-run starts the X server), prints
// "program PID CHILD", then does what the case says.
TEST(WithService, StopsTheServiceAndTheProgramHoweverTheyEnd) {
  struct Case {
    std::string name;
    std::string program;  // after the line is printed
    int signal;           // sent to the script once the program runs; 0: none
    int code;             // the script's exit code
  };
  const Case cases[] = {
      {"the program exits", "exit 3", 0, 3},
      {"the program crashes", "kill -KILL $$", 0, 128 + SIGKILL},
      {"SIGTERM to the script", "wait", SIGTERM, 128 + SIGTERM},
      {"SIGINT to the script", "wait", SIGINT, 128 + SIGINT},
      {"SIGHUP to the script", "wait", SIGHUP, 128 + SIGHUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto script = ChildProcess::start(
        {"/bin/bash", ARV_SCRIPTS_DIR "/lib/with-service", "0", demo_service(), "--", "/bin/sh",
         "-c", "sleep 1000 & echo \"program $$ $!\"; " + c.program},
        env_in(dir));
    ASSERT_TRUE(script) << script.error();
    int port = 0;
    pid_t program = 0, child = 0;
    while (auto line = script->read_line()) {
      if (line->starts_with(kListening)) port = std::stoi(line->substr(kListening.size()));
      if (line->starts_with("program ")) {
        std::istringstream(line->substr(8)) >> program >> child;
        break;
      }
    }
    ASSERT_GT(port, 0);
    ASSERT_GT(program, 0);
    ASSERT_GT(child, 0);
    if (c.signal != 0) script->signal(c.signal);
    EXPECT_EQ(script->wait(), c.code);
    // The script waits for what it stops: nothing of it is left once it has ended.
    EXPECT_FALSE(port_listens(port)) << "the demo service still runs";
    EXPECT_TRUE(process_gone(program));
    EXPECT_TRUE(process_gone(child)) << "the program's own child still runs";
  }
}

// A service that cannot listen (another holds the port) stops the script before the program.
TEST(WithService, StartsNothingWhenTheServiceCannotListen) {
  TempDir dir;
  auto holder = ChildProcess::start({demo_service(), "--port", "0"}, env_in(dir));
  ASSERT_TRUE(holder) << holder.error();
  auto listening = holder->read_line();
  ASSERT_TRUE(listening && listening->starts_with(kListening)) << listening.value_or("(nothing)");
  const std::string port = listening->substr(kListening.size());

  auto script = ChildProcess::start({"/bin/bash", ARV_SCRIPTS_DIR "/lib/with-service", port,
                                     demo_service(), "--", "/bin/echo", "program ran"},
                                    env_in(dir));
  ASSERT_TRUE(script) << script.error();
  std::vector<std::string> lines;
  while (auto line = script->read_line()) lines.push_back(*line);
  EXPECT_EQ(script->wait(), 1);
  EXPECT_TRUE(lines.empty()) << lines.front();
  EXPECT_TRUE(port_listens(std::stoi(port))) << "the first service was stopped";
  holder->signal(SIGTERM);
  EXPECT_EQ(holder->wait(), 0);
}

// A service that warns before it listens still starts the program; one that never says it
// listens, or that ends first, is stopped, says why, and the program never runs. The stubs keep
// their process id in a file, so the case can tell the service is gone.
TEST(WithService, WaitsForTheListeningLineWithinItsLimit) {
  struct Case {
    std::string name;
    std::string stub;                // the service's script; $2 is the port
    std::string limit;               // WITH_SERVICE_START_LIMIT; empty: the default
    std::vector<std::string> lines;  // all the script prints, standard error merged in
    int code;
  };
  const std::string keep_pid = "echo $$ > \"$(dirname \"$0\")/pid\"\n";
  const Case cases[] = {
      {"a warning, then the listening line",
       keep_pid + "echo 'stub: disk almost full' >&2\n"
                  "echo \"stub listening on http://127.0.0.1:$2\"\nexec sleep 1000\n",
       "",
       {"stub: disk almost full", "stub listening on http://127.0.0.1:0", "program ran"},
       7},
      {"a warning only, and it runs on",
       keep_pid + "echo 'stub: waiting for the database'\nexec sleep 1000\n",
       "1",
       {"stub: waiting for the database",
        "with-service: SERVICE did not say it listens within 1 s; stopped it; nothing else was "
        "started"},
       1},
      {"it ends at once",
       keep_pid + "echo 'stub: no such data folder' >&2\nexit 3\n",
       "",
       {"stub: no such data folder",
        "with-service: SERVICE ended before it listened; nothing else was started"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string stub = (dir / "service").string();
    std::ofstream(stub) << "#!/bin/sh\n" << c.stub;
    std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
    auto script = ChildProcess::start(
        {"/bin/sh", "-c", "exec /bin/bash \"$0\" \"$@\" 2>&1", ARV_SCRIPTS_DIR "/lib/with-service",
         "0", stub, "--", "/bin/sh", "-c", "echo program ran; exit 7"},
        {{"WITH_SERVICE_START_LIMIT", c.limit}});
    ASSERT_TRUE(script) << script.error();
    std::vector<std::string> lines;
    while (auto line = script->read_line()) {
      if (const auto at = line->find(stub); at != std::string::npos)
        line->replace(at, stub.size(), "SERVICE");
      lines.push_back(*line);
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(script->wait(), c.code);
    pid_t service = 0;
    std::ifstream(dir / "pid") >> service;
    ASSERT_GT(service, 0);
    EXPECT_TRUE(process_gone(service)) << "the service still runs";
  }
}

}  // namespace
}  // namespace arv::test
