#include "app_update/update_client.h"

#include <cstddef>
#include <limits>

#include "app_update/minisign.h"
#include "arvelune/build_config.h"
#include "net/reply.h"

namespace arv::app_update {
namespace {

// A manifest is a few hundred bytes; anything this large is not one.
constexpr std::size_t kManifestCap = 1 << 20;

std::string user_agent() {
  return fmt::format("Arvelune-Desktop/{}", build::kVersion);
}

std::string reply_failure(std::string_view what, const net::ReplyError& error) {
  if (error.failure == net::ReplyFailure::TooLarge) return fmt::format("{}: reply too large", what);
  return fmt::format("{}: {}", what, error.error.message);
}

bool success(int status) {
  return status >= 200 && status <= 299;
}

}  // namespace

Result<UpdateClient> UpdateClient::build(UpdateClientSettings settings) {
  if (auto allowed = net::check_url(settings.manifest_url); !allowed)
    return failf("update endpoint {}: {}", settings.manifest_url, allowed.error().message);
  return UpdateClient(std::move(settings));
}

boost::asio::awaitable<Result<std::optional<OfferedUpdate>>> UpdateClient::check() const {
  net::ClientOptions options;
  options.timeout = settings_.request_timeout;
  options.user_agent = user_agent();
  options.ca_file = settings_.ca_file;
  net::Request request(settings_.manifest_url);
  request.header("Accept", "application/json");
  net::ReplyOptions reply_options;
  reply_options.max_body_bytes = kManifestCap;
  reply_options.read_body = net::ReadBody::Only2xx;
  auto reply =
      co_await net::fetch_reply(net::HttpClient(options), std::move(request), reply_options);
  if (!reply) co_return fail(reply_failure("manifest request failed", reply.error()));
  if (reply->status == 204) co_return std::optional<OfferedUpdate>{};
  if (!success(reply->status))
    co_return failf("manifest request failed: HTTP status {}", reply->status);
  auto offered = offered_update(reply->body, settings_.running);
  if (!offered) co_return failf("manifest: {}", offered.error());
  co_return std::move(*offered);
}

boost::asio::awaitable<Result<std::string>> UpdateClient::download(OfferedUpdate update) const {
  net::ClientOptions options;
  options.user_agent = user_agent();
  options.ca_file = settings_.ca_file;
  net::Request request(update.url);
  request.header("Accept", "application/octet-stream");
  net::ReplyOptions reply_options;
  // Only the caller's time limit bounds the installer.
  reply_options.max_body_bytes = std::numeric_limits<std::size_t>::max();
  reply_options.read_body = net::ReadBody::Only2xx;
  auto reply =
      co_await net::fetch_reply(net::HttpClient(options), std::move(request), reply_options);
  if (!reply) co_return fail(reply_failure("installer download failed", reply.error()));
  if (!success(reply->status))
    co_return failf("installer download failed: HTTP status {}", reply->status);
  if (auto verified = verify_minisign(reply->body, settings_.public_key, update.signature);
      !verified)
    co_return failf("installer signature: {}", verified.error());
  co_return std::move(reply->body);
}

}  // namespace arv::app_update
