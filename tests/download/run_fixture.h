// A download run against the loopback fake service: a real database in a temporary folder, a
// download folder, the fake batch endpoints with their files, a fake shell that records events.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "db/history.h"
#include "db/settings.h"
#include "download/engine.h"
#include "download/transfer.h"
#include "fixtures/fake_batches.h"
#include "fixtures/fake_service.h"
#include "fixtures/fake_shell.h"
#include "fixtures/files.h"
#include "fixtures/log_capture.h"
#include "fixtures/run_coroutine.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_database.h"
#include "platform/paths.h"
#include "runtime/runtime.h"

namespace arv::download::test {

namespace fs = std::filesystem;
using arv::test::FakeBatch;
using arv::test::FakeBatches;
using arv::test::FakeBatchFile;

inline constexpr const char* kToken = "test-access-token";

using arv::test::read_file;

// Bytes that differ from file to file.
inline std::string file_bytes(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7919) % 251);
  return s;
}

// Every path below `root` whose name is a transfer's temporary name.
inline std::vector<fs::path> partial_files(const fs::path& root) {
  std::vector<fs::path> found;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (platform::is_partial_name(e.path().filename().string())) found.push_back(e.path());
  return found;
}

// Polls until `done` holds; false after a generous limit (a guard against hangs, not a timing
// assertion).
inline bool wait_until(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class RunFixture : public testing::Test {
 protected:
  RunFixture() {
    auto settings = db::load_settings();
    EXPECT_TRUE(settings) << settings.error();
    settings->download_folder = downloads.path().string();
    EXPECT_TRUE(db::write_settings(*settings));
    root = *platform::canonical_path(downloads.path());
  }

  void change_settings(const std::function<void(db::AppSettings&)>& change) {
    auto settings = db::load_settings();
    ASSERT_TRUE(settings);
    change(*settings);
    ASSERT_TRUE(db::write_settings(*settings));
  }

  DownloadEnvironment environment() const {
    DownloadEnvironment env;
    env.service.base_url = service.base_url();
    env.service.access_token = []() -> boost::asio::awaitable<Result<std::string>> {
      co_return std::string(kToken);
    };
    env.transfer.connect_timeout = std::chrono::milliseconds(2000);
    env.transfer.request_timeout = request_timeout;
    return env;
  }

  // Starts a run on the runtime; get() waits for its answer.
  std::future<Status> start(std::string batch_id) {
    return boost::asio::co_spawn(rt.executor(),
                                 run_batch_download(app, std::move(batch_id), environment()),
                                 boost::asio::use_future);
  }
  Status run(std::string batch_id) { return start(std::move(batch_id)).get(); }

  void cancel(std::string batch_id) {
    arv::test::run_on(rt, cancel_batch_download(std::move(batch_id)));
  }

  // A batch of `n` files "f{i}.jpg" of a few hundred KiB each.
  FakeBatch batch_of(std::string id, std::size_t n, std::size_t size = 200'000) {
    FakeBatch batch;
    batch.summary = FakeBatch::make_summary(std::move(id));
    for (std::size_t i = 0; i < n; ++i)
      batch.files.push_back(
          {"f" + std::to_string(i) + ".jpg", file_bytes(size, static_cast<int>(i))});
    return batch;
  }

  std::vector<db::DownloadHistoryEntry> history() {
    auto rows = db::query_download_history(100, 0);
    EXPECT_TRUE(rows) << rows.error();
    return rows ? *rows : std::vector<db::DownloadHistoryEntry>{};
  }

  std::vector<nlohmann::ordered_json> progress_events() {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : shell.events())
      if (e.name == "download-progress") out.push_back(e.payload);
    return out;
  }

  arv::test::TestDatabase database;
  arv::test::TempDir downloads;
  fs::path root;
  arv::test::FakeService service;
  FakeBatches batches{service, std::string(kToken)};
  arv::test::FakeShell shell;
  runtime::Runtime rt{1};
  app::AppHandle app{shell, rt};
  std::chrono::milliseconds request_timeout{10'000};
  arv::test::LogCapture logs;
};

}  // namespace arv::download::test
