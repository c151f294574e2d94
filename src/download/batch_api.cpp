/*
 * Builds the addresses of the service's batch listing and detail, and sends authorised GET and
 * PATCH requests to them. Each public call first gets an access token, then builds its URL, then
 * fetches. The two GETs go through get_body, which reads a body only for a 2xx reply and caps its
 * size; that body is then decoded into a list or detail record. A token failure passes through
 * unchanged; other failures become "Network error", "Server error" or "Parse error" texts.
 */
#include "download/batch_api.h"

#include <array>

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "net/reply.h"
#include "net/status.h"
#include "support/encoding.h"

namespace arv::download {
namespace {

// White space by Unicode's White_Space property, as UTF-8 sequences.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Repeats passes until one removes nothing, since stripping one sequence can expose another listed
// one. Each pass tries both ends for every entry in list order. Example " \t x ": pass one removes
// the outer spaces, leaving "\t x"; pass two removes "\t" and then " ", leaving "x"; pass three
// changes nothing and ends the loop.
std::string_view trim_white_space(std::string_view text) {
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (auto ws : kWhiteSpace) {
      if (text.starts_with(ws)) {
        text.remove_prefix(ws.size());
        trimmed = true;
      }
      if (text.ends_with(ws)) {
        text.remove_suffix(ws.size());
        trimmed = true;
      }
    }
  }
  return text;
}

// The reader's detail stays out of the page's text: a reply that is not a valid record is
// reported as the body not being decodable.
constexpr std::string_view kUndecodable = "error decoding response body";

// Far above any batch listing or detail; a peer that sends more is not read to the end.
constexpr std::size_t kMaxReplyBytes = 256 << 20;

std::string network_error(const net::HttpError& error) {
  return fmt::format("Network error: {}", error.message);
}

// A GET whose body is read only for a 2xx status. A failure before the response head is a
// network error; one while the body arrives means the body could not be read.
boost::asio::awaitable<Result<std::string>> get_body(net::ServiceEndpoint service, std::string url,
                                                     std::string token) {
  net::Request request;
  request.url = std::move(url);
  request.header("Authorization", "Bearer " + token);
  // Only a 2xx body is read, so an error reply costs no body transfer; the byte cap bounds memory.
  net::ReplyOptions options{.max_body_bytes = kMaxReplyBytes, .read_body = net::ReadBody::Only2xx};
  net::HttpClient client(service.client_options());
  auto reply = co_await net::fetch_reply(std::move(client), std::move(request), options);
  if (!reply) {
    // NoResponse means the failure came before the response head; any later failure means the body
    // broke off while arriving, reported as a parse error.
    if (reply.error().failure == net::ReplyFailure::NoResponse)
      co_return fail(network_error(reply.error().error));
    co_return failf("Parse error: {}", reply.error().error.message);
  }
  if (reply->status < 200 || reply->status > 299)
    co_return failf("Server error: {}", net::status_text(reply->status));
  co_return std::move(reply->body);
}

}  // namespace

std::string build_batch_list_url(std::string_view base_url,
                                 const std::optional<std::string>& cursor,
                                 const std::optional<BatchListFilters>& filters) {
  // A static empty set lets the loop below run the same way when no filters are passed.
  static const BatchListFilters kNone;
  const BatchListFilters& f = filters ? *filters : kNone;
  const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 7> candidates = {
      {
          {"q", &f.q},
          {"dateFrom", &f.date_from},
          {"dateTo", &f.date_to},
          {"jobId", &f.job_id},
          {"status", &f.status},
          {"delivery", &f.delivery},
          {"cursor", &cursor},
      }};
  std::string url = std::string(base_url) + "/api/self-fulfill/batches";
  // '?' goes before the first kept parameter and '&' before each later one. Example: q blank,
  // status "READY", cursor "c1" gives ".../batches?status=READY&cursor=c1".
  char separator = '?';
  for (const auto& [key, value] : candidates) {
    if (!*value) continue;
    auto trimmed = trim_white_space(**value);
    // A value that trims to nothing is dropped, like an absent one.
    if (trimmed.empty()) continue;
    url += separator;
    url += key;
    url += '=';
    url += percent_encode(trimmed);
    separator = '&';
  }
  return url;
}

std::string build_batch_url(std::string_view base_url, std::string_view batch_id) {
  // The id is encoded as a single path segment, so it cannot add a further level to the path.
  return std::string(base_url) + "/api/self-fulfill/batches/" + percent_encode(batch_id);
}

boost::asio::awaitable<Result<BatchList>> get_batch_list(net::ServiceEndpoint service,
                                                         std::optional<std::string> cursor,
                                                         std::optional<BatchListFilters> filters) {
  // Without a token the call fails with the token's own text, and no request is sent.
  auto token = co_await service.access_token();
  if (!token) co_return fail(std::move(token.error()));
  auto url = build_batch_list_url(service.base_url, cursor, filters);
  auto body = co_await get_body(service, std::move(url), std::move(*token));
  if (!body) co_return fail(std::move(body.error()));
  auto list = read_batch_list(*body);
  // The decoder's own detail is dropped; the caller only learns that the body could not be
  // decoded.
  if (!list) co_return failf("Parse error: {}", kUndecodable);
  co_return std::move(*list);
}

boost::asio::awaitable<Result<BatchDetail>> get_batch_detail(net::ServiceEndpoint service,
                                                             std::string batch_id) {
  auto token = co_await service.access_token();
  if (!token) co_return fail(std::move(token.error()));
  auto url = build_batch_url(service.base_url, batch_id);
  auto body = co_await get_body(service, std::move(url), std::move(*token));
  if (!body) co_return fail(std::move(body.error()));
  auto detail = read_batch_detail(*body);
  if (!detail) co_return failf("Parse error: {}", kUndecodable);
  co_return std::move(*detail);
}

boost::asio::awaitable<Status> send_batch_status(net::ServiceEndpoint service, std::string batch_id,
                                                 std::string status) {
  auto token = co_await service.access_token();
  if (!token) co_return fail(std::move(token.error()));
  net::Request request;
  request.method = "PATCH";
  request.url = build_batch_url(service.base_url, batch_id);
  request.header("Authorization", "Bearer " + *token);
  // The body is built through the JSON library, so the status text is escaped rather than spliced
  // in as raw text.
  request.json_body(nlohmann::json{{"status", status}}.dump());
  // The reply's body is never read, whatever the status.
  net::ReplyOptions options{.read_body = net::ReadBody::Never};
  net::HttpClient client(service.client_options());
  auto reply = co_await net::fetch_reply(std::move(client), std::move(request), options);
  // The body is never read here, so every fetch failure is reported as a network error.
  if (!reply) co_return fail(network_error(reply.error().error));
  if (reply->status < 200 || reply->status > 299)
    co_return failf("Server error: {}", net::status_text(reply->status));
  co_return ok();
}

}  // namespace arv::download
