#include "commands/upload.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app_update/gate.h"
#include "commands/args.h"
#include "platform/paths.h"
#include "platform/shell.h"
#include "runtime/blocking.h"
#include "upload/records.h"
#include "upload/scan.h"
#include "upload/watch_registry.h"

namespace arv::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Runs `job` on the blocking pool; none when it fails as a whole, with its description.
template <class F>
boost::asio::awaitable<Result<std::invoke_result_t<F>>> blocking_job(runtime::Runtime& rt, F job) {
  std::string failure;
  try {
    co_return co_await runtime::run_blocking(rt, std::move(job));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "the job ended without a result";
  }
  co_return fail(failure);
}

boost::asio::awaitable<Result<ordered_json>> scan_upload_paths(AppHandle app, json args,
                                                               std::string_view name) {
  auto guard = app_update::begin_busy_operation();
  if (!guard) co_return fail(guard.error());
  auto paths = arg<std::vector<std::string>>(args, name, "paths");
  if (!paths) co_return fail(paths.error());
  upload::LeaseTaker lease = [] { return app_update::take_activity_lease(); };
  auto scanned = co_await upload::scan_paths_blocking(app.runtime, std::move(*paths), lease);
  if (!scanned) co_return fail(scanned.error());
  // A drop of a large tree lists a hundred thousand paths: writing (and freeing) them is done on
  // the blocking pool, so the runtime's other tasks are not held up meanwhile.
  auto write = [result = std::move(*scanned)]() mutable {
    return upload::to_json(std::move(result));
  };
  auto answer = co_await blocking_job(app.runtime, std::move(write));
  if (!answer) co_return failf("UPLOAD_SCAN:{}", answer.error());
  co_return std::move(*answer);
}

boost::asio::awaitable<Result<ordered_json>> start_watch_folder_command(AppHandle app, json args,
                                                                        std::string_view name) {
  auto path = arg<std::string>(args, name, "path");
  if (!path) co_return fail(path.error());
  co_return null_answer(co_await start_watch_folder(app, std::move(*path)));
}

Result<ordered_json> stop_watch_folder(AppHandle&, const json&, std::string_view) {
  return null_answer(upload::clear_watch_folder());
}

Result<ordered_json> watch_folder_path(AppHandle&, const json&, std::string_view) {
  auto folder = upload::registered_watch_folder();
  if (!folder) return ordered_json(nullptr);
  return ordered_json(std::move(*folder));
}

constexpr Command kCommands[] = {
    {"scan_upload_paths", nullptr, scan_upload_paths},
    {"start_watch_folder", nullptr, start_watch_folder_command},
    {"stop_watch_folder", stop_watch_folder, nullptr},
    {"watch_folder_path", watch_folder_path, nullptr},
};

}  // namespace

std::span<const Command> upload_commands() {
  return kCommands;
}

boost::asio::awaitable<Status> start_watch_folder(AppHandle app, std::string path,
                                                  std::chrono::steady_clock::duration period) {
  // Held until the answer: an install waits while the watch is being set up.
  auto guard = app_update::begin_busy_operation();
  if (!guard) co_return fail(guard.error());
  // A relative path would watch whatever the working directory holds. The normal form is what the
  // task lists, so its paths are the ones a start of an upload hands over.
  auto folder = platform::normal_absolute_path(path);
  if (!folder) co_return fail("WATCH_FOLDER_NOT_FOUND");
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::path(*folder), ec) || ec)
    co_return fail("WATCH_FOLDER_NOT_FOUND");
  auto job = [folder = *folder] { return upload::snapshot_watch_folder(folder); };
  auto snapshot = co_await blocking_job(app.runtime, std::move(job));
  if (!snapshot) co_return failf("WATCH_FOLDER_START:{}", snapshot.error());
  if (!*snapshot) co_return fail("WATCH_FOLDER_UNREADABLE");

  auto seen = std::make_shared<PoisonableMutex<upload::WatchSeen>>(std::move(**snapshot));
  auto signal = upload::make_watch_stop(app.runtime.executor());
  upload::WatchFolderRegistration registration{std::move(path), seen, std::move(signal.sender)};
  auto registered = upload::register_watch_folder(std::move(registration));
  if (!registered) co_return registered;
  boost::asio::co_spawn(app.runtime.executor(),
                        run_watch_folder_loop(app, std::move(*folder), std::move(signal.receiver),
                                              std::move(seen), period),
                        boost::asio::detached);
  co_return ok();
}

boost::asio::awaitable<void> run_watch_folder_loop(AppHandle app, std::string folder,
                                                   upload::WatchStopReceiver stop,
                                                   upload::SharedWatchSeen seen,
                                                   std::chrono::steady_clock::duration period) {
  for (;;) {
    if (co_await stop.wait(period)) co_return;
    if (stop.raised()) co_return;

    std::uint64_t g = 0;
    {
      auto memory = seen->lock();
      if (memory.poisoned()) co_return;
      g = memory->generation;
    }
    auto list = [folder] { return upload::list_watch_folder(folder); };
    auto listing = co_await blocking_job(app.runtime, std::move(list));
    if (!listing) co_return;
    if (!*listing) continue;  // unreadable this time: retried at the next tick

    std::vector<std::string> settled;
    {
      auto memory = seen->lock();
      if (memory.poisoned()) co_return;
      settled = upload::diff_watch_listing(*memory, **listing, g);
    }
    if (settled.empty()) continue;

    auto classify = [settled] { return upload::classify_paths(settled); };
    auto classified = co_await blocking_job(app.runtime, std::move(classify));
    if (!classified) co_return;
    upload::ScanResult& result = *classified;

    // Lock order: WatchSeen, then the update gate (the lease), then WATCH_FOLDER.
    auto memory = seen->lock();
    if (memory.poisoned()) co_return;
    upload::return_to_pending(*memory, upload::unlisted_reported_paths(settled, result), g);
    upload::drop_taken_accepted(result, *memory, g);
    if (!result.accepted.empty()) result.hold_seq = app_update::take_activity_lease();
    const bool any = !result.accepted.empty() || !result.raw.empty() || !result.too_large.empty() ||
                     !result.unsupported.empty() || !result.unreadable.empty();
    platform::Shell& shell = app.shell;
    const bool registered = upload::while_registered(seen, [&] {
      // emit() never waits on the main thread; a failure to deliver is not ours to handle.
      if (any) shell.emit("watch-folder-files", upload::to_json(result));
    });
    if (!registered) co_return;
  }
}

}  // namespace arv::commands
