#include "download/transfer.h"

#include <cstring>
#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "download/progress.h"
#include "net/redact.h"
#include "net/status.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "runtime/blocking.h"
#include "support/ascii.h"
#include "support/log.h"
#include "support/sha256.h"

namespace arv::download {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kLog = "arvelune_desktop::download::engine";
// Bodies arrive in pieces of a TLS record or less; gathering them keeps the number of writes low.
constexpr std::size_t kWriteBuffer = 256 * 1024;

// The temporary file of one transfer, with a write buffer in front of it. Created and written by
// the HTTP engine thread while the body arrives, then finished or removed on the blocking pool once
// the transfer is over; never touched by two threads at once. The destructor is the last resort
// of an abandoned transfer: the temporary file goes with it unless it was moved into place.
class PartFile {
 public:
  PartFile(fs::path destination, std::string temp_name)
      : destination_(std::move(destination)), temp_name_(std::move(temp_name)) {}

  bool exists() const { return file_ && file_->pending(); }

  // Creates the file new: anything already at its name makes it fail.
  Status create() {
    // 0666 less the umask: the user's files get the user's usual permissions.
    auto created = platform::TempFile::create_beside(destination_, temp_name_, 0666);
    if (!created) return fail(std::move(created.error()));
    file_.emplace(std::move(*created));
    buffer_ = std::make_unique_for_overwrite<char[]>(kWriteBuffer);
    return ok();
  }

  Status write(std::span<const char> data) {
    if (used_ + data.size() > kWriteBuffer) {
      if (auto flushed = file_->write({buffer_.get(), used_}); !flushed) return flushed;
      used_ = 0;
      if (data.size() >= kWriteBuffer) return file_->write(data);
    }
    std::memcpy(buffer_.get() + used_, data.data(), data.size());
    used_ += data.size();
    return ok();
  }

  // Writes what is buffered and closes the file. Once write() has returned the bytes belong to the
  // kernel, so a process killed after this point cannot leave the file short. The disk is not
  // waited for: the kernel writes the pages back on its own, as for any program's files, and a
  // flush per file would cost the run about as long as the network transfer itself.
  Status finish() {
    if (auto flushed = file_->write({buffer_.get(), used_}); !flushed) return flushed;
    used_ = 0;
    return file_->close();
  }

  Status commit_replace() { return file_->commit_replace(); }
  Status commit_no_replace() { return file_->commit_no_replace(); }

  // Closes and removes the file; failures are ignored (the file then stays behind).
  void discard() {
    if (file_) file_->discard();
  }

 private:
  fs::path destination_;
  std::string temp_name_;
  std::optional<platform::TempFile> file_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
};

}  // namespace

// What the engine thread's body callbacks share with the transfer's coroutine. The coroutine reads
// it only after the HTTP request has completed.
struct BodySink {
  BodySink(fs::path destination, CancelReceiver cancel)
      : file(destination, platform::partial_name(destination.filename().string())),
        cancel(std::move(cancel)) {}

  PartFile file;
  Sha256 hash;
  CancelReceiver cancel;
  std::optional<std::string> create_error;
  std::string stopped;  // why the callbacks stopped the transfer
};

namespace {

net::BodyConsumer make_consumer(std::shared_ptr<BodySink> sink) {
  auto on_head = [sink](const net::ResponseHead& head) {
    if (head.status < 200 || head.status > 299) return false;  // the body is not read
    if (auto created = sink->file.create(); !created) {
      sink->create_error = std::move(created.error());
      return false;
    }
    return true;
  };
  auto on_data = [sink](std::span<const char> chunk) {
    if (sink->cancel.borrow()) {
      sink->stopped = "Cancelled";
      return false;
    }
    sink->hash.update(chunk.data(), chunk.size());
    if (auto written = sink->file.write(chunk); !written) {
      sink->stopped = std::move(written.error());
      return false;
    }
    return true;
  };
  net::BodyConsumer consumer;
  consumer.on_head = std::move(on_head);
  consumer.on_data = std::move(on_data);
  return consumer;
}

// Ends once the run's cancel flag is set. A transfer waiting for a response or a stalled body
// therefore stops at once instead of at its next chunk or its time-out.
asio::awaitable<void> until_cancelled(CancelReceiver cancel) {
  for (;;) {
    if (cancel.borrow()) co_return;
    if (auto changed = co_await cancel.changed(); !changed) {
      if (cancel.borrow()) co_return;
      // The run dropped its sender: no cancel can come any more. Wait to be cancelled instead.
      co_await runtime::sleep_for(std::chrono::hours(24 * 365));
    }
  }
}

// The client's description of a failure, without the query of the file's address: a presigned
// address carries its signature there.
std::string describe(const net::HttpError& error, std::string_view url) {
  return net::redact_query_in(error.message, url);
}

// Removes the temporary file on the blocking pool and answers `error`.
asio::awaitable<Status> discard(runtime::Runtime& rt, std::shared_ptr<BodySink> sink,
                                std::string error) {
  if (sink->file.exists()) {
    auto job = [sink] { sink->file.discard(); };
    try {
      co_await runtime::run_blocking(rt, std::move(job));
    } catch (const std::exception&) {
      // The destructor of the sink tries again.
    }
  }
  co_return fail(std::move(error));
}

// Flush, digest check and move into place, on the blocking pool. Every failure removes the
// temporary file.
Status finish_and_move(BodySink& sink, const std::optional<std::string>& expected,
                       std::string_view actual, const fs::path& destination, bool flat_mode) {
  if (auto finished = sink.file.finish(); !finished) {
    sink.file.discard();
    return finished;
  }
  if (expected && !digests_match(*expected, actual)) {
    sink.file.discard();
    return failf("Checksum mismatch: expected {}, got {}", *expected, actual);
  }
  if (flat_mode) {
    // Flat mode shares the download folder with files of other runs: never replace one.
    if (auto moved = sink.file.commit_no_replace(); !moved) {
      sink.file.discard();
      if (moved.error() == platform::kAlreadyExists)
        return failf("Destination already exists at finalize (race with another process): {}",
                     destination.string());
      return failf("Failed to finalize (MoveFileExW): {}", moved.error());
    }
  } else {
    // The batch folder is the run's own: a complete, verified file replaces an earlier copy.
    if (auto moved = sink.file.commit_replace(); !moved) {
      sink.file.discard();
      return failf("Failed to finalize download: {}", moved.error());
    }
  }
  return ok();
}

// The request and the body; answers the failure text of the file.
asio::awaitable<Status> fetch(std::string url, CancelReceiver cancel,
                              std::shared_ptr<BodySink> sink, std::shared_ptr<RunShared> run) {
  net::Request request;
  request.url = url;
  auto transfer = run->client.stream(std::move(request), make_consumer(sink));
  auto cancelled = until_cancelled(std::move(cancel));
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(transfer) || std::move(cancelled));
  // Both branches have ended: the engine thread no longer touches the sink.

  runtime::Runtime& rt = run->app.runtime;
  if (outcome.index() == 1) co_return co_await discard(rt, sink, "Cancelled");
  auto& head = std::get<0>(outcome);
  if (!head) {
    std::string error =
        sink->stopped.empty() ? describe(head.error(), url) : std::move(sink->stopped);
    co_return co_await discard(rt, sink, std::move(error));
  }
  if (head->status < 200 || head->status > 299)
    co_return fail(fmt::format("HTTP {}", net::status_text(head->status)));
  if (sink->create_error) co_return fail(std::move(*sink->create_error));
  co_return ok();
}

void report(RunShared& run, std::uint64_t completed, std::uint64_t failed) {
  emit_download_progress(
      run.app.shell, DownloadProgress{run.batch_id, completed, run.total, failed, "downloading"});
}

void count_success(RunShared& run) {
  const auto completed = run.completed.fetch_add(1) + 1;
  report(run, completed, run.failed.load());
}

void count_failure(RunShared& run, std::string_view filename, std::string_view error) {
  log::error(kLog, "Failed to download {}: {}", filename, error);
  const auto failed = run.failed.fetch_add(1) + 1;
  report(run, run.completed.load(), failed);
}

}  // namespace

RunShared::RunShared(AppHandle app, const TransferOptions& options)
    : app(app),
      client(net::ClientOptions{.connect_timeout = options.connect_timeout,
                                .timeout = options.request_timeout,
                                .ca_file = options.ca_file}) {}

std::vector<FileDownload> build_file_downloads(std::vector<ResolvedDownload> resolved,
                                               const CancelReceiver& cancel) {
  std::vector<FileDownload> downloads;
  downloads.reserve(resolved.size());
  for (auto& r : resolved)
    downloads.push_back(
        {std::move(r.filename), std::move(r.destination), std::move(r.url), cancel});
  return downloads;
}

asio::awaitable<std::optional<ReceivedFile>> receive_file(FileDownload file,
                                                          std::shared_ptr<RunShared> run) {
  // A transfer that starts after a cancel does nothing and counts nowhere.
  if (file.cancel.borrow()) co_return std::nullopt;

  const fs::path parent = file.destination.parent_path();
  if (parent.empty()) {
    count_failure(*run, file.filename, "path has no parent");
    co_return std::nullopt;
  }
  // Most files of a run share a folder that an earlier file has made already: then it resolves at
  // once and the trip to the blocking pool is saved.
  auto resolved = platform::canonical_path(parent);
  if (!resolved) {
    auto make_folder = [parent] {
      std::error_code ignored;  // a failure shows in the resolution below
      fs::create_directories(parent, ignored);
    };
    co_await runtime::run_blocking(run->app.runtime, std::move(make_folder));
    resolved = platform::canonical_path(parent);
  }
  if (!resolved) {
    log::warn(kLog, "Cannot canonicalize parent for {}: {}", file.destination.string(),
              resolved.error());
    run->failed.fetch_add(1);
    co_return std::nullopt;
  }
  if (!platform::path_within(*resolved, run->batch_folder)) {
    log::warn(kLog, "Symlink escape detected: {} resolves outside target dir",
              file.destination.string());
    run->failed.fetch_add(1);
    co_return std::nullopt;
  }

  // The checked folder is the one written to, whatever its path's links do later.
  ReceivedFile received{file.filename, *resolved / file.destination.filename(), std::nullopt,
                        nullptr};
  if (auto it = run->checksums.find(file.filename); it != run->checksums.end())
    received.expected_digest = it->second;
  received.body = std::make_shared<BodySink>(received.destination, file.cancel);
  auto fetched = co_await fetch(file.url, file.cancel, received.body, run);
  if (!fetched) {
    count_failure(*run, file.filename, fetched.error());
    co_return std::nullopt;
  }
  co_return std::move(received);
}

asio::awaitable<void> finish_file(ReceivedFile file, std::shared_ptr<RunShared> run) {
  runtime::Runtime& rt = run->app.runtime;
  auto sink = file.body;
  const std::string actual = sink->hash.finish_hex();
  auto job = [sink, expected = file.expected_digest, actual, destination = file.destination,
              flat = run->flat_mode]() {
    return finish_and_move(*sink, expected, actual, destination, flat);
  };
  std::optional<Status> moved;
  try {
    moved = co_await runtime::run_blocking(rt, std::move(job));
  } catch (const std::exception&) {
  }
  if (!moved) moved = co_await discard(rt, sink, "background task failed");
  if (*moved)
    count_success(*run);
  else
    count_failure(*run, file.filename, moved->error());
}

asio::awaitable<void> download_file(FileDownload file, std::shared_ptr<RunShared> run) {
  auto received = co_await receive_file(std::move(file), run);
  if (received) co_await finish_file(std::move(*received), std::move(run));
}

bool digests_match(std::string_view expected, std::string_view actual) {
  return ascii_iequals(expected, actual);
}

}  // namespace arv::download
