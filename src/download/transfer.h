// One file of a download run: fetched into a temporary file beside its destination with its
// SHA-256 computed on the way, checked against the digest the batch lists for it, written out and
// moved into place; counted as completed or failed and reported with one
// "download-progress" event.
//
// The body is hashed by the HTTP engine thread as it arrives and written on the blocking pool with
// bounded buffering (never held whole in memory, never read twice). A run's file work takes at most
// kRunFileWorkThreads of the pool's threads at once, so a folder that hangs stalls its own run
// only. The temporary file is removed after every failure and on cancel; a cancel does not wait
// for a write that hangs (its file goes once that write returns), except the writes of a file whose
// body had wholly arrived: that file is still finished, and its run ends only after it. A file
// appears under its final name only complete, verified and flushed to the disk.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "download/items.h"
#include "download/observer.h"
#include "download/registries.h"
#include "net/http_client.h"
#include "platform/app_handle.h"
#include "runtime/blocking_lane.h"

namespace arv::download {

// The HTTP client settings of a run's file transfers.
struct TransferOptions {
  std::chrono::milliseconds connect_timeout{30'000};
  // From the start of a request until its whole body has arrived.
  std::chrono::milliseconds request_timeout{300'000};
  // A CA certificate trusted besides the system store (tests and benchmarks only).
  std::filesystem::path ca_file;
  // Told of the run's durable steps; none in the program.
  std::shared_ptr<RunObserver> observer;
};

// Pool threads the file work of one run (writes, flushes, moves into place) may take at once: half
// the pool, so a download folder that hangs (a dead network share) leaves the other half to other
// runs and to the hung run's own cleanup, while the flushes of one run still overlap this many at a
// time.
inline constexpr std::size_t kRunFileWorkThreads = runtime::kProgramBlockingThreads / 2;

// What every transfer of one run shares. Owned by the run, which outlives its transfers.
struct RunShared {
  RunShared(AppHandle app, const TransferOptions& options);

  AppHandle app;
  net::HttpClient client;
  std::string batch_id;
  std::filesystem::path batch_folder;  // canonical
  std::string local_path;              // batch_folder as text, for the page
  std::map<std::string, std::string> checksums;
  bool flat_mode = false;
  std::uint64_t total = 0;
  std::atomic<std::uint64_t> completed{0};
  std::atomic<std::uint64_t> failed{0};
  std::shared_ptr<RunObserver> observer;
  // The folders that received a file; the orchestration thread only.
  std::set<std::filesystem::path> written_folders;
  // Where the run's writes and finishing steps run. The removal of a temporary file after a
  // cancel or failure goes to the pool directly: it never waits behind writes that hang.
  runtime::BlockingLane file_work;

  void note(RunStep step, std::string_view subject) const {
    if (observer) observer->step(step, subject);
  }
};

// One transfer: a resolved file and its own receiver of the run's cancel flag.
struct FileDownload {
  std::string filename;
  std::filesystem::path destination;
  std::string url;
  CancelReceiver cancel;
};

std::vector<FileDownload> build_file_downloads(std::vector<ResolvedDownload> resolved,
                                               const CancelReceiver& cancel);

struct BodySink;

// A file whose whole body has arrived in its temporary file, digest computed, waiting for its last
// bytes to be written, the digest check and the move into place.
struct ReceivedFile {
  std::string filename;
  std::filesystem::path destination;
  std::optional<std::string> expected_digest;
  std::shared_ptr<BodySink> body;
};

// The network part of a transfer: the folder checks, the request and the body. Answers the
// received file, or none when the transfer has already ended: skipped after a cancel, refused by
// the folder checks, or failed (then counted, logged and reported).
boost::asio::awaitable<std::optional<ReceivedFile>> receive_file(FileDownload file,
                                                                 std::shared_ptr<RunShared> run);

// The rest of it: the last received bytes written, the digest compared, the bytes flushed to the
// disk, the move into place; then counted and reported. The cancel flag is no longer read: a file
// whose body has arrived completes.
boost::asio::awaitable<void> finish_file(ReceivedFile file, std::shared_ptr<RunShared> run);

// One whole transfer: receive_file, then finish_file. Never fails: its effects are the file in
// place or not, one counter of `run` raised (none when the cancel came before it started) and at
// most one event.
boost::asio::awaitable<void> download_file(FileDownload file, std::shared_ptr<RunShared> run);

// Hexadecimal digests compared without regard to letter case.
bool digests_match(std::string_view expected, std::string_view actual);

}  // namespace arv::download
