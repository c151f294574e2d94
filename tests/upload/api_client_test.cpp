// The upload service client against the fake upload service: the organisation check before
// every request, each ingest intent's reply and refusals, the job listing's pages, and the
// transport failures.
#include "upload/api_client.h"

#include <gtest/gtest.h>

#include <memory>

#include <fmt/format.h>

#include "fixtures/fake_auth.h"
#include "fixtures/fake_upload.h"
#include "fixtures/run_coroutine.h"
#include "upload/api_error_printer.h"

namespace arv::upload {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeUpload;
using test::UploadCall;
using test::UploadFault;

// Each test builds a fake upload service, seeds two jobs in the fixture, and makes clients whose
// token source reads a shared token the test may swap between calls. The client calls are
// coroutines, driven to completion one at a time by run_coro; each answers a Result whose ApiError
// the tests compare whole. Faults are set on the fake before a call, either injected per call
// kind, routed over a path, or added as a one-shot transport fault. kFarFuture is the expiry given
// to every token token_of makes, so the tokens these tests build do not expire.
constexpr std::int64_t kFarFuture = 4'000'000'000;

// A token for user-1 in `org`; the cases pass "", "ORG-1" and "org-2" to show the organisation
// must match exactly.
std::string token_of(std::string_view org) {
  return test::FakeAuth::make_access_token("user-1", org, kFarFuture);
}

class ApiClientTest : public ::testing::Test {
 protected:
  // The second job's id holds a space and a slash, so the ingest paths built from it must be
  // encoded for the fake to decode them back.
  ApiClientTest() {
    upload.add_job(FakeUpload::make_job("job-1", "First"));
    upload.add_job(FakeUpload::make_job("job 2/b", "Second"));
  }

  // The token source hands out whatever `token` holds at the time of the call.
  ApiClientSettings settings() {
    ApiClientSettings s;
    s.base_url = service.base_url();
    // The lambda keeps its own copy of the shared pointer, so a client made earlier still reads
    // whatever the test last stored in *token.
    s.access_token = [token =
                          token]() -> boost::asio::awaitable<Result<std::string, auth::AuthError>> {
      co_return *token;
    };
    return s;
  }
  // A client bound to `org`: before each request it compares that organisation with the token's,
  // and an empty one skips the check.
  ApiClient client(std::string org = "org-1") {
    return new_api_client_for_org(settings(), std::move(org));
  }

  test::FakeService service;
  FakeUpload upload{service};
  std::shared_ptr<Result<std::string, auth::AuthError>> token =
      std::make_shared<Result<std::string, auth::AuthError>>(token_of("org-1"));
};

// Each case sends two different calls, so the check is seen to guard more than one request kind.
TEST_F(ApiClientTest, OrganisationCheckRunsBeforeEveryRequest) {
  struct Case {
    std::string client_org;
    Result<std::string, auth::AuthError> token;
    std::optional<ApiError> expected;  // none: the request is sent and succeeds
  };
  // With no client organisation even an undecodable token goes out; with one, a token that cannot
  // be decoded or an auth failure becomes the matching ApiError, and a transient refresh failure
  // becomes a network error.
  const Case cases[] = {
      {"org-1", token_of("org-1"), std::nullopt},
      {"", token_of("org-2"), std::nullopt},
      {"", "not a token", std::nullopt},  // no organisation: the token is not decoded
      {"org-1", token_of("org-2"), ApiError::org_mismatch()},
      {"org-1", token_of("ORG-1"), ApiError::org_mismatch()},
      {"org-1", token_of(""), ApiError::org_mismatch()},
      {"org-1", "not a token", ApiError::unauthorized()},
      {"org-1", std::unexpected(auth::AuthError::not_authenticated()), ApiError::unauthorized()},
      {"org-1", std::unexpected(auth::AuthError::session_expired()), ApiError::unauthorized()},
      {"org-1", std::unexpected(auth::AuthError::rate_limited(30)), ApiError::rate_limited(30)},
      {"", std::unexpected(auth::AuthError::transient("HTTP 500")),
       ApiError::network("token refresh failed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client_org + " / " + (c.token ? *c.token : auth::debug_text(c.token.error())));
    *token = c.token;
    // Counted per case, since the service's request log grows across the loop.
    const auto before = service.requests().size();
    auto jobs = test::run_coro(list_jobs(client(c.client_org)));
    // The asset is unknown, so only the request count, not this call's success, is checked in the
    // passing cases.
    auto session = test::run_coro(confirm_upload(client(c.client_org), "job-1", "no-such-asset"));
    if (c.expected) {
      ASSERT_FALSE(jobs);
      EXPECT_EQ(jobs.error(), *c.expected);
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error(), *c.expected);
      // A failed check answers without touching the network: the log has not grown.
      EXPECT_EQ(service.requests().size(), before) << "a request was sent";
    } else {
      EXPECT_TRUE(jobs) << debug_text(jobs.error());
      // One request per call, and the first carries the token verbatim as a bearer token.
      ASSERT_EQ(service.requests().size(), before + 2);
      EXPECT_EQ(service.requests()[before].header("Authorization"), "Bearer " + *c.token);
    }
  }
}

// One session's whole life: credentials, a second batch joining it, a URL refresh, a refused
// confirmation, a failure report, then the asset and session statuses.
TEST_F(ApiClientTest, IngestIntentsRoundTrip) {
  std::vector<PresignFile> files = {new_upload_file("a b.jpg", 10), new_upload_file("c.png", 20)};
  auto creds = test::run_coro(request_credentials(client(), "job 2/b", files, std::nullopt));
  ASSERT_TRUE(creds) << debug_text(creds.error());
  ASSERT_EQ(creds->credentials.size(), 2u);
  auto call = upload.ingest_calls("get-credentials").at(0);
  EXPECT_EQ(call.path, "/api/admin/ingest/job 2/b/credentials");  // decoded by the fake
  EXPECT_EQ(call.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(call.header("User-Agent"), upload_user_agent());
  // The form encodes the space in "a b.jpg" as '+'.
  EXPECT_NE(call.body.find("a+b.jpg"), std::string::npos) << call.body;

  // A second request joins the server session it was given.
  auto more = test::run_coro(
      request_credentials(client(), "job 2/b", {new_upload_file("d.jpg", 5)}, creds->session_id));
  ASSERT_TRUE(more) << debug_text(more.error());
  EXPECT_EQ(more->session_id, creds->session_id);

  const std::string first = creds->credentials[0].asset_id;
  const std::string second = creds->credentials[1].asset_id;
  auto refreshed = test::run_coro(refresh_upload_url(client(), "job 2/b", first));
  ASSERT_TRUE(refreshed) << debug_text(refreshed.error());
  EXPECT_EQ(refreshed->asset_id, first);

  // The file never reached the store: the service refuses the confirmation with its own code.
  auto confirmed = test::run_coro(confirm_upload(client(), "job 2/b", first));
  ASSERT_FALSE(confirmed);
  EXPECT_EQ(confirmed.error(), ApiError::client(409, "UPLOAD_NOT_RECEIVED"));
  auto reported = test::run_coro(
      report_upload_failure(client(), "job 2/b", second, "s3-upload", ApiError::storage(403), 2));
  ASSERT_TRUE(reported) << debug_text(reported.error());

  auto statuses = test::run_coro(fetch_asset_statuses(client(), "job 2/b", {first, second}));
  ASSERT_TRUE(statuses) << debug_text(statuses.error());
  // The first asset stays UPLOADING because its confirmation was refused; the second is FAILED by
  // the report.
  EXPECT_EQ(*statuses, (std::vector<Asset>{{first, "UPLOADING"}, {second, "FAILED"}}));

  auto status = test::run_coro(fetch_session_status(client(), creds->session_id));
  ASSERT_TRUE(status) << debug_text(status.error());
  EXPECT_EQ(status->id, creds->session_id);
  EXPECT_EQ(status->status, "OPEN");
}

// A full chunk of long names makes a form far above 8 KiB; the fake takes it, as the service does.
TEST_F(ApiClientTest, FullChunkOfLongNamesGetsEveryCredentialAndStatus) {
  // kCredentialsMaxFiles files, each name over 1000 bytes with non-ASCII letters, so the one form
  // is far larger than common request limits.
  std::vector<PresignFile> files;
  for (std::size_t i = 0; i < kCredentialsMaxFiles; ++i)
    files.push_back(
        new_upload_file(fmt::format("Élève {:03} – {}.jpg", i, std::string(1000, 'n')), 1000 + i));
  // The chunker keeps all of them in a single request, so exactly one credentials call is
  // expected.
  ASSERT_EQ(chunk_presign_requests(files, kCredentialsMaxFiles).size(), 1u) << "one chunk";

  auto creds = test::run_coro(request_credentials(client(), "job-1", files, std::nullopt));
  ASSERT_TRUE(creds) << debug_text(creds.error());
  ASSERT_EQ(creds->credentials.size(), files.size());
  const auto calls = upload.ingest_calls("get-credentials");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_GT(calls[0].body.size(), 200'000u);
  const auto assets = upload.assets();
  ASSERT_EQ(assets.size(), files.size());
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The fake records assets in request order, which must match the order of the returned
    // credentials.
    EXPECT_EQ(assets[i].id, creds->credentials[i].asset_id);
    EXPECT_EQ(assets[i].filename, files[i].filename);
    ids.push_back(creds->credentials[i].asset_id);
  }

  auto statuses = test::run_coro(fetch_asset_statuses(client(), "job-1", ids));
  ASSERT_TRUE(statuses) << debug_text(statuses.error());
  // All the ids are asked for in one statuses call.
  EXPECT_EQ(upload.ingest_calls("asset-statuses").size(), 1u);
  ASSERT_EQ(statuses->size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ((*statuses)[i], (Asset{ids[i], "UPLOADING"}));
}

// Each case injects one fault into one call kind and checks the ApiError the client maps it to
// from status, code and detail fields.
TEST_F(ApiClientTest, RefusalsBecomeTheirKinds) {
  struct Case {
    UploadCall call;
    UploadFault fault;
    ApiError expected;
  };
  const Case cases[] = {
      {UploadCall::GetCredentials,
       UploadFault::error_code(409, "SESSION_NOT_ACCEPTING_UPLOADS", {{"sessionStatus", "CLOSED"}}),
       ApiError::session_closed("SESSION_NOT_ACCEPTING_UPLOADS", std::nullopt, "CLOSED")},
      {UploadCall::GetCredentials, UploadFault::rate_limited("30"), ApiError::rate_limited(30)},
      {UploadCall::GetCredentials, UploadFault::error(400, "Invalid intent"),
       ApiError::intent_unsupported()},
      {UploadCall::RefreshUploadUrl, UploadFault::error_code(404, "ASSET_NOT_FOUND"),
       ApiError::asset_not_found()},
      {UploadCall::ConfirmUpload,
       UploadFault::error_code(409, "ASSET_NOT_IN_UPLOADING_STATE", {{"assetStatus", "FAILED"}}),
       ApiError::asset_not_uploading("FAILED")},
      {UploadCall::ReportUploadFailure, UploadFault{.status = 503}, ApiError::server(503)},
      {UploadCall::AssetStatuses, UploadFault::error(403, "insufficient_scope"),
       ApiError::scope_missing()},
      {UploadCall::Jobs, UploadFault{.status = 401}, ApiError::unauthorized()},
      {UploadCall::SessionStatus, UploadFault::error_code(404, "SESSION_NOT_FOUND"),
       ApiError::session_closed("SESSION_NOT_FOUND", std::nullopt, std::nullopt)},
      // A success body that is not the record is the caller's Protocol failure.
      {UploadCall::GetCredentials, UploadFault{.status = 200, .body = json{{"sessionId", 7}}},
       ApiError::protocol("")},
  };
  // A real asset made first, so refresh, confirm and report target an existing asset and only the
  // injected fault decides the outcome.
  auto creds = test::run_coro(
      request_credentials(client(), "job-1", {new_upload_file("a.jpg", 1)}, std::nullopt));
  ASSERT_TRUE(creds) << debug_text(creds.error());
  const std::string asset = creds->credentials.at(0).asset_id;

  for (const auto& c : cases) {
    SCOPED_TRACE(debug_text(c.expected));
    upload.inject(c.call, c.fault);
    Result<void, ApiError> outcome;
    // The calls answer different success types; this keeps just success or the error in a
    // Result<void>.
    auto keep = [&](auto r) {
      if (r)
        outcome = {};
      else
        outcome = fail(r.error());
    };
    switch (c.call) {
      case UploadCall::GetCredentials:
        keep(test::run_coro(
            request_credentials(client(), "job-1", {new_upload_file("b.jpg", 1)}, std::nullopt)));
        break;
      case UploadCall::RefreshUploadUrl:
        keep(test::run_coro(refresh_upload_url(client(), "job-1", asset)));
        break;
      case UploadCall::ConfirmUpload:
        keep(test::run_coro(confirm_upload(client(), "job-1", asset)));
        break;
      case UploadCall::ReportUploadFailure:
        keep(test::run_coro(report_upload_failure(client(), "job-1", asset, "s3-upload",
                                                  ApiError::network("x"), 1)));
        break;
      case UploadCall::AssetStatuses:
        keep(test::run_coro(fetch_asset_statuses(client(), "job-1", {asset})));
        break;
      case UploadCall::Jobs:
        keep(test::run_coro(list_jobs(client())));
        break;
      case UploadCall::SessionStatus:
        keep(test::run_coro(fetch_session_status(client(), creds->session_id)));
        break;
    }
    ASSERT_FALSE(outcome);
    // A protocol error's message is only checked for its call's prefix, since its rest describes
    // the parse failure.
    if (c.expected.kind == ApiError::Kind::Protocol) {
      EXPECT_EQ(outcome.error().kind, ApiError::Kind::Protocol);
      EXPECT_TRUE(outcome.error().message.starts_with("credentials: ")) << outcome.error().message;
    } else {
      EXPECT_EQ(outcome.error(), c.expected);
    }
  }
}

// A key the reply record does not list may repeat and is ignored; a listed key such as hasMore
// appearing twice makes the page a protocol error.
TEST_F(ApiClientTest, RepeatedListedKeyFailsWhileUnlistedIsIgnored) {
  const std::string page = R"({"jobs":[],"hasMore":false,"nextCursor":null)";
  service.route("GET", test::regex_escape(FakeUpload::kJobsPath), [&](const test::FakeRequest&) {
    return test::FakeReply::json(page + R"(,"extra":1,"extra":2})");
  });
  auto ignored = test::run_coro(list_jobs(client()));
  ASSERT_TRUE(ignored) << debug_text(ignored.error());
  EXPECT_TRUE(ignored->empty());

  service.route("GET", test::regex_escape(FakeUpload::kJobsPath), [&](const test::FakeRequest&) {
    return test::FakeReply::json(page + R"(,"hasMore":false})");
  });
  auto repeated = test::run_coro(list_jobs(client()));
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().kind, ApiError::Kind::Protocol);
  EXPECT_TRUE(repeated.error().message.starts_with("jobs: ")) << repeated.error().message;
}

// With pages of two, five jobs come in pages of 2, 2 and 1, hence three requests and j4 last.
TEST(ApiClientPagesTest, JobListFollowsCursorsAndStopsOnARepeatedOne) {
  test::FakeService service;
  FakeUpload upload(service, {.jobs_page_size = 2});
  for (int i = 0; i < 5; ++i) upload.add_job(FakeUpload::make_job("j" + std::to_string(i), "J"));
  ApiClientSettings s;
  s.base_url = service.base_url();
  s.access_token = []() -> boost::asio::awaitable<Result<std::string, auth::AuthError>> {
    co_return std::string("tok");
  };
  auto jobs = test::run_coro(list_jobs(new_api_client(s)));
  ASSERT_TRUE(jobs) << debug_text(jobs.error());
  ASSERT_EQ(jobs->size(), 5u);
  EXPECT_EQ(jobs->back().id, "j4");
  EXPECT_EQ(service.requests_to(FakeUpload::kJobsPath).size(), 3u);

  // A service that keeps answering the same cursor is asked twice, not forever.
  service.route("GET", test::regex_escape(FakeUpload::kJobsPath), [](const test::FakeRequest&) {
    return test::FakeReply::json(R"({"jobs":[],"hasMore":true,"nextCursor":"c+/="})");
  });
  const auto before = service.requests_to(FakeUpload::kJobsPath).size();
  auto looping = test::run_coro(list_jobs(new_api_client(s)));
  ASSERT_TRUE(looping) << debug_text(looping.error());
  auto calls = service.requests_to(FakeUpload::kJobsPath);
  ASSERT_EQ(calls.size(), before + 2);
  // The cursor's '+', '/' and '=' reach the fake intact as the parameter's value.
  EXPECT_EQ(calls.back().param("cursor"), "c+/=");
}

TEST(ApiClientDecodeTest, ReplyBodyAndRetryAfter) {
  net::Response ok;
  ok.status = 204;
  // Split literal so that 'b' is not read as a further hex digit of the escape.
  ok.body =
      "a\xFF"
      "b";
  // The invalid byte 0xFF comes back as U+FFFD, encoded EF BF BD, while the rest of the body is
  // kept.
  EXPECT_EQ(decode_upload_api_response(ok).value(),
            "a\xEF\xBF\xBD"
            "b");

  // 304 and 1xx are refusals like any other status outside 200..299.
  for (int status : {101, 304}) {
    net::Response r;
    r.status = status;
    EXPECT_EQ(decode_upload_api_response(r).error(), ApiError::client(status, std::nullopt));
  }

  net::Response limited;
  limited.status = 429;
  limited.headers = {{"Retry-After", "30"}};
  EXPECT_EQ(decode_upload_api_response(limited).error(), ApiError::rate_limited(30));
  // A Retry-After that is not a clean number gives the plain 429 mapping with no delay.
  limited.headers = {{"Retry-After", "3\x80"}};
  EXPECT_EQ(decode_upload_api_response(limited).error(),
            map_upload_api_error(429, std::nullopt, ""));
  // Whitespace around the number is trimmed, so "\t45 " still means 45 seconds.
  limited.headers = {{"Retry-After", "\t45 "}};
  EXPECT_EQ(decode_upload_api_response(limited).error(), ApiError::rate_limited(45));
}

TEST_F(ApiClientTest, TransportFailures) {
  // A refusal whose body breaks off is a transport failure, not the status's kind.
  service.add_fault(
      "GET", ".*",
      {.status = 429, .body = std::string(1000, 'x'), .truncate_after = 10, .times = 1});
  auto cut = test::run_coro(list_jobs(client()));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ApiError::Kind::Network);

  auto slow_settings = settings();
  slow_settings.api_timeout = 200ms;
  // The one reply delayed 3 s against a 200 ms limit.
  service.add_fault("GET", ".*", {.delay = 3s, .times = 1});
  auto slow = test::run_coro(list_jobs(new_api_client(slow_settings)));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), ApiError::network("timed out"));

  auto nowhere_settings = settings();
  {
    test::FakeService closed;
    nowhere_settings.base_url = closed.base_url();
  }
  auto nowhere = test::run_coro(list_jobs(new_api_client(nowhere_settings)));
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), ApiError::unreachable("connection failed"));
}

}  // namespace
}  // namespace arv::upload
