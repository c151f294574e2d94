// The fake service's own rules that other suites rely on: fault counts, route precedence, files.
#include "fixtures/fake_service.h"

#include <gtest/gtest.h>

#include <fstream>

#include "net/http_client.h"
#include "net/net_test_util.h"
#include "fixtures/run_coroutine.h"
#include "fixtures/temp_dir.h"

namespace arv::test {
namespace {

using net::HttpClient;
using net::Request;

TEST(FakeService, FaultsApplyToMatchingRequestsForTheirCount) {
  FakeService fake;
  fake.route("GET", "/api/jobs", [](const FakeRequest&) { return FakeReply::json("[]"); });
  fake.add_fault(
      "GET", "/api/jobs",
      {.status = 429, .body = R"({"error":"slow down"})", .retry_after = "7", .times = 2});
  fake.add_fault("POST", "/api/jobs", {.status = 500});  // other method: never matches a GET
  HttpClient client;

  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    auto r = run_coro(client.send(Request(fake.url("/api/jobs"))));
    ASSERT_TRUE(r) << r.error().message;
    statuses.push_back(r->status);
    if (r->status == 429) {
      EXPECT_EQ(r->header("Retry-After"), "7");
      EXPECT_EQ(r->body, R"({"error":"slow down"})");
    } else {
      EXPECT_EQ(r->header("Retry-After"), std::nullopt);
      EXPECT_EQ(r->body, "[]");
    }
  }
  EXPECT_EQ(statuses, (std::vector<int>{429, 429, 200}));
  EXPECT_EQ(fake.requests_to("/api/jobs").size(), 3u);  // faulted requests are recorded too
}

TEST(FakeService, LaterRoutesWinAndFilesAreServedWhole) {
  TempDir dir;
  const std::string content = "file content\n";
  std::ofstream(dir / "a.txt") << content;
  FakeService fake;
  fake.route("GET", "/v/.*", [](const FakeRequest&) { return FakeReply::text("default"); });
  fake.route("GET", "/v/special", [](const FakeRequest&) { return FakeReply::text("override"); });
  fake.serve_file("/files/a.txt", dir / "a.txt");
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
  EXPECT_EQ(file->header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(missing->status, 404);
}

}  // namespace
}  // namespace arv::test
