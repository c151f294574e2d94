// arvelune-session-bench --dir DIR --store URL --data DIR --concurrency N [--ca FILE]
//
// One whole upload session through the body of the start_upload command: the update gate's busy
// guard, the scan of DIR on the blocking pool, the session and file rows of a real database, the
// running-session slot, then the session runner: credentials asked in chunks and confirmations
// sent to a loopback fake service, every file PUT to its presigned address under URL (an object
// store such as a WebDAV server, trusted through FILE), progress events serialised as the page
// would get them, the outcome stored and "upload-finished" sent.
//
// DIR holds the images (every accepted file must be uploaded). The database, the stored sign-in
// and its key go under the data folder, which is emptied first. Prints the session's wall time
// (from the call to "upload-finished"), the resident memory of the idle program (everything set
// up, nothing scanned yet) and its peak. Exits 0 only when the session completed with every file
// confirmed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "auth/token_store.h"
#include "bench_support.h"
#include "commands/upload_start.h"
#include "config/base_url.h"
#include "db/database.h"
#include "db/settings.h"
#include "db/uploads.h"
#include "fixtures/fake_auth.h"
#include "fixtures/fake_upload.h"
#include "platform/protect.h"
#include "runtime/runtime.h"
#include "upload/progress.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kJobId = "job-bench";
constexpr std::int64_t kFarFuture = 4'000'000'000;

int usage() {
  std::cerr << "usage: arvelune-session-bench --dir DIR --store URL --data DIR --concurrency N "
               "[--ca FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  auto options =
      arv::bench::read_options(argc, argv, {"--dir", "--store", "--data", "--ca", "--concurrency"});
  if (!options) return usage();
  const fs::path dir = (*options)["--dir"], data = (*options)["--data"], ca = (*options)["--ca"];
  const std::string store = (*options)["--store"];
  const int concurrency =
      options->contains("--concurrency") ? std::atoi((*options)["--concurrency"].c_str()) : 8;
  if (dir.empty() || data.empty() || store.empty() || concurrency < 1) return usage();

  // The service: credentials and confirmations on loopback, addresses pointing at the store.
  arv::test::FakeService service;
  arv::test::FakeUpload upload(service, {.object_store_url = store});
  upload.add_job(arv::test::FakeUpload::make_job(kJobId, "Bench"));
  if (auto set = arv::config::override_api_base_url(service.base_url()); !set) {
    std::cerr << "service address: " << set.error() << "\n";
    return 1;
  }

  // The program's database and a stored sign-in (its key under the data folder's configuration).
  fs::remove_all(data);
  fs::create_directories(data / "config");
  ::setenv("XDG_CONFIG_HOME", (data / "config").c_str(), 1);
  if (auto opened = arv::db::init_database(data / "arvelune.db"); !opened) {
    std::cerr << "database: " << opened.error() << "\n";
    return 1;
  }
  auto settings = arv::db::load_settings();
  settings->upload_concurrency = concurrency;
  if (auto written = arv::db::write_settings(*settings); !written) {
    std::cerr << "settings: " << written.error() << "\n";
    return 1;
  }
  const auto key_dir = arv::platform::default_protect_key_dir();
  if (!key_dir) {
    std::cerr << "key folder: none\n";
    return 1;
  }
  const arv::auth::TokenPair tokens{
      arv::test::FakeAuth::make_access_token("user-bench", "org-bench", kFarFuture),
      "refresh-bench", "Bearer", 900};
  if (auto stored = arv::auth::store_tokens(*key_dir, tokens); !stored) {
    std::cerr << "sign-in: " << stored.error() << "\n";
    return 1;
  }

  arv::bench::HeadlessShell shell;
  std::promise<json> finished;
  shell.on_event = [&finished](const std::string& event, const nlohmann::ordered_json& payload) {
    if (event == arv::upload::kUploadFinishedEvent) finished.set_value(json::parse(payload.dump()));
  };
  arv::runtime::Runtime runtime(arv::runtime::kProgramBlockingThreads);
  arv::AppHandle app{shell, runtime};
  arv::upload::RunnerOptions runner;
  runner.ca_file = ca;
  const json args = {{"jobId", kJobId}, {"jobName", "Bench"}, {"paths", {dir.string()}}};

  const long idle_kib = arv::bench::status_kib("VmRSS");
  const auto started = std::chrono::steady_clock::now();
  auto answer = boost::asio::co_spawn(
                    runtime.executor(),
                    arv::commands::start_upload(app, args, "start_upload", std::move(runner)),
                    boost::asio::use_future)
                    .get();
  if (!answer) {
    std::cerr << "start_upload: " << answer.error() << "\n";
    return 1;
  }
  const json outcome = finished.get_future().get();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const long peak_kib = arv::bench::status_kib("VmHWM");

  const std::string session_id = (*answer).value("sessionId", std::string());
  auto counts = arv::db::upload_session_counts(session_id);
  std::size_t confirmed = 0;
  for (const auto& asset : upload.assets()) confirmed += asset.status == "UPLOADED";
  std::printf(
      "session %.3f s, %lld files, %zu confirmed, %zu events, idle %ld KiB, peak %ld KiB, "
      "above idle %ld KiB\n",
      wall, counts ? static_cast<long long>(counts->completed) : -1LL, confirmed, shell.events,
      idle_kib, peak_kib, peak_kib - idle_kib);
  const auto accepted = (*answer).value("accepted", std::size_t{0});
  if (outcome.value("state", std::string()) != "completed" || !counts ||
      counts->completed != counts->total || confirmed != accepted || accepted == 0) {
    std::cerr << "the session did not complete: " << outcome.dump() << ", start answer "
              << (*answer).dump().substr(0, 400) << "\n";
    return 1;
  }
  return 0;
}
