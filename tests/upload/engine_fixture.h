// A stored upload session whose files lie in a temporary folder, the loopback fake upload
// service, and engine settings shortened to milliseconds: the ground of the engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "db/uploads.h"
#include "fixtures/fake_upload.h"
#include "fixtures/files.h"
#include "fixtures/run_coroutine.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_database.h"
#include "runtime/runtime.h"
#include "upload/engine_context.h"

namespace arv::upload::test_support {

using namespace std::chrono_literals;

// Fills `size` bytes with a pattern that cycles through 13 values starting at `seed`. With seed
// 'a', bytes 0 to 12 are 'a' to 'm' and byte 13 is 'a' again. Different seeds give different
// contents, so a stored body shows which file it came from.
inline std::string bytes_of(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i % 13);
  return bytes;
}

// The product's behaviour with every wait in milliseconds.
inline EngineConfig fast_engine_config(std::uint32_t concurrency = 4) {
  // Each wait is shrunk to milliseconds, so a pass over dozens of files ends quickly. The
  // transfer's stall and overall limits stay in seconds, well above the per-step waits.
  EngineConfig config;
  config.concurrency = concurrency;
  config.tick = 10ms;
  config.retry_unit = 2ms;
  config.retry_base = 1ms;
  config.rate_limit_second = 5ms;
  config.transfer.stall = 2000ms;
  config.transfer.overall = 20000ms;
  return config;
}

class EngineFixture : public ::testing::Test {
 protected:
  // Each session that create_session makes names "job-1", so the fake has to know that job before
  // any pass asks it for credentials.
  EngineFixture() { upload.add_job(test::FakeUpload::make_job("job-1", "First")); }

  ApiClientSettings client_settings() {
    ApiClientSettings s;
    s.base_url = service.base_url();
    // The token provider never fails. Credential refusals in these suites therefore come from
    // faults injected at the fake.
    s.access_token = []() -> boost::asio::awaitable<Result<std::string, auth::AuthError>> {
      co_return std::string("tok");
    };
    return s;
  }
  ApiClient client() { return new_api_client(client_settings()); }

  static EngineConfig fast_config(std::uint32_t concurrency = 4) {
    return fast_engine_config(concurrency);
  }

  // A session "uploading" whose files (name, size) are written to the temporary folder.
  std::string create_session(const std::vector<std::pair<std::string, std::size_t>>& files,
                             std::string id = "S1") {
    // The seed goes up by one for each file: the first file holds bytes_of(size, 'a'), the second
    // bytes_of(size, 'b'), and so on. The crash test rebuilds each expected body from this.
    std::vector<db::NewUploadFile> rows;
    char seed = 'a';
    for (const auto& [name, size] : files) {
      test::write_file(dir / name, bytes_of(size, seed++));
      rows.push_back({(dir / name).string(), name, size});
    }
    // EXPECT rather than ASSERT: a failed insert is recorded, but the id is still returned and the
    // test goes on.
    EXPECT_TRUE(db::create_upload_session(id, "job-1", "First", "", rows));
    return id;
  }

  std::vector<db::UploadFile> open_files(const std::string& id = "S1") {
    auto open = db::list_open_files(id);
    EXPECT_TRUE(open);
    return open ? open->files : std::vector<db::UploadFile>{};
  }

  // Looks only among the session's live files. When no filename matches, it records a failure and
  // returns a default row so the caller can continue.
  db::UploadFile row(const std::string& filename, const std::string& id = "S1") {
    auto live = db::list_live_files(id);
    EXPECT_TRUE(live);
    for (auto& f : live->files)
      if (f.filename == filename) return f;
    ADD_FAILURE() << "no live row " << filename;
    return {};
  }

  // A file's row whatever its status, read behind the program's back.
  struct StoredFile {
    std::string status;
    std::int64_t attempts = 0;
    std::optional<std::string> asset_id;
    std::optional<std::string> error_message;
  };
  // Matches on filename alone, across every session. Callers keep names unique, as the crash test
  // does with its session prefix.
  StoredFile stored(const std::string& filename) {
    auto conn = database.raw();
    auto q = conn.query(
        "SELECT status, attempts, asset_id, error_message FROM upload_files WHERE filename = ?",
        filename);
    EXPECT_TRUE(q);
    StoredFile f;
    if (q && q->step().value_or(false)) {
      f.status = q->text(0).value_or("");
      // A row whose column cannot be read gets -1 attempts, which tells it apart from a file that
      // was never tried (0).
      f.attempts = q->int64(1).value_or(-1);
      f.asset_id = q->optional_text(2).value_or(std::nullopt);
      f.error_message = q->optional_text(3).value_or(std::nullopt);
    } else {
      ADD_FAILURE() << "no row " << filename;
    }
    return f;
  }

  // Replaces the fixture's `progress` with one built from the session's current counts on every
  // call. A test that reads `progress` after a pass therefore sees the counters of the latest
  // context. The stored server session id is passed on, so a pass continues a server session
  // opened earlier.
  std::shared_ptr<EngineContext> context(const std::string& id = "S1",
                                         EngineConfig config = fast_config()) {
    auto session = db::get_upload_session(id);
    EXPECT_TRUE(session && *session);
    auto counts = db::upload_session_counts(id);
    EXPECT_TRUE(counts);
    progress = std::make_shared<UploadRunProgress>(*counts);
    return std::make_shared<EngineContext>(rt, config, "job-1", id, client(), control, progress,
                                           (*session)->server_session_id);
  }

  // How many ingest requests of `intent` the fake received.
  std::size_t calls(std::string_view intent) const { return upload.ingest_calls(intent).size(); }

  runtime::Runtime rt;
  test::TestDatabase database;
  test::TempDir dir;
  test::FakeService service;
  // Declared after `service` because it is built on it; members are constructed in declaration
  // order.
  test::FakeUpload upload{service};
  // One control is shared by every context the fixture builds, so a pause requested here reaches
  // whichever pass is running.
  std::shared_ptr<UploadControl> control = std::make_shared<UploadControl>();
  std::shared_ptr<UploadRunProgress> progress;
};

}  // namespace arv::upload::test_support
