// arvelune-download-bench --base URL --manifest FILE --out DIR --concurrency N [--ca FILE]
//
// Downloads every file of the manifest (lines "name sha256hex") from URL/name into DIR with N
// transfers at once, the way a batch download does: the body goes to "name.part" while its
// SHA-256 is computed on the way, the digest is compared, the file is renamed into place.
// Exits 0 only when every file arrived with the right digest.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "net/http_client.h"
#include "support/sha256.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// One manifest line: the file's name, used both after the base URL and inside the output folder,
// and its expected digest, which is compared as a plain string with the computed hex digest.
struct Item {
  std::string name;
  std::string sha256;
};

// State shared by every worker; `next` is the index of the next unclaimed item. All workers run on
// the one thread inside io.run(), so these counters are updated without locks.
struct Run {
  std::string base;
  fs::path out;
  std::vector<Item> items;
  size_t next = 0;
  size_t failed = 0;
  std::uint64_t bytes = 0;
};

// Deleter for the ".part" stream so that leaving the loop early still closes it; a null pointer is
// skipped.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

// Claims items until the shared index passes the end; the claim `run.next++` runs between
// suspensions, so no two workers take the same item. Each worker gets its own HttpClient object
// copied from main's.
asio::awaitable<void> worker(Run* state, arv::net::HttpClient client) {
  Run& run = *state;
  // Reused as the stdio buffer of each file this worker writes, so writes reach the OS in 256 KiB
  // blocks.
  std::vector<char> buffer(256 * 1024);
  while (run.next < run.items.size()) {
    const Item& item = run.items[run.next++];
    const fs::path part = run.out / (item.name + ".part");
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(part.c_str(), "wb"));
    if (!file) {
      std::cerr << item.name << ": cannot create " << part << "\n";
      ++run.failed;
      continue;
    }
    // setvbuf must come before any I/O on the stream. The buffer outlives every stream, because
    // each one is closed below in the same iteration.
    std::setvbuf(file.get(), buffer.data(), _IOFBF, buffer.size());
    arv::Sha256 hash;
    std::uint64_t received = 0;
    bool write_failed = false;
    // The chunk callback hashes, counts and writes each piece, and returning false stops the body
    // once a write fails. The head callback admits only status 200, and the status is checked
    // again after the transfer.
    arv::net::BodyConsumer consumer(
        [&](std::span<const char> chunk) {
          hash.update(chunk.data(), chunk.size());
          received += chunk.size();
          if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size()) {
            write_failed = true;
            return false;
          }
          return true;
        },
        [](const arv::net::ResponseHead& head) { return head.status == 200; });
    auto head =
        co_await client.stream(arv::net::Request(run.base + "/" + item.name), std::move(consumer));
    // fclose flushes the buffered tail, so its failure also counts as a write failure; release()
    // keeps the deleter from closing the stream a second time.
    const bool closed = std::fclose(file.release()) == 0;
    std::string problem;
    // Checks run in order: transport error, status, write, digest, so the digest is computed only
    // for a complete 200 body. A 404, for example, reports "HTTP 404", and its ".part" file is
    // removed.
    if (!head) {
      problem = std::string(arv::net::to_string(head.error().kind)) + ": " + head.error().message;
    } else if (head->status != 200) {
      problem = "HTTP " + std::to_string(head->status);
    } else if (write_failed || !closed) {
      problem = "write failed";
    } else if (std::string digest = hash.finish_hex(); digest != item.sha256) {
      problem = "checksum mismatch: expected " + item.sha256 + ", got " + digest;
    }
    std::error_code ec;
    // Renames only when there is no problem; a failed rename is reported by its error message and
    // handled like any other failure.
    if (problem.empty()) fs::rename(part, run.out / item.name, ec);
    if (!problem.empty() || ec) {
      std::cerr << item.name << ": " << (problem.empty() ? ec.message() : problem) << "\n";
      fs::remove(part, ec);
      ++run.failed;
      continue;
    }
    // Only files that landed add their body bytes to the total.
    run.bytes += received;
  }
}

int usage() {
  std::cerr << "usage: arvelune-download-bench --base URL --manifest FILE --out DIR "
               "--concurrency N [--ca FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  fs::path manifest;
  fs::path ca;
  int concurrency = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--base")
      run.base = value;
    else if (key == "--manifest")
      manifest = value;
    else if (key == "--out")
      run.out = value;
    else if (key == "--ca")
      ca = value;
    else if (key == "--concurrency")
      concurrency = std::stoi(value);
    else
      return usage();
  }
  // After the program name the arguments come in pairs, so an even argc means a key without a
  // value. For example, argc 9 is four pairs.
  if (argc % 2 == 0 || run.base.empty() || manifest.empty() || run.out.empty() || concurrency < 1)
    return usage();

  std::ifstream list(manifest);
  // Reads whitespace-separated name and digest pairs; a trailing unpaired word is dropped. An
  // unreadable manifest yields no items and exits with 2.
  for (Item item; list >> item.name >> item.sha256;) run.items.push_back(item);
  if (run.items.empty()) {
    std::cerr << "empty manifest " << manifest << "\n";
    return 2;
  }

  // The batch download's client settings: 30 s to connect, 300 s per file.
  arv::net::HttpClient client({.connect_timeout = std::chrono::seconds(30),
                               .timeout = std::chrono::seconds(300),
                               .ca_file = ca});
  asio::io_context io(1);
  // Workers beyond the item count find `next` already at the end and finish at once; io.run()
  // returns when all workers are done.
  for (int i = 0; i < concurrency; ++i) asio::co_spawn(io, worker(&run, client), asio::detached);
  io.run();

  std::cout << run.items.size() - run.failed << " files, " << run.bytes << " bytes, " << run.failed
            << " failed\n";
  return run.failed == 0 ? 0 : 1;
}
