// One file of an upload session through one run: find an upload address (the stored one, a fresh
// one for its asset, or a new asset), send the file, have the service confirm it, and write its
// status row at each step. At most 3 transfers per run and 9 in the file's life; short waits
// between attempts and between the tries of one service call; a failure report for a file given
// up. The result tells the engine pass how the file ended, or that the whole pass must end.
//
// Threads: runs on the runtime's orchestration thread, interleaved with the other tasks of the
// pass; it suspends only in its service calls, its transfer and its waits. Database writes are
// synchronous. Failures: none thrown; every problem ends in a FileOutcome.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/uploads.h"
#include "support/result.h"
#include "upload/api_error.h"
#include "upload/engine_context.h"
#include "upload/outcome.h"

namespace arv::upload {

inline constexpr std::int64_t kMaxFileAttempts = 9;
inline constexpr std::int64_t kMaxAttemptsPerRun = 3;
inline constexpr std::uint32_t kMaxCallRetries = 2;

struct FileOutcome {
  enum class Kind : std::uint8_t {
    Stopped,      // a pause, a cancel or the pass's halt came first
    Interrupted,  // reason: run the session again later
    Closed,       // the service's code: the server session takes no more uploads
    Auth,         // the authentication code
    Store,        // the database's text
    Completed,
    Failed,
  };
  Kind kind = Kind::Stopped;
  std::string text;

  static FileOutcome stopped() { return {Kind::Stopped, {}}; }
  static FileOutcome interrupted(std::string reason) {
    return {Kind::Interrupted, std::move(reason)};
  }
  static FileOutcome closed(std::string code) { return {Kind::Closed, std::move(code)}; }
  static FileOutcome auth(std::string code) { return {Kind::Auth, std::move(code)}; }
  static FileOutcome store(std::string message) { return {Kind::Store, std::move(message)}; }
  static FileOutcome completed() { return {Kind::Completed, {}}; }
  static FileOutcome failed() { return {Kind::Failed, {}}; }

  bool operator==(const FileOutcome&) const = default;
};

// The session outcome of the same name for Interrupted, Closed, Auth and Store; none otherwise.
std::optional<UploadSessionOutcome> session_outcome(const FileOutcome& outcome);
// A Store, Interrupted, Closed or Auth session outcome as the file outcome of the same name.
FileOutcome file_outcome(const UploadSessionOutcome& outcome);

// The reason of an interruption: "rate_limited:{secs}", "network", "http_{status}", "unknown".
std::string error_reason_text(const ApiError& error);
// The error text of a failed row: "network: {}", "asset {}", the protocol message, "file: {}",
// "OrgMismatch" or "HTTP {status}".
std::string file_error_message(const ApiError& error);
// 0 to 50, added to every retry delay.
std::uint64_t retry_jitter_ms();
// retry_delay with the context's time settings and a fresh jitter.
std::chrono::milliseconds engine_retry_delay(const EngineContext& context, std::uint32_t n,
                                             const ApiError& error);
// Whether a failed call may be tried again: RateLimited, Server, Network, Unreachable, Storage.
bool is_retryable(const ApiError& error);

// A failed call that may be tried again (is_retryable): none after the wait before try
// `tries + 1`; Stopped when a stop came first or during the wait; the interruption named by the
// error once kMaxCallRetries are spent.
boost::asio::awaitable<std::optional<FileOutcome>> wait_to_retry(
    std::shared_ptr<EngineContext> context, std::uint32_t tries, ApiError error);

// The whole task. `size` is the recorded size (0 when negative); `sent` the file's in-flight
// counter.
boost::asio::awaitable<FileOutcome> upload_one_file(std::shared_ptr<EngineContext> context,
                                                    db::UploadFile file, std::uint64_t size,
                                                    SentCounter sent);

// "confirm-upload" with its own retries; on success the row is "completed". The only error
// answered is the service's word that the asset is "FAILED", after the file's credential was
// cleared (in the database and in `file`).
boost::asio::awaitable<Result<FileOutcome, ApiError>> confirm_upload(
    std::shared_ptr<EngineContext> context, db::UploadFile& file, std::string asset_id);

// The failure report (when the file has an asset), then the "failed" row: always Failed.
boost::asio::awaitable<FileOutcome> report_upload_failure(std::shared_ptr<EngineContext> context,
                                                          db::UploadFile& file, std::string phase,
                                                          ApiError error);

}  // namespace arv::upload
