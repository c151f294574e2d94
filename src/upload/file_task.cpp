/*
 * Uploads one file end to end: it gets or refreshes the file's credential, sends the file to the
 * presigned address while watching for a stop, then confirms it with the service. Retries stay
 * within per-call and per-file budgets. credential_step picks a new asset, a refreshed address or
 * the stored one, and upload_one_file's loop acts on the CredentialStep it returns. confirm_upload
 * and report_upload_failure finish the file as completed or failed, in the database and in the
 * progress counters. session_outcome and file_outcome translate between the two outcome types.
 */
#include "upload/file_task.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "upload/ingest_requests.h"
#include "upload/presigned_put.h"

namespace arv::upload {
namespace {

namespace asio = boost::asio;
using Kind = ApiError::Kind;

// How the credential step of one attempt ended.
struct CredentialStep {
  // Ready and Received carry no data; a default-built step is Ready.
  enum class End { Ready, ConfirmOnly, Received, Outcome, Error } end = End::Ready;
  std::string asset_id;  // ConfirmOnly
  FileOutcome outcome;   // Outcome
  ApiError error;        // Error

  static CredentialStep ready() { return {}; }
  static CredentialStep confirm_only(std::string asset) {
    return {End::ConfirmOnly, std::move(asset), {}, {}};
  }
  static CredentialStep received() { return {End::Received, {}, {}, {}}; }
  static CredentialStep of(FileOutcome outcome) {
    return {End::Outcome, {}, std::move(outcome), {}};
  }
  static CredentialStep error_of(ApiError error) { return {End::Error, {}, {}, std::move(error)}; }
};

bool closed_with_received_asset(const ApiError& e) {
  // Even a closed session counts the file as done when the service already holds its asset in a
  // received status.
  return e.kind == Kind::SessionClosed && e.asset_status && is_asset_received(*e.asset_status);
}

bool finalizing(const ApiError& e) {
  return e.kind == Kind::SessionClosed && e.session_status == "FINALIZING";
}

FileOutcome closed_outcome(const ApiError& e) {
  return FileOutcome::closed(e.code.value_or(""));
}

// The file is already with the service: the row becomes "completed".
FileOutcome mark_completed(EngineContext& context, db::UploadFile& file) {
  file.status = "completed";
  // The in-memory status changes before the write; on a failed write the Store outcome is returned
  // and the completed count is not raised.
  if (auto written = db::set_file_completed(file); !written)
    return FileOutcome::store(std::move(written.error()));
  ++context.progress->completed_files;
  return FileOutcome::completed();
}

bool address_still_valid(const db::UploadFile& file) {
  if (!file.upload_url || !file.url_expires_at) return false;
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(
      *file.url_expires_at - std::chrono::system_clock::now());
  // More than 59 whole seconds must remain. With 59.9 s left the cast truncates to 59 and the
  // address is refreshed; with 60 s it is kept.
  return left.count() > 59;
}

// Asks for a new asset for this single file, retrying as request_batch does. On success the
// credential is written to the database before it is copied into the row.
asio::awaitable<CredentialStep> new_asset(std::shared_ptr<EngineContext> ctx, db::UploadFile& file,
                                          std::uint64_t size) {
  EngineContext& c = *ctx;
  for (std::uint32_t tries = 0;; ++tries) {
    if (c.should_stop()) co_return CredentialStep::of(FileOutcome::stopped());
    // Read on every try, since another task may have stored the id while this one waited.
    const std::optional<std::string> sid = read_server_session_id(c);
    std::vector<PresignFile> items{new_upload_file(file.filename, size)};
    auto reply = co_await request_credentials_reply(c.client, c.job_id, std::move(items), sid);
    if (reply) {
      if (auto counted = check_credential_count(*reply, 1); !counted) {
        // Even on a count mismatch, a newly opened session id is kept before the file is given up.
        if (!sid) {
          if (auto kept = store_server_session_id(c, reply->session_id); !kept)
            co_return CredentialStep::of(file_outcome(kept.error()));
        }
        co_return CredentialStep::error_of(std::move(counted.error()));
      }
      const Credential& credential = reply->credentials.front();
      const db::FileCredential stored{file.id, credential.asset_id, credential.upload_url,
                                      credential.expires_at};
      if (auto written = db::store_credentials(c.session_id, sid, reply->session_id, {&stored, 1});
          !written)
        co_return CredentialStep::of(FileOutcome::store(std::move(written.error())));
      // The context learns the id only after the database holds it.
      if (!sid) remember_server_session_id(c, reply->session_id);
      file.asset_id = credential.asset_id;
      file.upload_url = credential.upload_url;
      file.url_expires_at = credential.expires_at;
      co_return CredentialStep::ready();
    }
    ApiError e = std::move(reply.error());
    if (finalizing(e)) co_return CredentialStep::of(FileOutcome::interrupted("session_finalizing"));
    if (e.kind == Kind::SessionRace)
      co_return CredentialStep::of(FileOutcome::interrupted("session_race"));
    if (e.kind == Kind::SessionClosed) co_return CredentialStep::of(closed_outcome(e));
    if (auto code = fatal_auth_code(e)) co_return CredentialStep::of(FileOutcome::auth(*code));
    // No session can exist for a job the service does not know: the run ends with its answer.
    if (is_unknown_job(e)) co_return CredentialStep::of(closed_outcome(e));
    // The service may have opened a session this program does not know of: never ask twice.
    if (!sid && e.kind != Kind::RateLimited && e.kind != Kind::Unreachable)
      co_return CredentialStep::of(FileOutcome::interrupted("session_unconfirmed"));
    if (is_retryable(e)) {
      auto waiting = wait_to_retry(ctx, tries, std::move(e));
      std::optional<FileOutcome> ended = co_await std::move(waiting);
      if (ended) co_return CredentialStep::of(std::move(*ended));
      continue;
    }
    co_return CredentialStep::error_of(std::move(e));
  }
}

// Asks a fresh upload address for the file's existing asset. The asset's reported state decides
// whether to confirm, complete, start over with a new asset or give up.
asio::awaitable<CredentialStep> refresh_address(std::shared_ptr<EngineContext> ctx,
                                                db::UploadFile& file, std::uint64_t size) {
  EngineContext& c = *ctx;
  for (std::uint32_t tries = 0;; ++tries) {
    if (c.should_stop()) co_return CredentialStep::of(FileOutcome::stopped());
    auto reply = co_await refresh_upload_url(c.client, c.job_id, *file.asset_id);
    if (reply) {
      if (auto written = db::set_file_credential(file.id, reply->asset_id, reply->upload_url,
                                                 reply->expires_at);
          !written)
        co_return CredentialStep::of(FileOutcome::store(std::move(written.error())));
      file.asset_id = reply->asset_id;
      file.upload_url = reply->upload_url;
      file.url_expires_at = reply->expires_at;
      co_return CredentialStep::ready();
    }
    ApiError e = std::move(reply.error());
    const std::string asset_status = e.asset_status.value_or("");
    // UPLOADED is tested before the general received check, which also lists it, so a sent but
    // unconfirmed asset is confirmed rather than completed.
    if (e.kind == Kind::AssetNotUploading && asset_status == "UPLOADED")
      co_return CredentialStep::confirm_only(*file.asset_id);
    if (e.kind == Kind::AssetNotUploading && is_asset_received(asset_status))
      co_return CredentialStep::received();
    if (closed_with_received_asset(e)) co_return CredentialStep::received();
    if (finalizing(e)) co_return CredentialStep::of(FileOutcome::interrupted("session_finalizing"));
    if (e.kind == Kind::SessionClosed) co_return CredentialStep::of(closed_outcome(e));
    if (auto code = fatal_auth_code(e)) co_return CredentialStep::of(FileOutcome::auth(*code));
    if (is_retryable(e)) {
      auto waiting = wait_to_retry(ctx, tries, std::move(e));
      std::optional<FileOutcome> ended = co_await std::move(waiting);
      if (ended) co_return CredentialStep::of(std::move(*ended));
      continue;
    }
    // A failed or unknown asset is forgotten and replaced; new_asset restarts its own try count at
    // 0.
    if ((e.kind == Kind::AssetNotUploading && asset_status == "FAILED") ||
        e.kind == Kind::AssetNotFound) {
      if (auto dropped = drop_file_credential(file); !dropped)
        co_return CredentialStep::of(file_outcome(dropped.error()));
      co_return co_await new_asset(ctx, file, size);
    }
    if (e.kind == Kind::IntentUnsupported)
      co_return CredentialStep::of(FileOutcome::interrupted("server_outdated"));
    co_return CredentialStep::error_of(std::move(e));
  }
}

asio::awaitable<CredentialStep> credential_step(std::shared_ptr<EngineContext> ctx,
                                                db::UploadFile& file, bool refresh,
                                                std::uint64_t size) {
  // A file without an asset always gets a new one. An existing address is reused only when no
  // refresh is forced and the address is still valid.
  if (!file.asset_id) co_return co_await new_asset(ctx, file, size);
  if (!refresh && address_still_valid(file)) co_return CredentialStep::ready();
  co_return co_await refresh_address(ctx, file, size);
}

}  // namespace

// Stopped, Completed and Failed stay inside the pass; the other four kinds end it with the
// matching session outcome.
std::optional<UploadSessionOutcome> session_outcome(const FileOutcome& outcome) {
  switch (outcome.kind) {
    case FileOutcome::Kind::Interrupted:
      return UploadSessionOutcome::interrupted(outcome.text);
    case FileOutcome::Kind::Closed:
      return UploadSessionOutcome::closed(outcome.text);
    case FileOutcome::Kind::Auth:
      return UploadSessionOutcome::auth(outcome.text);
    case FileOutcome::Kind::Store:
      return UploadSessionOutcome::store(outcome.text);
    case FileOutcome::Kind::Stopped:
    case FileOutcome::Kind::Completed:
    case FileOutcome::Kind::Failed:
      break;
  }
  return std::nullopt;
}

FileOutcome file_outcome(const UploadSessionOutcome& outcome) {
  using K = UploadSessionOutcome::Kind;
  switch (outcome.kind) {
    case K::Interrupted:
      return FileOutcome::interrupted(outcome.payload);
    case K::Closed:
      return FileOutcome::closed(outcome.payload);
    case K::Auth:
      return FileOutcome::auth(outcome.payload);
    // Every other session kind, Store among them, becomes a Store outcome carrying the payload.
    default:
      return FileOutcome::store(outcome.payload);
  }
}

std::string error_reason_text(const ApiError& error) {
  // For example, a rate limit with retry_after_secs 30 gives "rate_limited:30", and a status of
  // 503 from report_http_status gives "http_503".
  if (error.kind == Kind::RateLimited)
    return fmt::format("rate_limited:{}", error.retry_after_secs);
  if (error.kind == Kind::Network || error.kind == Kind::Unreachable) return "network";
  if (auto status = report_http_status(error)) return fmt::format("http_{}", *status);
  return "unknown";
}

std::string file_error_message(const ApiError& error) {
  switch (error.kind) {
    case Kind::Network:
    case Kind::Unreachable:
      return "network: " + error.message;
    case Kind::AssetNotUploading:
      return "asset " + error.asset_status.value_or("");
    case Kind::Protocol:
      return error.message;
    case Kind::LocalFile:
      return "file: " + error.message;
    case Kind::OrgMismatch:
      return "OrgMismatch";
    default:
      break;
  }
  // Kinds not listed fall to the HTTP status; with none reported the text is "HTTP 0".
  return fmt::format("HTTP {}", report_http_status(error).value_or(0));
}

std::uint64_t retry_jitter_ms() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // The remainder by 51 gives 0 to 50 ms of jitter; the generator is seeded once per thread.
  return gen() % 51;
}

std::chrono::milliseconds engine_retry_delay(const EngineContext& context, std::uint32_t n,
                                             const ApiError& error) {
  // retry_delay computes the delay from the try count, the error, the jitter, and the configured
  // base and rate-limit second.
  return retry_delay(n, error, retry_jitter_ms(), context.config.retry_base,
                     context.config.rate_limit_second);
}

bool is_retryable(const ApiError& error) {
  switch (error.kind) {
    case Kind::RateLimited:
    case Kind::Server:
    case Kind::Network:
    case Kind::Unreachable:
    case Kind::Storage:
      return true;
    default:
      return false;
  }
}

asio::awaitable<std::optional<FileOutcome>> wait_to_retry(std::shared_ptr<EngineContext> context,
                                                          std::uint32_t tries, ApiError error) {
  // The budget is checked first: once tries reaches kMaxCallRetries no wait happens, and the call
  // ends as Interrupted with the reason text, e.g. "network".
  if (tries >= kMaxCallRetries) co_return FileOutcome::interrupted(error_reason_text(error));
  // Named first: temporaries inside a co_await condition are destroyed twice by g++ 12.
  auto waiting = sleep_or_stop(engine_retry_delay(*context, tries, error), context->control);
  const bool go_on = co_await std::move(waiting);
  if (!go_on) co_return FileOutcome::stopped();
  // No value means the sleep ran its full delay with no flag set, so the caller tries again.
  co_return std::nullopt;
}

asio::awaitable<FileOutcome> report_upload_failure(std::shared_ptr<EngineContext> ctx,
                                                   db::UploadFile& file, std::string phase,
                                                   ApiError error) {
  EngineContext& c = *ctx;
  // The service gets a failure report only when the file has an asset to report against.
  if (file.asset_id) {
    // The attempt number is at least 1; a file with 0 attempts is reported as attempt 1.
    const auto attempt = static_cast<std::uint32_t>(std::max<std::int64_t>(file.attempts, 1));
    co_await send_failure_report(c.client, c.job_id, *file.asset_id, std::move(phase), error,
                                 attempt);
  }
  file.status = "failed";
  (void)db::set_file_failed(file, file_error_message(error));  // the file is given up anyway
  ++c.progress->failed_files;
  co_return FileOutcome::failed();
}

// Confirms the asset and completes the file. The ApiError side is returned only when the asset
// turned FAILED, after its credential was dropped, so the caller can ask for a new one.
asio::awaitable<Result<FileOutcome, ApiError>> confirm_upload(std::shared_ptr<EngineContext> ctx,
                                                              db::UploadFile& file,
                                                              std::string asset_id) {
  EngineContext& c = *ctx;
  for (std::uint32_t tries = 0;; ++tries) {
    auto sent = co_await confirm_upload(c.client, c.job_id, asset_id);
    if (sent) co_return mark_completed(c, file);
    ApiError e = std::move(sent.error());
    const std::string asset_status = e.asset_status.value_or("");
    // An asset already received, say ASSIGNED, counts as confirmed.
    if (e.kind == Kind::AssetNotUploading && is_asset_received(asset_status))
      co_return mark_completed(c, file);
    if (e.kind == Kind::AssetNotUploading && asset_status == "FAILED") {
      if (auto dropped = drop_file_credential(file); !dropped)
        co_return file_outcome(dropped.error());
      co_return fail(std::move(e));
    }
    if (closed_with_received_asset(e)) co_return mark_completed(c, file);
    if (finalizing(e)) co_return FileOutcome::interrupted("session_finalizing");
    if (e.kind == Kind::SessionClosed) co_return closed_outcome(e);
    if (auto code = fatal_auth_code(e)) co_return FileOutcome::auth(*code);
    if (is_retryable(e)) {
      // A retryable error gives up the file only when both the call's tries and the file's
      // attempts are spent. With attempts left, wait_to_retry ends the file as Interrupted once
      // the tries are spent.
      if (tries >= kMaxCallRetries && file.attempts >= kMaxFileAttempts)
        co_return co_await report_upload_failure(ctx, file, "confirm-upload", std::move(e));
      auto waiting = wait_to_retry(ctx, tries, std::move(e));
      std::optional<FileOutcome> ended = co_await std::move(waiting);
      if (ended) co_return std::move(*ended);
      continue;
    }
    co_return co_await report_upload_failure(ctx, file, "confirm-upload", std::move(e));
  }
}

asio::awaitable<FileOutcome> upload_one_file(std::shared_ptr<EngineContext> ctx,
                                             db::UploadFile file, std::uint64_t size,
                                             SentCounter sent) {
  EngineContext& c = *ctx;
  // Callers may pass no counter; a private one is made so the transfer always has one to update.
  if (!sent) sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  const std::string content_type(mime_type_for_name(file.filename));

  // A transfer of an earlier run ended before its confirmation: confirm before anything else.
  if (file.status == "uploaded" && file.asset_id) {
    // Only a FAILED asset makes this confirm return an error; its credential was dropped, so the
    // attempts below start with a new asset.
    auto confirmed = co_await confirm_upload(ctx, file, *file.asset_id);
    if (confirmed) co_return *confirmed;
  }

  const std::int64_t remaining = std::max<std::int64_t>(kMaxFileAttempts - file.attempts, 0);
  // The attempts this run may make: what the file's lifetime budget leaves, capped per run. A file
  // already at kMaxFileAttempts gets 0, skips the loop and is reported failed with the
  // budget-exhausted error.
  const auto run_limit = static_cast<std::uint32_t>(std::min(remaining, kMaxAttemptsPerRun));
  // A file tried before asks for its address again, even when the stored one looks valid.
  bool refresh = file.attempts > 0 && file.asset_id.has_value();
  ApiError last = ApiError::protocol("attempt budget exhausted");
  std::string phase = "s3-upload";

  for (std::uint32_t i = 0; i < run_limit; ++i) {
    if (c.should_stop()) co_return FileOutcome::stopped();

    bool ready = false;
    // Repeats only after a ConfirmOnly whose confirm failed: the credential was dropped, so the
    // next step gets a new asset.
    while (!ready) {
      CredentialStep step = co_await credential_step(ctx, file, refresh, size);
      switch (step.end) {
        case CredentialStep::End::Ready:
          refresh = false;
          ready = true;
          break;
        case CredentialStep::End::ConfirmOnly: {
          auto confirmed = co_await confirm_upload(ctx, file, step.asset_id);
          if (confirmed) co_return *confirmed;
          refresh = false;  // the asset is gone: the next step asks for a new one
          break;
        }
        case CredentialStep::End::Received:
          co_return mark_completed(c, file);
        case CredentialStep::End::Outcome:
          co_return step.outcome;
        case CredentialStep::End::Error:
          co_return co_await report_upload_failure(ctx, file, phase, std::move(step.error));
      }
    }

    if (!file.upload_url || !file.asset_id)
      co_return co_await report_upload_failure(ctx, file, phase,
                                               ApiError::protocol("no upload slot"));

    // The attempt is counted and the row marked uploading in the database before any byte is sent.
    file.attempts += 1;
    file.status = "uploading";
    if (auto written = db::set_file_uploading(file, file.attempts); !written)
      co_return FileOutcome::store(std::move(written.error()));
    // The shared counter restarts at 0 so progress shows only this attempt's bytes.
    sent->store(0);

    using namespace asio::experimental::awaitable_operators;
    auto transfer = put_presigned_file(c.runtime, c.client, *file.upload_url, file.local_path,
                                       content_type, size, sent, c.config.transfer);
    auto stop = wait_for_stop(c.control);
    // The transfer races the stop wait, and whichever finishes first cancels the other.
    auto raced = co_await (std::move(transfer) || std::move(stop));
    if (raced.index() == 1) {
      // Stopped mid-transfer: the attempt does not count and the file waits for the next run.
      file.attempts -= 1;
      file.status = "pending";
      (void)db::set_file_pending(file, file.attempts);
      co_return FileOutcome::stopped();
    }

    auto& put = std::get<0>(raced);
    ApiError failure;
    bool final_attempt = false;
    if (put) {
      phase = "s3-upload";
      file.status = "uploaded";
      // The sent state is written before the confirm, so a later run finds "uploaded" and confirms
      // first.
      if (auto written = db::set_file_uploaded(file, file.attempts); !written)
        co_return FileOutcome::store(std::move(written.error()));
      auto confirmed = co_await confirm_upload(ctx, file, *file.asset_id);
      if (confirmed) co_return *confirmed;
      phase = "confirm-upload";
      failure = std::move(confirmed.error());
      // An error here means the asset failed after the transfer; the file is given up if this is
      // the run's last attempt.
      final_attempt = true;
    } else {
      phase = "s3-upload";
      failure = std::move(put.error());
      switch (failure.kind) {
        case Kind::RateLimited:
        case Kind::Server:
        case Kind::Network:
        case Kind::Unreachable:
          break;
        case Kind::Storage:
          // A refused address (expired, revoked) is not tried again as it is.
          if (failure.status >= 400 && failure.status <= 499 && failure.status != 429) {
            // The next credential step asks for the address again; a Storage error with status 429
            // or 5xx is retried as a plain transient failure.
            refresh = true;
            final_attempt = true;
          }
          break;
        default:
          co_return co_await report_upload_failure(ctx, file, phase, std::move(failure));
      }
    }

    last = failure;
    if (i + 1 < run_limit) {
      // The delay is computed from the attempt index i; a stop during it ends the file as Stopped.
      auto waiting = sleep_or_stop(engine_retry_delay(c, i, failure), c.control);
      const bool go_on = co_await std::move(waiting);
      if (!go_on) co_return FileOutcome::stopped();
      continue;
    }
    // At the run's last attempt, the file is given up when the error was final or its lifetime
    // budget is spent. Otherwise it ends as Interrupted with the reason, without a failed status.
    if (final_attempt || file.attempts >= kMaxFileAttempts) break;
    co_return FileOutcome::interrupted(error_reason_text(failure));
  }
  // Reached after the loop; with run_limit 0, for example, it reports the protocol error with
  // phase s3-upload.
  co_return co_await report_upload_failure(ctx, file, phase, std::move(last));
}

}  // namespace arv::upload
