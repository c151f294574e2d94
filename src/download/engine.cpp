#include "download/engine.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "db/history.h"
#include "db/settings.h"
#include "download/items.h"
#include "download/progress.h"
#include "hotfolder/darkroom.h"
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
constexpr std::string_view kOutsideDownloadFolder =
    "Batch directory resolved outside download folder";

// The batch folder in folder mode: the batch id's components below the download root, checked
// before anything is created and again once resolved.
asio::awaitable<Result<fs::path>> make_batch_folder(runtime::Runtime& rt, fs::path root,
                                                    std::string batch_id) {
  const auto joined = platform::folder_for_id(root, batch_id);
  if (!joined) co_return fail(std::string(kOutsideDownloadFolder));
  const fs::path folder = *joined;
  auto create = [folder]() -> Status {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(ec.message());
    return ok();
  };
  if (auto created = co_await runtime::run_blocking(rt, std::move(create)); !created)
    co_return fail(std::move(created.error()));
  auto resolved = platform::canonical_path(folder);
  if (!resolved) co_return failf("Failed to canonicalize batch dir: {}", resolved.error());
  // A folder reached through a link that leads elsewhere fails here.
  if (!platform::path_within(*resolved, root)) co_return fail(std::string(kOutsideDownloadFolder));
  co_return std::move(*resolved);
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

// After the transfers: the final status, the hot-folder hand-off, the final event, the history
// row and the service mark; answers the run's outcome.
asio::awaitable<Status> wind_down(AppHandle app, std::shared_ptr<RunShared> run, std::string run_id,
                                  nlohmann::json batch, db::AppSettings settings, bool cancelled,
                                  net::ServiceEndpoint service) {
  const std::string& batch_id = run->batch_id;
  const bool flat = run->flat_mode;
  const std::uint64_t total = run->total;
  const std::uint64_t completed = run->completed.load();
  const std::uint64_t failed = run->failed.load();

  std::optional<std::string> hot_folder_failure;
  const bool all_arrived = total >= 1 && completed == total && failed == 0;
  if (all_arrived && !flat && settings.hot_folder_enabled && !settings.hot_folder_path.empty()) {
    auto copied = co_await hotfolder::copy_batch_to_hot_folder(
        app.runtime, batch_id, run->batch_folder, settings.hot_folder_path);
    if (copied) {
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
  emit_download_progress(app.shell,
                         DownloadProgress{batch_id, completed, total, failed, outcome.status});
  if (auto finished =
          db::finish_download_history(run_id, outcome.status, static_cast<std::int64_t>(completed),
                                      static_cast<std::int64_t>(failed), outcome.error_message);
      !finished) {
    log::warn(kLog, "Failed to finalize download history: {}", finished.error());
  }

  if (outcome.status == "completed" && all_arrived && batch_status(batch) == "READY_FOR_DOWNLOAD") {
    // Best effort: the batch stays as it is on the service when this fails.
    (void)co_await send_batch_status(std::move(service), batch_id, "DOWNLOADED");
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

asio::awaitable<Status> run_batch_download(AppHandle app, std::string batch_id,
                                           DownloadEnvironment env) {
  DownloadRegistries& registries = *env.registries;

  // Released in reverse order on every way out: the flat lock first, then the registration.
  auto registered = register_active_transfer(batch_id, registries.active_transfers);
  if (!registered) co_return fail(std::move(registered.error()));
  ActiveTransferGuard active = std::move(*registered);
  runtime::AsyncMutex::Guard flat_lock;

  auto settings = db::load_settings();
  if (!settings) co_return fail(std::move(settings.error()));
  if (settings->download_folder.empty()) co_return fail("Download folder not configured");
  const bool flat = settings->flat_download_mode;
  if (flat) flat_lock = co_await registries.flat_download_lock.lock();

  auto detail = co_await get_batch_detail(env.service, batch_id);
  if (!detail) co_return fail(std::move(detail.error()));

  // The run never creates the download folder itself.
  auto root = platform::canonical_path(settings->download_folder);
  if (!root) co_return failf("Download folder not accessible: {}", root.error());
  fs::path batch_folder = *root;
  if (!flat) {
    auto folder = co_await make_batch_folder(app.runtime, *root, batch_id);
    if (!folder) co_return fail(std::move(folder.error()));
    batch_folder = std::move(*folder);
  }

  const auto items = build_download_items(*detail);
  if (items.empty())
    co_return failf("Le serveur n'a retourné aucun fichier pour ce lot ({}).", batch_id);

  auto run = std::make_shared<RunShared>(app, env.transfer);
  run->batch_id = batch_id;
  run->batch_folder = batch_folder;
  run->checksums = detail->checksums;
  run->flat_mode = flat;
  run->total = items.size();
  auto resolved = accept_download_items(items, batch_folder, flat, run->failed);

  const std::string run_id = uuid_v4();
  const auto label = format_batch_label(detail->batch);
  if (auto inserted = db::insert_download_history(run_id, batch_id, label,
                                                  static_cast<std::int64_t>(run->total),
                                                  utf8::lossy(batch_folder.string()), flat);
      !inserted) {
    log::warn(kLog, "Failed to record download history start: {}", inserted.error());
  }

  // From here on a cancel reaches the run.
  CancelReceiver cancel = co_await registries.cancel_signals.insert(batch_id);
  auto downloads = build_file_downloads(std::move(resolved), cancel);
  // A stored value below 1 counts as 1: a run always progresses.
  const auto limit = static_cast<std::size_t>(std::max(1, settings->max_concurrent));
  // A file whose body has arrived leaves its place to the next transfer while its tail is written,
  // its digest compared and the file moved on the blocking pool: that file work does not hold up
  // the network. At most `limit` files wait for it at once, so their buffers stay bounded.
  runtime::TaskGroup finishing(limit);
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
  co_return co_await wind_down(app, std::move(run), run_id, std::move(detail->batch),
                               std::move(*settings), cancel.borrow(), std::move(env.service));
}

}  // namespace arv::download
