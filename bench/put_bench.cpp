// arvelune-put-bench --url BASE --dir DIR --manifest FILE --concurrency N [--ca FILE]
//
// Uploads every file named in FILE (one name per line, the first word of the line) from DIR to
// BASE/name?X-Bench-Signature=... with the upload engine's presigned PUT (put_presigned_file):
// the program's runtime (one orchestration thread, its blocking pool for opening files), the
// upload client's transfer settings, the file streamed under Content-Length with the sent-bytes
// counter and the stall watchdog, N transfers at once. Prints the wall time of the transfers
// (first start to last end), the bytes sent, the resident memory of the idle program (client
// built, nothing sent) and its peak. Exits 0 only when every transfer succeeded.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_support.h"
#include "runtime/runtime.h"
#include "upload/api_client.h"
#include "upload/api_error.h"
#include "upload/presigned_put.h"

namespace fs = std::filesystem;

namespace {

struct Job {
  fs::path path;
  std::string url;
  std::uint64_t size = 0;
};

struct Shared {
  std::vector<Job> jobs;
  std::size_t next = 0;  // touched only on the orchestration thread
  std::string failure;
};

// One of the N workers: takes the next file until none is left or one failed.
boost::asio::awaitable<void> worker(arv::runtime::Runtime* runtime, arv::upload::ApiClient client,
                                    Shared* shared,
                                    std::shared_ptr<std::atomic<std::uint64_t>> sent) {
  while (shared->failure.empty() && shared->next < shared->jobs.size()) {
    const Job& job = shared->jobs[shared->next++];
    auto put = co_await arv::upload::put_presigned_file(*runtime, client, job.url, job.path,
                                                        "image/jpeg", job.size, sent);
    if (!put) shared->failure = job.path.string() + ": " + arv::upload::debug_text(put.error());
  }
}

int usage() {
  std::cerr << "usage: arvelune-put-bench --url BASE --dir DIR --manifest FILE --concurrency N "
               "[--ca FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = arv::bench::read_options(
      argc, argv, {"--url", "--dir", "--manifest", "--ca", "--concurrency"});
  if (!options) return usage();
  const std::string base = (*options)["--url"];
  const fs::path dir = (*options)["--dir"], manifest = (*options)["--manifest"],
                 ca = (*options)["--ca"];
  const int concurrency =
      options->contains("--concurrency") ? std::atoi((*options)["--concurrency"].c_str()) : 8;
  if (base.empty() || dir.empty() || manifest.empty() || concurrency < 1) return usage();

  Shared shared;
  std::ifstream list(manifest);
  for (std::string line; std::getline(list, line);) {
    const std::string name = line.substr(0, line.find(' '));
    if (name.empty()) continue;
    std::error_code ec;
    const auto size = fs::file_size(dir / name, ec);
    if (ec) return std::cerr << name << ": " << ec.message() << "\n", 1;
    // A presigned address carries its credentials in the query.
    shared.jobs.push_back({dir / name,
                           base + "/" + name + "?X-Bench-Expires=4102444800&X-Bench-Signature=ab12",
                           size});
  }

  arv::runtime::Runtime runtime(arv::runtime::kProgramBlockingThreads);
  arv::upload::ApiClientSettings settings;
  settings.base_url = "https://127.0.0.1";
  settings.access_token =
      []() -> boost::asio::awaitable<arv::Result<std::string, arv::auth::AuthError>> {
    co_return std::string("unused");
  };
  settings.ca_file = ca;
  auto client = arv::upload::new_api_client(std::move(settings));
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);

  const long idle_kib = arv::bench::status_kib("VmRSS");
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::future<void>> done;
  for (int i = 0; i < concurrency; ++i)
    done.push_back(boost::asio::co_spawn(
        runtime.executor(), worker(&runtime, client, &shared, sent), boost::asio::use_future));
  for (auto& d : done) d.get();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const long peak_kib = arv::bench::status_kib("VmHWM");

  std::printf("put %.3f s, %zu files, %llu bytes, idle %ld KiB, peak %ld KiB, above idle %ld KiB\n",
              wall, shared.jobs.size(), static_cast<unsigned long long>(sent->load()), idle_kib,
              peak_kib, peak_kib - idle_kib);
  if (!shared.failure.empty()) {
    std::cerr << shared.failure << "\n";
    return 1;
  }
  return 0;
}
