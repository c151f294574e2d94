#include "commands/upload_start.h"

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app_update/gate.h"
#include "commands/args.h"
#include "commands/upload_client.h"
#include "commands/upload_runner.h"
#include "db/uploads.h"
#include "support/random.h"
#include "support/utf8.h"
#include "upload/api_client.h"
#include "upload/engine_context.h"
#include "upload/file_sizes.h"
#include "upload/file_task.h"
#include "upload/progress.h"
#include "upload/registry.h"
#include "upload/runner.h"
#include "upload/scan.h"
#include "upload/start_result.h"
#include "upload/upload_auth.h"
#include "upload/watch_registry.h"

namespace arv::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The stored session, once the sign-in may take it up: the database's text or "UPLOAD_NOT_FOUND",
// the sign-in's code, or "UPLOAD_OTHER_ORG". A session recorded before organisations were stored
// carries none and may be taken up by any.
boost::asio::awaitable<Result<db::UploadSession>> session_for_signed_in(std::string session_id) {
  auto session = db::get_upload_session(session_id);
  if (!session) co_return fail(session.error());
  if (!*session) co_return fail("UPLOAD_NOT_FOUND");
  auto org_id = co_await upload::require_upload_auth(upload_token_source());
  if (!org_id) co_return fail(org_id.error());
  if (!(*session)->org_id.empty() && (*session)->org_id != *org_id)
    co_return fail("UPLOAD_OTHER_ORG");
  co_return std::move(**session);
}

// What a command on a stored session holds once its checks passed: the update gate's busy guard
// (until it answers) and the session.
struct StoredSessionStart {
  app_update::BusyGuard busy;
  db::UploadSession session;
};

// The common start of resume, retry and restart: the `sessionId` argument, the busy guard, for a
// resume the reconcile of sessions no run owns (so one left "uploading" can be resumed), then the
// session the sign-in may take up.
boost::asio::awaitable<Result<StoredSessionStart>> start_on_stored_session(json args,
                                                                           std::string_view name,
                                                                           bool reconcile) {
  auto session_id = arg<std::string>(args, name, "sessionId");
  if (!session_id) co_return fail(session_id.error());
  auto busy = app_update::begin_busy_operation();
  if (!busy) co_return fail(busy.error());
  if (reconcile) {
    auto reconciled = db::reconcile_orphan_uploads(upload::active_upload_session_id());
    if (!reconciled) co_return fail(reconciled.error());
  }
  auto session = co_await session_for_signed_in(std::move(*session_id));
  if (!session) co_return fail(session.error());
  StoredSessionStart checked{std::move(*busy), std::move(*session)};
  co_return checked;
}

boost::asio::awaitable<Result<ordered_json>> start_upload_entry(AppHandle app, json args,
                                                                std::string_view name) {
  upload::RunnerOptions defaults;  // named: a temporary inside co_await is destroyed twice
  auto started = start_upload(app, std::move(args), name, std::move(defaults));
  co_return co_await std::move(started);
}

}  // namespace

boost::asio::awaitable<Result<ordered_json>> start_upload(AppHandle app, json args,
                                                          std::string_view name,
                                                          upload::RunnerOptions options) {
  auto job_id = bounded_text_arg(args, name, "jobId", kMaxJobTextBytes);
  if (!job_id) co_return fail(job_id.error());
  auto job_name = bounded_text_arg(args, name, "jobName", kMaxJobTextBytes);
  if (!job_name) co_return fail(job_name.error());
  auto paths = arg<std::vector<std::string>>(args, name, "paths");
  if (!paths) co_return fail(paths.error());

  auto busy = app_update::begin_busy_operation();
  if (!busy) co_return fail(busy.error());
  if (utf8::is_blank(*job_id)) co_return fail("UPLOAD_NO_JOB");

  // No activity lease: the files go straight into a session.
  auto scanned = co_await upload::scan_paths_blocking(app.runtime, *paths, nullptr);
  if (!scanned) co_return fail(scanned.error());
  std::vector<std::string> missing = upload::find_missing_paths(*paths, *scanned);
  const std::vector<upload::ScannedFile>& accepted = scanned->accepted;  // until the answer
  if (accepted.empty())
    co_return upload::to_json(
        upload::make_start_upload_result(std::nullopt, std::move(*scanned), std::move(missing)));

  auto org_id = co_await upload::require_upload_auth(upload_token_source());
  if (!org_id) co_return fail(org_id.error());

  const std::string session_id = uuid_v4();
  auto control = upload::begin_active_upload(session_id);
  if (!control) co_return fail(control.error());
  // Taken before the session is written, so the watch never offers a file that is on its way;
  // given back when the session cannot be written, so nothing dropped there is lost.
  const upload::WatchHandOver hand_over = upload::mark_watch_files_taken(accepted);

  std::vector<db::NewUploadFile> files;
  files.reserve(accepted.size());
  for (const auto& file : accepted) files.push_back({file.path, file.filename, file.size_bytes});
  auto created = db::create_upload_session(session_id, *job_id, *job_name, *org_id, files);
  if (!created) {
    upload::end_active_upload(session_id);
    upload::undo_watch_hand_over(hand_over);
    co_return failf("UPLOAD_STORE_ERROR:{}", created.error());
  }
  upload::clear_last_upload_progress();
  auto started =
      upload::start_session_runner(app, session_id, std::move(*control), std::move(options));
  if (!started) co_return fail(started.error());

  co_return upload::to_json(
      upload::make_start_upload_result(session_id, std::move(*scanned), std::move(missing)));
}

namespace {

boost::asio::awaitable<Result<ordered_json>> resume_upload(AppHandle app, json args,
                                                           std::string_view name) {
  auto checked = co_await start_on_stored_session(std::move(args), name, true);
  if (!checked) co_return fail(checked.error());
  const db::UploadSession& session = checked->session;
  if (session.status != "paused" && session.status != "interrupted")
    co_return failf("UPLOAD_NOT_RESUMABLE:{}", session.status);

  auto control = upload::begin_active_upload(session.id);
  if (!control) co_return fail(control.error());
  auto sized = co_await upload::refresh_pending_file_sizes(app.runtime, session.id);
  if (!sized) {
    upload::end_active_upload(session.id);
    co_return failf("UPLOAD_STORE_ERROR:{}", sized.error());
  }
  co_return null_answer(upload::start_session_runner(app, session.id, std::move(*control)));
}

boost::asio::awaitable<Result<ordered_json>> retry_failed_uploads(AppHandle app, json args,
                                                                  std::string_view name) {
  auto checked = co_await start_on_stored_session(std::move(args), name, false);
  if (!checked) co_return fail(checked.error());
  const db::UploadSession& session = checked->session;
  const std::string& status = session.status;
  if (status != "partial" && status != "interrupted" && status != "failed" && status != "paused")
    co_return failf("UPLOAD_NOT_RETRYABLE:{}", status);

  auto control = upload::begin_active_upload(session.id);
  if (!control) co_return fail(control.error());
  auto reset = db::reset_failed_files(session.id);
  if (!reset || *reset == 0) {
    upload::end_active_upload(session.id);
    if (!reset) co_return failf("UPLOAD_STORE_ERROR:{}", reset.error());
    co_return fail("UPLOAD_NOTHING_TO_RETRY");
  }
  // A file that failed on its size (it was still being written) is retried as it is now.
  auto sized = co_await upload::refresh_pending_file_sizes(app.runtime, session.id);
  if (!sized) {
    upload::end_active_upload(session.id);
    co_return failf("UPLOAD_STORE_ERROR:{}", sized.error());
  }
  co_return null_answer(upload::start_session_runner(app, session.id, std::move(*control)));
}

// The answer of a failed verification: the codes that tell the user what to do (wait, reconnect,
// sign in again), else one word that the service's view of the files could not be read.
std::string verification_failure(const upload::ApiError& error) {
  if (upload::is_retryable(error) || upload::fatal_auth_code(error))
    return upload::api_error_code(error);
  return "UPLOAD_UNVERIFIED";
}

// Marks completed the live files of `session` whose assets the service already received, asking
// about 200 assets at a time and marking each chunk's files before the next request.
boost::asio::awaitable<Result<void, upload::ApiError>> mark_received_files(
    upload::ApiClient client, db::UploadSession session) {
  auto live = db::list_live_files(session.id);
  if (!live) co_return std::unexpected(upload::ApiError::protocol(live.error()));
  std::vector<db::UploadFile> with_asset;
  for (auto& file : live->files)
    if (file.asset_id) with_asset.push_back(std::move(file));
  for (std::size_t start = 0; start < with_asset.size(); start += upload::kAssetStatusChunkSize) {
    const std::size_t end = std::min(with_asset.size(), start + upload::kAssetStatusChunkSize);
    std::vector<db::UploadFile> chunk(with_asset.begin() + static_cast<std::ptrdiff_t>(start),
                                      with_asset.begin() + static_cast<std::ptrdiff_t>(end));
    auto assets = co_await upload::fetch_asset_statuses(client, session.job_id,
                                                        upload::collect_asset_ids(chunk));
    if (!assets) co_return std::unexpected(std::move(assets.error()));
    std::map<std::string, std::string> statuses;
    for (auto& asset : *assets) statuses.insert_or_assign(asset.asset_id, asset.status);
    auto received = upload::files_with_received_assets(chunk, statuses);
    auto marked = db::set_files_completed(received);
    if (!marked) co_return std::unexpected(upload::ApiError::protocol(marked.error()));
  }
  co_return Result<void, upload::ApiError>{};
}

boost::asio::awaitable<Result<ordered_json>> restart_in_new_session(AppHandle app, json args,
                                                                    std::string_view name) {
  auto checked = co_await start_on_stored_session(std::move(args), name, false);
  if (!checked) co_return fail(checked.error());
  const db::UploadSession& session = checked->session;
  if (session.status != "closed") co_return failf("UPLOAD_NOT_CLOSED:{}", session.status);

  const std::string new_id = uuid_v4();
  auto control = upload::begin_active_upload(new_id);
  if (!control) co_return fail(control.error());
  // From here every failure frees the slot before answering.
  struct SlotRelease {
    std::string id;
    bool armed = true;
    ~SlotRelease() {
      if (armed) upload::end_active_upload(id);
    }
  } release{new_id};

  // Building a client cannot fail here: the build's address and the token gate are fixed.
  auto verified = co_await mark_received_files(make_upload_client_for_org(session.org_id), session);
  if (!verified) co_return fail(verification_failure(verified.error()));
  auto moved = db::supersede_upload_session(session.id, new_id);
  if (!moved) co_return failf("UPLOAD_STORE_ERROR:{}", moved.error());
  if (*moved == 0) co_return fail("UPLOAD_NOTHING_LEFT");

  release.armed = false;  // the runner's guard owns the slot now, also when it fails to start
  auto started = upload::start_session_runner(app, new_id, std::move(*control));
  if (!started) co_return fail(started.error());
  co_return ordered_json(new_id);
}

constexpr Command kCommands[] = {
    {"start_upload", nullptr, start_upload_entry},
    {"resume_upload", nullptr, resume_upload},
    {"retry_failed_uploads", nullptr, retry_failed_uploads},
    {"restart_in_new_session", nullptr, restart_in_new_session},
};

}  // namespace

std::span<const Command> upload_start_commands() {
  return kCommands;
}

}  // namespace arv::commands
