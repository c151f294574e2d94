/*
 * Connects the download commands to the download engine. start_download and retry_download decode
 * batchId in run_command, build the service environment and go through guarded_run. guarded_run
 * takes the update gate's busy guard before the run and keeps it until the run has answered, and
 * the two differ only in their failure prefix. cancel_download takes no guard and answers null
 * once the request has been passed on.
 */
#include "commands/download.h"

#include "app_update/gate.h"
#include "commands/args.h"
#include "commands/batch.h"
#include "download/registries.h"

namespace arv::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

boost::asio::awaitable<Status> guarded_run(AppHandle app, std::string batch_id,
                                           download::DownloadEnvironment env,
                                           std::string_view prefix) {
  // The busy guard is taken before the run, so a closed gate refuses the command before anything
  // is registered.
  auto busy = app_update::begin_busy_operation();
  // The gate's own error text is forwarded without a prefix.
  if (!busy) co_return fail(std::move(busy.error()));
  // The run's frame, and with it its registration, is gone once it has answered; the busy guard
  // goes after it, on every way out of this coroutine.
  auto ran = co_await download::run_batch_download(app, std::move(batch_id), std::move(env));
  // The prefix is joined to the run's text, so "Retry failed: " and a run text "x" give "Retry
  // failed: x".
  if (!ran) co_return failf("{}{}", prefix, ran.error());
  co_return ok();
}

// The entries of start_download and retry_download: the same decoding, then their body.
using RunBody = boost::asio::awaitable<Status> (*)(AppHandle, std::string,
                                                   download::DownloadEnvironment);

boost::asio::awaitable<Result<ordered_json>> run_command(AppHandle app, json args,
                                                         std::string_view name, RunBody body) {
  auto batch_id = arg<std::string>(args, name, "batchId");
  if (!batch_id) co_return fail(batch_id.error());
  // The environment is built only after batchId has decoded, once per command.
  auto env = download_environment();
  // `body` is start_download or retry_download, and both lead to guarded_run.
  auto ran = co_await body(app, std::move(*batch_id), std::move(env));
  co_return null_answer(ran);
}

boost::asio::awaitable<Result<ordered_json>> start_download_entry(AppHandle app, json args,
                                                                  std::string_view name) {
  co_return co_await run_command(app, std::move(args), name, &start_download);
}

boost::asio::awaitable<Result<ordered_json>> retry_download_entry(AppHandle app, json args,
                                                                  std::string_view name) {
  co_return co_await run_command(app, std::move(args), name, &retry_download);
}

// Sets the cancel flag of the batch's run if it is transferring; otherwise changes nothing.
boost::asio::awaitable<Result<ordered_json>> cancel_download(AppHandle, json args,
                                                             std::string_view name) {
  auto batch_id = arg<std::string>(args, name, "batchId");
  if (!batch_id) co_return fail(batch_id.error());
  // The outcome of the cancel is not looked at, so the answer is null even when the batch has no
  // run.
  co_await download::cancel_batch_download(std::move(*batch_id));
  co_return ordered_json(nullptr);
}

constexpr Command kCommands[] = {
    {"start_download", nullptr, start_download_entry},
    {"retry_download", nullptr, retry_download_entry},
    {"cancel_download", nullptr, cancel_download},
};

}  // namespace

std::span<const Command> download_commands() {
  return kCommands;
}

download::DownloadEnvironment download_environment() {
  download::DownloadEnvironment env;
  // Only the service is set, and every other field keeps its default.
  env.service = batch_service();
  return env;
}

boost::asio::awaitable<Status> start_download(AppHandle app, std::string batch_id,
                                              download::DownloadEnvironment env) {
  co_return co_await guarded_run(app, std::move(batch_id), std::move(env), "Download failed: ");
}

boost::asio::awaitable<Status> retry_download(AppHandle app, std::string batch_id,
                                              download::DownloadEnvironment env) {
  co_return co_await guarded_run(app, std::move(batch_id), std::move(env), "Retry failed: ");
}

}  // namespace arv::commands
