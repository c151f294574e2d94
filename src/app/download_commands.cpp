// The download commands of the dispatch table.
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/command.h"
#include "commands/download.h"

namespace arv::app {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// start_download and retry_download differ only in the prefix of their failure text.
using RunCommand = boost::asio::awaitable<Status> (*)(AppHandle, std::string,
                                                      download::DownloadEnvironment);

// Shared body of start and retry. It requires "batchId" as a string, and builds a fresh download
// environment for each call with commands::download_environment(). It then awaits the given body
// and answers null on success.
boost::asio::awaitable<Result<ordered_json>> run_download(AppHandle app, json args,
                                                          std::string_view name, RunCommand body) {
  auto batch_id = arg<std::string>(args, name, "batchId");
  if (!batch_id) co_return fail(batch_id.error());
  auto ran = co_await body(app, std::move(*batch_id), commands::download_environment());
  // The body's error text reaches the page unchanged, so the difference between start and retry
  // failures comes only from the body.
  if (!ran) co_return fail(ran.error());
  co_return ordered_json(nullptr);
}

boost::asio::awaitable<Result<ordered_json>> start_download(AppHandle app, json args,
                                                            std::string_view name) {
  // The handler's own name is passed through, so argument errors name start_download rather than
  // run_download.
  co_return co_await run_download(app, std::move(args), name, &commands::start_download);
}

boost::asio::awaitable<Result<ordered_json>> retry_download(AppHandle app, json args,
                                                            std::string_view name) {
  // Same flow as start_download, with commands::retry_download as the body.
  co_return co_await run_download(app, std::move(args), name, &commands::retry_download);
}

boost::asio::awaitable<Result<ordered_json>> cancel_download(AppHandle, json args,
                                                             std::string_view name) {
  // Only a missing or non-string "batchId" makes cancel fail. The awaited cancel's result is not
  // examined, and the command answers null once it completes.
  auto batch_id = arg<std::string>(args, name, "batchId");
  if (!batch_id) co_return fail(batch_id.error());
  co_await commands::cancel_download(std::move(*batch_id));
  co_return ordered_json(nullptr);
}

// All three entries are async handlers, so they are run on the runtime.
constexpr Command kCommands[] = {
    {"start_download", nullptr, start_download},
    {"retry_download", nullptr, retry_download},
    {"cancel_download", nullptr, cancel_download},
};

}  // namespace

std::span<const Command> download_commands() {
  return kCommands;
}

}  // namespace arv::app
