// The fake service's own rules that other suites rely on: fault counts, route precedence, files.
#include "fixtures/fake_service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "fixtures/run_coroutine.h"
#include "fixtures/temp_dir.h"
#include "net/http_client.h"
#include "net/net_test_util.h"

namespace arv::test {
namespace {

using net::HttpClient;
using net::Request;

// A fault with times = 2 replaces the route's reply for the first two matching GETs only,
// answering with its own status, body and Retry-After; after that the route answers.
TEST(FakeService, FaultsApplyToMatchingRequestsForTheirCount) {
  FakeService fake;
  fake.route("GET", "/api/jobs", [](const FakeRequest&) { return FakeReply::json("[]"); });
  fake.add_fault(
      "GET", "/api/jobs",
      {.status = 429, .body = R"({"error":"slow down"})", .retry_after = "7", .times = 2});
  // Faults match on method and path together.
  fake.add_fault("POST", "/api/jobs", {.status = 500});  // other method: never matches a GET
  HttpClient client;

  std::vector<int> statuses;
  // Three requests, so the third one shows the route answering again once the fault's count is
  // used up.
  for (int i = 0; i < 3; ++i) {
    auto r = run_coro(client.send(Request(fake.url("/api/jobs"))));
    ASSERT_TRUE(r) << r.error().message;
    statuses.push_back(r->status);
    if (r->status == 429) {
      EXPECT_EQ(r->header("Retry-After"), "7");
      EXPECT_EQ(r->body, R"({"error":"slow down"})");
    } else {
      // The route's reply carries no Retry-After, so that header comes only from the fault.
      EXPECT_EQ(r->header("Retry-After"), std::nullopt);
      EXPECT_EQ(r->body, "[]");
    }
  }
  EXPECT_EQ(statuses, (std::vector<int>{429, 429, 200}));
  EXPECT_EQ(fake.requests_to("/api/jobs").size(), 3u);  // faulted requests are recorded too
}

// "/v/.*" is a pattern that also matches "/v/special"; the route added later is the one that
// answers it, and "/v/other" matches only the first route.
TEST(FakeService, LaterRoutesWinAndFilesAreServedWhole) {
  TempDir dir;
  const std::string content = "file content\n";
  std::ofstream(dir / "a.txt") << content;
  FakeService fake;
  fake.route("GET", "/v/.*", [](const FakeRequest&) { return FakeReply::text("default"); });
  fake.route("GET", "/v/special", [](const FakeRequest&) { return FakeReply::text("override"); });
  fake.serve_file("/files/a.txt", dir / "a.txt");
  // Registering a file that does not exist is accepted; the request for it is answered with 404.
  fake.serve_file("/files/missing.txt", dir / "missing.txt");
  HttpClient client;

  auto special = run_coro(client.send(Request(fake.url("/v/special"))));
  auto other = run_coro(client.send(Request(fake.url("/v/other"))));
  auto file = run_coro(client.send(Request(fake.url("/files/a.txt"))));
  auto missing = run_coro(client.send(Request(fake.url("/files/missing.txt"))));
  ASSERT_TRUE(special && other && file && missing);
  EXPECT_EQ(special->body, "override");
  EXPECT_EQ(other->body, "default");
  EXPECT_EQ(file->body, content);
  // Content-Length is the file's full size: "file content\n" is 13 bytes.
  EXPECT_EQ(file->header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(missing->status, 404);
}

TEST(FakeService, FormBodiesReachRoutesUpToFourMebibytes) {
  // The cap is 4194304 bytes, compared against the whole body.
  constexpr std::size_t kCap = 4 * 1024 * 1024;
  struct Case {
    std::string method;
    std::string content_type;
    std::size_t size;  // of the body, "k=" and filler
    bool reaches_route;
  };
  // The cases sit on both sides of the cap: exactly kCap reaches the route and kCap + 1 gets 413.
  // A charset parameter on the form type does not lift the cap, PATCH is capped like POST, and an
  // empty body still reaches the route.
  const Case cases[] = {
      {"POST", "application/x-www-form-urlencoded", 8193, true},
      {"POST", "application/x-www-form-urlencoded", kCap, true},
      {"POST", "application/x-www-form-urlencoded", kCap + 1, false},
      {"POST", "application/x-www-form-urlencoded; charset=UTF-8", kCap + 1, false},
      {"PATCH", "application/x-www-form-urlencoded", 300'000, true},
      {"PATCH", "application/x-www-form-urlencoded", kCap + 1, false},
      {"POST", "application/json", kCap + 1, true},  // only forms have a cap
      {"POST", "application/x-www-form-urlencoded", 0, true},
  };
  FakeService fake;
  std::vector<std::size_t> seen;  // form("k") sizes the routes got, in order
  std::mutex mutex;
  for (const char* method : {"POST", "PATCH"}) {
    // One handler serves both methods. seen is guarded by the mutex because the handler runs on
    // the fake service's side while the test thread reads seen at the end.
    fake.route(method, "/form", [&](const FakeRequest& r) {
      std::lock_guard lock(mutex);
      // For the empty body there is no "k" field, so value_or("") records 0.
      seen.push_back(r.form("k").value_or("").size());
      return FakeReply::text("taken");
    });
  }
  HttpClient client;  // one client: a refusal leaves its connection usable for the next case
  std::vector<std::size_t> expected_seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.content_type + " " + std::to_string(c.size));
    const std::size_t before = fake.requests().size();
    // A size of 8193 gives "k=" followed by 8191 'x', so the route sees a form("k") of 8191 bytes.
    std::string body = c.size == 0 ? std::string() : "k=" + std::string(c.size - 2, 'x');
    Request request(c.method, fake.url("/form"));
    request.bytes_body(std::move(body), c.content_type);
    auto r = run_coro(client.send(std::move(request)));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(fake.requests().size(), before + 1);  // refused ones are recorded too
    if (c.reaches_route) {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "taken");
      // The recorded body is the full body sent, "k=" included.
      EXPECT_EQ(fake.requests().back().body.size(), c.size);
      expected_seen.push_back(c.size == 0 ? 0 : c.size - 2);
    } else {
      EXPECT_EQ(r->status, 413);
      // A refused body is recorded as empty, not as the bytes that were sent.
      EXPECT_EQ(fake.requests().back().body, "");
    }
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, expected_seen);
}

}  // namespace
}  // namespace arv::test
