#include "download/engine.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/history.h"
#include "db/settings.h"
#include "download/items.h"
#include "download/leftovers.h"
#include "download/progress.h"
#include "hotfolder/darkroom.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "runtime/blocking.h"
#include "runtime/bounded.h"
#include "runtime/task_group.h"
#include "support/log.h"
#include "support/random.h"
#include "support/utf8.h"

// g++ 12 pairs the coroutine frame's operator delete with the wrong allocation function when it
// inlines Asio's frame recycling into this large coroutine; the two do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace arv::download {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kLog = "arvelune_desktop::download::engine";
// Files whose body has arrived that may wait at once for their flush and move.
constexpr std::size_t kFinishing = 16;
constexpr std::string_view kOutsideDownloadFolder =
    "Batch directory resolved outside download folder";

// The batch folder in folder mode: the batch id's components below the download root, each level
// checked to stay inside the root before the next one is created.
asio::awaitable<Result<fs::path>> make_batch_folder(runtime::Runtime& rt, fs::path root,
                                                    std::string batch_id) {
  const auto joined = platform::folder_for_id(root, batch_id);
  if (!joined) co_return fail(std::string(kOutsideDownloadFolder));
  auto create = [root, folder = *joined] { return platform::create_folders_within(root, folder); };
  auto made = co_await runtime::run_blocking(rt, std::move(create));
  if (made) co_return std::move(*made);
  switch (made.error().kind) {
    case platform::FolderRefusal::Kind::Outside:
      co_return fail(std::string(kOutsideDownloadFolder));
    case platform::FolderRefusal::Kind::Create:
      co_return fail(std::move(made.error().error));
    case platform::FolderRefusal::Kind::Resolve:
      break;
  }
  co_return failf("Failed to canonicalize batch dir: {}", made.error().error);
}

std::optional<std::int64_t> whole_number(const nlohmann::json& batch, const char* key) {
  if (!batch.is_object()) return std::nullopt;
  auto it = batch.find(key);
  if (it == batch.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(value);
  }
  return std::nullopt;
}

std::string batch_status(const nlohmann::json& batch) {
  if (!batch.is_object()) return {};
  auto it = batch.find("status");
  return it != batch.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Outcome {
  std::string status;
  std::optional<std::string> error_message;  // of the history row
  std::optional<std::string> answer;         // the run's failure text; none: success
};

Outcome decide(std::uint64_t total, std::uint64_t completed, std::uint64_t failed, bool cancelled,
               const std::optional<std::string>& hot_folder_failure) {
  if (cancelled && completed < total)
    return {"cancelled", "Download cancelled by user", "Téléchargement annulé"};
  if (failed > 0 && completed == 0)
    return {"failed", fmt::format("{} file(s) failed to download", failed),
            fmt::format("Échec du téléchargement : {} / {} fichier(s) en échec", failed, total)};
  if (failed > 0)
    return {"partial", fmt::format("{} of {} file(s) failed", failed, total),
            fmt::format("Téléchargement partiel : {} / {} fichiers réussis ({} échec(s))",
                        completed, total, failed)};
  if (hot_folder_failure)
    return {"failed", fmt::format("Hot folder copy failed: {}", *hot_folder_failure),
            fmt::format("Téléchargement réussi mais copie vers le dossier Darkroom échouée : {}",
                        *hot_folder_failure)};
  return {"completed", std::nullopt, std::nullopt};
}

// Every folder whose entries a run changed: those that received a file, each level between them
// and the batch folder (created by the run, perhaps), and in folder mode the levels from the batch
// folder up to the download root.
std::set<fs::path> changed_folders(const RunShared& run, const fs::path& root) {
  std::set<fs::path> folders;
  auto climb = [&folders](fs::path folder, const fs::path& top) {
    for (;;) {
      if (!folders.insert(folder).second) return;
      if (folder == top || !platform::path_within(folder, top) || !folder.has_relative_path())
        return;
      folder = folder.parent_path();
    }
  };
  for (const auto& folder : run.written_folders) climb(folder, run.batch_folder);
  if (!folders.empty() && run.batch_folder != root) climb(run.batch_folder.parent_path(), root);
  return folders;
}

// Flushes the entries of the folders that received files, so that the files' final names survive a
// crash before the run claims them anywhere. On the blocking pool.
asio::awaitable<void> sync_folders(runtime::Runtime& rt, std::shared_ptr<RunShared> run,
                                   fs::path root) {
  auto folders = changed_folders(*run, root);
  if (folders.empty()) co_return;
  auto job = [run, folders = std::move(folders)] {
    // Deepest first: a folder's own entry goes to the disk after what it holds.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
      if (auto synced = platform::sync_dir(*it); !synced)
        log::error(kLog, "Failed to flush folder {}: {}", it->string(), synced.error());
      else
        run->note(RunStep::FolderSynced, it->string());
    }
  };
  co_await runtime::run_blocking(rt, std::move(job));
}

// The hot-folder copy, once the hot folder has been checked against the download folder in their
// resolved forms (a link can make two different texts one folder).
asio::awaitable<Status> copy_to_hot_folder(runtime::Runtime& rt, std::string batch_id,
                                           fs::path batch_folder, fs::path download_root,
                                           std::string hot_folder) {
  auto resolve = [hot = fs::path(hot_folder)]() -> fs::path {
    if (!hot.is_absolute()) return hot;
    std::error_code ec;
    auto resolved = fs::weakly_canonical(hot, ec);
    return ec ? hot : resolved;
  };
  const fs::path hot = co_await runtime::run_blocking(rt, std::move(resolve));
  if (auto refused = hotfolder::hot_folder_refusal(hot, download_root))
    co_return fail(std::move(*refused));
  co_return co_await hotfolder::copy_batch_to_hot_folder(
      rt, std::move(batch_id), std::move(batch_folder), std::move(hot_folder));
}

// After the transfers and the folders' flush: the final status, the hot-folder hand-off, the final
// event, the history row and the service mark; answers the run's outcome.
asio::awaitable<Status> wind_down(AppHandle app, std::shared_ptr<RunShared> run, std::string run_id,
                                  nlohmann::json batch, db::AppSettings settings, bool cancelled,
                                  net::ServiceEndpoint service, fs::path download_root) {
  const std::string& batch_id = run->batch_id;
  const bool flat = run->flat_mode;
  const std::uint64_t total = run->total;
  const std::uint64_t completed = run->completed.load();
  const std::uint64_t failed = run->failed.load();

  std::optional<std::string> hot_folder_failure;
  const bool all_arrived = total >= 1 && completed == total && failed == 0;
  if (all_arrived && !flat && settings.hot_folder_enabled && !settings.hot_folder_path.empty()) {
    auto copied = co_await copy_to_hot_folder(app.runtime, batch_id, run->batch_folder,
                                              download_root, settings.hot_folder_path);
    if (copied) {
      run->note(RunStep::HotFolderCopied, batch_id);
      log::info(kLog, "Hot folder copy succeeded for batch {}", batch_id);
    } else {
      log::error(kLog, "Hot folder copy failed for batch {}: {}", batch_id, copied.error());
      hot_folder_failure = std::move(copied.error());
    }
  } else if (flat && settings.hot_folder_enabled) {
    log::error(kLog,
               "Inconsistent settings: flat_download_mode=true AND hot_folder_enabled=true. "
               "Skipping hot folder copy (would walk shared download root). This combination "
               "should be impossible per save_settings mutex (r13).");
  }

  const Outcome outcome = decide(total, completed, failed, cancelled, hot_folder_failure);
  emit_download_progress(app.shell, DownloadProgress{batch_id, completed, total, failed,
                                                     outcome.status, run->local_path});
  if (auto finished =
          db::finish_download_history(run_id, outcome.status, static_cast<std::int64_t>(completed),
                                      static_cast<std::int64_t>(failed), outcome.error_message);
      !finished) {
    log::warn(kLog, "Failed to finalize download history: {}", finished.error());
  } else {
    run->note(RunStep::HistoryFinished, outcome.status);
  }

  if (outcome.status == "completed" && all_arrived && batch_status(batch) == "READY_FOR_DOWNLOAD") {
    // Best effort: the batch stays as it is on the service when this fails.
    (void)co_await send_batch_status(std::move(service), batch_id, "DOWNLOADED");
    run->note(RunStep::ServiceMarked, batch_id);
  }

  if (outcome.answer) co_return fail(*outcome.answer);
  co_return ok();
}

}  // namespace

std::optional<std::string> format_batch_label(const nlohmann::json& batch) {
  const auto orders = whole_number(batch, "orderCount");
  const auto items = whole_number(batch, "itemCount");
  if (orders && items) return fmt::format("{} commandes · {} articles", *orders, *items);
  if (orders) return fmt::format("{} commandes", *orders);
  if (items) return fmt::format("{} articles", *items);
  return std::nullopt;
}

namespace {

// The run once it is registered and reachable by a cancel.
asio::awaitable<Status> run_registered(AppHandle app, std::string batch_id, DownloadEnvironment env,
                                       CancelReceiver cancel) {
  DownloadRegistries& registries = *env.registries;
  runtime::AsyncMutex::Guard flat_lock;  // released before the registration, on every way out

  auto settings = db::load_settings();
  if (!settings) co_return fail(std::move(settings.error()));
  if (settings->download_folder.empty()) co_return fail("Download folder not configured");
  // Never resolved against the working folder, whatever that happens to be.
  if (!platform::is_absolute_path(settings->download_folder))
    co_return fail("Download folder not accessible: the path is not absolute");
  const bool flat = settings->flat_download_mode;
  if (flat) {
    // Another flat run may hold the lock for long: a cancel ends the wait at once.
    auto executor = co_await asio::this_coro::executor;
    auto locking = asio::co_spawn(executor, registries.flat_download_lock.lock(), asio::deferred);
    auto watch = asio::co_spawn(executor, until_cancelled(cancel), asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(locking), std::move(watch));
    auto waited = co_await std::move(group).async_wait(asio::experimental::wait_for_one(),
                                                       asio::use_awaitable);
    flat_lock = std::move(std::get<2>(waited));
    if (!flat_lock.owns_lock()) {
      emit_download_progress(app.shell, DownloadProgress{batch_id, 0, 0, 0, "cancelled", {}});
      co_return fail("Téléchargement annulé");
    }
  }

  auto detail = co_await get_batch_detail(env.service, batch_id);
  if (!detail) co_return fail(std::move(detail.error()));

  // The run never creates the download folder itself. Resolved on the blocking pool: an
  // unreachable share must not hold up the orchestration thread.
  auto resolve_root = [folder = settings->download_folder] {
    return platform::canonical_path(folder);
  };
  auto root = co_await runtime::run_blocking(app.runtime, std::move(resolve_root));
  if (!root) co_return failf("Download folder not accessible: {}", root.error());
  fs::path batch_folder = *root;
  if (!flat) {
    auto folder = co_await make_batch_folder(app.runtime, *root, batch_id);
    if (!folder) co_return fail(std::move(folder.error()));
    batch_folder = std::move(*folder);
  }

  // No other run of this batch is active now (and in flat mode no other flat run): temporary files
  // here are leftovers of killed or failed runs, except in folders of other batches' runs.
  std::vector<fs::path> busy;
  {
    auto active = registries.active_transfers.lock();
    if (!active.poisoned())
      for (const auto& id : *active)
        if (id != batch_id)
          if (auto other = platform::folder_for_id(*root, id)) busy.push_back(std::move(*other));
  }
  auto sweep = [folder = batch_folder, recursive = !flat, busy = std::move(busy)] {
    return remove_leftover_partials(folder, recursive, busy);
  };
  if (const auto removed = co_await runtime::run_blocking(app.runtime, std::move(sweep));
      removed > 0)
    log::info(kLog, "Removed {} leftover temporary file(s) of earlier runs in {}", removed,
              batch_folder.string());

  const auto items = build_download_items(*detail);
  if (items.empty())
    co_return failf("Le serveur n'a retourné aucun fichier pour ce lot ({}).", batch_id);

  auto run = std::make_shared<RunShared>(app, env.transfer);
  run->batch_id = batch_id;
  run->batch_folder = batch_folder;
  run->local_path = utf8::lossy(batch_folder.string());
  run->checksums = detail->checksums;
  run->flat_mode = flat;
  run->total = items.size();
  auto resolved = accept_download_items(items, batch_folder, flat, run->failed);

  const std::string run_id = uuid_v4();
  const auto label = format_batch_label(detail->batch);
  if (auto inserted = db::insert_download_history(
          run_id, batch_id, label, static_cast<std::int64_t>(run->total), run->local_path, flat);
      !inserted) {
    log::warn(kLog, "Failed to record download history start: {}", inserted.error());
  }

  // A cancel that came before this point leaves every transfer unstarted: the run ends
  // "cancelled" without fetching a file.
  auto downloads = build_file_downloads(std::move(resolved), cancel);
  // A stored value below 1 counts as 1: a run always progresses.
  const auto limit = static_cast<std::size_t>(std::max(1, settings->max_concurrent));
  // A file whose body has arrived leaves its place to the next transfer while its tail is written,
  // its digest compared, its bytes flushed and the file moved on the blocking pool: that file work
  // does not hold up the network, and flushes of several files overlap (the disk commits them
  // together). Their number is bounded, and so are their buffers.
  runtime::TaskGroup finishing(std::max(limit, kFinishing));
  runtime::IndexedJob transfer = [&downloads, &finishing,
                                  run](std::size_t i) -> asio::awaitable<void> {
    auto received = co_await receive_file(std::move(downloads[i]), run);
    if (received) co_await finishing.spawn(finish_file(std::move(*received), run));
  };
  // A transfer never fails by itself; should one break, the run still waits for the others and
  // accounts for every file.
  std::optional<std::string> broke;
  try {
    co_await runtime::for_each_bounded(downloads.size(), limit, std::move(transfer));
  } catch (const std::exception& e) {
    broke = e.what();
  }
  try {
    co_await finishing.join();
  } catch (const std::exception& e) {
    broke = e.what();
  }
  if (broke) log::error(kLog, "Download transfers of batch {} broke off: {}", batch_id, *broke);
  co_await registries.cancel_signals.remove(batch_id);
  if (broke) run->failed = run->total - run->completed.load();
  // Durable before claimed: the files' names reach the disk before the history row, the hot
  // folder or the service hear of them.
  co_await sync_folders(app.runtime, run, *root);
  co_return co_await wind_down(app, std::move(run), run_id, std::move(detail->batch),
                               std::move(*settings), cancel.borrow(), std::move(env.service),
                               std::move(*root));
}

}  // namespace

asio::awaitable<Status> run_batch_download(AppHandle app, std::string batch_id,
                                           DownloadEnvironment env) {
  DownloadRegistries& registries = *env.registries;
  auto registered = register_active_transfer(batch_id, registries.active_transfers);
  if (!registered) co_return fail(std::move(registered.error()));
  ActiveTransferGuard active = std::move(*registered);
  // From the registration on a cancel reaches the run, whatever it is doing: fetching the detail
  // or waiting for the flat lock, it ends "cancelled" before any file is fetched.
  CancelReceiver cancel = co_await registries.cancel_signals.insert(batch_id);

  std::exception_ptr broke;
  Status answer = ok();
  try {
    answer = co_await run_registered(app, batch_id, std::move(env), cancel);
  } catch (...) {
    broke = std::current_exception();
  }
  // A run that ended early leaves no sender behind for a later cancel to reach.
  co_await registries.cancel_signals.remove(batch_id);
  if (broke) std::rethrow_exception(broke);
  co_return answer;
}

}  // namespace arv::download
