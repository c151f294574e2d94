/*
 * Plays the service's sign-in endpoints on a FakeService. The constructor registers an authorize
 * handler and a token handler, and both share the pending codes, the live and dead refresh-token
 * sets, the serial counter and the last access token under one mutex. A browser step
 * (open_authorize_page or follow_in_browser) sends a raw GET to authorize, which stores a code and
 * redirects to the loopback callback. The client then posts that code and its verifier to token,
 * which trades it once for a token pair. Refreshes move tokens from live to dead, and tests read
 * the outcome back through is_dead, last_access_token and token_requests.
 */
#include "support/fake_auth.h"

#include <charconv>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "support/encoding.h"
#include "support/random.h"
#include "support/sha256.h"
#include "support/time.h"

namespace arv::test {
namespace {

// Every OAuth-style failure has the body {"error": code}; the status is 400 unless a caller passes
// another, such as 401 or 415.
FakeReply oauth_error(std::string_view code, int status = 400) {
  return FakeReply::json(nlohmann::json{{"error", code}}.dump(), status);
}

// The PKCE S256 transform: the SHA-256 of the verifier's bytes, with the 32 digest bytes
// base64url-encoded. authorize and token compare challenges against this.
std::string s256(std::string_view verifier) {
  Sha256 digest;
  digest.update(verifier);
  const auto sum = digest.finish();
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

// Random, URL-safe text built from `bytes` random bytes. It makes codes and refresh tokens
// unguessable and distinct between runs.
std::string random_text(std::size_t bytes) {
  return base64url_encode(random_bytes(bytes).value());
}

// A loopback redirect of the shape the program uses: http://127.0.0.1:{port}/callback.
bool is_loopback_redirect(std::string_view uri) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!uri.starts_with(prefix)) return false;
  uri.remove_prefix(prefix.size());
  const auto slash = uri.find('/');
  if (slash == std::string_view::npos || uri.substr(slash) != "/callback") return false;
  int port = 0;
  auto [end, ec] = std::from_chars(uri.data(), uri.data() + slash, port);
  // The port digits must run right up to the slash, so "12x/callback" fails even though from_chars
  // reads 12.
  return ec == std::errc() && end == uri.data() + slash && port > 0 && port < 65536;
}

// An http address split for the resolver and the request line.
struct Url {
  std::string host;
  std::string port;
  std::string target;  // path and query
};

std::optional<Url> split_http_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  const auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return Url{std::string(authority.substr(0, colon)), std::string(authority.substr(colon + 1)),
             slash == std::string_view::npos ? "/" : std::string(url.substr(slash))};
}

// status stays 0 and error is set when no reply could be read. location is empty when the reply
// has no Location header.
struct RawReply {
  int status = 0;
  std::string location;
  std::string body;
  std::string error;
};

// One GET over a fresh connection, read until the server closes it.
RawReply http_get(const std::string& address) {
  RawReply out;
  auto url = split_http_url(address);
  if (!url) {
    out.error = "not an http address: " + address;
    return out;
  }
  try {
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    boost::asio::ip::tcp::socket socket(io);
    boost::asio::connect(socket, resolver.resolve(url->host, url->port));
    // "Connection: close" makes the server end the stream after one reply, so reading to end of
    // stream collects the whole reply.
    const std::string request = "GET " + url->target + " HTTP/1.1\r\nHost: " + url->host + ":" +
                                url->port + "\r\nAccept: text/html\r\nConnection: close\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string raw;
    boost::system::error_code ec;
    // The read error is captured instead of thrown, because the end of stream that ends every read
    // here is reported as an error and the bytes already read are still needed.
    boost::asio::read(socket, boost::asio::dynamic_buffer(raw), ec);
    const auto head_end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || head_end == std::string::npos) {
      out.error = "incomplete reply";
      return out;
    }
    // The status code sits at characters 9 to 11 of the status line. For example, "HTTP/1.1 302
    // Found" gives 302. The size check above guarantees those characters exist.
    out.status = std::stoi(raw.substr(9, 3));
    out.body = raw.substr(head_end + 4);
    std::string_view head(raw.data(), head_end);
    for (std::size_t at = 0; at < head.size();) {
      auto eol = head.find("\r\n", at);
      std::string_view line = head.substr(at, eol - at);
      // Only the two spellings shown count as the Location header, and a header with nothing after
      // the colon is skipped. Leading spaces are stripped from the value.
      if (line.size() > 9 && (line.starts_with("Location:") || line.starts_with("location:"))) {
        line.remove_prefix(9);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        out.location = std::string(line);
      }
      if (eol == std::string_view::npos) break;
      at = eol + 2;
    }
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

}  // namespace

// The routes capture this, so the object has to stay alive while the service can still route
// requests to it. Without an injected clock, token expiry follows the system clock.
FakeAuth::FakeAuth(FakeService& service, Options options)
    : service_(service), options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return unix_seconds_now(); };
  service_.route("GET", std::string(kAuthorizePath),
                 [this](const FakeRequest& r) { return authorize(r); });
  service_.route("POST", std::string(kTokenPath),
                 [this](const FakeRequest& r) { return token(r); });
}

std::string FakeAuth::make_access_token(std::string_view user_id, std::string_view org_id,
                                        std::int64_t exp) {
  // ordered_json keeps the claims in the order userId, orgId, exp. The token has an "alg":"none"
  // header and an empty signature after the final dot.
  const nlohmann::ordered_json payload = {{"userId", user_id}, {"orgId", org_id}, {"exp", exp}};
  return base64url_encode(R"({"alg":"none","typ":"JWT"})") + "." +
         base64url_encode(payload.dump()) + ".";
}

// Takes the mutex itself and shares serial_ with grant_pair, so every refresh token it makes has a
// unique number. It leaves last_access_ unchanged and stores no code.
FakeAuth::IssuedPair FakeAuth::issue_pair(std::int64_t exp) {
  std::lock_guard lock(mutex_);
  IssuedPair pair{make_access_token(options_.user_id, options_.org_id, exp),
                  "rt-" + std::to_string(++serial_) + "-" + random_text(16)};
  live_refresh_.insert(pair.refresh_token);
  return pair;
}

FakeReply FakeAuth::grant_pair() {
  // Example: with now() at 1000 and a lifetime of 900, the access token's exp is 1900 and
  // expires_in is 900.
  const std::string access = make_access_token(options_.user_id, options_.org_id,
                                               options_.now() + options_.access_lifetime);
  const std::string refresh = "rt-" + std::to_string(++serial_) + "-" + random_text(16);
  live_refresh_.insert(refresh);
  last_access_ = access;
  const nlohmann::ordered_json body = {{"access_token", access},
                                       {"refresh_token", refresh},
                                       {"token_type", "Bearer"},
                                       {"expires_in", options_.access_lifetime}};
  return FakeReply::json(body.dump());
}

FakeReply FakeAuth::authorize(const FakeRequest& r) {
  const auto redirect_uri = r.param("redirect_uri");
  const auto challenge = r.param("code_challenge");
  const auto state = r.param("state");
  // The request is rejected unless every PKCE and redirect rule holds: S256 only, a 43-character
  // challenge (an unpadded base64url SHA-256), a non-empty state, a loopback redirect and exactly
  // this scope string.
  if (r.param("response_type") != "code" || r.param("code_challenge_method") != "S256" ||
      !challenge || challenge->size() != 43 || !state || state->empty() || !redirect_uri ||
      !is_loopback_redirect(*redirect_uri) ||
      r.param("scope") != "desktop:fulfillment desktop:upload")
    return FakeReply::text("invalid authorize request", 400);

  const std::string code = "code-" + random_text(24);
  {
    std::lock_guard lock(mutex_);
    // The code remembers its challenge and redirect so the token exchange can check both. Because
    // the loopback check allows no query, the redirect can take "?code=" directly.
    codes_[code] = Code{*challenge, *redirect_uri};
  }
  FakeReply reply = FakeReply::text("", 302);
  reply.headers.emplace_back("Location", *redirect_uri + "?code=" + percent_encode(code) +
                                             "&state=" + percent_encode(*state));
  return reply;
}

FakeReply FakeAuth::token(const FakeRequest& r) {
  const auto type = r.header("Content-Type");
  // A token request without a JSON content type gets 415 before its body is looked at.
  if (!type || !type->starts_with("application/json")) return oauth_error("invalid_request", 415);
  // Parsing without exceptions turns a malformed body into a discarded value, which is_object
  // rejects.
  const auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("grant_type") || !body["grant_type"].is_string())
    return oauth_error("invalid_request");
  // Reads a string member and gives nullopt when the member is missing or not a string, so a
  // wrongly typed field becomes invalid_request.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const std::string grant = body["grant_type"];
  // The lock covers every grant branch, because grant_pair relies on it being held.
  std::lock_guard lock(mutex_);

  if (grant == "authorization_code") {
    const auto code = text("code"), verifier = text("code_verifier"), uri = text("redirect_uri");
    if (!code || !verifier || !uri) return oauth_error("invalid_request");
    auto it = codes_.find(*code);
    if (it == codes_.end()) return oauth_error("invalid_grant");
    const Code issued = it->second;
    codes_.erase(it);  // single use, even when the rest is wrong
    // A wrong redirect or verifier still costs the code, because it was already erased, so a retry
    // with the same code gets invalid_grant too.
    if (issued.redirect_uri != *uri || issued.challenge != s256(*verifier))
      return oauth_error("invalid_grant");
    return grant_pair();
  }
  if (grant == "refresh_token") {
    const auto refresh = text("refresh_token");
    if (!refresh) return oauth_error("invalid_request");
    // Rotation: a token can be refreshed only while it is live, so a second use of the same
    // refresh token, or an unknown one, gets invalid_grant.
    if (!live_refresh_.erase(*refresh)) return oauth_error("invalid_grant");
    dead_refresh_.insert(*refresh);
    return grant_pair();
  }
  if (grant == "revoke") {
    const auto auth = r.header("Authorization");
    // Revocation needs some bearer header, but its value is not compared with any issued token.
    if (!auth || !auth->starts_with("Bearer ")) return oauth_error("invalid_client", 401);
    // Revoking an unknown or already dead token still answers {}, so revocation is idempotent for
    // the client.
    if (const auto refresh = text("refresh_token"); refresh && live_refresh_.erase(*refresh))
      dead_refresh_.insert(*refresh);
    return FakeReply::json("{}");
  }
  return oauth_error("unsupported_grant_type");
}

std::vector<FakeRequest> FakeAuth::token_requests(std::string_view grant_type) const {
  std::vector<FakeRequest> out;
  // Reads the service's request log rather than this object's state, so faulted requests that
  // never reached token() are included too. Bodies that are not JSON objects are skipped.
  for (auto& r : service_.requests_to(kTokenPath)) {
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_object() && body.value("grant_type", std::string()) == grant_type)
      out.push_back(std::move(r));
  }
  return out;
}

bool FakeAuth::is_dead(const std::string& refresh_token) const {
  std::lock_guard lock(mutex_);
  return dead_refresh_.contains(refresh_token);
}

std::string FakeAuth::last_access_token() const {
  std::lock_guard lock(mutex_);
  return last_access_;
}

// Each helper adds a fault on POST to the token path. While a fault has uses left, the service
// answers with it instead of calling token(), so no code or refresh token is used up.
void FakeAuth::rate_limit(std::optional<std::string> retry_after, std::string body, int times) {
  service_.add_fault("POST", std::string(kTokenPath),
                     {.status = 429,
                      .body = std::move(body),
                      .retry_after = std::move(retry_after),
                      .times = times});
}

void FakeAuth::fail_with(int status, std::string body, int times) {
  service_.add_fault("POST", std::string(kTokenPath),
                     {.status = status, .body = std::move(body), .times = times});
}

void FakeAuth::slow_down(std::chrono::milliseconds delay, int times) {
  service_.add_fault("POST", std::string(kTokenPath), {.delay = delay, .times = times});
}

// Reports the first hop only and does not follow the redirect.
BrowserVisit open_authorize_page(const std::string& address) {
  BrowserVisit visit;
  RawReply authorize = http_get(address);
  visit.authorize_status = authorize.status;
  visit.location = authorize.location;
  visit.error = authorize.error;
  return visit;
}

BrowserVisit visit_callback(const std::string& address) {
  BrowserVisit visit;
  RawReply callback = http_get(address);
  visit.callback_status = callback.status;
  visit.callback_body = callback.body;
  visit.error = callback.error;
  return visit;
}

BrowserVisit follow_in_browser(const std::string& address) {
  BrowserVisit visit = open_authorize_page(address);
  // The callback is visited only after a successful 3xx reply that carries a Location.
  if (!visit.error.empty() || visit.authorize_status < 300 || visit.authorize_status > 399 ||
      visit.location.empty())
    return visit;
  BrowserVisit callback = visit_callback(visit.location);
  visit.callback_status = callback.callback_status;
  visit.callback_body = std::move(callback.callback_body);
  // The first hop had no error, so the callback's error, if any, becomes the visit's error.
  visit.error = std::move(callback.error);
  return visit;
}

}  // namespace arv::test
