#include "download/transfer.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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
// Received bytes that may wait for a file's writer before its body is held: a slow disk slows only
// its own transfers, and the memory of a run stays bounded.
constexpr std::size_t kMaxQueued = 4 * kWriteBuffer;
// Write-back is started in steps of this size: large enough for big requests to the disk, small
// enough that the flush before the move waits only for the tail.
constexpr std::uint64_t kWritebackStep = 4 * 1024 * 1024;

}  // namespace

// One transfer's body on its way to its temporary file. The HTTP engine thread hashes each chunk
// and queues it; the writes run on the blocking pool through the run's lane, one writer at a time,
// with write-back started after each so that the final flush waits only for the tail. An engine
// thread never touches the disk: a slow or hung folder holds up only its own transfers, whose
// bodies are held once kMaxQueued bytes wait, and a cancel ends them without waiting for a write in
// progress. The coroutine reads the transfer's fields only after it has ended.
struct BodySink : std::enable_shared_from_this<BodySink> {
  BodySink(fs::path destination, CancelReceiver cancel, std::shared_ptr<RunShared> run)
      : destination(std::move(destination)),
        name(this->destination.filename().string()),
        temp_name(platform::partial_name(name)),
        cancel(std::move(cancel)),
        run(std::move(run)),
        valve(std::make_shared<net::BodyValve>()) {}

  // Every byte the head announced has arrived and been taken: the body is whole, whatever a
  // cancel does to the transfer afterwards.
  bool complete() const { return length && received == *length && stopped.empty(); }

  // Engine thread, once a 2xx head has come: creates the temporary file on the blocking pool.
  void start();
  // Engine thread: takes one chunk, or holds the body while the writer is behind.
  net::BodyFlow take(std::span<const char> chunk);

  // Blocking pool, once the transfer has ended: writes what is still queued (creating the file
  // for an empty body), then flushes the bytes to the disk.
  Status write_rest();
  // Runs one step of the temporary file (sync, commit_replace, commit_no_replace).
  Status on_file(Status (platform::TempFile::*step)());
  // Blocking pool: stops the writer and removes the temporary file, or leaves that to a drain
  // that is in the disk; failures are ignored.
  void discard();

  const fs::path destination;
  const std::string name;
  const std::string temp_name;
  CancelReceiver cancel;
  const std::shared_ptr<RunShared> run;
  const std::shared_ptr<net::BodyValve> valve;

  // Written by the engine thread while the transfer runs.
  Sha256 hash;
  int status = 0;
  std::optional<std::uint64_t> length;  // Content-Length of the response, when announced
  std::uint64_t received = 0;
  std::string stopped;  // why the body was stopped

 private:
  void post_drain();
  void drain();
  Status write_piece(std::span<const char> piece);  // under writer_

  std::vector<char> gathering_;  // engine thread; the coroutine's jobs once the transfer has ended
  std::uint64_t written_ = 0;    // under writer_
  std::uint64_t written_back_ = 0;

  std::mutex writer_;  // held by whoever writes the file
  std::optional<platform::TempFile> file_;

  std::mutex queue_mutex_;
  std::deque<std::vector<char>> queue_;
  std::vector<std::vector<char>> spare_;  // written buffers, kept for reuse
  std::size_t queued_ = 0;
  bool held_ = false;          // the engine holds the body until the valve is resumed
  bool drain_posted_ = false;  // a drain job is queued or running
  bool closed_ = false;        // discarded: nothing more is written
  bool writing_ = false;       // a drain is in the disk (creating the file or writing a piece)
  std::optional<std::string> error_;
};

net::BodyFlow BodySink::take(std::span<const char> chunk) {
  if (cancel.borrow()) {
    stopped = "Cancelled";
    return net::BodyFlow::Stop;
  }
  {
    std::lock_guard lock(queue_mutex_);
    if (error_) {
      stopped = *error_;
      return net::BodyFlow::Stop;
    }
    if (queued_ >= kMaxQueued) {
      held_ = true;
      return net::BodyFlow::Hold;
    }
  }
  hash.update(chunk.data(), chunk.size());
  if (gathering_.capacity() < kWriteBuffer) gathering_.reserve(kWriteBuffer);
  gathering_.insert(gathering_.end(), chunk.begin(), chunk.end());
  received += chunk.size();
  if (gathering_.size() >= kWriteBuffer) {
    bool post = false;
    {
      std::lock_guard lock(queue_mutex_);
      queued_ += gathering_.size();
      queue_.push_back(std::move(gathering_));
      // A written buffer comes back for the next piece: no fresh pages for every piece.
      if (!spare_.empty()) {
        gathering_ = std::move(spare_.back());
        spare_.pop_back();
      } else {
        gathering_ = {};
      }
      post = !std::exchange(drain_posted_, true);
    }
    if (post) post_drain();
  }
  if (length && received == *length) run->note(RunStep::BodyReceived, name);
  return net::BodyFlow::Taken;
}

void BodySink::start() {
  {
    std::lock_guard lock(queue_mutex_);
    drain_posted_ = true;
  }
  post_drain();
}

void BodySink::post_drain() {
  run->file_work.post([self = shared_from_this()] {
    try {
      self->drain();
    } catch (...) {
      // drain() reports its failures through error_; nothing else can throw past it.
    }
  });
}

void BodySink::drain() {
  std::lock_guard writing(writer_);
  if (!file_) {
    // The first job creates the file as soon as the head has come, so that a folder that cannot
    // take it fails the transfer early. The queue's lock is never held across the disk.
    bool wanted = false;
    {
      std::lock_guard lock(queue_mutex_);
      wanted = !closed_ && !error_;
      writing_ = wanted;
    }
    if (wanted) {
      auto created = write_piece({});
      std::lock_guard lock(queue_mutex_);
      writing_ = false;
      if (!created) error_ = std::move(created.error());
    }
  }
  for (;;) {
    std::vector<char> piece;
    {
      std::lock_guard lock(queue_mutex_);
      if (closed_) {
        drain_posted_ = false;
        break;
      }
      if (queue_.empty() || error_) {
        drain_posted_ = false;
        return;
      }
      piece = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
    }
    auto written = write_piece(piece);
    bool resume = false;
    {
      std::lock_guard lock(queue_mutex_);
      writing_ = false;
      if (!closed_) queued_ -= piece.size();  // a discard has emptied the count
      piece.clear();
      if (spare_.empty()) spare_.push_back(std::move(piece));
      if (!written) error_ = std::move(written.error());
      // A held body resumes once half the room is free, or at once to learn of a failure.
      if (held_ && (error_ || queued_ <= kMaxQueued / 2)) {
        held_ = false;
        resume = true;
      }
    }
    if (resume) valve->resume();
  }
  // Discarded while this drain was in the disk: the discard left the file to it.
  if (file_) file_->discard();
}

Status BodySink::write_piece(std::span<const char> piece) {
  if (!file_) {
    // 0666 less the umask: the user's files get the user's usual permissions.
    auto created = platform::TempFile::create_beside(destination, temp_name, 0666);
    if (!created) return fail(std::move(created.error()));
    file_.emplace(std::move(*created));
  }
  if (piece.empty()) return ok();
  if (auto written = file_->write(piece); !written) return written;
  run->note(RunStep::PieceWritten, name);
  written_ += piece.size();
  if (written_ - written_back_ >= kWritebackStep) {
    file_->start_writeback();
    written_back_ = written_;
  }
  return ok();
}

Status BodySink::write_rest() {
  std::lock_guard writing(writer_);
  std::deque<std::vector<char>> rest;
  {
    std::lock_guard lock(queue_mutex_);
    if (error_) return fail(*error_);
    if (closed_) return fail(platform::error_text(ECANCELED));
    rest.swap(queue_);
    queued_ = 0;
  }
  rest.push_back(std::exchange(gathering_, {}));
  for (const auto& piece : rest)
    if (auto written = write_piece(piece); !written) return written;
  return ok();
}

Status BodySink::on_file(Status (platform::TempFile::*step)()) {
  std::lock_guard writing(writer_);
  if (!file_) return fail(platform::error_text(EBADF));
  return ((*file_).*step)();
}

void BodySink::discard() {
  {
    std::lock_guard lock(queue_mutex_);
    closed_ = true;
    queue_.clear();
    queued_ = 0;
    // A write may hang for as long as its folder does (a dead share): the cancel or failure does
    // not wait for it, the drain removes the file once the write has returned.
    if (writing_) return;
  }
  std::lock_guard writing(writer_);
  if (file_) file_->discard();
}

namespace {

net::BodyConsumer make_consumer(std::shared_ptr<BodySink> sink) {
  auto on_head = [sink](const net::ResponseHead& head) {
    sink->status = head.status;
    if (head.status < 200 || head.status > 299) return false;  // the body is not read
    sink->length = head.content_length();
    sink->start();
    return true;
  };
  net::BodyConsumer consumer;
  consumer.on_head = std::move(on_head);
  consumer.on_flow = [sink](std::span<const char> chunk) { return sink->take(chunk); };
  consumer.valve = sink->valve;
  return consumer;
}

// The client's description of a failure, without the query of the file's address: a presigned
// address carries its signature there.
std::string describe(const net::HttpError& error, std::string_view url) {
  return net::redact_query_in(error.message, url);
}

// Removes the temporary file on the blocking pool and answers `error`. Not through the run's lane:
// a cancel never waits behind the run's writes that hang.
asio::awaitable<Status> discard(runtime::Runtime& rt, std::shared_ptr<BodySink> sink,
                                std::string error) {
  auto job = [sink] { sink->discard(); };
  try {
    co_await runtime::run_blocking(rt, std::move(job));
  } catch (const std::exception&) {
    // The temporary file goes with the sink's last owner.
  }
  co_return fail(std::move(error));
}

// The rest of the body written, the digest compared, the bytes flushed to the disk and the file
// moved into place, on the blocking pool (through the run's lane): a file has its final name only
// once its bytes are durable. Every failure removes the temporary file.
Status finish_and_move(BodySink& sink, const std::optional<std::string>& expected,
                       std::string_view actual, bool flat_mode) {
  auto fail_and_discard = [&sink](std::string error) -> Status {
    sink.discard();
    return fail(std::move(error));
  };
  if (auto written = sink.write_rest(); !written) return fail_and_discard(written.error());
  if (expected && !digests_match(*expected, actual))
    return fail_and_discard(
        fmt::format("Checksum mismatch: expected {}, got {}", *expected, actual));
  if (auto synced = sink.on_file(&platform::TempFile::sync); !synced)
    return fail_and_discard(synced.error());
  sink.run->note(RunStep::FileSynced, sink.name);
  if (flat_mode) {
    // Flat mode shares the download folder with files of other runs: never replace one.
    if (auto moved = sink.on_file(&platform::TempFile::commit_no_replace); !moved) {
      if (moved.error() == platform::kAlreadyExists)
        return fail_and_discard(
            fmt::format("Destination already exists at finalize (race with another process): {}",
                        sink.destination.string()));
      return fail_and_discard(fmt::format("Failed to finalize (MoveFileExW): {}", moved.error()));
    }
  } else {
    // The batch folder is the run's own: a complete, verified file replaces an earlier copy.
    if (auto moved = sink.on_file(&platform::TempFile::commit_replace); !moved)
      return fail_and_discard(fmt::format("Failed to finalize download: {}", moved.error()));
  }
  sink.run->note(RunStep::FileMoved, sink.name);
  return ok();
}

// The request and the body; answers the failure text of the file. A cancel stops the transfer at
// once, even one waiting for its response or stalled mid-body; a body that had fully arrived by
// then is kept.
asio::awaitable<Status> fetch(std::string url, CancelReceiver cancel,
                              std::shared_ptr<BodySink> sink, std::shared_ptr<RunShared> run) {
  net::Request request;
  request.url = url;
  auto executor = co_await asio::this_coro::executor;
  auto transfer = asio::co_spawn(
      executor, run->client.stream(std::move(request), make_consumer(sink)), asio::deferred);
  auto watch = asio::co_spawn(executor, until_cancelled(cancel), asio::deferred);
  // The group waits for both: the transfer's own outcome is known even when the cancel came first.
  auto group = asio::experimental::make_parallel_group(std::move(transfer), std::move(watch));
  auto outcome =
      co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // Both have ended: the engine thread no longer touches the sink.
  if (auto broke = std::get<1>(outcome)) std::rethrow_exception(broke);
  auto& head = std::get<2>(outcome);

  runtime::Runtime& rt = run->app.runtime;
  if (!head && !sink->complete()) {
    std::string error;
    if (!sink->stopped.empty())
      error = std::move(sink->stopped);
    else if (head.error().kind == net::HttpErrorKind::Aborted && cancel.borrow())
      error = "Cancelled";
    else
      error = describe(head.error(), url);
    co_return co_await discard(rt, sink, std::move(error));
  }
  const int status = head ? head->status : sink->status;
  if (status < 200 || status > 299)
    co_return fail(fmt::format("HTTP {}", net::status_text(status)));
  co_return ok();
}

void report(RunShared& run, std::uint64_t completed, std::uint64_t failed) {
  emit_download_progress(run.app.shell, DownloadProgress{run.batch_id, completed, run.total, failed,
                                                         "downloading", run.local_path});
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
                                .ca_file = options.ca_file}),
      observer(options.observer),
      file_work(app.runtime, kRunFileWorkThreads) {}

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
  // Each level is checked before the next is made: nothing is created through a link that leads
  // out of the batch folder. On the blocking pool, as a slow disk may hold it up.
  auto make_folder = [parent, base = run->batch_folder] {
    return platform::create_folders_within(base, parent);
  };
  auto resolved = co_await runtime::run_blocking(run->app.runtime, std::move(make_folder));
  if (!resolved && resolved.error().kind == platform::FolderRefusal::Kind::Outside) {
    log::warn(kLog, "Symlink escape detected: {} resolves outside target dir",
              file.destination.string());
    run->failed.fetch_add(1);
    co_return std::nullopt;
  }
  if (!resolved) {
    log::warn(kLog, "Cannot canonicalize parent for {}: {}", file.destination.string(),
              resolved.error().error);
    run->failed.fetch_add(1);
    co_return std::nullopt;
  }

  // The checked folder is the one written to, whatever its path's links do later.
  ReceivedFile received{file.filename, *resolved / file.destination.filename(), std::nullopt,
                        nullptr};
  if (auto it = run->checksums.find(file.filename); it != run->checksums.end())
    received.expected_digest = it->second;
  received.body = std::make_shared<BodySink>(received.destination, file.cancel, run);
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
  auto job = [sink, expected = file.expected_digest, actual, flat = run->flat_mode]() {
    return finish_and_move(*sink, expected, actual, flat);
  };
  std::optional<Status> moved;
  try {
    moved = co_await run->file_work.run(std::move(job));
  } catch (const std::exception&) {
  }
  if (!moved) moved = co_await discard(rt, sink, "background task failed");
  if (*moved) {
    // Its folder's entries are flushed before the run claims anything (see the run).
    run->written_folders.insert(file.destination.parent_path());
    count_success(*run);
  } else {
    count_failure(*run, file.filename, moved->error());
  }
}

asio::awaitable<void> download_file(FileDownload file, std::shared_ptr<RunShared> run) {
  auto received = co_await receive_file(std::move(file), run);
  if (received) co_await finish_file(std::move(*received), std::move(run));
}

bool digests_match(std::string_view expected, std::string_view actual) {
  return ascii_iequals(expected, actual);
}

}  // namespace arv::download
