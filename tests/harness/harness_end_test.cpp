// How the harness ends and what it refuses: a termination signal while commands run (a sign-in
// waiting for the browser, a download or an upload in flight), bodies nested too deep, and a
// second process on the same data folder.
#include <csignal>
#include <future>
#include <regex>

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "fixtures/child_process.h"
#include "fixtures/fake_auth.h"
#include "fixtures/fake_batches.h"
#include "fixtures/fake_service.h"
#include "fixtures/fake_upload.h"
#include "fixtures/files.h"
#include "fixtures/temp_dir.h"

namespace arv::test {
namespace {

using nlohmann::json;

// One harness process on `data`, driven over its HTTP interface.
class Running {
 public:
  Running(const std::filesystem::path& data, const std::string& api) {
    auto started = ChildProcess::start(
        {build_path("tools/harness/arvelune-harness"), "--data", data.string(), "--api", api});
    EXPECT_TRUE(started) << started.error();
    if (!started) return;
    process.emplace(std::move(*started));
    auto line = process->read_line();
    std::smatch m;
    if (!line || !std::regex_match(
                     *line, m, std::regex(R"(listening http://127\.0\.0\.1:(\d+) token=(\w+))"))) {
      ADD_FAILURE() << "no listening line: " << line.value_or("(none)");
      return;
    }
    port = std::stoi(m[1]);
    token = m[2];
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    return c;
  }

  // The raw answer of /invoke to `body`.
  httplib::Result post_invoke(const std::string& body) const {
    return client().Post("/invoke?token=" + token, body, "application/json");
  }

  json invoke(const std::string& cmd, json args = json::object()) const {
    auto res = post_invoke(json{{"cmd", cmd}, {"args", std::move(args)}}.dump());
    if (!res) return json{{"http", -1}};
    auto answer = json::parse(res->body, nullptr, false);
    return answer.is_discarded() ? json{{"http", res->status}} : answer;
  }

  json opened() const {
    auto res = client().Get("/opened?token=" + token);
    return res && res->status == 200 ? json::parse(res->body) : json::array();
  }

  std::optional<ChildProcess> process;
  int port = 0;
  std::string token;
};

// Waits until `check` holds; a guard against hangs, not a timing check.
template <class Check>
bool eventually(Check check) {
  for (int i = 0; i < 600; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Signs the harness in through the fake's sign-in page.
void sign_in(const Running& harness) {
  auto login = std::async(std::launch::async, [&] { return harness.invoke("start_login"); });
  ASSERT_TRUE(eventually([&] { return harness.opened().size() == 1; }));
  auto visit = follow_in_browser(harness.opened()[0].get<std::string>());
  ASSERT_EQ(visit.callback_status, 200) << visit.error;
  ASSERT_EQ(login.get()["ok"], true);
}

std::size_t puts_received(const FakeService& service) {
  std::size_t n = 0;
  for (const auto& request : service.requests()) n += request.method == "PUT";
  return n;
}

// The rows a query answers, read behind the program's back.
std::vector<std::vector<std::string>> rows(const std::filesystem::path& database,
                                           const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << database;
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = sqlite3_column_text(stmt, i);
        row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      out.push_back(std::move(row));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

TEST(HarnessEnd, ATerminationSignalEndsItWhileACommandWaits) {
  TempDir dir;
  FakeService service;
  FakeAuth auth(service);
  Running harness(dir / "data", service.base_url());
  ASSERT_TRUE(harness.process);
  // The sign-in waits for a browser that never comes.
  auto login = std::async(std::launch::async, [&] { return harness.invoke("start_login"); });
  ASSERT_TRUE(eventually([&] { return harness.opened().size() == 1; }));
  harness.process->signal(SIGTERM);
  EXPECT_EQ(harness.process->wait(std::chrono::seconds(20)), 0);
  EXPECT_NE(login.get().value("ok", true), true);
}

TEST(HarnessEnd, QuittingWhileADownloadRunsLeavesNoFileAtAFinalName) {
  TempDir dir;
  FakeService service;
  FakeAuth auth(service);
  FakeBatches batches(service);
  FakeBatch batch;
  batch.summary = FakeBatch::make_summary("B-1");
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"})
    batch.files.push_back({name, std::string(1 << 20, name[0])});
  batches.add(batch);
  // Every file stalls after its first bytes: the run is in flight when the signal comes.
  service.add_fault("GET",
                    regex_escape(batches.file_path("B-1", "a.jpg")) + "|" +
                        regex_escape(batches.file_path("B-1", "b.jpg")) + "|" +
                        regex_escape(batches.file_path("B-1", "c.jpg")),
                    {.stall_after = 65536});
  const auto downloads = dir / "downloads";
  std::filesystem::create_directories(downloads);

  {
    Running harness(dir / "data", service.base_url());
    ASSERT_TRUE(harness.process);
    auto login = std::async(std::launch::async, [&] { return harness.invoke("start_login"); });
    ASSERT_TRUE(eventually([&] { return harness.opened().size() == 1; }));
    auto visit = follow_in_browser(harness.opened()[0].get<std::string>());
    ASSERT_EQ(visit.callback_status, 200) << visit.error;
    ASSERT_EQ(login.get()["ok"], true);
    json settings = {{"downloadFolder", downloads.string()},
                     {"maxConcurrent", 4},
                     {"autoSyncEnabled", true},
                     {"syncIntervalMinutes", 15},
                     {"hotFolderEnabled", false},
                     {"hotFolderPath", ""},
                     {"flatDownloadMode", false},
                     {"language", "fr"},
                     {"uploadConcurrency", 8}};
    ASSERT_EQ(harness.invoke("save_settings", {{"settings", settings}})["ok"], true);

    auto run = std::async(std::launch::async, [&] {
      return harness.invoke("start_download", {{"batchId", "B-1"}});
    });
    ASSERT_TRUE(eventually([&] {
      return service.requests_to(batches.file_path("B-1", "a.jpg")).size() +
                 service.requests_to(batches.file_path("B-1", "b.jpg")).size() +
                 service.requests_to(batches.file_path("B-1", "c.jpg")).size() ==
             3;
    }));
    // File addresses carry their own credentials: no Authorization goes with them.
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"})
      for (const auto& request : service.requests_to(batches.file_path("B-1", name)))
        EXPECT_EQ(request.header("Authorization"), std::nullopt) << name;
    harness.process->signal(SIGTERM);
    EXPECT_EQ(harness.process->wait(std::chrono::seconds(20)), 0);
    EXPECT_NE(run.get().value("ok", true), true);
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(downloads)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "B-1" || name.find(".partial-") != std::string::npos) << entry.path();
  }

  // The next start marks the run that was left open as interrupted.
  Running next(dir / "data", service.base_url());
  ASSERT_TRUE(next.process);
  json history = next.invoke("list_download_history", {{"limit", 10}, {"offset", 0}});
  ASSERT_EQ(history["ok"], true) << history;
  ASSERT_EQ(history["value"].size(), 1u);
  EXPECT_EQ(history["value"][0]["status"], "interrupted");
  next.process->signal(SIGTERM);
  EXPECT_EQ(next.process->wait(std::chrono::seconds(20)), 0);
}

// A termination signal mid-upload ends the running session as a pause does, before the process
// exits: nothing is left "uploading", and the session resumes where it stopped.
TEST(HarnessEnd, QuittingWhileAnUploadRunsPausesItsSessionForAResume) {
  TempDir dir;
  FakeService service;
  FakeAuth auth(service);
  FakeUpload uploads(service);
  uploads.add_job(FakeUpload::make_job("J-1", "Job"));
  // The store stops reading every body after its first bytes: all transfers are in flight when
  // the signal comes.
  uploads.inject_store({.read_stall_after = 1024});
  const auto photos = dir / "photos";
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"})
    write_file(photos / name, std::string(256 * 1024, name[0]));
  const auto database = dir / "data" / "arvelune.db";

  std::string session_id;
  {
    Running harness(dir / "data", service.base_url());
    ASSERT_TRUE(harness.process);
    sign_in(harness);
    json started = harness.invoke(
        "start_upload",
        {{"jobId", "J-1"}, {"jobName", "Job"}, {"paths", json::array({photos.string()})}});
    ASSERT_EQ(started["ok"], true) << started;
    ASSERT_EQ(started["value"]["accepted"], 3);
    session_id = started["value"]["sessionId"].get<std::string>();
    ASSERT_TRUE(eventually([&] { return puts_received(service) == 3; }));

    harness.process->signal(SIGTERM);
    EXPECT_EQ(harness.process->wait(std::chrono::seconds(60)), 0);
  }
  EXPECT_EQ(rows(database, "SELECT id, status, error_message FROM upload_sessions"),
            (std::vector<std::vector<std::string>>{{session_id, "paused", "NULL"}}));
  EXPECT_EQ(rows(database, "SELECT status, COUNT(*) FROM upload_files GROUP BY status"),
            (std::vector<std::vector<std::string>>{{"pending", "3"}}));

  // The next start finds nothing to reconcile, and the session resumes to its end.
  service.clear_faults();
  Running next(dir / "data", service.base_url());
  ASSERT_TRUE(next.process);
  json resumed = next.invoke("resume_upload", {{"sessionId", session_id}});
  ASSERT_EQ(resumed["ok"], true) << resumed;
  ASSERT_TRUE(eventually([&] { return uploads.stored().size() == 3; }));
  ASSERT_TRUE(eventually([&] {
    return rows(database, "SELECT status FROM upload_sessions") ==
           std::vector<std::vector<std::string>>{{"completed"}};
  }));
  EXPECT_EQ(uploads.assets().size(), 3u);  // each file went to the service once
  next.process->signal(SIGTERM);
  EXPECT_EQ(next.process->wait(std::chrono::seconds(20)), 0);
}

TEST(HarnessEnd, RefusesBodiesNestedTooDeepAndASecondProcessOnItsDataFolder) {
  TempDir dir;
  Running harness(dir / "data", "http://127.0.0.1:9");
  ASSERT_TRUE(harness.process);

  const std::size_t depth = 1'000'000;
  auto deep = harness.post_invoke(R"({"cmd":"get_settings","args":)" + std::string(depth, '[') +
                                  std::string(depth, ']') + "}");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->status, 400);
  EXPECT_EQ(harness.invoke("get_settings")["ok"], true);  // still serving
  // A body over 8 MiB is refused before it is read.
  auto large = harness.post_invoke(R"({"cmd":"get_settings","args":{"a":")" +
                                   std::string(8 << 20, 'x') + "\"}}");
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 413);
  EXPECT_EQ(harness.invoke("get_settings")["ok"], true);

  auto second = ChildProcess::start({build_path("tools/harness/arvelune-harness"), "--data",
                                     (dir / "data").string(), "--api", "http://127.0.0.1:9"},
                                    {}, false);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait(), 1);
  // Another spelling of the same folder is the same folder.
  auto third =
      ChildProcess::start({build_path("tools/harness/arvelune-harness"), "--data",
                           (dir / "data" / ".." / "data").string(), "--api", "http://127.0.0.1:9"},
                          {}, false);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->wait(), 1);
  // The lock belongs to the folder, not to the temporary folder a launch happens to have.
  std::filesystem::create_directories(dir / "other-tmp");
  for (const std::string& tmpdir : {(dir / "other-tmp").string(), std::string()}) {
    SCOPED_TRACE("TMPDIR=" + tmpdir);
    auto other = ChildProcess::start({build_path("tools/harness/arvelune-harness"), "--data",
                                      (dir / "data").string(), "--api", "http://127.0.0.1:9"},
                                     {{"TMPDIR", tmpdir}}, false);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->wait(), 1);
  }

  harness.process->signal(SIGTERM);
  EXPECT_EQ(harness.process->wait(std::chrono::seconds(20)), 0);
  // Once it has ended, the folder is free again.
  Running after(dir / "data", "http://127.0.0.1:9");
  ASSERT_TRUE(after.process);
  after.process->signal(SIGTERM);
  EXPECT_EQ(after.process->wait(std::chrono::seconds(20)), 0);
}

}  // namespace
}  // namespace arv::test
