// The desktop program under an X server: window, page, tray, database, single instance, close.
// scripts/test runs these under xvfb-run; they share the display, so CTest runs them one at a time.
#include <filesystem>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cdp_client.h"
#include "config/assets.h"
#include "config/page_delivery.h"
#include "fixtures/child_process.h"
#include "fixtures/csp_hash.h"
#include "fixtures/temp_dir.h"

namespace arv::test {
namespace {

using namespace std::chrono_literals;

// Polls `done` until it holds; false when `limit` passed (a guard against hangs, not a timing
// check).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::vector<std::string> xprobe(const std::vector<std::string>& args) {
  std::vector<std::string> argv{build_path("tests/gui/arvelune-xprobe")};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = ChildProcess::start(argv);
  std::vector<std::string> lines;
  if (!p) return lines;
  while (auto line = p->read_line()) lines.push_back(*line);
  p->wait();
  return lines;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int schema_version(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  int version = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT MAX(version) FROM schema_version", -1, &stmt, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      version = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return version;
}

struct Window {
  std::string id;
  bool mapped = false;
  std::string size, title;
};

// The mapped top-level window with this title, the largest one (tray icons waiting to be docked
// carry the application's name too).
std::optional<Window> find_window(const std::string& title_prefix) {
  std::optional<Window> best;
  long best_area = 0;
  for (const auto& line : xprobe({"find", title_prefix})) {
    std::istringstream in(line);
    Window w;
    int mapped = 0;
    in >> w.id >> mapped >> w.size;
    std::getline(in >> std::ws, w.title);
    w.mapped = mapped == 1;
    const auto x = w.size.find('x');
    const long area = std::stol(w.size.substr(0, x)) * std::stol(w.size.substr(x + 1));
    if (w.mapped && area > best_area) {
      best = w;
      best_area = area;
    }
  }
  return best;
}

class DesktopProgram : public ::testing::Test {
 protected:
  TempDir dir;
  int devtools_port = free_port();
  std::optional<ChildProcess> tray_host;
  std::optional<ChildProcess> app;

  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test uses xvfb-run)";
    // A notification-area host, when the display has none.
    if (xprobe({"tray"}) == std::vector<std::string>{"-1"}) {
      auto host = ChildProcess::start({"/usr/bin/trayer", "--edge", "top", "--align", "right",
                                       "--widthtype", "pixel", "--width", "200", "--height", "32"},
                                      {}, false);
      ASSERT_TRUE(host) << host.error();
      tray_host.emplace(std::move(*host));
      ASSERT_TRUE(eventually([] { return xprobe({"tray"}) != std::vector<std::string>{"-1"}; }));
    }
  }

  void TearDown() override {
    if (app) {
      app->signal(SIGTERM);
      app->wait(30s);
    }
  }

  ChildProcess::Env env() const {
    ChildProcess::Env e{{"XDG_DATA_HOME", (dir / "data").string()},
                        {"XDG_CONFIG_HOME", (dir / "config").string()},
                        {"GTK_THEME", ""},
                        {"QTWEBENGINE_REMOTE_DEBUGGING", std::to_string(devtools_port)}};
    if (getuid() == 0) e.emplace_back("QTWEBENGINE_DISABLE_SANDBOX", "1");
    return e;
  }

  std::optional<ChildProcess> launch(const ChildProcess::Env& extra = {}) {
    ChildProcess::Env e = env();
    e.insert(e.end(), extra.begin(), extra.end());
    auto p = ChildProcess::start({build_path("arvelune-desktop")}, e, false);
    EXPECT_TRUE(p) << p.error();
    if (!p) return std::nullopt;
    return std::move(*p);
  }

  // The program's page once it has rendered with the page API; none if it never does.
  std::optional<CdpPage> rendered_page() {
    std::optional<CdpPage> page;
    eventually([&] {
      auto p = CdpPage::connect(devtools_port, "app://arvelune/");
      if (!p) return false;
      auto ready = p->evaluate(
          "document.readyState === 'complete' && typeof window.__ARVELUNE__ === 'object' && "
          "document.getElementById('root').childElementCount > 0");
      if (!ready || *ready != true) return false;
      page.emplace(std::move(*p));
      return true;
    });
    return page;
  }

  // Starts the program and waits for window main to be mapped; answers it.
  std::optional<Window> start() {
    if (auto p = launch()) app.emplace(std::move(*p));
    std::optional<Window> w;
    EXPECT_TRUE(eventually([&] {
      w = find_window("Arvelune Desktop");
      return w && w->mapped;
    })) << "window main never appeared";
    return w;
  }
};

TEST_F(DesktopProgram, StartsWithThePageTheDatabaseAndTheTrayThenHandsOverASecondLaunch) {
  const int tray_before = std::stoi(xprobe({"tray"}).at(0));
  auto window = start();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->size, "960x680");

  // The database of the data folder, at the last schema version.
  const auto db = dir / "data" / "com.arvelune.desktop" / "arvelune.db";
  ASSERT_TRUE(eventually([&] { return schema_version(db) == 4; })) << db;

  // The page runs with the page API, under its policy.
  std::optional<CdpPage> page = rendered_page();
  ASSERT_TRUE(page) << "the page never rendered";

  EXPECT_EQ(page->evaluate("window.__ARVELUNE__.invoke('get_settings').then(s => s.language)")
                .value_or(nullptr),
            "fr");
  EXPECT_EQ(page->evaluate("window.__ARVELUNE__.invoke('plugin:window|close').then(() => 'closed', "
                           "e => e)")
                .value_or(nullptr),
            "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(page->evaluate("window.__ARVELUNE__.invoke('no_such_command').catch(e => e)")
                .value_or(nullptr),
            "Command no_such_command not found");
  // The document's policy, as the window got it, names the hash of the script bytes it is served.
  auto policy = page->evaluate(
      "document.querySelector('meta[http-equiv=\"Content-Security-Policy\"]').content");
  auto script =
      page->evaluate("new URL(document.querySelector('script[type=\"module\"]').src).pathname");
  ASSERT_TRUE(policy && policy->is_string() && script && script->is_string());
  auto served = config::serve_asset(config::embedded_assets(), script->get<std::string>(), "");
  ASSERT_TRUE(served) << served.error();
  EXPECT_NE(policy->get<std::string>().find("script-src 'self' " + csp_sha256_source(served->body)),
            std::string::npos)
      << *policy;
  EXPECT_EQ(page->evaluate("document.scripts.length").value_or(nullptr), 1) << "an inline script";
  // The window's own script cannot be replaced by the page.
  EXPECT_EQ(page->evaluate("(() => { try { window.__ARVELUNE__ = null; } catch (e) {} "
                           "return typeof window.__ARVELUNE__; })()")
                .value_or(nullptr),
            "object");

  // A screenshot of the window.
  const std::string shot = build_path("tests/gui/main-window.png");
  EXPECT_EQ(xprobe({"shot", window->id, shot}), std::vector<std::string>{"960x680"});
  EXPECT_GT(std::filesystem::file_size(shot), 10000u);  // a drawn page, not a blank frame

  // One entry in the tray: the one the configuration declares, which the start-up hook gave its
  // menu (the page has rendered, so the hook has long run).
  auto tray_icons = [&] { return std::stoi(xprobe({"tray"}).at(0)) - tray_before; };
  EXPECT_TRUE(eventually([&] { return tray_icons() >= 1; })) << "no tray icon";
  EXPECT_EQ(tray_icons(), 1);

  // A second launch hands over and ends with 0; the running window comes to the front.
  auto cover = ChildProcess::start({build_path("tests/gui/arvelune-xprobe"), "cover"});
  ASSERT_TRUE(cover);
  auto cover_id = cover->read_line();
  ASSERT_TRUE(cover_id);
  EXPECT_EQ(xprobe({"top"}), std::vector<std::string>{*cover_id});
  auto second = launch();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait(), 0);
  EXPECT_TRUE(eventually([&] { return xprobe({"top"}) == std::vector<std::string>{window->id}; }))
      << "window main was not brought to the front";
  EXPECT_FALSE(app->wait(0ms)) << "the first instance ended";
  // A launch with another temporary folder meets the same data folder: it hands over too.
  std::filesystem::create_directories(dir / "other-tmp");
  auto third = launch({{"TMPDIR", (dir / "other-tmp").string()}});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->wait(), 0);
  EXPECT_FALSE(app->wait(0ms)) << "the first instance ended";
  // The launches that handed over showed no icon of their own.
  EXPECT_EQ(tray_icons(), 1);
  cover->signal(SIGKILL);
  cover->wait();
}

// The desktop's preference, here from the GTK settings, reaches the page's prefers-color-scheme.
TEST_F(DesktopProgram, ThePageFollowsTheDesktopsLightOrDarkPreference) {
  std::vector<std::string> backgrounds;
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    std::filesystem::create_directories(dir / "config" / "gtk-3.0");
    std::ofstream(dir / "config" / "gtk-3.0" / "settings.ini")
        << "[Settings]\ngtk-application-prefer-dark-theme=" << (dark ? "1" : "0") << "\n";
    ASSERT_TRUE(start());
    std::optional<CdpPage> page = rendered_page();
    ASSERT_TRUE(page) << "the page never rendered";
    EXPECT_EQ(
        page->evaluate("matchMedia('(prefers-color-scheme: dark)').matches").value_or(nullptr),
        dark);
    // The sign-in card, the first thing the page shows.
    std::optional<std::string> background;
    EXPECT_TRUE(eventually([&] {
      auto color = page->evaluate(
          "(() => { const card = document.querySelector('.card');"
          " return card ? getComputedStyle(card).backgroundColor : ''; })()");
      if (!color || !color->is_string() || color->get<std::string>().empty()) return false;
      background = color->get<std::string>();
      return true;
    }));
    ASSERT_TRUE(background);
    backgrounds.push_back(*background);
    page.reset();
    app->signal(SIGTERM);
    EXPECT_TRUE(app->wait(30s));
    app.reset();
  }
  // The page's look changed with it.
  ASSERT_EQ(backgrounds.size(), 2u);
  EXPECT_NE(backgrounds[0], backgrounds[1]);
}

TEST_F(DesktopProgram, ClosingTheWindowWithoutAnUploadEndsTheProgram) {
  auto window = start();
  ASSERT_TRUE(window);
  ASSERT_TRUE(eventually(
      [&] { return schema_version(dir / "data" / "com.arvelune.desktop" / "arvelune.db") == 4; }));
  xprobe({"close", window->id});
  EXPECT_EQ(app->wait(), 0);
}

}  // namespace
}  // namespace arv::test
