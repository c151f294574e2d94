// What the page sees of a running upload session: the shared progress state of one engine pass
// (`UploadRunProgress`: counters and the files in flight), the snapshot built from it
// (`UploadProgress`), the transfer-rate estimate and time left, the last published snapshot and
// when it was published (LAST_UPLOAD_PROGRESS), and the two events "upload-progress" and
// "upload-finished".
//
// Threads: the counters are atomics and the in-flight map has its own lock; both are updated and
// read by the run's coroutines on the orchestration thread, except `sent_bytes`, which a transfer
// raises from an HTTP engine thread. The in-flight lock and LAST_UPLOAD_PROGRESS's are held only
// for an insert, a removal, a walk or a copy, never together, never across a wait. A broken
// in-flight lock shows no files in flight; a broken LAST_UPLOAD_PROGRESS stores nothing. Events
// never wait for the page and their failures are ignored.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/uploads.h"
#include "support/poisonable_mutex.h"
#include "support/result.h"
#include "upload/outcome.h"

namespace arv::platform {
class Shell;
}

namespace arv::upload {

inline constexpr const char* kUploadProgressEvent = "upload-progress";
inline constexpr const char* kUploadFinishedEvent = "upload-finished";

using SentCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

struct InFlightFile {
  std::string filename;
  std::uint64_t size_bytes = 0;  // 0 for a negative recorded size
  SentCounter sent_bytes;        // the same counter the file's transfer raises
};

using InFlightMap = std::map<std::string, InFlightFile>;  // by upload_files row id

// The progress state of one pass, seeded from the session's stored counts.
struct UploadRunProgress {
  explicit UploadRunProgress(const db::UploadCounts& counts) { reload(counts); }
  // Overwrites the three counters with stored counts.
  void reload(const db::UploadCounts& counts);

  std::atomic<std::int64_t> completed_files{0};
  std::atomic<std::int64_t> failed_files{0};
  std::atomic<std::int64_t> completed_bytes{0};
  PoisonableMutex<InFlightMap> in_flight;
};

// A file in flight as the page sees it: `filename`, `sentBytes`, `sizeBytes`.
struct ActiveUploadFile {
  std::string filename;
  std::uint64_t sent_bytes = 0;  // never more than size_bytes
  std::uint64_t size_bytes = 0;

  bool operator==(const ActiveUploadFile&) const = default;
};

// One snapshot of the running session; written with every key, in the order of the fields.
struct UploadProgress {
  std::string session_id;
  std::string job_id;
  std::string job_name;
  std::string state;  // "uploading", "waiting", or a final state name
  std::int64_t total_files = 0;
  std::int64_t completed_files = 0;
  std::int64_t failed_files = 0;
  std::int64_t total_bytes = 0;
  std::int64_t uploaded_bytes = 0;
  double bytes_per_sec = 0.0;  // a non-finite value is written as null
  std::optional<std::int64_t> eta_secs;
  std::vector<ActiveUploadFile> active;  // by file name, byte order
  std::optional<std::uint64_t> retry_in_secs;
  std::optional<std::string> error;

  bool operator==(const UploadProgress&) const = default;
};

// Payload of "upload-finished": `sessionId`, `state`, `error`.
struct UploadFinished {
  std::string session_id;
  std::string state;
  std::optional<std::string> error;
};

nlohmann::ordered_json to_json(const ActiveUploadFile& file);
nlohmann::ordered_json to_json(const UploadProgress& progress);
nlohmann::ordered_json to_json(const UploadFinished& finished);

// The state name a snapshot and the finished event give an outcome: its stored status, except
// "error" for `Auth` and `Store`.
std::string final_state_name(const UploadSessionOutcome& outcome);

// The files in flight, sorted by name, and the bytes they count: each sent count capped at its
// size. (0, none) with the lock broken.
std::pair<std::uint64_t, std::vector<ActiveUploadFile>> snapshot_active_files(
    UploadRunProgress& progress);

// Seconds left at `bytes_per_sec` for what remains of `total_bytes` (none unless the rate is
// above 1 byte per second; a negative remainder counts as 0; saturates at the largest value).
std::optional<std::int64_t> eta_secs(std::int64_t total_bytes, std::int64_t uploaded_bytes,
                                     double bytes_per_sec);

// A snapshot of a pass from its progress state and the session row loaded for it.
UploadProgress build_upload_progress(UploadRunProgress& progress, const db::UploadSession& session,
                                     std::string state, std::optional<std::string> error,
                                     double bytes_per_sec);

// The stored view of a session (row and counts under one hold): state = the stored status,
// error = the stored error text, nothing in flight; none when the row is missing.
Result<std::optional<UploadProgress>> get_session_with_counts(std::string_view session_id);

// The transfer rate of one pass: sampled at most every half second, smoothed.
class RateEstimate {
 public:
  using Clock = std::chrono::steady_clock;
  RateEstimate(UploadRunProgress& progress, Clock::time_point now);
  // A tick: takes a sample when half a second or more passed since the last one.
  void tick(UploadRunProgress& progress, Clock::time_point now);
  double bytes_per_sec() const { return bytes_per_sec_; }

 private:
  Clock::time_point last_sample_at_;
  std::uint64_t last_uploaded_bytes_ = 0;
  double bytes_per_sec_ = 0.0;
};

// A published snapshot and when it was published, on the monotonic clock.
struct PublishedUploadProgress {
  UploadProgress snapshot;
  std::chrono::steady_clock::time_point published_at;
};

// LAST_UPLOAD_PROGRESS: the last published snapshot.
using LastUploadProgress = PoisonableMutex<std::optional<PublishedUploadProgress>>;
LastUploadProgress& last_upload_progress_registry();

// Stores a copy as the last snapshot, noted as published at `now` (skipped on a broken lock),
// then emits "upload-progress" with the snapshot as it is.
void publish_upload_progress(
    platform::Shell& shell, const UploadProgress& progress,
    LastUploadProgress& last = last_upload_progress_registry(),
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// The last snapshot as of `now`; none when nothing is stored or the lock is broken. A "waiting"
// snapshot answers the seconds of its wait still left at `now` (rounded up, never below 0), not
// the whole wait it was published with: a page that asks later counts down from there.
std::optional<UploadProgress> last_upload_progress(
    LastUploadProgress& last = last_upload_progress_registry(),
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The seconds of a wait of `wait_secs` published at `published_at` still left at `now`: rounded
// up, never below 0, never above the wait (a `now` before the publication counts as none elapsed).
std::uint64_t retry_secs_left(std::uint64_t wait_secs,
                              std::chrono::steady_clock::time_point published_at,
                              std::chrono::steady_clock::time_point now);
// Forgets the last snapshot before a new session runs; does nothing on a broken lock.
void clear_last_upload_progress(LastUploadProgress& last = last_upload_progress_registry());

void emit_upload_finished(platform::Shell& shell, const UploadFinished& finished);

}  // namespace arv::upload
