// arvelune-scan-bench --make DIR
// arvelune-scan-bench --scan DIR
//
// --make writes the benchmark's tree: 100,000 entries in 1,000 folders three levels deep, mixed
// like a real drop: accepted images of several types, camera raw files, unsupported files, empty
// images, hidden files and hidden folders (with files inside), and links to files and folders.
//
// --scan sorts DIR through the scan_upload_paths command, called through the program's dispatcher
// with the program's runtime (one orchestration thread, the blocking pool). Meanwhile a 10 ms
// timer on the orchestration thread measures how late it wakes. Prints the command's wall time
// (call to answer), the list sizes, the resident memory of the idle program and its peak during
// the scan, and the timer's largest lateness. Exits 0 only when the command succeeded.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/dispatch.h"
#include "bench_support.h"
#include "platform/shell.h"
#include "runtime/runtime.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool write_file(const fs::path& path, std::size_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  static const std::string data(64, 'x');
  const bool ok = bytes == 0 || ::write(fd, data.data(), bytes) == static_cast<ssize_t>(bytes);
  ::close(fd);
  return ok;
}

// 10 × 10 × 10 folders of 100 entries each.
int make_tree(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  std::size_t entries = 0;
  for (int a = 0; a < 10; ++a)
    for (int b = 0; b < 10; ++b)
      for (int c = 0; c < 10; ++c) {
        const fs::path dir = root / ("d" + std::to_string(a)) / ("e" + std::to_string(b)) /
                             ("f" + std::to_string(c));
        fs::create_directories(dir / ".cache", ec);
        if (ec) return std::cerr << dir << ": " << ec.message() << "\n", 1;
        for (int i = 0; i < 100; ++i) {
          const std::string n = std::to_string(i);
          bool ok = true;
          switch (i % 20) {
            case 0:
            case 1:
            case 2:
            case 3:
            case 4:
            case 5:
            case 6:
            case 7:
            case 8:
              ok = write_file(dir / ("IMG_" + n + ".jpg"), 1 + i % 60);
              break;
            case 9:
              ok = write_file(dir / ("scan_" + n + ".PNG"), 20);
              break;
            case 10:
              ok = write_file(dir / ("w_" + n + ".webp"), 20);
              break;
            case 11:
              ok = write_file(dir / ("t_" + n + ".tiff"), 20);
              break;
            case 12:
              ok = write_file(dir / ("RAW_" + n + ".CR2"), 30);
              break;
            case 13:
              ok = write_file(dir / ("raw_" + n + ".nef"), 30);
              break;
            case 14:
              ok = write_file(dir / ("notes_" + n + ".txt"), 10);
              break;
            case 15:
              ok = write_file(dir / ("empty_" + n + ".jpg"), 0);
              break;
            case 16:
              ok = write_file(dir / (".hidden_" + n + ".jpg"), 10);
              break;
            case 17:
              ok = write_file(dir / ".cache" / ("c_" + n + ".jpg"), 10);
              break;
            case 18:
              fs::create_symlink("IMG_0.jpg", dir / ("link_" + n + ".jpg"), ec);
              ok = !ec;
              break;
            case 19:
              fs::create_directory_symlink("..", dir / ("up_" + n), ec);
              ok = !ec;
              break;
          }
          if (!ok) return std::cerr << dir << ": cannot write entry " << i << "\n", 1;
          ++entries;
        }
      }
  std::printf("made %zu entries under %s\n", entries, root.c_str());
  return 0;
}

// Wakes every 10 ms until `done`; keeps the largest lateness in microseconds.
boost::asio::awaitable<void> lateness_probe(std::atomic<bool>* done, std::atomic<long>* worst_us) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!done->load()) {
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
    timer.expires_at(due);
    co_await timer.async_wait(boost::asio::use_awaitable);
    const long late = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::steady_clock::now() - due)
                                            .count());
    if (late > worst_us->load()) worst_us->store(late);
  }
}

int scan(const fs::path& root) {
  arv::bench::HeadlessShell shell;
  arv::runtime::Runtime runtime(arv::runtime::kProgramBlockingThreads);
  arv::AppHandle app{shell, runtime};

  std::atomic<bool> done{false};
  std::atomic<long> worst_us{0};
  boost::asio::co_spawn(runtime.executor(), lateness_probe(&done, &worst_us),
                        boost::asio::detached);
  // Let the probe and the runtime settle before the idle figure is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  worst_us = 0;

  const long idle_kib = arv::bench::status_kib("VmRSS");
  std::promise<arv::Result<nlohmann::ordered_json>> answered;
  const auto started = std::chrono::steady_clock::now();
  const bool handled = arv::app::invoke_handler(
      app, "scan_upload_paths", json{{"paths", {fs::absolute(root).string()}}},
      [&answered](arv::Result<nlohmann::ordered_json> r) { answered.set_value(std::move(r)); });
  if (!handled) return std::cerr << "scan_upload_paths is not a command\n", 1;
  auto answer = answered.get_future().get();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const long peak_kib = arv::bench::status_kib("VmHWM");
  done = true;
  if (!answer) return std::cerr << answer.error() << "\n", 1;

  const auto& r = *answer;
  std::printf(
      "scan %.3f s, accepted %zu raw %zu tooLarge %zu unsupported %zu unreadable %zu, idle %ld "
      "KiB, peak %ld KiB, above idle %ld KiB, lateness %.1f ms\n",
      wall, r["accepted"].size(), r["raw"].size(), r["tooLarge"].size(), r["unsupported"].size(),
      r["unreadable"].size(), idle_kib, peak_kib, peak_kib - idle_kib, worst_us.load() / 1000.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--make") return make_tree(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--scan") return scan(argv[2]);
  std::cerr << "usage: arvelune-scan-bench --make DIR | --scan DIR\n";
  return 2;
}
