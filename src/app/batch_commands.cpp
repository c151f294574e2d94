// The batch commands: fetch_batch_list, fetch_batch_detail, update_batch_status.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/command.h"
#include "commands/batch.h"

namespace arv::app {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Reads an optional "cursor" string and an optional "filters" value, decoded by
// download::read_batch_list_filters. It then awaits the list and turns it into JSON with
// download::to_json. The first step that fails hands its error text to the page unchanged.
boost::asio::awaitable<Result<ordered_json>> fetch_batch_list(AppHandle, json args,
                                                              std::string_view name) {
  auto cursor = arg<std::optional<std::string>>(args, name, "cursor");
  if (!cursor) co_return fail(cursor.error());
  auto filters = optional_arg_with(args, name, "filters", download::read_batch_list_filters);
  if (!filters) co_return fail(filters.error());
  auto list = co_await commands::fetch_batch_list(std::move(*cursor), std::move(*filters));
  if (!list) co_return fail(list.error());
  co_return download::to_json(*list);
}

// "batchId" is required and must be a string. The fetched detail is passed to download::to_json,
// just as the list is.
boost::asio::awaitable<Result<ordered_json>> fetch_batch_detail(AppHandle, json args,
                                                                std::string_view name) {
  auto batch_id = arg<std::string>(args, name, "batchId");
  if (!batch_id) co_return fail(batch_id.error());
  auto detail = co_await commands::fetch_batch_detail(std::move(*batch_id));
  if (!detail) co_return fail(detail.error());
  co_return download::to_json(*detail);
}

boost::asio::awaitable<Result<ordered_json>> update_batch_status(AppHandle, json args,
                                                                 std::string_view name) {
  auto batch_id = arg<std::string>(args, name, "batchId");
  if (!batch_id) co_return fail(batch_id.error());
  // "status" is a required string and is forwarded as text. Its value is not checked here.
  auto status = arg<std::string>(args, name, "status");
  if (!status) co_return fail(status.error());
  auto sent = co_await commands::update_batch_status(std::move(*batch_id), std::move(*status));
  if (!sent) co_return fail(sent.error());
  // A successful update answers null, so the page sees only success or the error text.
  co_return ordered_json(nullptr);
}

// Each entry sets only the async handler. The dispatcher therefore spawns these as coroutines on
// the runtime executor instead of running them on the main thread.
constexpr Command kCommands[] = {
    {"fetch_batch_list", nullptr, fetch_batch_list},
    {"fetch_batch_detail", nullptr, fetch_batch_detail},
    {"update_batch_status", nullptr, update_batch_status},
};

}  // namespace

// The span refers to the static array, so it stays valid for the whole run of the program.
std::span<const Command> batch_commands() {
  return kCommands;
}

}  // namespace arv::app
