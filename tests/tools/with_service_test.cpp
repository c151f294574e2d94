// scripts/lib/with-service, which scripts/run starts the demo service and the program with: the
// service goes away with the program, however the program or the script ends, a service or a
// program that ignores SIGTERM included. Every case runs in the C locale and in a French one
// (a comma for the decimal point).
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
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

// After the checks: what a failed case left running goes too.
void kill_if_left(pid_t pid) {
  if (pid > 0 && !process_gone(pid)) ::kill(pid, SIGKILL);
}

pid_t pid_in(const std::filesystem::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

ChildProcess::Env operator+(ChildProcess::Env a, const ChildProcess::Env& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Locale {
  std::string name;
  ChildProcess::Env env;
};

// The French locale comes from the system when it has one, or else is built into a folder of the
// suite's own (LOCPATH), from the data of Debian's locales package.
class WithService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ChildProcess::Env french = {{"LANG", "fr_FR.UTF-8"}, {"LC_ALL", "fr_FR.UTF-8"}};
    bool installed = false;
    if (auto listed = ChildProcess::start({"/usr/bin/locale", "-a"})) {
      while (auto name = listed->read_line()) installed |= *name == "fr_FR.utf8";
      listed->wait();
    }
    if (!installed) {
      locale_dir_.emplace();
      auto built = ChildProcess::start({"/usr/bin/localedef", "-i", "fr_FR", "-f", "UTF-8",
                                        (*locale_dir_ / "fr_FR.UTF-8").string()},
                                       {}, false);
      if (!built || built->wait() != 0) {
        error_ = "localedef could not build fr_FR.UTF-8 (scripts/setup installs its data)";
        return;
      }
      french.emplace_back("LOCPATH", locale_dir_->path().string());
    }
    auto point = ChildProcess::start({"/usr/bin/locale", "decimal_point"}, french);
    std::optional<std::string> line;
    if (point) {
      line = point->read_line();
      point->wait();
    }
    if (line != ",") {
      error_ = "the French locale's decimal point is " + line.value_or("(nothing)");
      return;
    }
    locales_ = {{"C", {{"LC_ALL", "C"}, {"LOCPATH", ""}}}, {"French", french}};
  }

  static void TearDownTestSuite() {
    locales_.clear();
    locale_dir_.reset();
    error_.clear();
  }

  void SetUp() override { ASSERT_FALSE(locales_.empty()) << error_; }

  static inline std::vector<Locale> locales_;
  static inline std::optional<TempDir> locale_dir_;
  static inline std::string error_;
};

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
TEST_F(WithService, StopsTheServiceAndTheProgramHoweverTheyEnd) {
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
  for (const Locale& locale : locales_) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + ", " + locale.name + " locale");
      TempDir dir;
      auto script = ChildProcess::start(
          {"/bin/bash", ARV_SCRIPTS_DIR "/lib/with-service", "0", demo_service(), "--", "/bin/sh",
           "-c", "sleep 1000 & echo \"program $$ $!\"; " + c.program},
          env_in(dir) + locale.env);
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
      kill_if_left(program);
      kill_if_left(child);
    }
  }
}

// A service that cannot listen (another holds the port) stops the script before the program.
TEST_F(WithService, StartsNothingWhenTheServiceCannotListen) {
  TempDir dir;
  auto holder = ChildProcess::start({demo_service(), "--port", "0"}, env_in(dir));
  ASSERT_TRUE(holder) << holder.error();
  auto listening = holder->read_line();
  ASSERT_TRUE(listening && listening->starts_with(kListening)) << listening.value_or("(nothing)");
  const std::string port = listening->substr(kListening.size());

  for (const Locale& locale : locales_) {
    SCOPED_TRACE(locale.name + " locale");
    auto script = ChildProcess::start({"/bin/bash", ARV_SCRIPTS_DIR "/lib/with-service", port,
                                       demo_service(), "--", "/bin/echo", "program ran"},
                                      env_in(dir) + locale.env);
    ASSERT_TRUE(script) << script.error();
    std::vector<std::string> lines;
    while (auto line = script->read_line()) lines.push_back(*line);
    EXPECT_EQ(script->wait(), 1);
    EXPECT_TRUE(lines.empty()) << lines.front();
    EXPECT_TRUE(port_listens(std::stoi(port))) << "the first service was stopped";
  }
  holder->signal(SIGTERM);
  EXPECT_EQ(holder->wait(), 0);
}

// Stub services: one that warns before it listens still starts the program; one that never says
// it listens (what it wrote is passed on, a line without its end too), or that ends first, is
// stopped, says why, and the program never runs; one that ignores SIGTERM gets SIGKILL after the
// grace, and so does a program that ignores it; a signal to the script while it waits for the
// listening line ends the wait at once. The stub and the program keep their process ids in
// files, so the case can tell they are gone.
TEST_F(WithService, StartsAndStopsEachKindOfService) {
  struct Case {
    std::string name;
    std::string stub;     // the service's script; $2 is the port
    std::string program;  // a shell script; empty: it prints "program ran" and exits 7
    ChildProcess::Env env;
    std::string signal_after;        // the line after which the script gets `signal`
    int signal;                      // 0: none
    std::vector<std::string> lines;  // all the script prints, standard error merged in
    int code;
  };
  const std::string keep_pid = "echo $$ > \"$(dirname \"$0\")/pid\"\n";
  const std::string listens = "echo \"stub listening on http://127.0.0.1:$2\"\n";
  const std::string ignores_term = "trap '' TERM\n";
  const std::string runs_on = "exec sleep 1000\n";
  // Far longer than the test waits for the script, so that only an ended wait passes.
  const ChildProcess::Env long_limit = {{"WITH_SERVICE_START_LIMIT", "3600"}};
  const ChildProcess::Env short_grace = {{"WITH_SERVICE_STOP_GRACE", "1"}};
  const std::string loading = "stub: loading the demo data";
  std::vector<Case> cases = {
      {"a warning, then the listening line",
       keep_pid + "echo 'stub: disk almost full' >&2\n" + listens + runs_on,
       "",
       {},
       "",
       0,
       {"stub: disk almost full", "stub listening on http://127.0.0.1:0", "program ran"},
       7},
      {"a warning only, and it runs on",
       keep_pid + "echo 'stub: waiting for the database'\n" + runs_on,
       "",
       {{"WITH_SERVICE_START_LIMIT", "1"}},
       "",
       0,
       {"stub: waiting for the database",
        "with-service: SERVICE did not say it listens within 1 s; stopped it; nothing else was "
        "started"},
       1},
      {"a line the limit cuts short",
       keep_pid + "printf 'stub: passphrase? '\n" + runs_on,
       "",
       {{"WITH_SERVICE_START_LIMIT", "1"}},
       "",
       0,
       {"stub: passphrase? ",
        "with-service: SERVICE did not say it listens within 1 s; stopped it; nothing else was "
        "started"},
       1},
      {"it ends at once",
       keep_pid + "echo 'stub: no such data folder' >&2\nexit 3\n",
       "",
       {},
       "",
       0,
       {"stub: no such data folder",
        "with-service: SERVICE ended before it listened; nothing else was started"},
       1},
      {"it ignores SIGTERM and never listens",
       keep_pid + ignores_term + "echo 'stub: waiting for the database'\n" + runs_on,
       "",
       short_grace + ChildProcess::Env{{"WITH_SERVICE_START_LIMIT", "1"}},
       "",
       0,
       {"stub: waiting for the database",
        "with-service: SERVICE did not say it listens within 1 s; stopped it; nothing else was "
        "started",
        "with-service: SERVICE did not stop within 1 s of SIGTERM; killed it"},
       1},
      {"it ignores SIGTERM, and the program has ended",
       keep_pid + ignores_term + listens + runs_on,
       "",
       short_grace,
       "",
       0,
       {"stub listening on http://127.0.0.1:0", "program ran",
        "with-service: SERVICE did not stop within 1 s of SIGTERM; killed it"},
       7},
      {"the program ignores SIGTERM, which the script gets",
       keep_pid + listens + runs_on,
       "trap '' TERM; echo program ran; exec sleep 1000",
       short_grace,
       "program ran",
       SIGTERM,
       {"stub listening on http://127.0.0.1:0", "program ran",
        "with-service: /bin/sh did not stop within 1 s of SIGTERM; killed it"},
       128 + SIGTERM},
  };
  const std::pair<int, std::string> signals[] = {
      {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const auto& [signal, name] : signals) {
    cases.push_back({name + " to the script while it waits for the listening line",
                     keep_pid + "echo '" + loading + "'\n" + runs_on,
                     "",
                     long_limit,
                     loading,
                     signal,
                     {loading},
                     128 + signal});
  }
  for (const Locale& locale : locales_) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + ", " + locale.name + " locale");
      TempDir dir;
      const std::string stub = (dir / "service").string();
      std::ofstream(stub) << "#!/bin/sh\n" << c.stub;
      std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
      const std::string program = c.program.empty() ? "echo program ran; exit 7" : c.program;
      auto script = ChildProcess::start(
          {"/bin/sh", "-c", "exec /bin/bash \"$0\" \"$@\" 2>&1",
           ARV_SCRIPTS_DIR "/lib/with-service", "0", stub, "--", "/bin/sh", "-c",
           "echo $$ > \"$0/program-pid\"; " + program, dir.path().string()},
          c.env + locale.env);
      ASSERT_TRUE(script) << script.error();
      std::vector<std::string> lines;
      while (auto line = script->read_line()) {
        if (const auto at = line->find(stub); at != std::string::npos)
          line->replace(at, stub.size(), "SERVICE");
        lines.push_back(*line);
        if (c.signal != 0 && *line == c.signal_after) script->signal(c.signal);
      }
      EXPECT_EQ(lines, c.lines);
      EXPECT_EQ(script->wait(), c.code);
      const pid_t service = pid_in(dir / "pid");
      EXPECT_GT(service, 0);
      EXPECT_TRUE(process_gone(service)) << "the service still runs";
      const pid_t program_pid = pid_in(dir / "program-pid");
      EXPECT_TRUE(program_pid == 0 || process_gone(program_pid)) << "the program still runs";
      kill_if_left(service);
      kill_if_left(program_pid);
    }
  }
}

// A setting that is no whole number of seconds above 0 starts nothing, whatever the locale counts
// as a digit.
TEST_F(WithService, RefusesASettingThatIsNoWholeNumberOfSeconds) {
  struct Case {
    std::string setting;
    std::string value;
  };
  const Case cases[] = {
      {"WITH_SERVICE_START_LIMIT", "0"},   {"WITH_SERVICE_START_LIMIT", "1.5"},
      {"WITH_SERVICE_START_LIMIT", "1,5"}, {"WITH_SERVICE_START_LIMIT", "\u00b2"},
      {"WITH_SERVICE_STOP_GRACE", "-1"},   {"WITH_SERVICE_STOP_GRACE", "\u0663"},
  };
  for (const Locale& locale : locales_) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.setting + "=" + c.value + ", " + locale.name + " locale");
      TempDir dir;
      const std::string stub = (dir / "service").string();
      std::ofstream(stub) << "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\n";
      std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
      auto script = ChildProcess::start(
          {"/bin/sh", "-c", "exec /bin/bash \"$0\" \"$@\" 2>&1",
           ARV_SCRIPTS_DIR "/lib/with-service", "0", stub, "--", "/bin/echo", "program ran"},
          ChildProcess::Env{{c.setting, c.value}} + locale.env);
      ASSERT_TRUE(script) << script.error();
      std::vector<std::string> lines;
      while (auto line = script->read_line()) lines.push_back(*line);
      EXPECT_EQ(lines, std::vector<std::string>{"with-service: " + c.setting +
                                                " must be a whole number of seconds above 0"});
      EXPECT_EQ(script->wait(), 2);
      EXPECT_FALSE(std::filesystem::exists(dir / "pid")) << "the service was started";
    }
  }
}

}  // namespace
}  // namespace arv::test
