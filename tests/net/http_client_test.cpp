// Requests and replies of the HTTP client against the loopback fake service.
#include "net/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/fake_service.h"
#include "fixtures/run_coroutine.h"
#include "net/net_test_util.h"

namespace arv::net {
namespace {

using arv::test::FakeReply;
using arv::test::FakeRequest;
using arv::test::FakeService;
using arv::test::run_coro;
using arv::test::send;
using testing::HasSubstr;

TEST(HttpClient, ReturnsStatusHeadersAndBody) {
  FakeService fake;
  // The path is matched as a pattern, and captures[1] is its first group, "42" here; the query
  // string is not part of the match.
  fake.route("GET", "/api/items/([^/]+)", [](const FakeRequest& r) {
    auto reply = FakeReply::json(R"({"id":")" + r.captures[1] + R"("})", 201);
    reply.headers.emplace_back("X-Trace", "abc");
    reply.headers.emplace_back("Retry-After", "30");
    return reply;
  });
  HttpClient client;
  auto r = send(client, Request(fake.url("/api/items/42?q=a%20b")));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"({"id":"42"})");
  // Header lookup ignores letter case: the header was sent as "X-Trace".
  EXPECT_EQ(r->header("x-trace"), "abc");
  EXPECT_EQ(r->header("RETRY-AFTER"), "30");
  // FakeReply::json sets this Content-Type without being asked.
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  EXPECT_EQ(r->header("X-Missing"), std::nullopt);

  auto seen = fake.requests_to("/api/items/42");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The query is recorded as sent, still percent-encoded, while param() decodes %20 to a space.
  EXPECT_EQ(seen[0].query, "q=a%20b");
  EXPECT_EQ(seen[0].param("q"), "a b");
}

// Error statuses are not failures of the call: the Result holds a Response with the status and
// body. A path with no route gets 404.
TEST(HttpClient, ErrorStatusesAreHandedBack) {
  FakeService fake;
  fake.route("GET", "/broken", [](const FakeRequest&) { return FakeReply::text("oops", 500); });
  HttpClient client;

  auto broken = send(client, Request(fake.url("/broken")));
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 500);
  EXPECT_EQ(broken->body, "oops");

  auto missing = send(client, Request(fake.url("/nothing-here")));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST(HttpClient, SendsUserAgentOnlyWhenConfigured) {
  FakeService fake;
  fake.route("GET", "/ua", [](const FakeRequest&) { return FakeReply::text("ok"); });

  ASSERT_TRUE(send(HttpClient(), Request(fake.url("/ua"))));
  ASSERT_TRUE(send(HttpClient({.user_agent = "Arvelune-Windows/0.7.1"}), Request(fake.url("/ua"))));

  auto seen = fake.requests_to("/ua");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("User-Agent"), std::nullopt);
  // A default client sends no User-Agent at all; a configured one sends the string unchanged.
  EXPECT_EQ(seen[1].header("User-Agent"), "Arvelune-Windows/0.7.1");
}

TEST(HttpClient, SendsBodiesWithTheirContentTypes) {
  FakeService fake;
  fake.route("POST", "/form", [](const FakeRequest&) { return FakeReply::text("ok"); });
  fake.route("PATCH", "/json", [](const FakeRequest&) { return FakeReply::text("ok"); });
  fake.route("POST", "/raw", [](const FakeRequest&) { return FakeReply::text("ok"); });
  fake.route("DELETE", "/thing", [](const FakeRequest&) { return FakeReply::text("ok"); });
  HttpClient client;

  Request form("POST", fake.url("/form"));
  // Fields keep their given order. In values, a space becomes '+', and '[', '{', '"' and ':'
  // become %5B, %7B, %22 and %3A; an empty value still yields "empty=".
  form.header("Authorization", "Bearer t0k")
      .form_body(
          {{"intent", "get-credentials"}, {"files", R"([{"name":"a b.jpg"}])"}, {"empty", ""}});
  ASSERT_TRUE(send(client, std::move(form)));

  Request json("PATCH", fake.url("/json"));
  json.json_body(R"({"status":"DOWNLOADED"})");
  ASSERT_TRUE(send(client, std::move(json)));

  Request raw("POST", fake.url("/raw"));
  // The string is built with an explicit length of 4, so the leading NUL byte is part of the body.
  raw.body = std::string("\x00\x01zz", 4);
  ASSERT_TRUE(send(client, std::move(raw)));

  ASSERT_TRUE(send(client, Request("DELETE", fake.url("/thing"))));

  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer t0k");
  EXPECT_EQ(seen[0].body,
            "intent=get-credentials&files=%5B%7B%22name%22%3A%22a+b.jpg%22%7D%5D&empty=");
  EXPECT_EQ(seen[0].form("files"), R"([{"name":"a b.jpg"}])");
  EXPECT_EQ(seen[1].method, "PATCH");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].body, R"({"status":"DOWNLOADED"})");
  // A body without a declared type is not passed off as a form.
  EXPECT_EQ(seen[2].header("Content-Type"), std::nullopt);
  EXPECT_EQ(seen[2].body, std::string("\x00\x01zz", 4));
  EXPECT_EQ(seen[3].method, "DELETE");
  // No request carries an Expect header, whatever its method or body.
  for (const auto& r : seen) EXPECT_EQ(r.header("Expect"), std::nullopt) << r.path;
}

TEST(HttpClient, RefusesAddressesOtherThanHttpsOrLoopbackHttp) {
  struct Case {
    std::string url;
    std::string message_part;  // empty: accepted
  };
  const Case cases[] = {
      {"https://app.arvelune.example/api", ""},
      {"HTTPS://app.arvelune.example", ""},
      {"http://127.0.0.1:8787/api", ""},
      {"http://localhost:1/x", ""},
      {"http://LOCALHOST/x", ""},
      {"http://app.arvelune.example/api",
       "Refusing unencrypted address http://app.arvelune.example"},
      {"http://10.0.0.1/", "Refusing unencrypted address"},
      {"http://127.0.0.1.evil.example/", "Refusing unencrypted address"},
      {"http://127.0.0.1@evil.example/", "Refusing unencrypted address http://evil.example"},
      {"http://localhost.evil.example/", "Refusing unencrypted address"},
      {"ftp://127.0.0.1/file", "only https is allowed"},
      {"file:///etc/passwd", "only https is allowed"},
      {"not a url", "Invalid URL"},
      {"", "Invalid URL"},
  };
  for (const auto& c : cases) {
    auto r = check_url(c.url);
    if (c.message_part.empty()) {
      EXPECT_TRUE(r) << c.url << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.url;
      // Every refusal, whatever its reason, has the kind Other.
      EXPECT_EQ(r.error().kind, HttpErrorKind::Other) << c.url;
      EXPECT_THAT(r.error().message, HasSubstr(c.message_part)) << c.url;
    }
  }
}

// check_absolute_url accepts any scheme as long as there is a host, and its error is a plain
// string rather than an HttpError.
TEST(HttpClient, AbsoluteAddressesOfAnySchemeAreTellableFromRelativeOnes) {
  for (std::string url : {"https://updates.arvelune.example/desktop/setup.exe", "http://10.0.0.1/x",
                          "ftp://127.0.0.1/file", "custom://host/p?q=1"}) {
    auto r = check_absolute_url(url);
    EXPECT_TRUE(r) << url << ": " << r.error();
  }
  for (std::string url : {"/desktop/setup.exe", "setup.exe", "updates.arvelune.example/x", "",
                          "https://", "https://bad host/x"}) {
    auto r = check_absolute_url(url);
    ASSERT_FALSE(r) << url;
    EXPECT_THAT(r.error(), HasSubstr("Invalid URL")) << url;
  }
}

TEST(HttpClient, SendRefusesPlainHttpToOtherHosts) {
  HttpClient client;
  // These are refused before any connection is made, so no fake service is needed.
  for (std::string url : {"http://app.arvelune.example/api/x", "http://192.168.1.10:8787/"}) {
    auto r = send(client, Request(url));
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind, HttpErrorKind::Other);
    EXPECT_THAT(r.error().message, HasSubstr("Refusing unencrypted address")) << url;
  }
  // stream applies the same address check; the empty consumer is never reached.
  auto streamed = run_coro(client.stream(Request("http://example.com/"), {}));
  ASSERT_FALSE(streamed);
  EXPECT_THAT(streamed.error().message, HasSubstr("Refusing unencrypted address"));
}

}  // namespace
}  // namespace arv::net
