#include "commands/download.h"

#include "app_update/gate.h"
#include "commands/batch.h"
#include "download/registries.h"

namespace arv::commands {
namespace {

boost::asio::awaitable<Status> guarded_run(app::AppHandle app, std::string batch_id,
                                           download::DownloadEnvironment env,
                                           std::string_view prefix) {
  auto busy = app_update::begin_busy_operation();
  if (!busy) co_return fail(std::move(busy.error()));
  // The run's frame, and with it its registration, is gone once it has answered; the busy guard
  // goes after it, on every way out of this coroutine.
  auto ran = co_await download::run_batch_download(app, std::move(batch_id), std::move(env));
  if (!ran) co_return failf("{}{}", prefix, ran.error());
  co_return ok();
}

}  // namespace

download::DownloadEnvironment download_environment() {
  download::DownloadEnvironment env;
  env.service = batch_service();
  return env;
}

boost::asio::awaitable<Status> start_download(app::AppHandle app, std::string batch_id,
                                              download::DownloadEnvironment env) {
  co_return co_await guarded_run(app, std::move(batch_id), std::move(env), "Download failed: ");
}

boost::asio::awaitable<Status> retry_download(app::AppHandle app, std::string batch_id,
                                              download::DownloadEnvironment env) {
  co_return co_await guarded_run(app, std::move(batch_id), std::move(env), "Retry failed: ");
}

boost::asio::awaitable<void> cancel_download(std::string batch_id) {
  co_await download::cancel_batch_download(std::move(batch_id));
}

}  // namespace arv::commands
