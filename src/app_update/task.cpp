/*
 * Runs self-update as a coroutine: one cycle checks the manifest, downloads a verified installer,
 * waits for an idle program, counts down and starts the installer, and the outer loop repeats
 * cycles with pauses. Each step publishes its phase through the update state store and asks the
 * update gate whether work is running. File work (attempt record, installer folder, saving and
 * dropping the installer) goes to the blocking pool through run_blocking. The order of the install
 * steps matters: the gate is entered before saving, the commit comes after the save, and the
 * attempt is recorded before the installer starts, with each failure undoing what was done before
 * it.
 */
#include "app_update/task.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app_update/attempts.h"
#include "app_update/log_target.h"
#include "app_update/update_client.h"
#include "arvelune/build_config.h"
#include "net/http_client.h"
#include "runtime/blocking.h"
#include "support/log.h"
#include "support/time.h"

namespace arv::app_update {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

struct CycleFailure {
  std::string text;
};

// Runs `operation` unless `limit` passes first, in which case it is abandoned (cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(milliseconds limit, asio::awaitable<T> operation) {
  // The timer starts when the coroutine first runs, so the limit covers the whole operation
  // including any queueing.
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  auto raced =
      co_await (std::move(operation) || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 1 means the timer finished first; the operation has then been cancelled and nothing of
  // its result is kept.
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

// Work that keeps an install away, asked in this order: the running upload session, the watch
// folder, the running downloads, then what the gate holds.
bool program_busy(UpdateGate& gate) {
  return is_work_running(gate) || is_update_blocked(gate);
}

CycleEnd failed(const UpdateTaskSettings& settings, AppHandle app, const std::string& text) {
  log::warn(kUpdateLogTarget, "Automatic update failed: {}", text);
  apply_update_state(app.shell, UpdatePhase::idle, std::nullopt, std::nullopt, *settings.state);
  return CycleEnd::failed;
}

}  // namespace

UpdateTimings UpdateTimings::scaled(double factor) const {
  auto scale = [factor](milliseconds value) {
    const double scaled = std::round(static_cast<double>(value.count()) * factor);
    // Each duration is rounded and kept at least 1 ms: 500 ms scaled by 0.001 becomes 1 ms (0.5
    // rounds up), and 300 ms scaled by 0.001 becomes 1 ms rather than 0.
    return milliseconds(std::max<std::int64_t>(1, static_cast<std::int64_t>(scaled)));
  };
  UpdateTimings out;
  out.first_wait = scale(first_wait);
  out.pause = scale(pause);
  out.check_limit = scale(check_limit);
  out.request_timeout = scale(request_timeout);
  out.download_limit = scale(download_limit);
  out.busy_step = scale(busy_step);
  out.idle_wait_limit = scale(idle_wait_limit);
  out.countdown = scale(countdown);
  return out;
}

UpdateTaskSettings build_update_settings() {
  UpdateTaskSettings settings;
  settings.stable_manifest_url = std::string(build::kUpdateEndpoint);
  settings.test_manifest_url = std::string(build::kUpdateTestEndpoint);
  settings.public_key = std::string(build::kUpdatePublicKey);
  settings.running_version = std::string(build::kVersion);
  return settings;
}

const std::string& manifest_url_for_channel(const UpdateTaskSettings& settings,
                                            const char* channel) {
  // Only the exact value "test" selects the test channel; an unset variable (null) or any other
  // text uses the stable manifest.
  if (channel && std::string_view(channel) == "test") return settings.test_manifest_url;
  return settings.stable_manifest_url;
}

asio::awaitable<CycleEnd> run_update_cycle(AppHandle app, UpdateTaskSettings settings) {
  UpdateStateStore& state = *settings.state;
  UpdateGate& gate = *settings.gate;
  const UpdateTimings& timings = settings.timings;

  // Check.
  const std::string manifest_url =
      manifest_url_for_channel(settings, std::getenv(kUpdateChannelVariable));
  // Both the URL and the running version are checked before any request, and either fault ends the
  // cycle as failed.
  if (auto parsed = net::check_absolute_url(manifest_url); !parsed)
    co_return failed(settings, app, fmt::format("manifest url: {}", parsed.error()));
  auto running = parse_semver(settings.running_version);
  if (!running)
    co_return failed(settings, app, fmt::format("running version: {}", running.error()));
  UpdateClientSettings client_settings;
  client_settings.manifest_url = manifest_url;
  client_settings.public_key = settings.public_key;
  client_settings.running = *running;
  client_settings.request_timeout = timings.request_timeout;
  client_settings.ca_file = settings.ca_file;
  client_settings.max_installer_bytes = settings.max_installer_bytes;
  auto client = UpdateClient::build(std::move(client_settings));
  if (!client) co_return failed(settings, app, client.error());

  auto checked = co_await within(timings.check_limit, client->check());
  // Three layers: no value means the limit passed, an error means the check failed, and an empty
  // offer means nothing newer is published, which ends quietly without touching the state.
  if (!checked) co_return failed(settings, app, "manifest check timed out");
  if (!*checked) co_return failed(settings, app, checked->error());
  if (!**checked) co_return CycleEnd::quiet;
  const OfferedUpdate offered = std::move(***checked);
  const std::string version = offered.version;

  auto attempts_path = attempts_file_path(app.shell);
  if (!attempts_path) co_return failed(settings, app, attempts_path.error());
  const std::filesystem::path attempts_file = *attempts_path;
  auto read_attempts = [attempts_file] { return load_update_attempts(attempts_file); };
  auto loaded = co_await runtime::run_blocking(app.runtime, std::move(read_attempts));
  if (!loaded) co_return failed(settings, app, loaded.error());
  const Attempts previous = std::move(*loaded);
  // The limit applies only to the same version; a newer offer starts counting afresh in
  // record_update_attempt.
  if (previous.version == version && previous.count >= kMaxInstallerStarts) {
    log::warn(kUpdateLogTarget, "Update {} already started {} times; not retried", version,
              previous.count);
    co_return CycleEnd::quiet;
  }

  // Download, into the installer folder under a temporary name.
  auto prepare = [folder = settings.installer_folder, owner = settings.installer_folder_owner] {
    return prepare_installer_folder(folder, owner);
  };
  auto folder = co_await runtime::run_blocking(app.runtime, std::move(prepare));
  if (!folder) co_return failed(settings, app, folder.error());
  log::info(kUpdateLogTarget, "Downloading update {} (running {})", version,
            offered.current_version);
  auto downloaded =
      co_await within(timings.download_limit, client->download(offered, app.runtime, *folder));
  if (!downloaded) co_return failed(settings, app, "download timed out");
  if (!*downloaded) co_return failed(settings, app, downloaded->error());
  // Removed unless saved; dropped on the blocking pool, as every file step of the task.
  std::shared_ptr<PendingInstaller> installer = std::move(**downloaded);
  auto drop_installer = [&app, &installer]() -> asio::awaitable<void> {
    // The pointer is taken out of the coroutine's variable into the lambda, so the last reference,
    // and with it the removal of the unsaved file, is released on the blocking pool. Calling it a
    // second time releases nothing.
    auto drop = [held = std::exchange(installer, nullptr)]() mutable { held.reset(); };
    co_await runtime::run_blocking(app.runtime, std::move(drop));
  };
  // Taken right after the download and later handed to run_installer together with the saved path.
  const InstallerFingerprint verified = installer->fingerprint();
  // Measured once, so waits that come back after a failed gate entry still count against
  // idle_wait_limit.
  const auto wait_start = std::chrono::steady_clock::now();

  for (;;) {
    // Wait for an idle program.
    if (is_update_postponed(state)) {
      co_await drop_installer();
      co_return CycleEnd::quiet;
    }
    // Giving up publishes "idle" and returns gave_up, which the outer loop retries at once without
    // its pause.
    if (std::chrono::steady_clock::now() - wait_start >= timings.idle_wait_limit) {
      apply_update_state(app.shell, UpdatePhase::idle, std::nullopt, std::nullopt, state);
      co_await drop_installer();
      co_return CycleEnd::gave_up;
    }
    if (program_busy(gate)) {
      // Repeated every busy_step while the program stays busy; after the first time
      // apply_update_state sends nothing because the values are unchanged.
      apply_update_state(app.shell, UpdatePhase::waiting, version, std::nullopt, state);
      co_await runtime::sleep_for(timings.busy_step);
      continue;
    }

    // Countdown.
    const std::uint64_t install_at = unix_millis(settings.system_clock()) +
                                     static_cast<std::uint64_t>(timings.countdown.count());
    // installAt is the end of the countdown in epoch milliseconds; commit_update_install later
    // replaces it with the moment of the commit.
    apply_update_state(app.shell, UpdatePhase::installing, version, install_at, state);
    co_await runtime::sleep_for(timings.countdown);
    if (is_update_postponed(state)) {
      co_await drop_installer();
      co_return CycleEnd::quiet;
    }
    if (!try_enter_installing(gate)) continue;  // something started meanwhile
    break;
  }

  // Install, with the gate closed.
  auto save = [installer] { return installer->save(); };
  auto saved = co_await runtime::run_blocking(app.runtime, std::move(save));
  // Runs whether or not the save succeeded, so the temporary download is never kept past this
  // point.
  co_await drop_installer();
  if (!saved) {
    // The gate was entered by try_enter_installing above and is reopened on each early exit before
    // the installer runs.
    clear_install_gate(gate);
    co_return failed(settings, app, saved.error());
  }
  // Fails only when a postponement won the race under the state lock; the cycle then ends quietly
  // with the gate reopened.
  if (!commit_update_install(app.shell, version, state)) {
    clear_install_gate(gate);
    co_return CycleEnd::quiet;
  }
  auto record = [attempts_file, previous, version] {
    return record_update_attempt(attempts_file, previous, version);
  };
  auto recorded = co_await runtime::run_blocking(app.runtime, std::move(record));
  if (!recorded) {
    // Both the gate and the committed flag are undone, so postponing works again and no installer
    // starts without its attempt recorded.
    reset_install_flags(gate, state);
    co_return failed(
        settings, app,
        fmt::format("attempt not recorded, update not installed: {}", recorded.error()));
  }
  log::info(kUpdateLogTarget, "Installing update {}", version);
  const std::filesystem::path installer_path = *saved;
  platform::Shell* shell = &app.shell;
  const AfterInstallerStart after_start = settings.after_installer_start;
  auto start = [shell, installer_path, verified, after_start] {
    return run_installer(*shell, installer_path, verified, after_start);
  };
  auto started = co_await runtime::run_blocking(app.runtime, std::move(start));
  // The loop ends only here; the process is expected to be replaced by the installer.
  if (started) co_return CycleEnd::installed;

  // The record is set back to the value read before this cycle, so a start that failed does not
  // count toward kMaxInstallerStarts; a failure to restore is only logged.
  auto restore = [attempts_file, previous] {
    return restore_update_attempts(attempts_file, previous);
  };
  if (auto restored = co_await runtime::run_blocking(app.runtime, std::move(restore)); !restored)
    log::warn(kUpdateLogTarget, "Could not restore the update attempt record: {}",
              restored.error());
  reset_install_flags(gate, state);
  co_return failed(settings, app, started.error());
}

asio::awaitable<void> run_auto_update_loop(AppHandle app, UpdateTaskSettings settings) {
  // The first check waits first_wait after launch; later cycles are spaced by pause.
  co_await runtime::sleep_for(settings.timings.first_wait);
  for (;;) {
    // A postponement only pauses this loop; it never ends it, and is_update_postponed is polled
    // once per pause.
    if (is_update_postponed(*settings.state)) {
      co_await runtime::sleep_for(settings.timings.pause);
      continue;
    }
    const CycleEnd end = co_await run_update_cycle(app, settings);
    if (end == CycleEnd::installed) co_return;
    if (end == CycleEnd::gave_up) continue;
    // Quiet and failed cycles both wait the same pause before the next check.
    co_await runtime::sleep_for(settings.timings.pause);
  }
}

}  // namespace arv::app_update
