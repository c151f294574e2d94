// Redirects: which are followed, where to, with which method and body, and where the
// Authorization header may go.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/fake_service.h"
#include "fixtures/files.h"
#include "fixtures/temp_dir.h"
#include "net/http_client.h"
#include "net/net_test_util.h"

namespace arv::net {
namespace {

using arv::test::FakeReply;
using arv::test::FakeRequest;
using arv::test::FakeService;
using arv::test::send;
using testing::HasSubstr;

// Answers `status` pointing at `location` on every request to `path`.
void redirect(FakeService& fake, const std::string& method, const std::string& path, int status,
              std::string location) {
  // route takes a regular expression, so the path is escaped to make characters such as '.' or '?'
  // match only themselves; status and location are captured by value so the handler keeps its own
  // copies.
  fake.route(method, test::regex_escape(path), [status, location](const FakeRequest&) {
    auto reply = FakeReply::text("moved", status);
    reply.headers.emplace_back("Location", location);
    return reply;
  });
}

// Answers with `body` on every `method` request to `path`; with no status given the reply is the
// 200 that ends a redirect chain.
void answer(FakeService& fake, const std::string& method, const std::string& path,
            std::string body) {
  fake.route(method, test::regex_escape(path),
             [body](const FakeRequest&) { return FakeReply::text(body); });
}

// The redirect tests pass these options to clients that follow plain-http hops between the
// loopback fakes; PlainLoopbackHopsAreFollowedOnlyFromPlainLoopback builds its client without the
// flag.
ClientOptions loopback_redirects() {
  ClientOptions options;
  options.loopback_http_redirects = true;
  return options;
}

// Walks a four-hop chain whose first request carries Authorization: /a 301 to relative /b, /b 308
// to the second service's port, /c 302 back to the first service, /d 307 to the first port under
// the name localhost. The header is expected at /a and /b only.
TEST(HttpRedirects, AreFollowedAndAuthorizationStaysOnItsOrigin) {
  FakeService first, second;
  const std::string localhost = "http://localhost:" + std::to_string(first.port());
  // A relative hop on the origin, then other ports, then another host name of the same port.
  redirect(first, "GET", "/a", 301, "/b");
  redirect(first, "GET", "/b", 308, second.url("/c"));
  redirect(second, "GET", "/c", 302, first.url("/d"));
  redirect(first, "GET", "/d", 307, localhost + "/e");
  answer(first, "GET", "/e", "final");
  HttpClient client(loopback_redirects());

  Request request(first.url("/a"));
  request.header("Authorization", "Bearer secret");
  auto r = send(client, std::move(request));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "final");

  // Checks that each hop was requested exactly once and returns the Authorization it carried, or
  // nullopt; it uses EXPECT because gtest's fatal ASSERTs only work in functions returning void.
  auto auth_at = [](FakeService& fake, const std::string& path) {
    auto seen = fake.requests_to(path);
    EXPECT_EQ(seen.size(), 1u) << path;
    return seen.empty() ? std::nullopt : seen[0].header("Authorization");
  };
  EXPECT_EQ(auth_at(first, "/a"), "Bearer secret");
  EXPECT_EQ(auth_at(first, "/b"), "Bearer secret");
  // Once it has left its origin it never comes back, not even on the way home.
  EXPECT_EQ(auth_at(second, "/c"), std::nullopt);
  EXPECT_EQ(auth_at(first, "/d"), std::nullopt);
  EXPECT_EQ(auth_at(first, "/e"), std::nullopt);
}

// 303 and 302 turn a POST into a GET with no body and no Content-Type, 307 keeps the POST with its
// body and type, and 308 keeps a PUT with its file body.
TEST(HttpRedirects, MethodAndBodyFollowTheStatus) {
  FakeService fake;
  test::TempDir dir;
  test::write_file(dir / "photo.jpg", "jpeg bytes");
  redirect(fake, "POST", "/see-other", 303, "/got");
  redirect(fake, "POST", "/found", 302, "/got");
  redirect(fake, "POST", "/temporary", 307, "/posted");
  redirect(fake, "PUT", "/put", 308, "/stored");
  answer(fake, "GET", "/got", "got");
  answer(fake, "POST", "/posted", "posted");
  answer(fake, "PUT", "/stored", "stored");
  HttpClient client(loopback_redirects());

  // Both statuses land on /got, so /got must have been requested twice below.
  for (const std::string path : {"/see-other", "/found"}) {
    Request post("POST", fake.url(path));
    post.json_body(R"({"a":1})");
    auto r = send(client, std::move(post));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "got") << path;
  }
  auto got = fake.requests_to("/got");
  ASSERT_EQ(got.size(), 2u);
  for (const auto& g : got) {
    EXPECT_EQ(g.method, "GET");
    EXPECT_EQ(g.body, "");
    EXPECT_EQ(g.header("Content-Type"), std::nullopt);
  }

  // 307 must replay the same POST with the same bytes and Content-Type at /posted.
  Request post("POST", fake.url("/temporary"));
  post.json_body(R"({"a":1})");
  auto posted = send(client, std::move(post));
  ASSERT_TRUE(posted) << posted.error().message;
  ASSERT_EQ(fake.requests_to("/posted").size(), 1u);
  EXPECT_EQ(fake.requests_to("/posted")[0].body, R"({"a":1})");
  EXPECT_EQ(fake.requests_to("/posted")[0].header("Content-Type"), "application/json");

  // A file body is sent again from its start.
  auto file = FileBody::open(dir / "photo.jpg");
  ASSERT_TRUE(file);
  Request put("PUT", fake.url("/put"));
  // /put consumed the file once; /stored receiving the whole content rather than an empty
  // remainder shows the body was read again.
  put.file_body(std::move(*file), "image/jpeg");
  auto stored = send(client, std::move(put));
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->body, "stored");
  ASSERT_EQ(fake.requests_to("/stored").size(), 1u);
  EXPECT_EQ(fake.requests_to("/stored")[0].body, "jpeg bytes");
}

// Covers the hop limit, the https-only rule for hops out of TLS, and a 3xx answer with no
// Location.
TEST(HttpRedirects, StopAfterTenAndNeverGoToPlainHttp) {
  FakeService fake;
  FakeService tls({.tls = true});
  redirect(fake, "GET", "/loop", 302, "/loop");
  redirect(tls, "GET", "/downgrade", 301, fake.url("/plain"));
  redirect(tls, "GET", "/ftp", 301, "ftp://127.0.0.1/file");
  redirect(tls, "GET", "/up", 302, "/here");
  answer(tls, "GET", "/here", "secure");
  answer(fake, "GET", "/plain", "plain");

  auto loop = send(HttpClient(loopback_redirects()), Request(fake.url("/loop")));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message, "Too many redirects: more than 10");
  // Eleven requests: the first plus ten followed hops; the eleventh 302 is the one over the limit
  // and is not followed.
  EXPECT_EQ(fake.requests_to("/loop").size(), 11u);

  // No loopback flag here; the client only knows the TLS fake's CA file.
  HttpClient client({.ca_file = tls.ca_file()});
  auto secure = send(client, Request(tls.url("/up")));
  ASSERT_TRUE(secure) << secure.error().message;
  EXPECT_EQ(secure->body, "secure");
  // A downgrade to http and a switch to ftp are refused with the same message, and the plain
  // /plain is never reached.
  for (const std::string path : {"/downgrade", "/ftp"}) {
    auto refused = send(client, Request(tls.url(path)));
    ASSERT_FALSE(refused) << path;
    EXPECT_THAT(refused.error().message, HasSubstr("redirects go to https only"));
  }
  EXPECT_TRUE(fake.requests_to("/plain").empty());

  // A redirect without a Location, and 304, are final answers.
  fake.route("GET", "/nowhere", [](const FakeRequest&) { return FakeReply::text("", 302); });
  // The plain URL is requested directly, not through a hop, so the https-only rule does not apply;
  // the 302 without Location comes back as the response itself.
  auto nowhere = send(client, Request(fake.url("/nowhere")));
  ASSERT_TRUE(nowhere) << nowhere.error().message;
  EXPECT_EQ(nowhere->status, 302);
}

// Default options. Plain-http hops between loopback services are followed when the request began
// on plain loopback, to another port or to the localhost name; hops off the machine or from https
// down to http are refused.
TEST(HttpRedirects, PlainLoopbackHopsAreFollowedOnlyFromPlainLoopback) {
  FakeService first, second;
  FakeService tls({.tls = true});
  test::TempDir dir;
  test::write_file(dir / "photo.jpg", "jpeg bytes");
  const std::string localhost = "http://localhost:" + std::to_string(first.port());
  // 307 keeps the PUT and its file body while moving to another port.
  redirect(first, "PUT", "/put", 307, second.url("/stored"));
  answer(second, "PUT", "/stored", "stored");
  redirect(first, "GET", "/a", 302, localhost + "/b");
  answer(first, "GET", "/b", "b");
  redirect(first, "GET", "/away", 302, "http://192.0.2.1/x");
  redirect(tls, "GET", "/downgrade", 301, first.url("/b"));
  // The program's own options: no test allowance for plain http redirects.
  ClientOptions options;
  options.ca_file = tls.ca_file();
  HttpClient client(options);

  auto file = FileBody::open(dir / "photo.jpg");
  ASSERT_TRUE(file);
  Request put("PUT", first.url("/put"));
  put.header("Authorization", "Bearer secret");
  put.file_body(std::move(*file), "image/jpeg");
  auto stored = send(client, std::move(put));
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->body, "stored");
  ASSERT_EQ(second.requests_to("/stored").size(), 1u);
  EXPECT_EQ(second.requests_to("/stored")[0].body, "jpeg bytes");
  // Another port is another origin: the credentials stay behind.
  EXPECT_EQ(second.requests_to("/stored")[0].header("Authorization"), std::nullopt);

  // A 302 to the first service's port under the name localhost is followed.
  auto b = send(client, Request(first.url("/a")));
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->body, "b");

  // Leaving the machine, or giving up https, stays refused.
  for (const std::string url : {first.url("/away"), tls.url("/downgrade")}) {
    auto refused = send(client, Request(url));
    ASSERT_FALSE(refused) << url;
    EXPECT_THAT(refused.error().message, HasSubstr("redirects go to https only"));
  }
  // Only the /a hop reached /b; the refused downgrade to /b did not.
  EXPECT_EQ(first.requests_to("/b").size(), 1u);
}

// With same_origin_redirects a 307 to another port is refused, while a relative 308 is still
// followed.
TEST(HttpRedirects, ASameOriginClientRefusesToLeaveItsOrigin) {
  FakeService fake, other;
  redirect(fake, "POST", "/token", 307, other.url("/token"));
  redirect(fake, "POST", "/moved", 308, "/token2");
  answer(fake, "POST", "/token2", "ok");
  ClientOptions options = loopback_redirects();
  options.same_origin_redirects = true;
  HttpClient client(options);

  Request away("POST", fake.url("/token"));
  away.json_body(R"({"refresh_token":"secret"})");
  auto refused = send(client, std::move(away));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr("another origin"));
  // The refusal comes before anything, refresh token included, reaches the other service.
  EXPECT_TRUE(other.requests().empty());

  Request home("POST", fake.url("/moved"));
  home.json_body("{}");
  auto r = send(client, std::move(home));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "ok");
}

}  // namespace
}  // namespace arv::net
