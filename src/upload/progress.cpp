/*
 * Builds the progress snapshots sent to the shell page and writes them, and the finished event, as
 * JSON. Running counters live in UploadRunProgress: reload copies stored counts in, and
 * snapshot_active_files sums the in-flight map under its lock. build_upload_progress combines both
 * with a rate from RateEstimate and an estimate from eta_secs. publish_upload_progress records
 * each snapshot with its time in a lock-guarded registry before emitting it, so
 * last_upload_progress can later return it with the retry countdown reduced.
 * get_session_with_counts builds a snapshot from the database alone, with no in-flight bytes, rate
 * or active files.
 */
#include "upload/progress.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/shell.h"
#include "support/json.h"

namespace arv::upload {
namespace {

using json::or_null;
using nlohmann::ordered_json;

// Any exception from the shell is swallowed here, so neither publishing progress nor the finished
// event can throw into the caller.
void emit_quietly(platform::Shell& shell, const char* event, const ordered_json& payload) {
  try {
    shell.emit(event, payload);
  } catch (...) {
    // Progress is advisory: a page that cannot be reached must not disturb the run.
  }
}

}  // namespace

// Overwrites the three running counters with stored totals. In-flight bytes are not included in
// them; they stay in the in_flight map.
void UploadRunProgress::reload(const db::UploadCounts& counts) {
  completed_files = counts.completed;
  failed_files = counts.failed;
  completed_bytes = counts.completed_bytes;
}

ordered_json to_json(const ActiveUploadFile& file) {
  ordered_json out = ordered_json::object();
  out["filename"] = file.filename;
  out["sentBytes"] = file.sent_bytes;
  out["sizeBytes"] = file.size_bytes;
  return out;
}

ordered_json to_json(const UploadProgress& p) {
  ordered_json out = ordered_json::object();
  out["sessionId"] = p.session_id;
  out["jobId"] = p.job_id;
  out["jobName"] = p.job_name;
  out["state"] = p.state;
  out["totalFiles"] = p.total_files;
  out["completedFiles"] = p.completed_files;
  out["failedFiles"] = p.failed_files;
  out["totalBytes"] = p.total_bytes;
  out["uploadedBytes"] = p.uploaded_bytes;
  // A NaN or infinite rate is sent as JSON null, since JSON has no number for it. A finite zero is
  // still sent as 0.
  out["bytesPerSec"] =
      std::isfinite(p.bytes_per_sec) ? ordered_json(p.bytes_per_sec) : ordered_json(nullptr);
  out["etaSecs"] = or_null(p.eta_secs);
  ordered_json active = ordered_json::array();
  for (const auto& file : p.active) active.push_back(to_json(file));
  out["active"] = std::move(active);
  out["retryInSecs"] = or_null(p.retry_in_secs);
  out["error"] = or_null(p.error);
  return out;
}

ordered_json to_json(const UploadFinished& finished) {
  ordered_json out = ordered_json::object();
  out["sessionId"] = finished.session_id;
  out["state"] = finished.state;
  out["error"] = or_null(finished.error);
  return out;
}

std::string final_state_name(const UploadSessionOutcome& outcome) {
  using Kind = UploadSessionOutcome::Kind;
  // Auth and Store are stored as "interrupted" but reported to the page as "error". Every other
  // kind reports its stored status name.
  if (outcome.kind == Kind::Auth || outcome.kind == Kind::Store) return "error";
  return std::string(outcome_session_status(outcome));
}

std::pair<std::uint64_t, std::vector<ActiveUploadFile>> snapshot_active_files(
    UploadRunProgress& progress) {
  std::uint64_t bytes = 0;
  std::vector<ActiveUploadFile> files;
  {
    auto map = progress.in_flight.lock();
    // A poisoned lock yields zero bytes and no files instead of an error, so a snapshot can still
    // be built.
    if (map.poisoned()) return {0, {}};
    files.reserve(map->size());
    for (const auto& [id, entry] : *map) {
      // Each file's count is capped at its size, and a missing counter counts as 0. For example,
      // 1,200 bytes sent of a 1,000-byte file counts as 1,000, so in-flight bytes never exceed the
      // files' sizes.
      const std::uint64_t sent =
          std::min(entry.sent_bytes ? entry.sent_bytes->load() : 0, entry.size_bytes);
      bytes += sent;
      files.push_back({entry.filename, sent, entry.size_bytes});
    }
  }
  // Sorting happens after the lock is released and gives the active list a name order independent
  // of the map's order.
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.filename < b.filename; });
  return {bytes, std::move(files)};
}

std::optional<std::int64_t> eta_secs(std::int64_t total_bytes, std::int64_t uploaded_bytes,
                                     double bytes_per_sec) {
  // A rate of 1 byte per second or less gives no estimate.
  if (!(bytes_per_sec > 1.0)) return std::nullopt;  // NaN included
  // Wide arithmetic: the difference of two 64-bit values may not fit one.
  const long double remaining =
      std::max<long double>(0, static_cast<long double>(total_bytes) - uploaded_bytes);
  // For example, total 10,000,000, uploaded 4,000,000 and a rate of 1,400,000 gives 6,000,000 /
  // 1,400,000 ≈ 4.29, which rounds up to 5 s. If uploaded exceeds total, remaining is 0.
  const double secs = std::ceil(static_cast<double>(remaining) / bytes_per_sec);
  // Results too large for int64 are clamped to its maximum instead of being converted.
  if (secs >= 9.223372036854775e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(secs);
}

UploadProgress build_upload_progress(UploadRunProgress& progress, const db::UploadSession& session,
                                     std::string state, std::optional<std::string> error,
                                     double bytes_per_sec) {
  auto [in_flight_bytes, active] = snapshot_active_files(progress);
  UploadProgress p;
  p.session_id = session.id;
  p.job_id = session.job_id;
  p.job_name = session.job_name;
  p.state = std::move(state);
  p.total_files = session.total_files;
  p.completed_files = progress.completed_files.load();
  p.failed_files = progress.failed_files.load();
  p.total_bytes = session.total_bytes;
  // Completed bytes and in-flight bytes are read one after the other, not under one lock, so the
  // sum is approximate while files finish.
  p.uploaded_bytes = progress.completed_bytes.load() + static_cast<std::int64_t>(in_flight_bytes);
  p.bytes_per_sec = bytes_per_sec;
  p.eta_secs = eta_secs(p.total_bytes, p.uploaded_bytes, bytes_per_sec);
  p.active = std::move(active);
  p.error = std::move(error);
  return p;
}

Result<std::optional<UploadProgress>> get_session_with_counts(std::string_view session_id) {
  auto stored = db::get_session_with_counts(session_id);
  if (!stored) return fail(std::move(stored.error()));
  // A session that does not exist gives an empty optional, not an error.
  if (!*stored) return std::optional<UploadProgress>();
  const auto& [session, counts] = **stored;
  UploadProgress p;
  p.session_id = session.id;
  p.job_id = session.job_id;
  p.job_name = session.job_name;
  // The stored status is used as is, so an Auth or Store outcome reads "interrupted" here rather
  // than the "error" of final_state_name.
  p.state = session.status;
  p.total_files = session.total_files;
  p.completed_files = counts.completed;
  p.failed_files = counts.failed;
  p.total_bytes = session.total_bytes;
  p.uploaded_bytes = counts.completed_bytes;
  p.error = session.error_message;
  return std::optional<UploadProgress>(std::move(p));
}

namespace {

std::uint64_t uploaded_now(UploadRunProgress& progress) {
  const auto completed = progress.completed_bytes.load();  // read before the walk
  const auto in_flight = snapshot_active_files(progress).first;
  // A negative stored total counts as 0 before it is widened to unsigned.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(completed, 0)) + in_flight;
}

}  // namespace

RateEstimate::RateEstimate(UploadRunProgress& progress, Clock::time_point now)
    : last_sample_at_(now), last_uploaded_bytes_(uploaded_now(progress)) {}

void RateEstimate::tick(UploadRunProgress& progress, Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - last_sample_at_).count();
  // Samples under half a second apart are ignored, and the older sample stays as the baseline, so
  // very short intervals do not produce jumpy rates.
  if (elapsed < 0.5) return;
  const std::uint64_t uploaded = uploaded_now(progress);
  // If the total fell since the last sample, the delta is 0 instead of wrapping around.
  const std::uint64_t delta = uploaded > last_uploaded_bytes_ ? uploaded - last_uploaded_bytes_ : 0;
  const double rate = static_cast<double>(delta) / elapsed;
  // The first sample is taken as is; later ones are smoothed with weight 0.3. For example, 1,000
  // B/s followed by a new 2,000 B/s gives 0.7·1,000 + 0.3·2,000 = 1,300 B/s. A smoothed rate of
  // exactly 0 restarts from the next raw sample.
  bytes_per_sec_ = bytes_per_sec_ == 0.0 ? rate : 0.7 * bytes_per_sec_ + 0.3 * rate;
  last_uploaded_bytes_ = uploaded;
  last_sample_at_ = now;
}

LastUploadProgress& last_upload_progress_registry() {
  // A function-local static, so there is one registry per process, created on first use.
  static LastUploadProgress last;
  return last;
}

void publish_upload_progress(platform::Shell& shell, const UploadProgress& progress,
                             LastUploadProgress& last, std::chrono::steady_clock::time_point now) {
  {
    auto stored = last.lock();
    // The snapshot is stored before the emit, so last_upload_progress has it even if the emit
    // fails. With a poisoned lock, only the emit happens.
    if (!stored.poisoned()) *stored = PublishedUploadProgress{progress, now};
  }
  emit_quietly(shell, kUploadProgressEvent, to_json(progress));
}

std::uint64_t retry_secs_left(std::uint64_t wait_secs,
                              std::chrono::steady_clock::time_point published_at,
                              std::chrono::steady_clock::time_point now) {
  // A clock at or before the publish time leaves the wait unchanged.
  if (now <= published_at) return wait_secs;
  // The wait is whole seconds, so rounding up what is left drops only the whole seconds elapsed;
  // integer arithmetic keeps a wait of any length from overflowing a duration.
  const auto elapsed = std::chrono::floor<std::chrono::seconds>(now - published_at).count();
  const auto whole = static_cast<std::uint64_t>(elapsed);
  // For example, a 30 s wait with 12.9 s elapsed floors the elapsed time to 12 and gives 18. With
  // 31 s elapsed it gives 0, never a wrapped value.
  return wait_secs > whole ? wait_secs - whole : 0;
}

std::optional<UploadProgress> last_upload_progress(LastUploadProgress& last,
                                                   std::chrono::steady_clock::time_point now) {
  std::optional<PublishedUploadProgress> copy;
  {
    auto stored = last.lock();
    if (stored.poisoned()) return std::nullopt;
    copy = *stored;
  }
  if (!copy) return std::nullopt;
  UploadProgress p = std::move(copy->snapshot);
  // Only a "waiting" snapshot that has a retry time gets its countdown reduced; every other field
  // is returned exactly as published.
  if (p.state == "waiting" && p.retry_in_secs)
    p.retry_in_secs = retry_secs_left(*p.retry_in_secs, copy->published_at, now);
  return p;
}

void clear_last_upload_progress(LastUploadProgress& last) {
  auto stored = last.lock();
  // Resetting makes last_upload_progress return none until the next publish. A poisoned lock
  // leaves the stored snapshot in place.
  if (!stored.poisoned()) stored->reset();
}

void emit_upload_finished(platform::Shell& shell, const UploadFinished& finished) {
  emit_quietly(shell, kUploadFinishedEvent, to_json(finished));
}

}  // namespace arv::upload
