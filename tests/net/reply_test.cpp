/*
 * Tests fetch_reply, which sends a request and reads the reply under ReplyOptions. The fixture
 * serves /thing (201 JSON with an X-Request-Id), /missing (404 JSON) and a 300003-byte /blob.
 * fetch sends a path through a new HttpClient built from the given client options and blocks until
 * it is done. The tests check which bodies each ReadBody mode reads, and how failures split into
 * NoResponse, BrokenBody and TooLarge, with the head kept whenever it arrived.
 */
#include "net/reply.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/fake_service.h"
#include "fixtures/ports.h"
#include "fixtures/run_coroutine.h"

namespace arv::net {
namespace {

using arv::test::FakeReply;
using arv::test::FakeRequest;
using arv::test::FakeService;
using arv::test::Fault;
using arv::test::run_coro;
using testing::HasSubstr;

class ReplyTest : public testing::Test {
 protected:
  ReplyTest() {
    service.route("GET", "/thing", [](const FakeRequest&) {
      FakeReply reply = FakeReply::json(R"({"ok":true})", 201);
      reply.headers.emplace_back("X-Request-Id", "r-7");
      return reply;
    });
    service.route("GET", "/missing", [](const FakeRequest&) {
      return FakeReply::json(R"({"error":"not_found"})", 404);
    });
    service.serve_blob("/blob", std::make_shared<const std::string>(kBlob));
  }

  // A fresh HttpClient per call lets a test set client options such as the time-out for one fetch
  // only.
  Result<Response, ReplyError> fetch(std::string path, ReplyOptions options = {},
                                     ClientOptions client = {}) {
    return run_coro(
        fetch_reply(HttpClient(std::move(client)), Request(service.url(path)), options));
  }

  // 300000 bytes plus "end" make 300003, so a cap one byte short trips TooLarge.
  static inline const std::string kBlob = std::string(300'000, 'b') + "end";
  FakeService service;
};

TEST_F(ReplyTest, HandsBackStatusHeadersAndBodyAsTheOptionsSay) {
  struct Case {
    const char* path;
    ReadBody read;
    int status;
    std::string body;
  };
  // Only2xx reads the 201 body and drops the 404 one, Never drops both, Always keeps both; status
  // and headers come back every time.
  const std::vector<Case> cases = {
      {"/thing", ReadBody::Always, 201, R"({"ok":true})"},
      {"/thing", ReadBody::Only2xx, 201, R"({"ok":true})"},
      {"/thing", ReadBody::Never, 201, ""},
      {"/missing", ReadBody::Always, 404, R"({"error":"not_found"})"},
      {"/missing", ReadBody::Only2xx, 404, ""},
      {"/missing", ReadBody::Never, 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(static_cast<int>(c.read)));
    auto reply = fetch(c.path, {.read_body = c.read});
    ASSERT_TRUE(reply) << reply.error().error.message;
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    // The lower-case name must still find the header, so lookup ignores case.
    EXPECT_EQ(reply->header("content-type"), "application/json");
    if (c.status == 201) {
      EXPECT_EQ(reply->header("X-Request-Id"), "r-7");
    }
  }
}

TEST_F(ReplyTest, NoResponseIsToldFromABodyThatBrokeOff) {
  // Nothing listens: no head, no status.
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port());
  auto refused = run_coro(fetch_reply(HttpClient(), Request(closed + "/thing")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().failure, ReplyFailure::NoResponse);
  EXPECT_EQ(refused.error().error.kind, HttpErrorKind::Connect);
  EXPECT_FALSE(refused.error().head);

  // The connection is dropped before any answer.
  service.add_fault("GET", "/thing", Fault{.reset_at_once = true, .times = 1});
  auto reset = fetch("/thing");
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().failure, ReplyFailure::NoResponse);
  EXPECT_FALSE(reset.error().head);

  // The head arrives, then the body is cut short: the head stays known, even for an error status
  // whose body the caller would have read.
  service.add_fault("GET", "/blob", Fault{.truncate_after = 1000, .times = 1});
  auto cut = fetch("/blob");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().failure, ReplyFailure::BrokenBody);
  ASSERT_TRUE(cut.error().head);
  EXPECT_EQ(cut.error().head->status, 200);
  EXPECT_FALSE(cut.error().error.message.empty());

  // A 429 whose 5000-byte body is cut after 10 bytes must fail as BrokenBody yet keep its head
  // with Retry-After.
  service.add_fault("GET", "/thing",
                    Fault{.status = 429,
                          .body = std::string(5000, 'x'),
                          .retry_after = "7",
                          .truncate_after = 10,
                          .times = 1});
  auto limited = fetch("/thing");
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().failure, ReplyFailure::BrokenBody);
  ASSERT_TRUE(limited.error().head);
  EXPECT_EQ(limited.error().head->status, 429);
  EXPECT_EQ(limited.error().head->header("Retry-After"), "7");

  // A body that stalls ends by the client's time-out, still after the head.
  service.add_fault("GET", "/blob", Fault{.stall_after = 1000, .times = 1});
  // The 300 ms time-out fires while the body stalls after 1000 bytes: kind Timeout, failure
  // BrokenBody.
  auto stalled = fetch("/blob", {}, {.timeout = std::chrono::milliseconds(300)});
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().failure, ReplyFailure::BrokenBody);
  EXPECT_EQ(stalled.error().error.kind, HttpErrorKind::Timeout);
}

TEST_F(ReplyTest, ABodyBeyondTheCapIsNotReadToTheEnd) {
  auto exact = fetch("/blob", {.max_body_bytes = kBlob.size()});
  ASSERT_TRUE(exact) << exact.error().error.message;
  EXPECT_EQ(exact->body, kBlob);

  // One byte under the body size fails with kReplyTooLarge and keeps the 200 head.
  auto over = fetch("/blob", {.max_body_bytes = kBlob.size() - 1});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().failure, ReplyFailure::TooLarge);
  EXPECT_EQ(over.error().error.message, kReplyTooLarge);
  ASSERT_TRUE(over.error().head);
  EXPECT_EQ(over.error().head->status, 200);

  // A body that is skipped is never too large.
  service.add_fault("GET", "/blob", Fault{.status = 500, .body = kBlob, .times = 1});
  // Only2xx skips the 500 body, so the 10-byte cap never applies.
  auto skipped = fetch("/blob", {.max_body_bytes = 10, .read_body = ReadBody::Only2xx});
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->status, 500);
  EXPECT_TRUE(skipped->body.empty());
}

}  // namespace
}  // namespace arv::net
