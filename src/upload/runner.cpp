/*
 * Runs one upload session to its end on the runtime's executor. spawn_session_runner loads the
 * session, builds the API client and engine settings, and spawns run_upload_session, which holds
 * the slot's guard for the whole run. Each pass marks the session uploading, runs the engine step
 * while a spawned ticker publishes snapshots every period, settles or verifies the outcome, stores
 * it and publishes a final snapshot. Interrupted passes are retried after a published "waiting"
 * wait until kSessionRetryLimit passes in a row add no completed file or a pause or cancel stops
 * the run. The slot is freed before "upload-finished" is emitted.
 */
#include "upload/runner.h"

#include <algorithm>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/settings.h"
#include "db/uploads.h"
#include "platform/shell.h"
#include "runtime/runtime.h"
#include "support/log.h"
#include "upload/engine_context.h"
#include "upload/engine_pass.h"
#include "upload/outcome.h"
#include "upload/progress.h"

namespace arv::upload {
namespace {

namespace asio = boost::asio;
using Kind = UploadSessionOutcome::Kind;

constexpr std::string_view kRunnerLogTarget = "arvelune_desktop::commands::upload";

// The progress ticks of one pass, stopped when the pass is over.
struct Ticker {
  explicit Ticker(asio::any_io_executor executor) : timer(std::move(executor)) {}
  asio::steady_timer timer;
  bool stopped = false;  // read and written on the orchestration thread only
};

asio::awaitable<void> tick_progress(AppHandle app, std::shared_ptr<Ticker> ticker,
                                    std::shared_ptr<UploadRunProgress> progress,
                                    db::UploadSession session, RateEstimate rate,
                                    std::chrono::milliseconds period) {
  // Deadlines follow each other by the period: ticks missed while the thread was busy come at
  // once, the first one at the start.
  auto next = std::chrono::steady_clock::now();
  while (!ticker->stopped) {
    ticker->timer.expires_at(next);
    boost::system::error_code ec;  // a cancelled wait is the end of the pass
    co_await ticker->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A cancel only aborts a pending wait; a wait that had already finished still resumes here, so
    // the flag is what keeps a snapshot from being published after the pass.
    if (ticker->stopped) co_return;
    // The estimate is this coroutine's own copy, taken from run_pass when it was spawned.
    rate.tick(*progress, RateEstimate::Clock::now());
    publish_upload_progress(app.shell, build_upload_progress(*progress, session, "uploading",
                                                             std::nullopt, rate.bytes_per_sec()));
    // Each deadline follows the previous deadline, not the current time, so slow ticks do not push
    // later ones back.
    next += period;
  }
}

// Marks completed the files the service already holds, after it closed the session. Any failure
// ends the check silently; answers whether it ran to its end.
asio::awaitable<bool> verify_closed_session(const std::string& session_id, ApiClient client) {
  auto live = db::list_live_files(session_id);
  if (!live) co_return false;
  // A session that is gone has nothing to verify, which counts as a completed check.
  if (!live->session) co_return true;
  std::vector<db::UploadFile> with_asset;
  for (auto& file : live->files)
    if (file.asset_id) with_asset.push_back(std::move(file));
  // With a chunk size of 100, for example, 250 files are asked about as 0–99, 100–199 and 200–249.
  for (std::size_t start = 0; start < with_asset.size(); start += kAssetStatusChunkSize) {
    const std::size_t end = std::min(start + kAssetStatusChunkSize, with_asset.size());
    std::vector<db::UploadFile> chunk(with_asset.begin() + static_cast<std::ptrdiff_t>(start),
                                      with_asset.begin() + static_cast<std::ptrdiff_t>(end));
    auto statuses =
        co_await fetch_asset_statuses(client, live->session->job_id, collect_asset_ids(chunk));
    if (!statuses) co_return false;
    std::map<std::string, std::string> by_id;
    for (auto& asset : *statuses) by_id[asset.asset_id] = std::move(asset.status);
    auto received = files_with_received_assets(chunk, by_id);
    // Each chunk is stored before the next is fetched, so files marked by earlier chunks stay
    // marked when a later chunk fails.
    if (!db::set_files_completed(received)) co_return false;
  }
  co_return true;
}

// The outcome of a pass that ended without one: the flags, then the stored counts.
UploadSessionOutcome settle(const std::string& session_id, const UploadControl& control) {
  // Cancel is tested first, so it wins when both flags are set.
  if (control.cancelled) return UploadSessionOutcome::cancelled();
  if (control.paused) return UploadSessionOutcome::paused();
  auto counts = db::upload_session_counts(session_id);
  if (!counts) return UploadSessionOutcome::store(std::move(counts.error()));
  if (counts->pending > 0) return UploadSessionOutcome::interrupted("unknown");
  // For example, 3 completed and 2 failed give partial; 0 completed and 2 failed give failed.
  if (counts->failed > 0)
    return counts->completed > 0 ? UploadSessionOutcome::partial() : UploadSessionOutcome::failed();
  return UploadSessionOutcome::completed();
}

// One pass, steps B to E: its outcome, already stored unless it failed before it began.
asio::awaitable<UploadSessionOutcome> run_pass(AppHandle app, std::string session_id,
                                               std::shared_ptr<UploadControl> control,
                                               ApiClient client, EngineConfig config) {
  auto open = db::list_open_files(session_id);
  // These early returns happen before any snapshot, so the page hears of them only through the
  // run's later publication and the finished event.
  if (!open) co_return UploadSessionOutcome::store(std::move(open.error()));
  if (!open->session) co_return UploadSessionOutcome::store("session not found");
  if (auto marked = db::mark_session_uploading(session_id); !marked)
    co_return UploadSessionOutcome::store(std::move(marked.error()));
  const db::UploadSession session = *open->session;

  // Seeded with the stored counts, so files finished by earlier passes already count.
  auto progress = std::make_shared<UploadRunProgress>(open->counts);
  auto context =
      std::make_shared<EngineContext>(app.runtime, config, session.job_id, session_id, client,
                                      control, progress, session.server_session_id);
  // The first snapshot is published at rate 0, before the ticker takes any sample.
  publish_upload_progress(
      app.shell, build_upload_progress(*progress, session, "uploading", std::nullopt, 0.0));
  RateEstimate rate(*progress, RateEstimate::Clock::now());

  // Shared between this pass and the ticker coroutine, which may still be suspended after the pass
  // returns.
  auto ticker = std::make_shared<Ticker>(co_await asio::this_coro::executor);
  asio::co_spawn(ticker->timer.get_executor(),
                 tick_progress(app, ticker, progress, session, rate, config.tick), asio::detached);
  auto ended = co_await run_session_step(std::move(open->files), context);
  // The flag is set before the cancel, so a tick that wakes in between still sees it and publishes
  // nothing.
  ticker->stopped = true;
  ticker->timer.cancel();

  UploadSessionOutcome outcome;
  if (ended) {
    outcome = std::move(*ended);
    if (outcome.kind == Kind::Closed) {
      auto verifying = verify_closed_session(session_id, client);
      const bool verified = co_await std::move(verifying);
      if (verified) {
        // The counts are reloaded only after a full check, so the final snapshot shows the files
        // the check marked completed; otherwise the in-memory counts stand.
        if (auto counts = db::upload_session_counts(session_id)) progress->reload(*counts);
      }
    }
  } else {
    // The engine step ended without an outcome, so the flags and stored counts decide it.
    outcome = settle(session_id, *control);
  }

  if (auto stored = finalize_upload_session(session_id, outcome); !stored)
    outcome = UploadSessionOutcome::store(std::move(stored.error()));
  publish_upload_progress(app.shell,
                          build_upload_progress(*progress, session, final_state_name(outcome),
                                                outcome_error_code(outcome), 0.0));
  co_return outcome;
}

// Only interrupted passes are retried, except the two payloads named here.
bool retried(const UploadSessionOutcome& outcome) {
  return outcome.kind == Kind::Interrupted && outcome.payload != "session_race" &&
         outcome.payload != "session_unconfirmed";
}

// The stored view of the session with the runner's state, published; nothing when it cannot be
// read.
void publish_stored(AppHandle app, const std::string& session_id, std::string state,
                    std::optional<std::uint64_t> retry_in_secs,
                    const UploadSessionOutcome& outcome) {
  auto view = get_session_with_counts(session_id);
  // A read failure or a missing row publishes nothing.
  if (!view || !*view) return;
  UploadProgress p = std::move(**view);
  p.state = std::move(state);
  p.retry_in_secs = retry_in_secs;
  p.error = outcome_error_code(outcome);
  publish_upload_progress(app.shell, p);
}

std::int64_t completed_count(const std::string& session_id) {
  auto counts = db::upload_session_counts(session_id);
  // A failed read counts as 0 completed.
  return counts ? counts->completed : 0;
}

}  // namespace

std::uint32_t session_retry_wait(std::uint32_t retry_count, const UploadSessionOutcome& outcome) {
  // Retry counts 0 and 1 both use the first wait, 2 the second, and 5 or more the fifth; a longer
  // wait parsed from a rate limit in the outcome wins, capped at UINT32_MAX.
  const std::size_t index = retry_count == 0 ? 0 : std::min<std::size_t>(retry_count - 1, 4);
  const std::uint64_t wait =
      std::max(kSessionRetryWaitsSecs[index], parse_rate_limited_secs(outcome));
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(wait, UINT32_MAX));
}

asio::awaitable<void> run_upload_session(AppHandle app, std::string session_id,
                                         std::shared_ptr<UploadControl> control, ApiClient client,
                                         EngineConfig config, ActiveUploadGuard guard) {
  std::uint32_t retry_count = 0;
  UploadSessionOutcome outcome;
  for (;;) {
    const std::int64_t completed_at_pass_start = completed_count(session_id);
    auto pass = run_pass(app, session_id, control, client, config);
    outcome = co_await std::move(pass);
    if (!retried(outcome)) break;

    // Any newly completed file resets the count, so only passes in a row that add nothing reach
    // the limit.
    if (completed_count(session_id) > completed_at_pass_start) {
      retry_count = 0;
    } else if (++retry_count >= kSessionRetryLimit) {
      break;
    }
    const std::uint32_t wait = session_retry_wait(retry_count, outcome);
    publish_stored(app, session_id, "waiting", wait, outcome);

    // config.retry_unit sets how long one counted second of the wait lasts.
    const auto delay = config.retry_unit * wait;
    auto waiting = poll_retry_wait(delay, control);
    const RetryWait waited = co_await std::move(waiting);
    // Anything other than an uninterrupted elapsed wait ends the run; without a set flag, the
    // interrupted outcome is stored as it is.
    if (waited == RetryWait::Elapsed && !control->stop_requested()) continue;

    if (control->cancelled) {
      outcome = UploadSessionOutcome::cancelled();
    } else if (control->paused) {
      outcome = UploadSessionOutcome::paused();
    }
    if (auto stored = set_session_outcome(session_id, outcome); !stored)
      outcome = UploadSessionOutcome::store(std::move(stored.error()));
    publish_stored(app, session_id, final_state_name(outcome), std::nullopt, outcome);
    break;
  }

  log::info(kRunnerLogTarget, "[upload] session {} ended: {}", session_id, debug_text(outcome));
  guard.release();  // the slot is free before the page hears that the run is over
  emit_upload_finished(app.shell,
                       {session_id, final_state_name(outcome), outcome_error_code(outcome)});
}

Status spawn_session_runner(AppHandle app, std::string session_id,
                            std::shared_ptr<UploadControl> control, RunnerOptions options) {
  // Created first, so every early return below frees the slot; it empties the slot only if it
  // holds this session id.
  ActiveUploadGuard guard(session_id);
  auto session = db::get_upload_session(session_id);
  if (!session) return fail(std::move(session.error()));
  if (!*session) return fail("UPLOAD_NOT_FOUND");

  ApiClientSettings settings;
  settings.base_url = std::move(options.base_url);
  settings.access_token = std::move(options.access_token);
  settings.ca_file = std::move(options.ca_file);
  ApiClient client = new_api_client_for_org(std::move(settings), (*session)->org_id);

  EngineConfig config = options.engine;
  auto stored = db::load_settings();
  // The stored worker count is clamped to 1–32, so 0 becomes 1 and 100 becomes 32; a settings read
  // failure uses kDefaultUploadWorkers.
  config.concurrency =
      stored
          ? static_cast<std::uint32_t>(std::clamp<std::int32_t>(stored->upload_concurrency, 1, 32))
          : kDefaultUploadWorkers;

  // The guard moves into the coroutine, so the slot stays held until the run ends.
  asio::co_spawn(app.runtime.executor(),
                 run_upload_session(app, std::move(session_id), std::move(control),
                                    std::move(client), std::move(config), std::move(guard)),
                 asio::detached);
  return {};
}

}  // namespace arv::upload
