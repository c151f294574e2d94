// The loopback harness as other tests and tools use it: started as a program, driven over HTTP.
#include <csignal>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "fixtures/child_process.h"
#include "fixtures/csp_hash.h"
#include "fixtures/fake_service.h"
#include "fixtures/files.h"
#include "fixtures/installer_script.h"
#include "fixtures/minisign_key.h"
#include "fixtures/temp_dir.h"

namespace arv::test {
namespace {

using nlohmann::json;

// Fixture that starts one harness per test on a fresh data folder, with --api pointed at a
// loopback port; SetUp reads its first output line to learn the port and the token that every
// later request needs, and TearDown ends the process with SIGTERM.
class Harness : public ::testing::Test {
 protected:
  TempDir dir;
  // Stays empty when the start failed, which tells TearDown there is nothing to end.
  std::optional<ChildProcess> process;
  // first_line keeps the raw listening line so a failed match can print it.
  std::string first_line, token;
  int port = 0;
  // Created only once the port is known; the helpers dereference it, so they work only after SetUp
  // succeeded.
  std::unique_ptr<httplib::Client> http;

  void SetUp() override {
    auto started = ChildProcess::start({build_path("tools/harness/arvelune-harness"), "--data",
                                        (dir / "data").string(), "--api", "http://127.0.0.1:9"});
    // An ASSERT here returns from SetUp only; gtest then skips the test body but still runs
    // TearDown, which checks process first.
    ASSERT_TRUE(started) << started.error();
    process.emplace(std::move(*started));
    auto line = process->read_line();
    ASSERT_TRUE(line) << "the harness printed nothing";
    first_line = *line;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        first_line, m, std::regex(R"(listening http://127\.0\.0\.1:(\d+) token=([0-9a-f]{32}))")))
        << first_line;
    port = std::stoi(m[1]);
    token = m[2];
    http = std::make_unique<httplib::Client>("127.0.0.1", port);
    // A long read timeout because some commands, such as dialogs, hold the request open until they
    // are answered.
    http->set_read_timeout(60, 0);
  }

  // Expects exit code 0 after SIGTERM, so every test also checks that the harness shuts down
  // cleanly.
  void TearDown() override {
    if (!process) return;
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(), 0);
  }

  // Adds the token as a query parameter, using "&" when the path already has a query: "/opened"
  // becomes "/opened?token=T", "/a?x=1" becomes "/a?x=1&token=T".
  std::string with_token(const std::string& path) {
    return path + (path.find('?') == std::string::npos ? "?" : "&") + "token=" + token;
  }

  // A failed transfer or a non-200 status becomes {"http": status}, with -1 when there was no
  // reply, so a test comparing "ok" fails instead of throwing on parse.
  json invoke(const std::string& cmd, json args = json::object()) {
    auto res = http->Post(with_token("/invoke"), json{{"cmd", cmd}, {"args", args}}.dump(),
                          "application/json");
    if (!res || res->status != 200) return json{{"http", res ? res->status : -1}};
    return json::parse(res->body);
  }

  // Returns JSON null for a failed or non-200 reply, which no expected array matches.
  json get_json(const std::string& path) {
    auto res = http->Get(with_token(path));
    if (!res || res->status != 200) return nullptr;
    return json::parse(res->body);
  }
};

TEST_F(Harness, AnswersCommandsThroughTheRealDispatcher) {
  json settings = invoke("get_settings");
  ASSERT_EQ(settings["ok"], true) << settings;
  EXPECT_EQ(settings["value"]["language"], "fr");
  // The settings record has nine keys, as many as the end test saves with save_settings.
  EXPECT_EQ(settings["value"].size(), 9u);
  // Key order of records is kept on the wire.
  auto raw =
      http->Post(with_token("/invoke"), R"({"cmd":"get_settings","args":{}})", "application/json");
  ASSERT_TRUE(raw);
  // Checked as raw text because nlohmann::json keeps object keys sorted once parsed, which would
  // hide the order on the wire.
  EXPECT_NE(raw->body.find(R"({"ok":true,"value":{"downloadFolder":"","maxConcurrent":4,)"),
            std::string::npos)
      << raw->body;

  // Unknown commands and commands refused by the ACL both come back with HTTP 200 and ok false;
  // any other status would have turned into {"http": ...} here.
  EXPECT_EQ(invoke("no_such_command"),
            (json{{"ok", false}, {"error", "Command no_such_command not found"}}));
  EXPECT_EQ(invoke("plugin:window|close"),
            (json{{"ok", false}, {"error", "Command plugin:window|close not allowed by ACL"}}));
  // The --api address is this process's base address: not the production one.
  EXPECT_EQ(invoke("plugin:window|title")["value"], "Arvelune Desktop — http://127.0.0.1:9");

  // A body that is not JSON gets HTTP 400, unlike an unknown command.
  auto bad = http->Post(with_token("/invoke"), "not json", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST_F(Harness, CreatesTheDatabaseInTheDataFolder) {
  // The first answered command shows the start-up hook has run, so the database exists before it
  // is opened read-only.
  ASSERT_EQ(invoke("get_settings")["ok"], true);  // after the start-up hook
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir / "data/arvelune.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT MAX(version) FROM schema_version", -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  // The schema_version table is expected to reach version 4.
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 4);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// Every path, static page files included, needs the token; a token of the right length but the
// wrong value is refused too.
TEST_F(Harness, RefusesRequestsWithoutTheTokenOrForAnotherHost) {
  for (const char* path : {"/", "/invoke", "/events", "/opened", "/notifications", "/index.html"}) {
    auto res = http->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 403) << path;
    auto wrong = http->Get(std::string(path) + "?token=" + std::string(32, '0'));
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 403) << path;
  }
  // A POST without the token is refused even with a well-formed command body.
  auto post = http->Post("/invoke", R"({"cmd":"get_settings"})", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 403);
  // A valid token is still refused when the Host header names another host, so the check covers
  // the Host header and not only the token.
  auto rebound =
      http->Get(with_token("/opened"), {{"Host", "attacker.example:" + std::to_string(port)}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
}

TEST_F(Harness, ServesThePageUnderItsPolicyWithTheBridgeInjected) {
  auto page = http->Get(with_token("/"));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
  const std::string policy = page->get_header_value("Content-Security-Policy");
  // The policy admits same-origin scripts plus hashed ones, and its script-src part must not
  // contain unsafe-inline.
  ASSERT_NE(policy.find("script-src 'self' 'sha256-"), std::string::npos) << policy;
  const std::string script_src = policy.substr(policy.find("script-src"));
  EXPECT_EQ(script_src.find("unsafe-inline"), std::string::npos) << policy;
  // The page API comes first, as a same-origin script the policy admits.
  const std::string& html = page->body;
  auto bridge = html.find(R"(<script src="/__arvelune/bridge.js"></script>)");
  auto module = html.find(R"(<script type="module")");
  ASSERT_NE(bridge, std::string::npos);
  ASSERT_NE(module, std::string::npos);
  // The bridge script tag must come before the module script tag in the page.
  EXPECT_LT(bridge, module);

  // The policy names the hash of the script as served; the cookie set with the page lets the
  // page's own requests through without the token.
  std::smatch src;
  // Takes the first bundled script path the page references.
  ASSERT_TRUE(std::regex_search(html, src, std::regex(R"re(src="(/assets/[^"]+\.js)")re")));
  const std::string cookie = page->get_header_value("Set-Cookie");
  ASSERT_NE(cookie.find("HttpOnly"), std::string::npos);
  // Only the cookie's name=value part, before the first ';', is sent back, and the request has no
  // token, so a 200 shows the cookie alone admits it.
  auto script = http->Get(src[1].str(), {{"Cookie", cookie.substr(0, cookie.find(';'))}});
  ASSERT_TRUE(script);
  ASSERT_EQ(script->status, 200);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript");
  // Scripts are served without a policy header of their own; the policy goes with the page.
  EXPECT_TRUE(script->get_header_value("Content-Security-Policy").empty());
  // csp_sha256_source builds the policy source for the bytes received, so the hash must match the
  // script exactly as delivered.
  EXPECT_NE(policy.find(csp_sha256_source(script->body)), std::string::npos) << policy;

  auto api = http->Get(with_token("/__arvelune/bridge.js"));
  ASSERT_TRUE(api);
  EXPECT_NE(api->body.find("__ARVELUNE__"), std::string::npos);
  EXPECT_NE(api->body.find("/invoke"), std::string::npos);
}

TEST_F(Harness, StreamsEventsAsServerSentEvents) {
  // Set once, by whichever chunk first completes an event; a blank line ends a server-sent event.
  std::promise<std::string> got;
  std::atomic<bool> done{false};
  httplib::Client events("127.0.0.1", port);
  std::thread reader([&] {
    std::string text;
    events.Get(with_token("/events"), [&](const char* data, size_t n) {
      text.append(data, n);
      // exchange makes sure the promise is set only once; returning false afterwards makes httplib
      // stop reading the stream.
      if (text.find("\n\n") != std::string::npos && !done.exchange(true)) got.set_value(text);
      return !done;
    });
  });
  // The subscription may not be registered yet: emit until one arrives.
  auto future = got.get_future();
  // Emits every 50 ms, at most 200 times, until the reader holds a complete event; early emits can
  // be lost because the subscription races them.
  for (int i = 0;
       i < 200 && future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i)
    ASSERT_EQ(invoke("plugin:event|emit", {{"event", "ping"}, {"payload", {{"n", 1}}}})["ok"],
              true);
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The payload arrives compactly serialised, with no spaces.
  EXPECT_EQ(future.get(), "event: ping\ndata: {\"n\":1}\n\n");
  // stop() aborts the streaming Get so the reader thread can be joined even if no more data comes.
  events.stop();
  reader.join();
}

TEST_F(Harness, AnswersDialogsFromTheQueueAndRecordsWhatWasShownOrOpened) {
  // An answer queued first is taken by the next dialog.
  auto queued =
      http->Post(with_token("/dialog"), R"({"answer": ["/photos/a.jpg"]})", "application/json");
  // POST /dialog queues one answer, taken by the next dialog command.
  ASSERT_TRUE(queued && queued->status == 200);
  EXPECT_EQ(invoke("plugin:dialog|open", {{"options", {{"multiple", true}}}})["value"],
            (json{"/photos/a.jpg"}));

  // A dialog opened first waits for its answer.
  auto pending = std::async(std::launch::async, [&] {
    // Its own client because the confirm blocks until answered, and the fixture's client is needed
    // meanwhile to post that answer.
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    auto res =
        c.Post(with_token("/invoke"),
               R"({"cmd":"plugin:dialog|confirm","args":{"message":"Sure?"}})", "application/json");
    return res ? json::parse(res->body) : json();
  });
  // 200 ms without a reply shows the confirm is waiting rather than answered from an empty queue.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ASSERT_TRUE(http->Post(with_token("/dialog"), R"({"answer": true})", "application/json"));
  EXPECT_EQ(pending.get(), (json{{"ok", true}, {"value", true}}));

  // A queued null is handed back as the dialog's value.
  ASSERT_TRUE(http->Post(with_token("/dialog"), R"({"answer": null})", "application/json"));
  EXPECT_EQ(invoke("plugin:dialog|open")["value"], nullptr);

  EXPECT_EQ(invoke("plugin:notification|notify",
                   {{"options", {{"title", "Arvelune"}, {"body", "Fini"}}}})["ok"],
            true);
  // /notifications lists the notifications shown so far, here exactly one.
  EXPECT_EQ(get_json("/notifications"), (json{{{"title", "Arvelune"}, {"body", "Fini"}}}));
  EXPECT_EQ(invoke("plugin:shell|open", {{"path", "https://arvelune.example/aide"}})["ok"], true);
  // /opened lists the addresses given to shell open.
  EXPECT_EQ(get_json("/opened"), (json{"https://arvelune.example/aide"}));
}

// Each bad command line must exit with status 2: no --data, no --api, a non-http api, a
// non-numeric port, an update base that is not an address, or an update scale that is zero or not
// a number.
TEST(HarnessOptions, RefusesMissingOrBadOptions) {
  const std::string harness = build_path("tools/harness/arvelune-harness");
  for (std::vector<std::string> args :
       {std::vector<std::string>{harness},
        {harness, "--data", "/tmp/x"},
        {harness, "--data", "/tmp/x", "--api", "ftp://x"},
        {harness, "--data", "/tmp/x", "--api", "http://x", "--port", "x"},
        {harness, "--data", "/tmp/x", "--api", "http://x", "--update-base", "not an address"},
        {harness, "--data", "/tmp/x", "--api", "http://x", "--update-scale", "0"},
        {harness, "--data", "/tmp/x", "--api", "http://x", "--update-scale", "fast"}}) {
    auto p = ChildProcess::start(args, {}, false);
    ASSERT_TRUE(p);
    // args.size() tells which case failed.
    EXPECT_EQ(p->wait(), 2) << args.size();
  }
}

// The update options: the task runs against the fake service as if it were production, with a
// key made for this run and its time constants shrunk; a started installer ends the harness with
// exit code 0.
TEST(HarnessUpdate, InstallsAVerifiedUpdateFromTheGivenBaseAndExitsZero) {
  TempDir dir;
  std::filesystem::create_directories(dir / "keys");
  // A key pair made for this run; its public half goes to the harness with --update-key.
  auto key = MinisignKey::generate(dir / "keys");
  ASSERT_TRUE(key) << key.error();
  const std::filesystem::path report = dir / "report.txt";
  const std::string installer = installer_script(report);
  // Signed as a release is: under the installer's own name, which names the offered version.
  auto signature = key->sign_base64(installer, false, {}, "Arvelune.Desktop_9.0.0_x64-setup.exe");
  ASSERT_TRUE(signature) << signature.error();

  FakeService service;
  service.serve_blob("/files/setup.exe", std::make_shared<const std::string>(installer));
  // The manifest gives the version with a leading "v"; the saved file name and the attempts record
  // below use "9.0.0" without it.
  const std::string manifest = json{
      {"version", "v9.0.0"},
      {"url", service.url("/files/setup.exe")},
      {"signature", *signature}}.dump();
  service.route("GET", "/desktop/latest.json",
                [manifest](const FakeRequest&) { return FakeReply::json(manifest); });

  std::filesystem::create_directories(dir / "tmp");
  // TMPDIR points into the temporary folder so the download location can be checked below;
  // kMarkVariable carries the "harness" mark that ran_as_installer looks for.
  auto started = ChildProcess::start(
      {build_path("tools/harness/arvelune-harness"), "--data", (dir / "data").string(), "--api",
       "http://127.0.0.1:9", "--update-base", service.base_url(), "--update-key",
       key->public_key_base64(), "--update-scale", "0.01"},
      {{"TMPDIR", (dir / "tmp").string()}, {kMarkVariable, "harness"}});
  ASSERT_TRUE(started) << started.error();
  // Exit code 0 is how the harness reports that an installer was started.
  EXPECT_EQ(started->wait(), 0);
  auto ran = wait_for_report(report);
  ASSERT_TRUE(ran) << "the installer did not run";
  EXPECT_TRUE(ran_as_installer(*ran, "harness")) << *ran;
  EXPECT_EQ(
      read_file(dir / "tmp" / "ArveluneDesktopUpdate" / "Arvelune.Desktop_9.0.0_x64-setup.exe"),
      installer);
  // Exactly one install attempt for 9.0.0 is recorded in the data folder.
  EXPECT_EQ(read_file(dir / "data" / "update-attempts.json"), R"({"version":"9.0.0","count":1})");
}

}  // namespace
}  // namespace arv::test
