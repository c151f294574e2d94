// The fake upload service's own rules, which the upload suites rely on: the protocol as the
// service speaks it, the object store's checks, and its faults.
#include "fixtures/fake_upload.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/run_coroutine.h"
#include "fixtures/temp_dir.h"
#include "net/http_client.h"
#include "upload/api_error_printer.h"
#include "upload/ingest_records.h"
#include "upload/ingest_requests.h"

namespace arv::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using upload::ApiError;

// The fake is set to require this token, and send adds it to each request.
constexpr const char* kToken = "tok-1";

class FakeUploadTest : public ::testing::Test {
 protected:
  // The second job's id holds a blank and a slash. Requests for it show that the path built for a
  // job reaches that job.
  FakeUploadTest() {
    upload.add_job(FakeUpload::make_job("job-1", "First"));
    upload.add_job(FakeUpload::make_job("job 2/b", "Second"));
  }

  // On a transport error it records a failure and returns an empty Response. The caller's checks
  // then fail on its status instead of stopping the test.
  net::Response send(net::Request request, const net::HttpClient& with = net::HttpClient()) {
    request.header("Authorization", std::string("Bearer ") + kToken);
    auto reply = run_coro(with.send(std::move(request)));
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? std::move(*reply) : net::Response{};
  }

  net::Response get(const std::string& path) { return send(net::Request(service.url(path))); }

  net::Response post(std::string_view job, const upload::FormFields& fields) {
    net::Request request("POST", service.url(upload::ingest_path(job)));
    request.form_body(fields);
    return send(std::move(request));
  }

  net::Response put(const std::string& url, std::string body, std::string content_type) {
    net::Request request("PUT", url);
    request.bytes_body(std::move(body), std::move(content_type));
    return send(std::move(request));
  }

  // Asks credentials for files of the given sizes (JPEGs), in a new server session or `session`.
  upload::CredentialResponse credentials(std::string_view job, std::vector<std::uint64_t> sizes,
                                         std::optional<std::string> session = std::nullopt) {
    std::vector<upload::PresignFile> items;
    for (std::size_t i = 0; i < sizes.size(); ++i)
      items.push_back(upload::new_upload_file("photo " + std::to_string(i) + ".jpg", sizes[i]));
    auto reply = post(
        job, upload::credentials_form(upload::serialize_presign_files(items).value(), session));
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto read = upload::read_credential_response(reply.body);
    EXPECT_TRUE(read) << upload::debug_text(read.error());
    return read.value_or(upload::CredentialResponse{});
  }

  // Passes the reply's status, Retry-After header and body through the client's own error mapping.
  // Expectations can then be written as the ApiError kinds the engine would see.
  ApiError refusal(const net::Response& reply) {
    auto retry_after = reply.header("Retry-After");
    return upload::map_upload_api_error(static_cast<std::uint16_t>(reply.status), retry_after,
                                        reply.body);
  }

  FakeService service;
  FakeUpload upload{service, {.token = kToken}};
};

TEST_F(FakeUploadTest, OneFileFromCredentialsToConfirmation) {
  // Sizes 5 and 3: the first asset's body must be exactly 5 bytes, hence "12345" below.
  auto reply = credentials("job 2/b", {5, 3});
  ASSERT_EQ(reply.credentials.size(), 2u);
  EXPECT_EQ(upload.sessions().size(), 1u);
  const auto& first = reply.credentials[0];
  // The address points at the fake's own /store/<asset id>, with its signature in the query.
  EXPECT_TRUE(first.upload_url.starts_with(service.url("/store/" + first.asset_id + "?")));
  EXPECT_GT(first.expires_at, std::chrono::system_clock::now() + 3500s);

  EXPECT_EQ(put(first.upload_url, "12345", "image/jpeg").status, 200);
  EXPECT_EQ(post("job 2/b", upload::confirm_upload_form(first.asset_id)).status, 200);
  // Confirming twice, or an asset whose bytes never came, is refused as the service does.
  EXPECT_EQ(refusal(post("job 2/b", upload::confirm_upload_form(first.asset_id))),
            ApiError::asset_not_uploading("UPLOADED"));
  EXPECT_EQ(refusal(post("job 2/b", upload::confirm_upload_form(reply.credentials[1].asset_id))),
            ApiError::client(409, "UPLOAD_NOT_RECEIVED"));

  // Reporting the second asset as failed is what makes it show FAILED in the status lookup below.
  auto report =
      post("job 2/b", upload::failure_report_form(reply.credentials[1].asset_id, "s3-upload",
                                                  ApiError::storage(403), 3));
  EXPECT_EQ(report.status, 200);

  // The unknown "asset-404" is left out of the reply rather than refused, so two entries come
  // back.
  const auto statuses =
      post("job 2/b",
           upload::asset_statuses_form({reply.credentials[1].asset_id, "asset-404", first.asset_id})
               .value());
  EXPECT_EQ(upload::read_asset_statuses(statuses.body).value(),
            (std::vector<upload::Asset>{{reply.credentials[1].asset_id, "FAILED"},
                                        {first.asset_id, "UPLOADED"}}));

  auto status = get(upload::session_status_path(reply.session_id));
  // After one confirmation and one failure report, the session is still OPEN.
  EXPECT_EQ(upload::read_session_status(status.body).value(),
            (upload::ServerSessionStatus{reply.session_id, "OPEN", 2, 1, 1}));

  const auto stored = upload.stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].asset_id, first.asset_id);
  EXPECT_EQ(stored[0].bytes, "12345");
  EXPECT_EQ(stored[0].content_type, "image/jpeg");

  // A later request with the session id joins the same server session.
  auto more = credentials("job 2/b", {1}, reply.session_id);
  EXPECT_EQ(more.session_id, reply.session_id);
  EXPECT_EQ(upload.sessions().size(), 1u);
  EXPECT_EQ(upload.ingest_calls("get-credentials").size(), 2u);
}

TEST_F(FakeUploadTest, TheStoreAcceptsOnlyWhatTheAddressWasIssuedFor) {
  const auto credential = credentials("job-1", {4}).credentials.at(0);
  const auto& url = credential.upload_url;
  // Swaps the last character for '1' if it is '0' and for '0' otherwise, so the address always
  // differs from the one issued.
  const auto tampered = url.substr(0, url.size() - 1) + (url.back() == '0' ? "1" : "0");
  EXPECT_EQ(put(tampered, "abcd", "image/jpeg").status, 403);
  // A content type other than the one issued is refused with 403. Bodies of 3 and 5 bytes against
  // the 4 declared are refused with 400.
  EXPECT_EQ(put(url, "abcd", "image/png").status, 403);
  EXPECT_EQ(put(url, "abc", "image/jpeg").status, 400);
  EXPECT_EQ(put(url, "abcde", "image/jpeg").status, 400);
  // An asset the fake never issued gives 404, whatever the query holds.
  EXPECT_EQ(put(service.url("/store/asset-999?expires=1&signature=x"), "abcd", "image/jpeg").status,
            404);
  EXPECT_TRUE(upload.stored().empty());

  // An expired address is refused until the asset gets a new one.
  upload.expire_upload_urls();
  EXPECT_EQ(put(url, "abcd", "image/jpeg").status, 403);
  auto refreshed = post("job-1", upload::refresh_upload_url_form(credential.asset_id));
  auto renewed = upload::read_refreshed_credential(refreshed.body);
  ASSERT_TRUE(renewed) << refreshed.body;
  EXPECT_NE(renewed->upload_url, url);
  // Refreshing does not bring the old address back; only the renewed one is accepted.
  EXPECT_EQ(put(url, "abcd", "image/jpeg").status, 403);
  EXPECT_EQ(put(renewed->upload_url, "abcd", "image/jpeg").status, 200);
  ASSERT_EQ(upload.stored().size(), 1u);
  EXPECT_EQ(upload.stored()[0].bytes, "abcd");

  // An empty file is an empty body.
  const auto empty = credentials("job-1", {0}).credentials.at(0);
  // The declared size is 0, so even a single byte is too many.
  EXPECT_EQ(put(empty.upload_url, "x", "image/jpeg").status, 400);
  EXPECT_EQ(put(empty.upload_url, "", "image/jpeg").status, 200);
  ASSERT_EQ(upload.stored().size(), 2u);
  EXPECT_EQ(upload.stored()[1].size, 0u);
}

TEST_F(FakeUploadTest, AddressesIssuedAlreadyExpiredAreRefused) {
  FakeService other;
  // A lifetime of -1 s issues addresses that have already expired.
  FakeUpload short_lived(other, {.token = kToken, .url_lifetime = -1s});
  short_lived.add_job(FakeUpload::make_job("j", "J"));
  net::Request request("POST", other.url(upload::ingest_path("j")));
  request.form_body(upload::credentials_form(
      upload::serialize_presign_files({upload::new_upload_file("a.jpg", 1)}).value(),
      std::nullopt));
  auto reply = upload::read_credential_response(send(std::move(request)).body);
  ASSERT_TRUE(reply);
  EXPECT_LT(reply->credentials.at(0).expires_at, std::chrono::system_clock::now());
  EXPECT_EQ(put(reply->credentials.at(0).upload_url, "x", "image/jpeg").status, 403);
}

TEST_F(FakeUploadTest, ServiceRefusalsMapToTheirKinds) {
  // An intent the fake does not know maps to intent_unsupported, before any job or asset is looked
  // up.
  EXPECT_EQ(refusal(post("job-1", {{"intent", "get-everything"}})), ApiError::intent_unsupported());
  EXPECT_EQ(refusal(post("job-9", upload::confirm_upload_form("a"))),
            ApiError::client(404, "JOB_NOT_FOUND"));
  EXPECT_EQ(refusal(post("job-1", upload::confirm_upload_form("asset-77"))),
            ApiError::asset_not_found());
  // An empty file list "[]" is refused as INVALID_FILES, and a .mov file as an unsupported format.
  EXPECT_EQ(refusal(post("job-1", upload::credentials_form("[]", std::nullopt))),
            ApiError::client(400, "INVALID_FILES"));
  EXPECT_EQ(
      refusal(post(
          "job-1",
          upload::credentials_form(
              upload::serialize_presign_files({upload::new_upload_file("clip.mov", 1)}).value(),
              std::nullopt))),
      ApiError::unsupported_format());
  EXPECT_EQ(refusal(get(upload::session_status_path("session-404"))),
            ApiError::session_closed("SESSION_NOT_FOUND", std::nullopt, std::nullopt));
  EXPECT_EQ(refusal(post("job-1", upload::failure_report_form("asset-1", "upload",
                                                              ApiError::server(500), 1))),
            ApiError::asset_not_found());

  // A session the service is finalizing takes no more files, nor address refreshes.
  const auto reply = credentials("job-1", {1});
  // Only the session's status is changed; its assets keep theirs.
  upload.set_session_status(reply.session_id, "FINALIZING");
  const std::string files =
      upload::serialize_presign_files({upload::new_upload_file("b.jpg", 1)}).value();
  EXPECT_EQ(refusal(post("job-1", upload::credentials_form(files, reply.session_id))),
            ApiError::session_closed("SESSION_NOT_ACCEPTING_UPLOADS", std::nullopt, "FINALIZING"));
  // The refresh refusal also carries "UPLOADING", the asset's state, next to the session's status.
  // The credentials refusal above carries none.
  EXPECT_EQ(refusal(post("job-1", upload::refresh_upload_url_form(reply.credentials[0].asset_id))),
            ApiError::session_closed("SESSION_NOT_ACCEPTING_UPLOADS", "UPLOADING", "FINALIZING"));
  // Another job's session is not found from here.
  EXPECT_EQ(refusal(post("job 2/b", upload::credentials_form(files, reply.session_id))),
            ApiError::session_closed("SESSION_NOT_FOUND", std::nullopt, std::nullopt));

  // Wrong credentials and wrong bodies.
  net::Request anonymous(service.url(upload::upload_jobs_path(std::nullopt)));
  EXPECT_EQ(run_coro(net::HttpClient().send(std::move(anonymous)))->status, 401);
  net::Request as_json("POST", service.url(upload::ingest_path("job-1")));
  as_json.json_body(R"({"intent":"confirm-upload"})");
  // A JSON body where a form is expected is refused with 415.
  EXPECT_EQ(refusal(send(std::move(as_json))), ApiError::client(415, "UNSUPPORTED_MEDIA_TYPE"));
  // "unpacking" is not a stage the fake accepts, so the report is INVALID_REPORT rather than
  // asset_not_found.
  EXPECT_EQ(refusal(post("job-1", upload::failure_report_form("asset-1", "unpacking",
                                                              ApiError::server(500), 1))),
            ApiError::client(400, "INVALID_REPORT"));
  // 201 ids are one more than the fake accepts in a single status request.
  std::vector<std::string> ids(201, "asset-1");
  EXPECT_EQ(refusal(post("job-1", upload::asset_statuses_form(ids).value())),
            ApiError::client(400, "TOO_MANY_ASSET_IDS"));
}

TEST_F(FakeUploadTest, InjectedAnswersApplyPerCallForTheirCount) {
  // Faults for a call are used in the order they were queued. The first carries a Retry-After
  // header of 30 and a body of 45, and the header wins. The second has no header, so 45 comes from
  // the body. The third answers two calls, by its count of 2, with 503. After that, credentials
  // are answered normally.
  upload.inject(UploadCall::GetCredentials,
                UploadFault::rate_limited("30", json{{"retryAfter", 45}}));
  upload.inject(UploadCall::GetCredentials,
                UploadFault::rate_limited(std::nullopt, {{"retryAfter", 45}}));
  // The 503's errorCode does not change its mapping: a 503 maps to server(503).
  upload.inject(UploadCall::GetCredentials,
                {503, json{{"errorCode", "SESSION_REVERT_RACE"}}, std::nullopt, 2});
  upload.inject(UploadCall::ConfirmUpload, UploadFault::error(403, "insufficient_scope"));
  upload.inject(UploadCall::RefreshUploadUrl,
                UploadFault::error_code(409, "SESSION_NOT_ACCEPTING_UPLOADS",
                                        {{"sessionStatus", "FINALIZING"}}));
  upload.inject(UploadCall::SessionStatus,
                {200, json{{"session", {{"id", "s"}}}}, std::nullopt, -1});

  const std::string files =
      upload::serialize_presign_files({upload::new_upload_file("a.jpg", 1)}).value();
  const auto form = upload::credentials_form(files, std::nullopt);
  // Other calls are not affected by the faults queued for get-credentials.
  EXPECT_EQ(post("job-1", upload::asset_statuses_form({}).value()).status, 200);
  EXPECT_EQ(refusal(post("job-1", form)), ApiError::rate_limited(30));
  EXPECT_EQ(refusal(post("job-1", form)), ApiError::rate_limited(45));
  EXPECT_EQ(refusal(post("job-1", form)), ApiError::server(503));
  EXPECT_EQ(refusal(post("job-1", form)), ApiError::server(503));
  EXPECT_EQ(post("job-1", form).status, 200);
  EXPECT_EQ(refusal(post("job-1", upload::confirm_upload_form("asset-1"))),
            ApiError::scope_missing());
  EXPECT_EQ(refusal(post("job-1", upload::refresh_upload_url_form("asset-1"))),
            ApiError::session_closed("SESSION_NOT_ACCEPTING_UPLOADS", std::nullopt, "FINALIZING"));
  // A canned success body for every call: here one the client cannot read.
  for (int i = 0; i < 2; ++i) {
    auto status = get(upload::session_status_path("s"));
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(upload::read_session_status(status.body).error(),
              ApiError::protocol("session status: missing field `status`"));
  }
  EXPECT_EQ(upload.ingest_calls("get-credentials").size(), 5u);  // faulted calls are recorded too
}

TEST_F(FakeUploadTest, JobsComeInCursorPagesThatNeedPercentEncoding) {
  FakeService other;
  // Five jobs at two per page give pages of 2, 2 and 1: three requests.
  FakeUpload paged(other, {.token = kToken, .jobs_page_size = 2});
  for (int i = 1; i <= 5; ++i) paged.add_job(FakeUpload::make_job("j" + std::to_string(i), "J"));

  std::vector<std::string> ids;
  std::optional<std::string> cursor;
  std::size_t pages = 0;
  do {
    auto reply = send(net::Request(other.url(upload::upload_jobs_path(cursor))));
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto page = upload::read_jobs_page(reply.body);
    ASSERT_TRUE(page) << reply.body;
    for (const auto& job : page->jobs) ids.push_back(job.id);
    // next_jobs_cursor gets the page, the cursor that fetched it and the page count. The loop ends
    // when no cursor comes back.
    cursor = upload::next_jobs_cursor(*page, cursor, ++pages);
  } while (cursor);
  EXPECT_EQ(ids, (std::vector<std::string>{"j1", "j2", "j3", "j4", "j5"}));
  EXPECT_EQ(pages, 3u);

  // A cursor sent raw reads back with a blank for its "+": refused.
  auto raw = send(net::Request(other.url("/api/desktop/upload/jobs?take=100&cursor=j+2/==")));
  EXPECT_EQ(raw.status, 400);
  // The job list also needs its query: a bare path is refused with 400.
  EXPECT_EQ(send(net::Request(other.url("/api/desktop/upload/jobs"))).status, 400);
}

TEST_F(FakeUploadTest, StoredFilesGoToTheStoreFolderWhenThereIsOne) {
  TempDir dir;
  FakeService other;
  // With a store folder set, bodies are written to files rather than kept in memory, which is why
  // `bytes` is empty below.
  FakeUpload demo(other, {.store_dir = dir.path()});  // any bearer token
  demo.add_job(FakeUpload::make_job(".hidden/x", "Dots"));
  net::Request request("POST", other.url(upload::ingest_path(".hidden/x")));
  request.form_body(upload::credentials_form(
      upload::serialize_presign_files({upload::new_upload_file("../evil.jpg", 3)}).value(),
      std::nullopt));
  auto reply = upload::read_credential_response(send(std::move(request)).body);
  ASSERT_TRUE(reply);
  EXPECT_EQ(put(reply->credentials.at(0).upload_url, "xyz", "image/jpeg").status, 200);

  const auto stored = demo.stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].bytes.empty());
  // Names from the request cannot leave the folder.
  EXPECT_EQ(stored[0].path,
            dir.path() / "_hidden_x" / (reply->credentials[0].asset_id + "-_._evil.jpg"));
  // The path above shows the renaming. ".hidden/x" becomes "_hidden_x". "../evil.jpg" becomes
  // "_._evil.jpg", after the asset id. The three bytes are read back whole from that file.
  std::ifstream in(stored[0].path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "xyz");
}

TEST_F(FakeUploadTest, AnOutsideObjectStoreGetsTheAddressesAndTheBodies) {
  FakeService other;
  // Addresses point at this outside store instead of /store. Nothing is sent to it here.
  FakeUpload outside(other, {.object_store_url = "https://127.0.0.1:9/up"});
  outside.add_job(FakeUpload::make_job("job-1", "First"));
  net::Request request("POST", other.url(upload::ingest_path("job-1")));
  request.form_body(upload::credentials_form(
      upload::serialize_presign_files({upload::new_upload_file("a b/../c.jpg", 3)}).value(),
      std::nullopt));
  auto reply = upload::read_credential_response(send(std::move(request)).body);
  ASSERT_TRUE(reply);
  // "a b/../c.jpg" becomes "a%20b_.._c.jpg": the slashes turn to '_', the blank is percent-encoded
  // and the dots stay.
  const auto& credential = reply->credentials.at(0);
  // One object per asset, its name kept to one encoded path segment, the signature in the query.
  EXPECT_TRUE(credential.upload_url.starts_with("https://127.0.0.1:9/up/" + credential.asset_id +
                                                "-a%20b_.._c.jpg?expires="))
      << credential.upload_url;
  EXPECT_NE(credential.upload_url.find("&signature="), std::string::npos);

  // The body went to the outside store, so the confirmation is taken without it.
  net::Request confirm("POST", other.url(upload::ingest_path("job-1")));
  confirm.form_body(upload::confirm_upload_form(credential.asset_id));
  EXPECT_EQ(send(std::move(confirm)).status, 200);
  // The asset is confirmed with nothing in the fake's store: it takes the body as already sent
  // elsewhere.
  EXPECT_EQ(outside.asset(credential.asset_id)->status, "UPLOADED");
  EXPECT_TRUE(outside.stored().empty());
}

TEST_F(FakeUploadTest, StoreFaultsActWhileTheBodyArrives) {
  // A 256 KiB body is large enough to be cut after 10,000 or 1000 bytes below, or sent in 64
  // pieces.
  const auto url = credentials("job-1", {256 * 1024}).credentials.at(0).upload_url;
  const std::string body(256 * 1024, 'p');
  auto attempt = [&](const net::HttpClient& client) {
    net::Request request("PUT", url);
    request.bytes_body(body, "image/jpeg");
    return run_coro(client.send(std::move(request)));
  };

  // Reset part-way through the body. The client tries a request once more on a new connection
  // when a kept-alive one dies under it, so both tries are reset.
  upload.inject_store({.read_reset_after = 10'000, .times = 2});
  auto reset = attempt(net::HttpClient());
  ASSERT_FALSE(reset) << reset->status;
  // A reset is reported as Other, not Timeout.
  EXPECT_EQ(reset.error().kind, net::HttpErrorKind::Other) << reset.error().message;
  service.clear_faults();

  // Stop reading: the client's own time-out ends it; the fake saw the first bytes only.
  upload.inject_store({.read_stall_after = 1000, .times = 1});
  auto stalled = attempt(net::HttpClient({.timeout = 300ms}));
  ASSERT_FALSE(stalled) << stalled->status;
  EXPECT_EQ(stalled.error().kind, net::HttpErrorKind::Timeout) << stalled.error().message;
  // "asset-1" is the first asset this fake issued. The fake recorded exactly the 1000 bytes it
  // read before it stopped.
  auto puts = service.requests_to("/store/asset-1");
  ASSERT_FALSE(puts.empty());
  EXPECT_EQ(puts.back().body.size(), 1000u);
  EXPECT_TRUE(upload.stored().empty());

  // A slow reader: 64 pieces at 20 ms each cannot arrive within 300 ms, but arrive whole without
  // a limit.
  upload.inject_store({.read_drip = 20ms, .times = 2});
  auto slow = attempt(net::HttpClient({.timeout = 300ms}));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, net::HttpErrorKind::Timeout);
  auto dripped = attempt(net::HttpClient());
  ASSERT_TRUE(dripped) << dripped.error().message;
  EXPECT_EQ(dripped->status, 200);

  // One 403 for the next body. Afterwards the store still holds one object, the full body that
  // came through slowly. The refused body is not stored.
  upload.inject_store({.status = 403, .times = 1});
  auto refused = attempt(net::HttpClient());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  ASSERT_EQ(upload.stored().size(), 1u);
  EXPECT_EQ(upload.stored()[0].size, body.size());
}

}  // namespace
}  // namespace arv::test
