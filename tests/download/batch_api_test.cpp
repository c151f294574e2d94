/*
 * Tests the batch client calls get_batch_list, get_batch_detail and send_batch_status against an
 * in-process fake HTTP service seeded with batches. Each test checks both the parsed results and
 * the raw requests the fake recorded. Each call runs its coroutine to completion through run_on on
 * a one-thread runtime, so the call has finished before its assertions read the fake's request
 * log. Faults injected into the fake replace its normal replies to force status, parse, truncation
 * and timeout errors, which are checked by their exact message or its prefix.
 */
#include "download/batch_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/fake_batches.h"
#include "fixtures/fake_service.h"
#include "fixtures/ports.h"
#include "fixtures/run_coroutine.h"

namespace arv::download {
namespace {

using arv::test::FakeBatch;
using arv::test::FakeBatches;
using arv::test::Fault;
using arv::test::run_on;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kToken = "token-of-the-test";

// Gives a token source that always succeeds; the lambda captures its own copy of the string, so
// the source outlives the argument.
net::AccessTokenSource fixed_token(std::string token) {
  return [token]() -> boost::asio::awaitable<Result<std::string>> { co_return token; };
}

class BatchApiTest : public ::testing::Test {
 protected:
  // A new endpoint with default timeouts is built for each call, so a test that needs other limits
  // copies one and changes it.
  net::ServiceEndpoint service() const { return {fake.base_url(), fixed_token(kToken)}; }

  // Each helper blocks until its coroutine has finished on rt, so the result and the fake's
  // request log are complete when it returns.
  Result<BatchList> list(std::optional<std::string> cursor = std::nullopt,
                         std::optional<BatchListFilters> filters = std::nullopt) {
    return run_on(rt, get_batch_list(service(), std::move(cursor), std::move(filters)));
  }
  Result<BatchDetail> detail(std::string id) {
    return run_on(rt, get_batch_detail(service(), std::move(id)));
  }
  Status set_status(std::string id, std::string status) {
    return run_on(rt, send_batch_status(service(), std::move(id), std::move(status)));
  }

  // Registers one batch with a single file in the fake; the listing test expects batches back in
  // the order they were seeded.
  void seed(std::string id, std::string status, std::string created_at, std::string job_id,
            std::string job_name, std::string delivery) {
    FakeBatch b;
    b.summary =
        FakeBatch::make_summary(std::move(id), std::move(status), std::move(created_at),
                                std::move(job_id), std::move(job_name), std::move(delivery));
    b.files = {{"IMG_1.jpg", "jpeg bytes"}};
    batches.add(std::move(b));
  }

  // Declaration order matters: batches is built with a reference to fake, so fake must be
  // constructed first.
  runtime::Runtime rt{1};
  arv::test::FakeService fake;
  FakeBatches batches{fake, kToken};
};

// Collects batch ids in page order, for comparison against an expected sequence.
std::vector<std::string> ids(const BatchList& list) {
  std::vector<std::string> out;
  for (const auto& b : list.batches) out.push_back(b.id);
  return out;
}

TEST_F(BatchApiTest, ListingPagesByCursor) {
  // Five batches at page size 2 give pages of 2, 2 and 1, so there are three requests. Job ids
  // alternate through i % 2, so every page reports two jobs, even the last page, which holds only
  // B-5.
  for (int i = 1; i <= 5; ++i)
    seed("B-" + std::to_string(i), "READY_FOR_DOWNLOAD",
         "2026-03-0" + std::to_string(i) + "T10:00:00Z", "J-" + std::to_string(i % 2),
         "Job " + std::to_string(i % 2), "HOME");
  batches.set_page_size(2);

  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  int pages = 0;
  // Follows next_cursor until has_more is false. If has_more is true but no cursor comes back, the
  // ASSERT stops the test instead of looping forever.
  for (;;) {
    auto page = list(cursor);
    ASSERT_TRUE(page) << page.error();
    ++pages;
    for (auto& id : ids(*page)) seen.push_back(id);
    EXPECT_EQ(page->jobs.size(), 2u);
    if (!page->has_more) {
      EXPECT_FALSE(page->next_cursor);
      break;
    }
    ASSERT_TRUE(page->next_cursor);
    cursor = page->next_cursor;
  }
  EXPECT_EQ(pages, 3);
  EXPECT_THAT(seen, ElementsAre("B-1", "B-2", "B-3", "B-4", "B-5"));

  // The service's cursors hold "+", "/" and "="; they went back percent-encoded.
  auto requests = fake.requests_to(FakeBatches::kListPattern);
  ASSERT_EQ(requests.size(), 3u);
  // The first request sends no cursor at all, so its query is empty rather than an empty cursor
  // parameter.
  EXPECT_EQ(requests[0].query, "");
  EXPECT_EQ(requests[1].query, "cursor=p%2B2%2F%3D%3D");
  EXPECT_EQ(requests[2].query, "cursor=p%2B4%2F%3D%3D");
  // Every page request, not only the first, carries the bearer token.
  for (const auto& r : requests)
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
}

TEST_F(BatchApiTest, EveryFilterReachesTheServicePercentEncoded) {
  // Each batch but the first fails exactly one filter: delivery, status, creation date outside the
  // range, or job id. So only B-été 1 should come back.
  seed("B-été 1", "READY_FOR_DOWNLOAD", "2026-03-10T10:00:00Z", "J/1&x", "École été",
       "SCHOOL+HOME");
  seed("B-été 2", "READY_FOR_DOWNLOAD", "2026-03-10T10:00:00Z", "J/1&x", "École été", "HOME");
  seed("B-été 3", "DOWNLOADED", "2026-03-10T10:00:00Z", "J/1&x", "École été", "SCHOOL+HOME");
  seed("B-été 4", "READY_FOR_DOWNLOAD", "2026-04-10T10:00:00Z", "J/1&x", "École été",
       "SCHOOL+HOME");
  seed("B-autre", "READY_FOR_DOWNLOAD", "2026-03-10T10:00:00Z", "J-2", "Autre", "SCHOOL+HOME");

  // The fields are set in a different order from the one the query shows, so the parameter order
  // is fixed by the client.
  BatchListFilters f;
  f.delivery = "SCHOOL+HOME";
  // The surrounding whitespace on status and q is trimmed before sending, as the expected query
  // shows.
  f.status = " READY_FOR_DOWNLOAD\t";
  f.job_id = "J/1&x";
  f.date_to = "2026-03-31";
  f.date_from = "2026-03-01";
  f.q = "  été ";
  auto page = list(std::nullopt, f);
  ASSERT_TRUE(page) << page.error();
  EXPECT_THAT(ids(*page), ElementsAre("B-été 1"));

  auto requests = fake.requests_to(FakeBatches::kListPattern);
  ASSERT_EQ(requests.size(), 1u);
  // The non-ASCII q is sent as UTF-8 percent-encoding, and the "/", "&" and "+" in jobId and
  // delivery are escaped so they are not read as separators or a space.
  EXPECT_EQ(requests[0].query,
            "q=%C3%A9t%C3%A9&dateFrom=2026-03-01&dateTo=2026-03-31&jobId=J%2F1%26x"
            "&status=READY_FOR_DOWNLOAD&delivery=SCHOOL%2BHOME");
}

TEST_F(BatchApiTest, DetailOfABatchWhoseIdNeedsEncoding) {
  FakeBatch b;
  // The id contains a slash and a space, both of which need escaping in a URL path.
  b.summary = FakeBatch::make_summary("lot/7 a");
  // Only the first file gives an explicit client path, and only that one is checked.
  b.files = {{"IMG_1.jpg", "one", "orders/1/IMG_1.jpg"}, {"IMG_2.jpg", "two"}};
  batches.add(std::move(b));

  auto d = detail("lot/7 a");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->batch["id"], "lot/7 a");
  ASSERT_EQ(d->files.size(), 2u);
  EXPECT_EQ(d->files[0].suggested_client_path, "orders/1/IMG_1.jpg");
  EXPECT_EQ(d->checksums.at("IMG_2.jpg"),
            "3fc4ccfe745870e2c0d99f71f30ff0656c8dedd41cc1d7d3d376b0dbe685e2f3");  // SHA-256("two")
  // Only the prefix is compared, so anything the service appends after the file path does not
  // affect the check.
  EXPECT_THAT(d->files[1].url, StartsWith(fake.url(batches.file_path("lot/7 a", "IMG_2.jpg"))));

  auto requests = fake.requests_to("/api/self-fulfill/batches/lot/7 a");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kToken);

  // An unknown id comes back as a server error built from the 404 status line.
  auto missing = detail("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Server error: 404 Not Found");
}

TEST_F(BatchApiTest, DetailListsDigestsAsTheServiceGivesThem) {
  using Digest = arv::test::FakeBatchFile::Digest;
  FakeBatch b;
  b.summary = FakeBatch::make_summary("B-1");
  // download_urls_only makes the fake reply with download URLs only, so files stays empty while
  // download_urls and checksums are filled.
  b.download_urls_only = true;
  b.files = {{"a.jpg", "two", "", "PRINT", Digest::Correct},
             {"b.jpg", "two", "", "PRINT", Digest::UpperCase},
             {"c.jpg", "two", "", "PRINT", Digest::Wrong},
             {"d.jpg", "two", "", "PRINT", Digest::Absent}};
  batches.add(std::move(b));
  auto d = detail("B-1");
  ASSERT_TRUE(d) << d.error();
  EXPECT_TRUE(d->files.empty());
  EXPECT_EQ(d->download_urls.size(), 4u);
  const std::string digest = "3fc4ccfe745870e2c0d99f71f30ff0656c8dedd41cc1d7d3d376b0dbe685e2f3";
  // Digests pass through unchanged: upper case is kept, a wrong value is kept, and an absent
  // digest leaves no entry.
  EXPECT_EQ(d->checksums.at("a.jpg"), digest);
  EXPECT_EQ(d->checksums.at("b.jpg"),
            "3FC4CCFE745870E2C0D99F71F30FF0656C8DEDD41CC1D7D3D376B0DBE685E2F3");
  EXPECT_NE(d->checksums.at("c.jpg"), digest);
  EXPECT_FALSE(d->checksums.contains("d.jpg"));
}

TEST_F(BatchApiTest, ServerErrorsAnswerTheStatusLineAndIgnoreTheBody) {
  // 599 has no standard reason phrase, so the message shows a placeholder. The body, which would
  // parse as an empty list, is never used.
  const std::vector<std::pair<int, std::string>> cases = {
      {500, "Server error: 500 Internal Server Error"},
      {503, "Server error: 503 Service Unavailable"},
      {401, "Server error: 401 Unauthorized"},
      {599, "Server error: 599 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) {
    // Faults are cleared each round so only this case's status applies. The ".*" pattern matches
    // list and detail requests alike.
    fake.clear_faults();
    fake.add_fault("GET", ".*", Fault{.status = status, .body = R"({"batches":[]})"});
    auto page = list();
    ASSERT_FALSE(page) << status;
    EXPECT_EQ(page.error(), text);
    auto d = detail("B-1");
    ASSERT_FALSE(d) << status;
    EXPECT_EQ(d.error(), text);
  }
}

TEST_F(BatchApiTest, BodiesThatAreNotValidRecordsAreParseErrors) {
  // Non-JSON, an empty body, a body without batches, a batch with only an id, trailing text and a
  // duplicate key all give the same generic decode message.
  for (std::string body :
       {"<html>oops</html>", "", R"({"nextCursor":"x"})", R"({"batches":[{"id":"B"}]})",
        R"({"batches":[]} trailing)", R"({"batches":[],"batches":[]})"}) {
    fake.clear_faults();
    fake.add_fault("GET", ".*", Fault{.status = 200, .body = body});
    auto page = list();
    ASSERT_FALSE(page) << body;
    EXPECT_EQ(page.error(), "Parse error: error decoding response body") << body;
    auto d = detail("B-1");
    ASSERT_FALSE(d) << body;
    EXPECT_EQ(d.error(), "Parse error: error decoding response body") << body;
  }
}

TEST_F(BatchApiTest, ABodyCutShortIsAParseErrorWithTheClientsDescription) {
  seed("B-1", "READY_FOR_DOWNLOAD", "2026-03-01T10:00:00Z", "J", "Job", "HOME");
  // The list reply is cut short after a few bytes. The error still starts with "Parse error: " but
  // carries the HTTP client's own description, not the generic message.
  fake.add_fault("GET", FakeBatches::kListPattern, Fault{.truncate_after = 10});
  auto page = list();
  ASSERT_FALSE(page);
  EXPECT_THAT(page.error(), StartsWith("Parse error: "));
  EXPECT_NE(page.error(), "Parse error: error decoding response body");
}

TEST_F(BatchApiTest, UnreachableOrSilentServiceIsANetworkError) {
  // Nothing listens on this loopback port, so the connection fails without any reply.
  const int closed_port = arv::test::closed_loopback_port();
  net::ServiceEndpoint unreachable{"http://127.0.0.1:" + std::to_string(closed_port),
                                   fixed_token(kToken)};
  auto page = run_on(rt, get_batch_list(unreachable, std::nullopt, std::nullopt));
  ASSERT_FALSE(page);
  EXPECT_THAT(page.error(), StartsWith("Network error: "));

  // A service that accepts the request and never answers is bounded by the request limit.
  EXPECT_EQ(net::ServiceEndpoint{}.connect_timeout, std::chrono::seconds(20));
  EXPECT_EQ(net::ServiceEndpoint{}.request_timeout, std::chrono::seconds(60));
  // Both methods are delayed 30 seconds, far beyond the 100 ms request limit set below, so both
  // calls fail as network errors long before the delay ends.
  fake.add_fault("GET", ".*", Fault{.delay = std::chrono::seconds(30)});
  fake.add_fault("PATCH", ".*", Fault{.delay = std::chrono::seconds(30)});
  auto silent = service();
  silent.request_timeout = std::chrono::milliseconds(100);
  auto slow = run_on(rt, get_batch_detail(silent, "B-1"));
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow.error(), StartsWith("Network error: "));
  auto slow_status = run_on(rt, send_batch_status(silent, "B-1", "FULFILLED"));
  ASSERT_FALSE(slow_status);
  EXPECT_THAT(slow_status.error(), StartsWith("Network error: "));
}

TEST_F(BatchApiTest, StatusChangeSendsOneJsonMemberAndIgnoresTheReplyBody) {
  seed("B-1", "READY_FOR_DOWNLOAD", "2026-03-01T10:00:00Z", "J", "Job", "HOME");
  ASSERT_TRUE(set_status("B-1", "FULFILLED"));
  // The fake's own store shows the new status, not just a successful reply.
  EXPECT_EQ(batches.status_of("B-1"), "FULFILLED");
  auto requests = fake.requests_to("/api/self-fulfill/batches/B-1");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PATCH");
  EXPECT_EQ(requests[0].body, R"({"status":"FULFILLED"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kToken);

  // Any status text is forwarded; a 204 without body and a 200 with anything succeed.
  fake.add_fault("PATCH", ".*", Fault{.status = 204, .times = 1});
  EXPECT_TRUE(set_status("B-1", "SOMETHING NEW"));
  fake.add_fault("PATCH", ".*", Fault{.status = 200, .body = "<not json>", .times = 1});
  EXPECT_TRUE(set_status("B-1", "DOWNLOADED"));
  // The last recorded body shows the new status was sent even though the reply was not JSON.
  EXPECT_EQ(fake.requests_to("/api/self-fulfill/batches/B-1").back().body,
            R"({"status":"DOWNLOADED"})");

  // This fault has no count, so it answers every PATCH after it. The JSON error body does not
  // appear in the message.
  fake.add_fault("PATCH", ".*", Fault{.status = 409, .body = R"({"error":"conflict"})"});
  auto refused = set_status("B-1", "FULFILLED");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Server error: 409 Conflict");
}

TEST_F(BatchApiTest, NoTokenNoRequest) {
  // The failing token source's text is returned unchanged by all three calls. The fake records no
  // request, so the token is fetched before anything is sent.
  net::ServiceEndpoint signed_out{fake.base_url(),
                                  []() -> boost::asio::awaitable<Result<std::string>> {
                                    co_return fail("AUTH_NOT_AUTHENTICATED");
                                  }};
  auto page = run_on(rt, get_batch_list(signed_out, std::nullopt, std::nullopt));
  auto d = run_on(rt, get_batch_detail(signed_out, "B-1"));
  auto s = run_on(rt, send_batch_status(signed_out, "B-1", "FULFILLED"));
  ASSERT_FALSE(page);
  ASSERT_FALSE(d);
  ASSERT_FALSE(s);
  EXPECT_EQ(page.error(), "AUTH_NOT_AUTHENTICATED");
  EXPECT_EQ(d.error(), "AUTH_NOT_AUTHENTICATED");
  EXPECT_EQ(s.error(), "AUTH_NOT_AUTHENTICATED");
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace arv::download
