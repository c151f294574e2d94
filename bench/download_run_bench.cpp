// arvelune-download-run-bench --files URL --manifest FILE --out DIR --concurrency N [--ca FILE]
//
// One whole batch download through the body of the start_download command: the update gate's
// busy guard, the registration, the settings and history rows of a real database, the batch
// detail fetched from a loopback fake service, every file fetched from URL/name with its SHA-256
// computed on the way and compared, moved into place, a progress event per file
// (serialised as the page would get it) and the status mark at the end.
//
// The manifest holds lines "name sha256hex". The files land in DIR/BENCH. Prints the run's wall
// time, the resident memory of the idle program (everything set up, nothing downloaded yet) and
// its peak during the run. Exits 0 only when the run succeeded.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "commands/download.h"
#include "db/database.h"
#include "db/settings.h"
#include "fixtures/fake_service.h"
#include "platform/shell.h"
#include "runtime/runtime.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kBatchId = "BENCH";

json batch_detail(const std::string& files_base, const fs::path& manifest) {
  json urls = json::object(), checksums = json::object(), files = json::array();
  std::ifstream list(manifest);
  std::string name, digest;
  while (list >> name >> digest) {
    const std::string url = files_base + "/" + name;
    urls[name] = url;
    checksums[name] = digest;
    files.push_back({{"filename", name},
                     {"url", url},
                     {"lineType", "PRINT"},
                     {"orderId", nullptr},
                     {"orderNumber", nullptr},
                     {"quantity", 1},
                     {"labSku", nullptr},
                     {"suggestedClientPath", name},
                     {"collageRenderId", nullptr},
                     {"componentPhotoCount", nullptr},
                     {"sheetGroupId", nullptr}});
  }
  const json batch = {{"id", kBatchId},
                      {"status", "READY_FOR_DOWNLOAD"},
                      {"createdAt", "2026-01-01T00:00:00Z"},
                      {"orderCount", files.size()},
                      {"itemCount", files.size()},
                      {"hasManifest", false}};
  return {{"batch", batch},
          {"downloadUrls", urls},
          {"urlExpiresAt", "2099-01-01T00:00:00Z"},
          {"checksums", checksums},
          {"files", files}};
}

int usage() {
  std::cerr << "usage: arvelune-download-run-bench --files URL --manifest FILE --out DIR "
               "--concurrency N [--ca FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = arv::bench::read_options(
      argc, argv, {"--files", "--manifest", "--out", "--ca", "--concurrency"});
  if (!options) return usage();
  const std::string files_base = (*options)["--files"];
  const fs::path manifest = (*options)["--manifest"], out = (*options)["--out"],
                 ca = (*options)["--ca"];
  const int concurrency =
      options->contains("--concurrency") ? std::atoi((*options)["--concurrency"].c_str()) : 4;
  if (files_base.empty() || manifest.empty() || out.empty()) return usage();

  // The service: the batch detail and the status mark, on loopback.
  const std::string detail = batch_detail(files_base, manifest).dump();
  arv::test::FakeService service;
  service.route(
      "GET", std::string("/api/self-fulfill/batches/") + kBatchId,
      [&detail](const arv::test::FakeRequest&) { return arv::test::FakeReply::json(detail); });
  service.route("PATCH", std::string("/api/self-fulfill/batches/") + kBatchId,
                [](const arv::test::FakeRequest&) { return arv::test::FakeReply::json("{}"); });

  // The program's database, in the download folder's parent.
  const fs::path data = out.parent_path() / "arvelune-data";
  fs::remove_all(data);
  fs::create_directories(data);
  if (auto opened = arv::db::init_database(data / "arvelune.db"); !opened) {
    std::cerr << "database: " << opened.error() << "\n";
    return 1;
  }
  auto settings = arv::db::load_settings();
  settings->download_folder = out.string();
  settings->max_concurrent = concurrency;
  if (auto written = arv::db::write_settings(*settings); !written) {
    std::cerr << "settings: " << written.error() << "\n";
    return 1;
  }

  arv::bench::HeadlessShell shell;
  arv::runtime::Runtime runtime(arv::runtime::kProgramBlockingThreads);
  arv::AppHandle app{shell, runtime};
  arv::download::DownloadEnvironment env;
  env.service.base_url = service.base_url();
  env.service.access_token = []() -> boost::asio::awaitable<arv::Result<std::string>> {
    co_return std::string("bench-token");
  };
  env.transfer.ca_file = ca;

  const long idle_kib = arv::bench::status_kib("VmRSS");
  const auto started = std::chrono::steady_clock::now();
  auto answer =
      boost::asio::co_spawn(runtime.executor(), arv::commands::start_download(app, kBatchId, env),
                            boost::asio::use_future)
          .get();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const long peak_kib = arv::bench::status_kib("VmHWM");

  std::printf("run %.3f s, %zu events, idle %ld KiB, peak %ld KiB, above idle %ld KiB\n", wall,
              shell.events, idle_kib, peak_kib, peak_kib - idle_kib);
  if (!answer) {
    std::cerr << answer.error() << "\n";
    return 1;
  }
  return 0;
}
