/*
 * Connects the batch API to commands. Each handler decodes its camelCase arguments, builds the
 * batch service, awaits the download module's call and answers JSON or null. The service pairs
 * api_base_url with batch_api_access_token, so each request gets its token from the token gate
 * when it is made. A gate failure reaches the page as an authentication code.
 */
#include "commands/batch.h"

#include <optional>

#include "auth/auth_error.h"
#include "auth/session.h"
#include "auth/token.h"
#include "commands/args.h"
#include "commands/auth.h"
#include "config/base_url.h"
#include "download/records.h"

namespace arv::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

boost::asio::awaitable<Result<ordered_json>> fetch_batch_list(AppHandle, json args,
                                                              std::string_view name) {
  // `cursor` is optional: when absent it gives none, and a value of the wrong type fails with the
  // invalid-args text.
  auto cursor = arg<std::optional<std::string>>(args, name, "cursor");
  if (!cursor) co_return fail(cursor.error());
  // `filters` that is absent or null gives none. Otherwise read_batch_list_filters decodes it, and
  // its failure is wrapped for the key "filters".
  auto filters = optional_arg_with(args, name, "filters", download::read_batch_list_filters);
  if (!filters) co_return fail(filters.error());
  auto service = batch_service();
  auto list = co_await download::get_batch_list(std::move(service), std::move(*cursor),
                                                std::move(*filters));
  if (!list) co_return fail(list.error());
  co_return download::to_json(*list);
}

boost::asio::awaitable<Result<ordered_json>> fetch_batch_detail(AppHandle, json args,
                                                                std::string_view name) {
  // Decoding stops at the first bad argument, before any service call.
  auto batch_id = arg<std::string>(args, name, "batchId");
  if (!batch_id) co_return fail(batch_id.error());
  auto service = batch_service();
  auto detail = co_await download::get_batch_detail(std::move(service), std::move(*batch_id));
  if (!detail) co_return fail(detail.error());
  co_return download::to_json(*detail);
}

// Forwards any status text unchanged.
boost::asio::awaitable<Result<ordered_json>> update_batch_status(AppHandle, json args,
                                                                 std::string_view name) {
  auto batch_id = arg<std::string>(args, name, "batchId");
  if (!batch_id) co_return fail(batch_id.error());
  auto status = arg<std::string>(args, name, "status");
  if (!status) co_return fail(status.error());
  auto service = batch_service();
  auto sent = co_await download::send_batch_status(std::move(service), std::move(*batch_id),
                                                   std::move(*status));
  // Success answers null, and a failure of the send passes through as its text.
  co_return null_answer(sent);
}

constexpr Command kCommands[] = {
    {"fetch_batch_list", nullptr, fetch_batch_list},
    {"fetch_batch_detail", nullptr, fetch_batch_detail},
    {"update_batch_status", nullptr, update_batch_status},
};

}  // namespace

std::span<const Command> batch_commands() {
  return kCommands;
}

boost::asio::awaitable<Result<std::string>> batch_api_access_token() {
  auto token = co_await auth::ensure_valid_access_token(auth_context());
  // The gate's error is changed into the page's authentication code instead of its own text.
  if (!token) co_return fail(auth::auth_error_code(std::move(token.error())));
  co_return std::move(*token);
}

net::ServiceEndpoint batch_service() {
  // The token function itself is passed, not a token, so a long run asks the gate again on each
  // request.
  return {config::api_base_url(), batch_api_access_token};
}

}  // namespace arv::commands
