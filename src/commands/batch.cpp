#include "commands/batch.h"

#include "auth/auth_error.h"
#include "auth/session.h"
#include "commands/auth.h"
#include "config/base_url.h"

namespace arv::commands {

boost::asio::awaitable<Result<std::string>> batch_api_access_token() {
  auto token = co_await auth::ensure_valid_access_token(auth_context());
  if (!token) co_return fail(auth::auth_error_code(std::move(token.error())));
  co_return std::move(*token);
}

net::ServiceEndpoint batch_service() {
  return {config::api_base_url(), batch_api_access_token};
}

boost::asio::awaitable<Result<download::BatchList>> fetch_batch_list(
    std::optional<std::string> cursor, std::optional<download::BatchListFilters> filters) {
  co_return co_await download::get_batch_list(batch_service(), std::move(cursor),
                                              std::move(filters));
}

boost::asio::awaitable<Result<download::BatchDetail>> fetch_batch_detail(std::string batch_id) {
  co_return co_await download::get_batch_detail(batch_service(), std::move(batch_id));
}

boost::asio::awaitable<Status> update_batch_status(std::string batch_id, std::string status) {
  co_return co_await download::send_batch_status(batch_service(), std::move(batch_id),
                                                 std::move(status));
}

}  // namespace arv::commands
