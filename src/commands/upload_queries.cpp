/*
 * Serves read-only upload queries by combining the local upload database, the running-session
 * registry and the upload service. Handlers that must await a service call or a sign-in check are
 * coroutines, in the third slot of kCommands. The two that only read the database or launch the
 * browser are plain functions. Service failures are reduced to api_error_code strings, and
 * database failures pass through as their text.
 */
#include "commands/upload_queries.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "commands/args.h"
#include "commands/upload_client.h"
#include "config/base_url.h"
#include "db/uploads.h"
#include "platform/shell.h"
#include "support/encoding.h"
#include "upload/api_client.h"
#include "upload/records.h"
#include "upload/recoverable.h"
#include "upload/registry.h"
#include "upload/upload_auth.h"

namespace arv::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

boost::asio::awaitable<Result<ordered_json>> upload_server_status(AppHandle, json args,
                                                                  std::string_view name) {
  auto session_id = arg<std::string>(args, name, "sessionId");
  if (!session_id) co_return fail(session_id.error());
  auto session = db::get_upload_session(*session_id);
  if (!session) co_return fail(session.error());
  if (!*session) co_return fail("UPLOAD_NOT_FOUND");
  // Before the first credentials request the service knows nothing of the session: no request.
  const auto& server_id = (*session)->server_session_id;
  if (!server_id || server_id->empty()) co_return ordered_json(nullptr);
  // The client is moved into the request, so every status query builds a fresh one.
  auto client = make_upload_client();
  auto status = co_await upload::fetch_session_status(std::move(client), *server_id);
  // A service failure answers only its code; the stored session row is left unchanged.
  if (!status) co_return fail(upload::api_error_code(status.error()));
  co_return upload::serialize_server_session_status(*status);
}

boost::asio::awaitable<Result<ordered_json>> list_upload_jobs(AppHandle, json, std::string_view) {
  auto client = make_upload_client();
  auto jobs = co_await upload::list_jobs(std::move(client));
  if (!jobs) co_return fail(upload::api_error_code(jobs.error()));
  ordered_json out = ordered_json::array();
  // Jobs are serialized in the order the service's listing returned them.
  for (const auto& job : *jobs) out.push_back(upload::serialize_upload_job(job));
  co_return out;
}

// Answers as soon as the browser has started; waiting for its verdict would hold up the main
// thread.
Result<ordered_json> open_upload_in_admin(AppHandle& app, const json& args, std::string_view name) {
  // The id is length-bounded before it is percent-encoded into the path. For example, base address
  // B and job id J give B/admin/jobs/<encoded J>/ingest.
  auto job_id = bounded_text_arg(args, name, "jobId", kMaxJobTextBytes);
  if (!job_id) return fail(job_id.error());
  const std::string address =
      fmt::format("{}/admin/jobs/{}/ingest", config::api_base_url(), percent_encode(*job_id));
  auto launched = app.shell.open_with_default_handler(address);
  // Only a failure to launch is reported, with the UPLOAD_OPEN_BROWSER: prefix.
  if (!launched) return failf("UPLOAD_OPEN_BROWSER:{}", launched.error());
  return ordered_json(nullptr);
}

Result<ordered_json> upload_failed_files(AppHandle&, const json& args, std::string_view name) {
  auto session_id = arg<std::string>(args, name, "sessionId");
  if (!session_id) return fail(session_id.error());
  auto files = db::list_failed_files(*session_id);
  if (!files) return fail(files.error());
  // Stored rows are converted to the page's failed-file form before being serialized as an array.
  return upload::to_json_array(upload::failed_upload_files(*files));
}

boost::asio::awaitable<Result<ordered_json>> recoverable_uploads(AppHandle, json,
                                                                 std::string_view) {
  // Sessions a vanished run left "uploading" become "interrupted" first, so they are listed.
  auto reconciled = db::reconcile_orphan_uploads(upload::active_upload_session_id());
  if (!reconciled) co_return fail(reconciled.error());
  // Read again: a run may have started or ended meanwhile; this reading decides what is hidden.
  auto running = upload::active_upload_session_id();
  // Sign-in is checked only after the reconcile. A failed sign-in therefore still leaves orphaned
  // sessions marked interrupted.
  auto org_id = co_await upload::require_upload_auth(upload_token_source());
  if (!org_id) co_return fail(org_id.error());
  auto entries = db::list_recoverable_uploads();
  if (!entries) co_return fail(entries.error());
  // The filter receives the running id read after the reconcile and the signed-in organisation id;
  // which sessions it drops is decided there.
  auto kept = upload::filter_recoverable_sessions(std::move(*entries), running, *org_id);
  co_return upload::to_json_array(kept);
}

constexpr Command kCommands[] = {
    {"upload_server_status", nullptr, upload_server_status},
    {"list_upload_jobs", nullptr, list_upload_jobs},
    {"open_upload_in_admin", open_upload_in_admin, nullptr},
    {"upload_failed_files", upload_failed_files, nullptr},
    {"recoverable_uploads", nullptr, recoverable_uploads},
};

}  // namespace

std::span<const Command> upload_query_commands() {
  return kCommands;
}

}  // namespace arv::commands
